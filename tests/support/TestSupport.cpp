// Shared test fixtures (filled in as the fixtures are written).

// kestrova-sim: simulated boards (placeholder until it is written).
int main() { return 0; }

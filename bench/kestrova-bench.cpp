// kestrova-bench: benchmark (placeholder until it is written).
int main() { return 0; }

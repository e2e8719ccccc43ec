// kestrovactl: command-line client (placeholder until it is written).
int main() { return 0; }

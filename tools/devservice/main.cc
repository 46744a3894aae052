// Placeholder until the development service skeleton lands.
int main() { return 0; }

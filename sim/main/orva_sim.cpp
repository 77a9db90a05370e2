// orva-sim: the console program wired to the simulated sensors.
int main() { return 0; }

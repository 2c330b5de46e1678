// The source beside which the test programs' precompiled headers are compiled once.
int main() { return 0; }

// The program that compiles the test programs' precompiled headers once.
int main() { return 0; }

// Compiles the test executables' shared precompiled header; the program
// itself checks nothing.
int main() { return 0; }

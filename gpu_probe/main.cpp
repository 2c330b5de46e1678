/*
 * Passes the arguments and standard output to run, whose result becomes the exit code.
 */
#include "probe.h"

int main(int argc, char** argv) { return gpu_probe::run(argc, argv, stdout); }

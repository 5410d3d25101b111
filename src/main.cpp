/*
 * Starts the program by passing the command line to ost::run and returning its result as the exit
 * status.
 */
#include "shell/run.hpp"

int main(int argc, char** argv) { return ost::run(argc, argv); }

/*
 * Process entry point: programMain does the work and supplies the exit status.
 */
#include "daemon/Daemon.h"

int main(int argc, char** argv) { return vz::programMain(argc, argv); }

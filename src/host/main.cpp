/*
 * Program entry point; returns whatever runMain returns as the exit status.
 */
#include "host/run_server.h"

int main(int argc, char** argv) { return rivo::host::runMain(argc, argv); }

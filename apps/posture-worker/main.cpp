/*
 * Hands the command line on and returns the resulting exit code.
 */
#include "posture-worker.h"

int main(int argc, char** argv) { return posture_worker_main(argc, argv); }

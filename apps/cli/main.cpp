/*
 * Hands the arguments to sdp_main, whose result becomes the exit status.
 */
#include "sdp-main.h"

int main(int argc, char** argv) { return sdp_main(argc, argv); }

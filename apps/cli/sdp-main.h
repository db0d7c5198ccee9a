// The vesk-sdp run: start-up, one action, its replies, and the exit status.
#pragma once

// The run's result; the process exits with it modulo 256.
int sdp_main(int argc, char** argv);

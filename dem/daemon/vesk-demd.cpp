// vesk-demd, the experience-monitoring daemon: command line, then the log manager, the host
// "dem-app" with its IPC manager serving "dem-app", and the monitoring application, run on the
// main thread until the host stops.

#include "DemDaemon.h"

int main(int argc, char* argv[]) { return vesk::dem::runDemDaemon(argc, argv); }

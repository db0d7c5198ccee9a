// The posture worker program: collects the device's posture through the posture framework in
// a process of its own, prints one report as JSON on standard output and ends with an exit
// code that carries the collection status (64 plus the status when it is not 0).
#pragma once

#include <string>

#include "ILogger.h"
#include "posture-report.h"

constexpr int POSTURE_WORKER_EXIT_USAGE = 74;
constexpr int POSTURE_WORKER_EXIT_LOG = 77;
constexpr int POSTURE_WORKER_EXIT_STATUS_BASE = 64;

// The report in the JSON mapping with the schema's field names; indented when pretty. Empty
// (with an error line) when printing fails.
std::string reportToString(vesk::rt::ILogger& logger, const posture_report& report, bool pretty);

// The program: command line in, exit code out.
int posture_worker_main(int argc, char** argv);

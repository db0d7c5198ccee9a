// The daemon's side of the posture worker program: finding it next to the daemon, its
// command line and time-out, reading the report it prints, and turning its exit code into a
// collection status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "SpawnWorkProcess.h"
#include "posture-report.h"

constexpr const char* POSTURE_WORKER_NAME = "vesk-posture";

// "vesk-posture" in the directory of this program's own executable, when that is a regular
// file (links followed).
std::optional<std::string> find_posture_worker_executable();

// Runs the worker with the framework bits of `products_bitmask` and waits at most
// `max_wait_seconds` (0 means 60); returns its report and the collection status.
std::unique_ptr<posture_report> collect_opswat_report_via_worker_process(
    const std::string& worker_path, uint64_t products_bitmask, bool skip_rtp_check,
    uint32_t max_wait_seconds, uint32_t* status);

// The collection status a finished spawn of the worker stands for (logging the failures).
uint32_t posture_worker_spawn_status(const vesk::platform::SpawnResult& result);
// The report a worker printed: none and status 24 for empty output, 25 for output that is not
// exactly one report in the JSON mapping (unknown fields and enumeration names included).
std::unique_ptr<posture_report> posture_worker_read_report(const std::string& std_out,
                                                           uint32_t* status);

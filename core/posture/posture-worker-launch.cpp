/*
 * Runs the posture worker program as a child process and turns its outcome into a report and a
 * status number. The worker's path is an argument of the collecting function, so looking it up is
 * a separate, earlier step. A collection then builds the arguments, spawns the worker with a time
 * limit, maps the spawn result to a status and parses the output only if that status is OK or
 * partial. No state is kept between calls: the report leaves as the return value and the reason
 * for a missing one through `status`.
 */
#include "posture-worker-launch.h"

#include <sys/stat.h>

#include <filesystem>
#include <new>
#include <vector>

#include "VeskLogger.h"
#include "posture-collect.h"
#include "posture-status.h"
#include "vesk-log-modules.h"

namespace {

using vesk::platform::SpawnResult;
using vesk::platform::SpawnStatus;

constexpr uint32_t kDefaultMaxWaitSeconds = 60;
// Exit codes above this base carry a collection status: 88 means status 24 (88 - 64), if that
// status is known.
constexpr int kExitStatusBase = 64;

}  // namespace

std::optional<std::string> find_posture_worker_executable() {
  std::error_code ec;
  // The link names the running program's own file, so the lookup depends on neither the working
  // directory nor PATH.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::filesystem::path worker = self.parent_path() / POSTURE_WORKER_NAME;
  const std::filesystem::file_status st = std::filesystem::status(worker, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  return worker.string();
}

uint32_t posture_worker_spawn_status(const SpawnResult& result) {
  const char* err = result.std_err.c_str();
  switch (result.status) {
    case SpawnStatus::Success:
      return POSTURE_RESULT_OK;
    case SpawnStatus::Failed: {
      // The exit code is optional and has to be tested before it is dereferenced below.
      if (!result.exit_code) {
        VLOG_E(&ld_posture, "DevicePostureWorker process error with no exit code, stderr=%s", err);
        return POSTURE_RESULT_LAUNCH_FAILED;
      }
      const int code = *result.exit_code;
      if (code == 0) return POSTURE_RESULT_OK;
      // The comparison is strict, so 64 itself and ordinary codes such as 1 end as an invalid exit
      // code, and the subtraction cannot go below 1.
      if (code > kExitStatusBase &&
          posture_result_is_known(static_cast<uint32_t>(code - kExitStatusBase))) {
        return static_cast<uint32_t>(code - kExitStatusBase);
      }
      VLOG_E(&ld_posture, "DevicePostureWorker exited with unrecognized exit code %d, stderr=%s",
             code, err);
      return POSTURE_RESULT_INVALID_EXIT_CODE;
    }
    case SpawnStatus::TimedOut:
      VLOG_E(&ld_posture, "DevicePostureWorker timeout, stderr=%s", err);
      return POSTURE_RESULT_TIMEOUT;
    case SpawnStatus::Aborted:
      VLOG_E(&ld_posture, "DevicePostureWorker was aborted, stderr=%s", err);
      return POSTURE_RESULT_ABORTED;
    case SpawnStatus::NotFound:
      VLOG_E(&ld_posture, "DevicePostureWorker executable is unavailable, stderr=%s", err);
      return POSTURE_RESULT_EXECUTABLE_UNAVAILABLE;
  }
  // Reached only if the status holds none of the listed values; with no default label, the
  // compiler can warn when a new one is added.
  return POSTURE_RESULT_INVALID_EXIT_CODE;
}

// Writes `status` only on failure; on success the caller decides what it holds.
std::unique_ptr<posture_report> posture_worker_read_report(const std::string& std_out,
                                                           uint32_t* status) {
  if (std_out.empty()) {
    *status = POSTURE_RESULT_STDOUT_EMPTY;
    return nullptr;
  }
  // std::bad_alloc is itself a std::exception, so its handler has to come first to keep its own
  // status.
  try {
    auto report = std::make_unique<posture_report>();
    if (posture_report_from_json(std_out, report.get()) != 0) {
      *status = POSTURE_RESULT_JSON_INVALID;
      return nullptr;
    }
    return report;
  } catch (const std::bad_alloc&) {
    VLOG_E(&ld_posture, "Failed to allocate DevicePostureWorker report");
    *status = POSTURE_RESULT_ALLOCATION_FAILED;
  } catch (const std::exception& e) {
    VLOG_E(&ld_posture, "Exception collecting posture via worker process: %s", e.what());
    *status = POSTURE_RESULT_UNEXPECTED_EXCEPTION;
  } catch (...) {
    VLOG_E(&ld_posture, "Unknown exception collecting posture via worker process");
    *status = POSTURE_RESULT_UNEXPECTED_EXCEPTION;
  }
  return nullptr;
}

std::unique_ptr<posture_report> collect_opswat_report_via_worker_process(
    const std::string& worker_path, uint64_t products_bitmask, bool skip_rtp_check,
    uint32_t max_wait_seconds, uint32_t* status) {
  VLOG_I(&ld_posture, "Starting OPSWAT collection via worker process");
  std::vector<std::string> args{"--bitmask",
                                std::to_string(products_bitmask & POSTURE_FRAMEWORK_PRODUCTS)};
  if (skip_rtp_check) args.emplace_back("--skip-rtp-check");
  const uint32_t wait = max_wait_seconds == 0 ? kDefaultMaxWaitSeconds : max_wait_seconds;
  SpawnResult result;
  try {
    VeskLogger logger(&ld_posture, false);
    vesk::platform::SpawnWorkProcess worker(worker_path, logger);
    // Widened to 64 bits before multiplying: in 32 bits, waits of 4,294,968 seconds or more would
    // wrap.
    result = worker.spawn(args, std::chrono::milliseconds(uint64_t{wait} * 1000));
  } catch (const std::exception& e) {
    VLOG_E(&ld_posture, "Unexpected exception while running DevicePostureWorker: %s", e.what());
    *status = POSTURE_RESULT_UNEXPECTED_EXCEPTION;
    return nullptr;
  } catch (...) {
    VLOG_E(&ld_posture, "Unknown exception while running DevicePostureWorker");
    *status = POSTURE_RESULT_UNEXPECTED_EXCEPTION;
    return nullptr;
  }
  *status = posture_worker_spawn_status(result);
  // A partial collection still prints a report worth reading; with other statuses the output is
  // ignored and the spawn's status stands.
  if (*status != POSTURE_RESULT_OK && *status != POSTURE_RESULT_PARTIAL) return nullptr;
  const uint32_t exit_status = *status;
  std::unique_ptr<posture_report> report = posture_worker_read_report(result.std_out, status);
  // A readable report keeps the worker's own verdict, so partial stays partial; without one, the
  // parse failure's status remains.
  if (report) *status = exit_status;
  return report;
}

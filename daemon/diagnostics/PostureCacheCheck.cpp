#include "PostureCacheCheck.h"

#include <fmt/format.h>

#include <array>
#include <climits>

#include "DiagnosticRunOptions.h"
#include "posture-cache.h"
#include "posture-report.h"

namespace vesk::diag {

std::optional<std::string> cachedPostureJson(const uint8_t* data, size_t length) {
  posture_report report;
  if (length > static_cast<size_t>(INT32_MAX) ||
      !report.ParseFromArray(data, static_cast<int>(length))) {
    return std::nullopt;
  }
  return dump_pb_report_to_string(report);
}

}  // namespace vesk::diag

namespace vesk::diag::detail {

namespace {

CheckResult hidden(CheckResult result) {
  result.show_in_ui = false;
  return result;
}

}  // namespace

PostureCacheCheck::PostureCacheCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "device.posture_cache", "Device posture cache",
                  "Reads and dumps cached posture data when present.", CheckApplicability::Always) {
}

CheckResult PostureCacheCheck::run(const DiagnosticRunOptions& options) const {
  if (!options.postureCacheEnabled) {
    return hidden(checkResult(
        CheckStatus::skipped, "Device posture cache is disabled in the runtime configuration.",
        "device_posture_cache_enabled=false; matching the vesklib context gate before "
        "read_dp_from_cache."));
  }
  // The capacity goes with the buffer: an entry larger than it is no data, never a write past it.
  std::array<uint8_t, kBufferSize> buffer{};
  uint32_t length = 0;
  read_dp_from_cache(buffer.data(), kBufferSize, &length, 0, 0);
  if (length == 0) {
    return hidden(checkResult(CheckStatus::skipped, "No valid cached device posture was available.",
                              "Vesklib read_dp_from_cache returned no protobuf data while "
                              "device_posture_cache_enabled=true."));
  }
  const std::string sizeText = fmt::format("Cached protobuf size: {} bytes.", length);
  const std::optional<std::string> dump = cachedPostureJson(buffer.data(), length);
  if (!dump) {
    return hidden(
        checkResult(CheckStatus::warn, "Cached device posture could not be parsed.", sizeText));
  }
  const std::string& json = *dump;
  if (json.empty()) {
    return hidden(checkResult(CheckStatus::warn,
                              "Cached device posture parsed but could not be serialized for "
                              "diagnostics.",
                              sizeText));
  }
  const std::string path =
      writeDiagnosticArtifact(options.artifacts.get(), "vesk-diagnostics-posture-", "json", json);
  if (path.empty()) {
    return hidden(
        checkResult(CheckStatus::warn,
                    "Cached device posture was read, but the full dump file could not be written.",
                    fmt::format("{} Dump size: {} chars.", sizeText, json.size())));
  }
  return hidden(checkResult(CheckStatus::pass, fmt::format("Full posture dump: {}", path),
                            fmt::format("{} Full dump path: {}", sizeText, path)));
}

}  // namespace vesk::diag::detail

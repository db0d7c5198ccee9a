// The one record that describes a diagnostics run to the runner and to every check: the time
// limit, whether the tunnel was up when the request came, the few values of the client's
// configuration and connection that checks read, and where the run's artefacts go. Nothing
// changes it during the run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "DiagnosticArtifacts.h"

namespace vesk::diag {

// The snapshot of the client's configuration and connection that the diagnostics request service
// takes when a request arrives; a value whose source is missing stays empty, false, 0 or absent.
struct DiagnosticsRequest {
  bool postureCacheEnabled = false;
  bool tunnelConnected = false;
  uint64_t accountId = 0;
  std::optional<uint32_t> userId;
  std::string formation;
  std::string workingPath;
  std::string steeringUrl;
  std::string countryLimitationsUrl;
  std::string geoinfoUrl;
  std::string tunnelLocalAddress;
  // The working folder, opened and proven the requesting caller's while the request was handled;
  // null when the configuration names none or the caller could not prove it.
  std::shared_ptr<const IArtifactFolder> workingFolder;
};

struct DiagnosticRunOptions {
  static constexpr uint64_t kTimeLimitMs = 55000;

  // For tests of the runner and the checks, which set the fields they need.
  DiagnosticRunOptions() = default;
  // The options of a request: the time limit is always kTimeLimitMs, an account id that does not
  // fit 32 bits becomes 0, and the artefacts of the run are kept in a private directory of the
  // daemon and handed into the request's working folder.
  explicit DiagnosticRunOptions(DiagnosticsRequest request);

  uint64_t timeLimitMs = kTimeLimitMs;
  bool postureCacheEnabled = false;
  bool tunnelConnected = false;  // the argument of every check's isApplicable
  uint32_t accountId = 0;        // 0: none
  std::optional<uint32_t> userId;
  std::string formation;
  std::string workingPath;
  std::string steeringUrl;
  std::string countryLimitationsUrl;
  std::string geoinfoUrl;
  // The address of the physical interface the connected tunnel leaves through; empty while the
  // tunnel is down.
  std::string tunnelLocalAddress;
  // Where writeDiagnosticArtifact puts this run's files; null: nowhere.
  std::shared_ptr<DiagnosticArtifacts> artifacts;
};

}  // namespace vesk::diag

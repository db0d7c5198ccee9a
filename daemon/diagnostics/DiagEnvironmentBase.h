// What every diagnostic environment shares: it owns the probe utilities and forwards the
// checks' probes to them, runs commands and pings, reads files within a limit, and answers the
// physical adapter from the interface table and supportsCheck with yes, until a platform's
// environment knows better.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IDiagEnvironment.h"
#include "IDiagnosticProbeUtils.h"

namespace vesk::diag {

class DiagEnvironmentBase : public IDiagEnvironment {
 public:
  // Every command ends by then: a tool that hangs (a stuck network manager) must not hold its
  // check past the run's deadline.
  static constexpr std::chrono::milliseconds kCommandTimeLimit{10000};
  // The output kept of one command; the rest is read and dropped.
  static constexpr size_t kCommandOutputLimit = 1048576;

  // Throws std::invalid_argument("Diagnostic probe utils must be provided") for null.
  explicit DiagEnvironmentBase(std::unique_ptr<IDiagnosticProbeUtils> probeUtils);
  ~DiagEnvironmentBase() override;
  DiagEnvironmentBase(const DiagEnvironmentBase&) = delete;
  DiagEnvironmentBase& operator=(const DiagEnvironmentBase&) = delete;

  std::optional<PhysicalAdapter> physicalAdapter() const override;
  bool supportsCheck(std::string_view checkId) const override;

  // Runs the command, reading its output in chunks of readSize - 1 bytes (readSize at least 2):
  // exit code -1 with "Failed to execute command" when it cannot start.
  CommandResult runCommand(const Command& command, size_t readSize,
                           std::chrono::milliseconds limit = kCommandTimeLimit) const;
  // The ping of pingCommand, or -1 with "Ping diagnostic command is not implemented for this
  // platform." where there is none.
  CommandResult runPing(const std::string& host, int32_t count, int64_t timeoutMs) const;
  // At most limit bytes of the file; none when it cannot be opened.
  std::optional<std::string> readFile(const std::string& path, size_t limit) const;

  std::vector<std::string> resolve(const std::string& host) const;
  NameLookup lookUpName(const std::string& host) const;
  std::vector<std::string> resolveWithServers(const std::string& host,
                                              const std::vector<std::string>& servers,
                                              const std::optional<std::string>& sourceAddress,
                                              int64_t timeoutMs) const;
  HttpProbeResponse httpRequest(const HttpRequest& request) const;
  ProbeOutcome tcpConnect(const std::string& host, uint16_t port, int64_t timeoutMs) const;
  ProbeOutcome udpSteeringProbe(const std::string& host, uint16_t port, int64_t timeoutMs) const;

 private:
  const std::unique_ptr<IDiagnosticProbeUtils> probeUtils_;  // never null
};

}  // namespace vesk::diag

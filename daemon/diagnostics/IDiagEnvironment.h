// The checks' window on the platform: the commands they need run as child processes, the
// interface table, a few system files, and typed answers built from them (routes, interfaces,
// the tunnel and the physical adapter, Wi-Fi, the platform identity, the captive-portal probes).
// An environment keeps no state between calls and is called from several check threads at
// once; every operation asks the system afresh and reports a failure only through its result.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk-unique.h"

namespace vesk::diag {

// A program and its arguments, each one string; no shell unless the program is one.
using Command = std::vector<std::string>;

struct CommandResult {
  int32_t exitCode = -1;  // closeCommand's status; -1 when the command could not start
  std::string output;     // its standard output (at most kCommandOutputLimit bytes)
};

struct DefaultRoute {
  std::optional<std::string> gateway;  // as the route command printed it
  std::optional<std::string> interfaceName;
  std::optional<std::string> interfaceAddress;  // the interface's first IPv4 address
};

struct NetworkInterfaceInfo {
  std::string name;
  std::string description;  // the name again on POSIX systems
  std::string ipv4Address;  // the first one, or empty
  bool up = false;          // some address entry of the interface has IFF_UP
};

struct WifiStatus {
  bool connected = false;
  std::string ssid;
  int32_t signal = 0;  // percent, as the network manager reports it; 0 when unknown
};

struct PhysicalAdapter {
  std::string address;                  // IPv4, dotted decimal
  std::vector<std::string> dnsServers;  // IPv4 servers; may be empty
};

struct PlatformInfo {
  std::string os;
  std::string osVersion;  // the kernel release
  std::string hostname;
};

struct CaptivePortalProbeUrl {
  std::string url;
  std::string expectedBody;  // empty: the probe expects the status 204
};

// A command that openCommand started: the read end of its standard output and the process,
// which leads a process group of its own. Destroyed before closeCommand saw it, it ends the
// group and reaps the process.
struct CommandOutput {
  CommandOutput() = default;
  CommandOutput(const CommandOutput&) = delete;
  CommandOutput& operator=(const CommandOutput&) = delete;
  ~CommandOutput();

  vesk::UniqueFd fd;     // invalid when there is nothing to read
  pid_t pid = -1;        // -1 when no process runs (status then holds the answer)
  vesk::UniqueFd pidfd;  // readable once the process has ended, when the kernel offers it
  int32_t status = -1;
  // By then the command has ended, or its process group is ended.
  std::chrono::steady_clock::time_point deadline;
};
using CommandHandle = std::unique_ptr<CommandOutput>;

class IDiagEnvironment {
 public:
  virtual ~IDiagEnvironment() = default;

  virtual std::vector<CaptivePortalProbeUrl> captivePortalProbeUrls() const = 0;
  virtual std::string hostsFilePath() const = 0;
  virtual DefaultRoute defaultRoute() const = 0;
  virtual std::string routes() const = 0;  // the routing table as the route command prints it
  virtual WifiStatus wifiStatus() const = 0;
  virtual std::vector<NetworkInterfaceInfo> interfaces() const = 0;
  virtual std::optional<NetworkInterfaceInfo> veskAdapter() const = 0;
  virtual std::optional<PhysicalAdapter> physicalAdapter() const = 0;
  virtual bool processRunning(const std::string& name) const = 0;
  virtual PlatformInfo platformInfo() const = 0;
  // Asked by the runner for every check before its applicability.
  virtual bool supportsCheck(std::string_view checkId) const = 0;
  // The ping of count echoes waiting timeoutMs for each; empty where there is none.
  virtual Command pingCommand(const std::string& host, int32_t count, int64_t timeoutMs) const = 0;
  // Starts the command with its standard output on a pipe; it must have ended by limit from now.
  // Null when it cannot be started.
  virtual CommandHandle openCommand(const Command& command,
                                    std::chrono::milliseconds limit) const = 0;
  // Closes the pipe and waits for the command (ending its process group at the deadline): the
  // exit code 0 to 255, the raw wait status (non-zero) of a command ended by a signal, or -1.
  virtual int32_t closeCommand(CommandHandle handle) const = 0;
};

}  // namespace vesk::diag

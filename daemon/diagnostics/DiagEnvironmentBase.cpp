#include "DiagEnvironmentBase.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "rt_utils.h"

namespace vesk::diag {

namespace {

// Reads the command's output to its end or to its deadline, keeping at most the output limit.
std::string readCommandOutput(const CommandOutput& command, size_t readSize) {
  std::string output;
  if (!command.fd) return output;
  std::vector<char> chunk(std::max<size_t>(readSize, 2) - 1);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        command.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{command.fd.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      if (polled < 0) break;
      continue;  // the deadline is tested again above
    }
    const ssize_t n = ::read(command.fd.get(), chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const size_t room = DiagEnvironmentBase::kCommandOutputLimit - output.size();
    output.append(chunk.data(), std::min(static_cast<size_t>(n), room));
  }
  return output;
}

}  // namespace

DiagEnvironmentBase::DiagEnvironmentBase(std::unique_ptr<IDiagnosticProbeUtils> probeUtils)
    : probeUtils_(std::move(probeUtils)) {
  if (probeUtils_ == nullptr) {
    throw std::invalid_argument("Diagnostic probe utils must be provided");
  }
}

DiagEnvironmentBase::~DiagEnvironmentBase() = default;

std::optional<PhysicalAdapter> DiagEnvironmentBase::physicalAdapter() const {
  const std::optional<NetworkInterfaceInfo> tunnel = veskAdapter();
  for (const NetworkInterfaceInfo& entry : interfaces()) {
    if (!entry.up || (tunnel && entry.name == tunnel->name)) continue;
    if (!vesk::rt::isUsableAddress(vesk::rt::sockaddrFromString(entry.ipv4Address))) continue;
    return PhysicalAdapter{entry.ipv4Address, {}};
  }
  return std::nullopt;
}

bool DiagEnvironmentBase::supportsCheck(std::string_view) const { return true; }

CommandResult DiagEnvironmentBase::runCommand(const Command& command, size_t readSize,
                                              std::chrono::milliseconds limit) const {
  CommandHandle handle = openCommand(command, limit);
  if (handle == nullptr) return {-1, "Failed to execute command"};
  CommandResult result;
  result.output = readCommandOutput(*handle, readSize);
  result.exitCode = closeCommand(std::move(handle));
  return result;
}

CommandResult DiagEnvironmentBase::runPing(const std::string& host, int32_t count,
                                           int64_t timeoutMs) const {
  const Command command = pingCommand(host, count, timeoutMs);
  if (command.empty()) {
    return {-1, "Ping diagnostic command is not implemented for this platform."};
  }
  return runCommand(command, 4096);
}

std::optional<std::string> DiagEnvironmentBase::readFile(const std::string& path,
                                                         size_t limit) const {
  // Without blocking: a FIFO in place of a system file must not stall the check.
  vesk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string content;
  char chunk[8192];
  while (content.size() < limit) {
    const ssize_t n = ::read(fd.get(), chunk, std::min(sizeof(chunk), limit - content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  return content;
}

std::vector<std::string> DiagEnvironmentBase::resolve(const std::string& host) const {
  return probeUtils_->resolve(host);
}

NameLookup DiagEnvironmentBase::lookUpName(const std::string& host) const {
  return probeUtils_->lookUpName(host);
}

std::vector<std::string> DiagEnvironmentBase::resolveWithServers(
    const std::string& host, const std::vector<std::string>& servers,
    const std::optional<std::string>& sourceAddress, int64_t timeoutMs) const {
  return probeUtils_->resolveWithServers(host, servers, sourceAddress, timeoutMs);
}

HttpProbeResponse DiagEnvironmentBase::httpRequest(const HttpRequest& request) const {
  return probeUtils_->httpRequest(request);
}

ProbeOutcome DiagEnvironmentBase::tcpConnect(const std::string& host, uint16_t port,
                                             int64_t timeoutMs) const {
  return probeUtils_->tcpConnect(host, port, timeoutMs);
}

ProbeOutcome DiagEnvironmentBase::udpSteeringProbe(const std::string& host, uint16_t port,
                                                   int64_t timeoutMs) const {
  return probeUtils_->udpSteeringProbe(host, port, timeoutMs);
}

}  // namespace vesk::diag

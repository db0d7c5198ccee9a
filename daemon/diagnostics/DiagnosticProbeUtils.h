// The probe utilities on sockets of their own: lookups through the system resolver or straight to
// chosen DNS servers (PoP discovery's query engine), TCP connects, HTTP(S) exchanges and the UDP
// steering probe. Stateless: every call builds its own I/O context, sockets and timers and
// releases them before it returns, so calls may run on several threads at once.
#pragma once

#include "IDiagnosticProbeUtils.h"

namespace vesk::diag {

class DiagnosticProbeUtils : public IDiagnosticProbeUtils {
 public:
  // The bound of a lookup through the system resolver, which has no time-out of its own.
  static constexpr int64_t kResolveTimeLimitMs = 10000;

  std::vector<std::string> resolve(const std::string& host) const override;
  NameLookup lookUpName(const std::string& host) const override;
  std::vector<std::string> resolveWithServers(const std::string& host,
                                              const std::vector<std::string>& servers,
                                              const std::optional<std::string>& sourceAddress,
                                              int64_t timeoutMs) const override;
  // One exchange: no redirect, retry, reuse, cookie, proxy or decoding (DiagnosticHttpRequest.cpp).
  HttpProbeResponse httpRequest(const HttpRequest& request) const override;
  ProbeOutcome tcpConnect(const std::string& host, uint16_t port, int64_t timeoutMs) const override;
  ProbeOutcome udpSteeringProbe(const std::string& host, uint16_t port,
                                int64_t timeoutMs) const override;
  // Does nothing here.
  void socketOptionHook(int fd, const std::string& sourceAddress) const override;
};

// The whole seconds a wait of timeoutMs takes (below 1 ms counts as 1, rounded up): 1000 ms give
// 1, 1001 give 2.
uint32_t probeWaitSeconds(int64_t timeoutMs);

// True for a name the DNS query engine can ask for: labels of 1 to 63 characters, 253 in all.
bool isQueryableDnsName(const std::string& name);

}  // namespace vesk::diag

// The checks of reachability beyond the local network and of name resolution on the device: an
// ICMP ping to a public endpoint, the public address's location from the provider's geolocation
// service, the DNS64/NAT64 probe (RFC 7050), "localhost" and the loopback path (the sign-on
// callback listens on a loopback name), and overrides of the provider's domains in the hosts
// file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "DiagnosticCheckBase.h"

namespace vesk::diag {

// The domains (in their order of first match) that a line of the hosts file names, ignoring
// letter case, before its first "#": a plain substring test, so a host below a domain counts and
// so does the domain inside a longer word. Lines end at line feeds.
std::vector<std::string> findHostsOverrides(std::string_view hostsText,
                                            const std::vector<std::string>& domains);

namespace detail {

class InternetPingCheck : public RunnerCheck {
 public:
  explicit InternetPingCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

class PublicIpLocationCheck : public RunnerCheck {
 public:
  explicit PublicIpLocationCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

class Ipv4OnlyDnsCheck : public RunnerCheck {
 public:
  explicit Ipv4OnlyDnsCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

class LocalhostResolutionCheck : public RunnerCheck {
 public:
  explicit LocalhostResolutionCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

class LoopbackLiteralCheck : public RunnerCheck {
 public:
  explicit LoopbackLiteralCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

class HostsOverridesCheck : public RunnerCheck {
 public:
  explicit HostsOverridesCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

}  // namespace detail

}  // namespace vesk::diag

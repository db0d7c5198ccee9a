// The families of checks that test, before a tunnel exists, whether the provider's services can
// be reached from the local network: a name resolves (optionally to one address), an HTTPS
// endpoint answers (at a fixed URL or one the run gives), a TCP port accepts, a UDP steering
// probe is answered. Each family holds its member's probe constants; two members judge the
// answer themselves: the location service by its location data, steering geolocation beside an
// outside fallback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DiagnosticCheckBase.h"
#include "IDiagnosticProbeUtils.h"

namespace vesk::diag::detail {

class DnsProbeCheck : public RunnerCheck {
 public:
  // expectedAddress: an address that must be among the answers ("" for any); expectedLabel: how
  // the summary names it ("" for "the expected address").
  DnsProbeCheck(DiagEnvironmentBase* environment, std::string id, std::string title,
                std::string_view host, CheckStatus failureStatus, std::string_view expectedAddress,
                std::string expectedLabel);
  CheckResult run(const DiagnosticRunOptions& options) const override;

 private:
  const std::string host_;
  const CheckStatus failureStatus_;
  const std::string expectedAddress_;
  const std::string expectedLabel_;
};

class HttpsProbeCheck : public RunnerCheck {
 public:
  HttpsProbeCheck(DiagEnvironmentBase* environment, std::string id, std::string title,
                  std::string_view url, CheckStatus failureStatus, bool useGet);
  CheckResult run(const DiagnosticRunOptions& options) const override;

 protected:
  const std::string& url() const { return url_; }
  CheckStatus failureStatus() const { return failureStatus_; }

 private:
  const std::string url_;
  const CheckStatus failureStatus_;
  const bool useGet_;
};

class RuntimeHttpsProbeCheck : public RunnerCheck {
 public:
  RuntimeHttpsProbeCheck(DiagEnvironmentBase* environment, std::string id, std::string title,
                         std::string description, CheckStatus failureStatus, bool useGet);
  CheckResult run(const DiagnosticRunOptions& options) const override;
  // The URL to probe, from the run's options; "" when the run has none.
  virtual std::string runtimeUrl(const DiagnosticRunOptions& options) const = 0;

 protected:
  CheckStatus failureStatus() const { return failureStatus_; }

 private:
  const CheckStatus failureStatus_;
  const bool useGet_;
};

class PortProbeCheck : public RunnerCheck {
 public:
  PortProbeCheck(DiagEnvironmentBase* environment, std::string id, std::string title,
                 std::string_view host, uint16_t port, CheckStatus failureStatus);
  CheckResult run(const DiagnosticRunOptions& options) const override;

 private:
  const std::string host_;
  const uint16_t port_;
  const CheckStatus failureStatus_;
};

class UdpSteeringProbeCheck : public RunnerCheck {
 public:
  UdpSteeringProbeCheck(DiagEnvironmentBase* environment, std::string id, std::string title,
                        std::string_view host, uint16_t port, CheckStatus failureStatus);
  CheckResult run(const DiagnosticRunOptions& options) const override;

 private:
  const std::string host_;
  const uint16_t port_;
  const CheckStatus failureStatus_;
};

// What a location probe made of an answer.
struct LocationProbeOutcome {
  bool recognized = false;  // the answer held location data
  std::string detail;       // a full sentence, for the evidence
  std::string brief;        // a short text, for summaries
};

// name: how the texts call the service.
LocationProbeOutcome evaluateLocationResponse(const std::string& name, const std::string& url,
                                              const HttpProbeResponse& response);

// The provider's geolocation service, judged by the location in its answer.
class LocationServiceCheck : public HttpsProbeCheck {
 public:
  explicit LocationServiceCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

// The run's geolocation URL, fetched beside the outside geolocation service (which only adds to
// the texts), on a pool of two threads.
class SteeringGeolocationCheck : public RuntimeHttpsProbeCheck {
 public:
  explicit SteeringGeolocationCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
  std::string runtimeUrl(const DiagnosticRunOptions& options) const override;
};

}  // namespace vesk::diag::detail

// The network probes of the diagnostics. Checks never open sockets themselves: every lookup,
// connect and request goes through one object behind this interface, which the diagnostic
// environment owns. Every operation is synchronous for its caller and runs on a private I/O
// context of the calling thread; network failures come back as data, never as exceptions.
// Time-outs are milliseconds, and a value below 1 counts as 1. Addresses are texts (dotted
// quad, or the standard IPv6 form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::diag {

enum class ProbeStatus : int32_t { Ok = 0, Failed = 1, TimedOut = 2 };

struct ProbeOutcome {
  ProbeStatus status = ProbeStatus::Failed;
  std::string message;    // the result text on success, the failure text otherwise
  int64_t elapsedMs = 0;  // from the start of the call to the deciding event (monotonic)
};

enum class HttpMethod : int32_t { Get = 0, Head = 1 };

struct HttpRequest {
  std::string url;  // http:// or https://
  HttpMethod method = HttpMethod::Get;
  std::optional<std::string> sourceAddress;   // local address the socket binds to
  int64_t timeout = 5000;                     // milliseconds, for each phase of the exchange
  std::optional<std::string> connectAddress;  // connect here instead of resolving the host
};

struct HttpProbeResponse {
  int32_t statusCode = 0;  // 0 unless a complete response was read
  std::string body;
  std::string error;  // empty when the exchange completed, else one failure text
  // The server asked for a client certificate (its certificate request reached the client, or it
  // sent the alert certificate_required). Only this tells a demand for a client certificate from
  // any other failed handshake; it may be set on a success too.
  bool clientCertificateRequested = false;
};

// What the system resolver made of a name.
struct NameLookup {
  std::vector<std::string> addresses;  // as resolve gives them
  // No answer came within the lookup's bound: the resolver, or the way to it, is silent. A
  // resolver that answers without an address (no such name, a refusal) has not timed out.
  bool timedOut = false;
};

class IDiagnosticProbeUtils {
 public:
  virtual ~IDiagnosticProbeUtils() = default;
  // The host's addresses from the system resolver: unique, in resolver order; empty on failure.
  virtual std::vector<std::string> resolve(const std::string& host) const = 0;
  // The same lookup, telling a resolver that did not answer from one that found nothing.
  virtual NameLookup lookUpName(const std::string& host) const = 0;
  // The IPv4 addresses of the A records that the listed servers (port 53; IPv4 ones only) answer:
  // unique, in server order and answer order; empty on failure.
  virtual std::vector<std::string> resolveWithServers(
      const std::string& host, const std::vector<std::string>& servers,
      const std::optional<std::string>& sourceAddress, int64_t timeoutMs) const = 0;
  virtual HttpProbeResponse httpRequest(const HttpRequest& request) const = 0;
  virtual ProbeOutcome tcpConnect(const std::string& host, uint16_t port,
                                  int64_t timeoutMs) const = 0;
  // A DNS-format TXT question for the steering probe name sent over UDP to host:port.
  virtual ProbeOutcome udpSteeringProbe(const std::string& host, uint16_t port,
                                        int64_t timeoutMs) const = 0;
  // Called by httpRequest on every socket it opens for a request with a source address, after
  // the socket is opened and before it is bound. May set options; never closes fd or throws.
  virtual void socketOptionHook(int fd, const std::string& sourceAddress) const = 0;
};

}  // namespace vesk::diag

// Scripted stand-ins for the checks' tables: probe utilities that answer from maps and record
// what they were asked, and an environment whose platform answers are fields of the test (its
// pings are real child processes that print and exit as scripted). The checks run against them
// through their real run entry point.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DiagEnvironmentPosix.h"
#include "DiagnosticRunOptions.h"
#include "IDiagnosticProbeUtils.h"

namespace vesk::diag::test {

class FakeProbes : public IDiagnosticProbeUtils {
 public:
  struct ServerLookup {
    std::string host;
    std::vector<std::string> servers;
    std::optional<std::string> source;
  };

  std::vector<std::string> resolve(const std::string& host) const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    resolved_.push_back(host);
    const auto it = answers.find(host);
    return it == answers.end() ? std::vector<std::string>{} : it->second;
  }
  // A host in silent times out, with the addresses of answers all the same.
  NameLookup lookUpName(const std::string& host) const override {
    NameLookup lookup{resolve(host), false};
    const std::lock_guard<std::mutex> lock(mutex_);
    lookup.timedOut = silent.count(host) != 0;
    return lookup;
  }
  std::vector<std::string> resolveWithServers(const std::string& host,
                                              const std::vector<std::string>& servers,
                                              const std::optional<std::string>& source,
                                              int64_t) const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    serverLookups_.push_back({host, servers, source});
    const auto it = serverAnswers.find(host);
    return it == serverAnswers.end() ? std::vector<std::string>{} : it->second;
  }
  HttpProbeResponse httpRequest(const HttpRequest& request) const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    const auto it = responses.find(request.url);
    if (it != responses.end()) return it->second;
    HttpProbeResponse none;
    none.error = "connect failed: Connection refused";
    return none;
  }
  ProbeOutcome tcpConnect(const std::string&, uint16_t, int64_t) const override { return tcp; }
  ProbeOutcome udpSteeringProbe(const std::string&, uint16_t, int64_t) const override {
    return udp;
  }
  void socketOptionHook(int, const std::string&) const override {}

  std::vector<HttpRequest> requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<ServerLookup> serverLookups() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return serverLookups_;
  }
  std::vector<std::string> resolved() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return resolved_;
  }

  // Set before the check runs.
  std::map<std::string, std::vector<std::string>> answers;
  std::set<std::string> silent;  // hosts the system resolver gives no answer for
  std::map<std::string, std::vector<std::string>> serverAnswers;
  std::map<std::string, HttpProbeResponse> responses;  // by URL
  ProbeOutcome tcp;
  ProbeOutcome udp;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> resolved_;
  mutable std::vector<ServerLookup> serverLookups_;
  mutable std::vector<HttpRequest> requests_;
};

inline HttpProbeResponse httpAnswer(int32_t status, std::string body = "") {
  HttpProbeResponse response;
  response.statusCode = status;
  response.body = std::move(body);
  return response;
}

inline HttpProbeResponse httpFailure(std::string error, bool certificateRequested = false) {
  HttpProbeResponse response;
  response.error = std::move(error);
  response.clientCertificateRequested = certificateRequested;
  return response;
}

class ScriptedEnvironment : public DiagEnvironmentPosix {
 public:
  FakeProbes& probes() { return *probes_; }

  std::vector<CaptivePortalProbeUrl> captivePortalProbeUrls() const override { return probeUrls; }
  std::string hostsFilePath() const override { return hostsPath; }
  DefaultRoute defaultRoute() const override { return route; }
  std::string routes() const override { return routeTable; }
  WifiStatus wifiStatus() const override { return wifi; }
  std::vector<NetworkInterfaceInfo> interfaces() const override { return table; }
  std::optional<NetworkInterfaceInfo> veskAdapter() const override { return tunnel; }
  std::optional<PhysicalAdapter> physicalAdapter() const override { return physical; }
  PlatformInfo platformInfo() const override { return {"Linux", "6.1", "host"}; }
  // Prints the scripted output of that host and exits with its code (1 and nothing unscripted).
  Command pingCommand(const std::string& host, int32_t, int64_t) const override {
    const auto it = pings.find(host);
    const std::pair<int, std::string> ping =
        it == pings.end() ? std::pair<int, std::string>{1, ""} : it->second;
    return {"sh", "-c",        "printf '%s' \"$1\"; exit \"$2\"",
            "sh", ping.second, std::to_string(ping.first)};
  }

  std::vector<CaptivePortalProbeUrl> probeUrls;
  std::string hostsPath;
  DefaultRoute route;
  std::string routeTable;
  WifiStatus wifi;
  std::vector<NetworkInterfaceInfo> table;
  std::optional<NetworkInterfaceInfo> tunnel;
  std::optional<PhysicalAdapter> physical;
  std::map<std::string, std::pair<int, std::string>> pings;  // host: exit code, output

 protected:
  explicit ScriptedEnvironment(std::unique_ptr<FakeProbes> probes)
      : DiagEnvironmentPosix(std::move(probes)) {}

 private:
  // Set right after construction; the base owns the object.
  FakeProbes* probes_ = nullptr;

 public:
  static std::unique_ptr<ScriptedEnvironment> make() {
    auto probes = std::make_unique<FakeProbes>();
    FakeProbes* raw = probes.get();
    std::unique_ptr<ScriptedEnvironment> env(new ScriptedEnvironment(std::move(probes)));
    env->probes_ = raw;
    return env;
  }
};

}  // namespace vesk::diag::test

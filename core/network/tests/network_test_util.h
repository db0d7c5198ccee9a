// Set-up shared by the network-awareness tests: the library as the daemon starts it, contexts,
// a recording connection cache, a fast wait for captive-portal re-tests, and the network
// fixture: one namespace whose resolver names the probe pages, a portal, the tunnel API and a
// captive-portal API, each served by the HTTP(S) stand-in on an address of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "VeskContext.h"
#include "VeskDns.h"
#include "captive-portal.h"
#include "dns_responder.h"
#include "https_server.h"
#include "posture-hooks.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-connect-records.h"
#include "vesk-curl.h"
#include "vesk-network-api.h"
#include "vesk-process-hooks.h"

namespace network_test {

// Once per process, as vesk-clientd does it: the network and posture hooks, crypto, c-ares and
// libcurl.
inline void init_library() {
  static bool done = [] {
    vesk_process_hooks hooks{};
    vesk_posture_fill_process_hooks(&hooks);
    vesk_network_fill_process_hooks(&hooks);
    hooks.dns_init = vesk_dns_init;
    vesk_set_process_hooks(&hooks);
    vesk_init(VESK_FEATURE_CRYPTO | VESK_FEATURE_HTTP | VESK_FEATURE_DNS);
    return true;
  }();
  static_cast<void>(done);
}

struct ContextDeleter {
  void operator()(VeskContext* ctx) const { vesk_delete_context(ctx); }
};
using ContextPtr = std::unique_ptr<VeskContext, ContextDeleter>;

inline ContextPtr make_context(create_context_args args = {}, const callbacks* cb = nullptr) {
  init_library();
  callbacks none{};
  return ContextPtr(veskCreateContext(&args, cb != nullptr ? cb : &none, nullptr));
}

inline connect_arg connect_args() {
  connect_arg args{};
  args.captive_portal_detection = true;
  args.mfa_pin = CONNECT_ARG_NO_MFA_PIN;
  return args;
}

// The connection cache of one network, as a map of members; records what the checks did.
class RecordingCache : public vesk::vesklib::IConnectionCache {
 public:
  bool enabled = true;
  bool active = true;
  bool failed = false;
  std::map<std::string, bool> flags;
  std::map<std::string, std::string> texts;
  std::optional<office_mode_result> office;
  std::vector<std::tuple<int, int, int>> entries;
  std::vector<bool> office_writes;  // valid flag of each setOfficeInfo
  int used = 0;
  int formation = -1;

  bool isEnabled() const override { return enabled; }
  bool isActive() const override { return active; }
  bool tunnelCreationFailed() const override { return failed; }
  std::optional<bool> getFlag(const char* member) const override {
    auto it = flags.find(member);
    return it != flags.end() ? std::optional<bool>(it->second) : std::nullopt;
  }
  std::optional<std::string> getText(const char* member) const override {
    auto it = texts.find(member);
    return it != texts.end() ? std::optional<std::string>(it->second) : std::nullopt;
  }
  void setFlag(const char* member, std::optional<bool> value) override {
    if (value) {
      flags[member] = *value;
    } else {
      flags.erase(member);
    }
  }
  void setText(const char* member, std::optional<std::string> value) override {
    if (value) {
      texts[member] = *value;
    } else {
      texts.erase(member);
    }
  }
  std::optional<office_mode_result> getOfficeInfo() const override { return office; }
  void setOfficeInfo(const office_mode_result& result, bool valid) override {
    office_writes.push_back(valid);
    if (valid) {
      office = result;
    } else {
      office.reset();
    }
  }
  void addReportEntry(int32_t type, int32_t cached, int32_t actual) override {
    entries.emplace_back(type, cached, actual);
  }
  void setCacheUsed() override { ++used; }
  void setFormation(int32_t f) override { formation = f; }
};

// Replaces the 5-second wait between captive-portal re-tests with one that returns at once
// (after running `on_wait`, which may change what the servers answer), and counts the waits.
class FastWait {
 public:
  FastWait() {
    current() = this;
    captive_portal_set_sleep(&FastWait::sleep);
  }
  ~FastWait() {
    captive_portal_set_sleep(nullptr);
    current() = nullptr;
  }
  FastWait(const FastWait&) = delete;
  FastWait& operator=(const FastWait&) = delete;

  std::function<int(int wait)> on_wait;  // its result is the sleep's; 0 when unset
  std::atomic<int> waits{0};
  std::atomic<int> seconds{0};

 private:
  static FastWait*& current() {
    static FastWait* instance = nullptr;
    return instance;
  }
  static int sleep(VeskContext*, int secs, int reason) {
    EXPECT_EQ(reason, 35);
    FastWait* self = current();
    int n = ++self->waits;
    self->seconds += secs;
    return self->on_wait ? self->on_wait(n) : 0;
  }
};

// What the daemon's portal callbacks saw.
struct PortalNotices {
  std::mutex lock;
  std::vector<std::pair<std::string, int>> detected;  // (URL, first-notice flag)
  std::vector<int> finished;
};
inline PortalNotices& notices() {
  static PortalNotices n;
  return n;
}
inline void on_portal(void*, const char* url, int length, int first) {
  std::lock_guard<std::mutex> lock(notices().lock);
  notices().detected.emplace_back(std::string(url, static_cast<size_t>(length)), first);
}
inline void on_portal_result(void*, int error) {
  std::lock_guard<std::mutex> lock(notices().lock);
  notices().finished.push_back(error);
}
inline callbacks portal_callbacks() {
  {
    std::lock_guard<std::mutex> lock(notices().lock);
    notices().detected.clear();
    notices().finished.clear();
  }
  callbacks cb{};
  cb.captive_portal_detected = on_portal;
  cb.on_captive_portal_result = on_portal_result;
  return cb;
}

// A switchable answer: every request gets what `answer` holds at that moment.
class Script {
 public:
  explicit Script(vesk::test::HttpResponse initial) : answer_(std::move(initial)) {}
  void set(vesk::test::HttpResponse answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
  vesk::test::HttpHandler handler() {
    return [this](const vesk::test::HttpRequest&) {
      std::lock_guard<std::mutex> lock(mutex_);
      return answer_;
    };
  }

 private:
  std::mutex mutex_;
  vesk::test::HttpResponse answer_;
};

inline vesk::test::HttpResponse answer(int status, std::string body = "",
                                       vesk::test::HttpHeaders headers = {}) {
  return vesk::test::http_answer(status, std::move(body), std::move(headers));
}
inline vesk::test::HttpResponse redirect(const std::string& to) {
  return answer(302, "", {{"Location", to}});
}
inline vesk::test::HttpResponse json_answer(const std::string& body, int status = 200) {
  return answer(status, body, {{"Content-Type", "application/json"}});
}

// The tunnel API's "office_info" answer inside a site of account 99 with user awareness on,
// with the members of `changes` added or replaced.
inline std::string site_answer(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::ordered_json site = {
      {"is_internal", true},     {"is_vpn", false},          {"enable_ua_agent", true},
      {"gw_ip", "10.1.2.3"},     {"acc", 99},                {"account_name", "Example"},
      {"pop_group", "production"}, {"valid_report_ids", true}};
  for (auto it = changes.begin(); it != changes.end(); ++it) site[it.key()] = it.value();
  return site.dump();
}

// The client's network. Names: probe1.test and probe2.test (the two probe pages, plain HTTP on
// port 80), api.test (the tunnel API, HTTPS on 443, at a public address), api-private.test
// (the same API at a private address), capport.test (an RFC 8908 API, HTTPS on 443) and
// dead.test (behind an unreachable route); any other name does not exist.
class NetworkFixture {
 public:
  NetworkFixture()
      : netns_("net"),
        addresses_ok_(netns_.ok() && netns_.exec("ip addr add 198.51.100.1/32 dev lo && "
                                                 "ip addr add 198.51.100.2/32 dev lo && "
                                                 "ip addr add 198.51.100.10/32 dev lo && "
                                                 "ip addr add 10.20.0.10/32 dev lo && "
                                                 "ip addr add 198.51.100.20/32 dev lo && "
                                                 "ip route add unreachable 203.0.113.0/24") == 0),
        dns_(netns_,
             {{"probe1.test", "198.51.100.1"},
              {"probe2.test", "198.51.100.2"},
              {"api.test", "198.51.100.10"},
              {"api-private.test", "10.20.0.10"},
              {"capport.test", "198.51.100.20"},
              {"dead.test", "203.0.113.1"}},
             ""),
        probe1_(options(false, "198.51.100.1", 80, {})),
        probe2_(options(false, "198.51.100.2", 80, {})),
        api_(options(true, "198.51.100.10", 443, {"api.test"})),
        api_private_(options(true, "10.20.0.10", 443, {"api-private.test"})),
        capport_(options(true, "198.51.100.20", 443, {"capport.test"})) {}

  // Starts the servers with every path answering as its script says; false when the
  // namespace cannot be had (the test then skips).
  bool start() {
    if (!addresses_ok_ || !dns_.ok()) return false;
    for (auto* server : {&probe1_, &probe2_, &api_, &api_private_, &capport_}) {
      if (!server->start()) return false;
    }
    probe1_.route("/connecttest.txt", first.handler());
    probe2_.route("/", second.handler());
    api_.route("/office_info", office_info.handler());
    api_private_.route("/office_info", office_info.handler());
    capport_.route("/api", capport_api.handler());
    init_library();
    vesk_curl_set_ca_file(api_.ca_file().c_str());
    captive_portal_set_probe_urls(first_url().c_str(), second_url().c_str());
    return true;
  }

  static std::string first_url() { return "http://probe1.test/connecttest.txt"; }
  static std::string second_url() { return "http://probe2.test/"; }

  // Runs fn inside the network, resolver included.
  void run(const std::function<void()>& fn) const {
    dns_.run_client([&] {
      fn();
      return 0;
    });
  }

  vesk::test::HttpsServer& probe1() { return probe1_; }
  vesk::test::HttpsServer& probe2() { return probe2_; }
  vesk::test::HttpsServer& api() { return api_; }
  vesk::test::HttpsServer& api_private() { return api_private_; }
  vesk::test::HttpsServer& capport() { return capport_; }
  const vesk::test::Netns& netns() const { return netns_; }

  Script first{answer(200, "Microsoft Connect Test")};
  Script second{answer(200, "<HTML><BODY>Success</BODY></HTML>")};
  Script office_info{json_answer(R"({"is_internal":false,"show_self_service_portal":false})")};
  Script capport_api{
      answer(200, R"({"captive":false})", {{"Content-Type", "application/captive+json"}})};

 private:
  vesk::test::HttpsServerOptions options(bool tls, const std::string& address, int port,
                                         std::vector<std::string> names) const {
    vesk::test::HttpsServerOptions o;
    o.tls = tls;
    o.address = address;
    o.port = port;
    o.netns = netns_.name();
    if (!names.empty()) o.names = std::move(names);
    return o;
  }

  vesk::test::Netns netns_;
  bool addresses_ok_;
  vesk::test::DnsResponder dns_;
  vesk::test::HttpsServer probe1_;
  vesk::test::HttpsServer probe2_;
  vesk::test::HttpsServer api_;
  vesk::test::HttpsServer api_private_;
  vesk::test::HttpsServer capport_;
};

#define VESK_NEED_NETWORK(fixture)                                         \
  do {                                                                     \
    VESK_NEED_ROOT();                                                      \
    if (!(fixture).start()) GTEST_SKIP() << "network fixture unavailable"; \
  } while (0)

}  // namespace network_test

// The HTTP and HTTPS probes against the tree's scripted HTTP(S) server in the lab's server
// namespace, plain on 80 and TLS on 443: both classes pass one table of answers and redirects,
// differing only in the transport their runs start with. The server keeps every request as it
// came, which shows where each redirect went. The HTTPS probe's server names against openssl
// s_server and nc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HTTPProbe.h"
#include "HTTPSProbe.h"
#include "http_peers.h"
#include "https_server.h"
#include "probe_lab.h"
#include "vesk-unique.h"

namespace vesk::dem {
// The test's name in CTest.
void PrintTo(HttpTransport transport, std::ostream* out) {
  *out << (transport == HttpTransport::tls ? "tls" : "plain");
}
}  // namespace vesk::dem

namespace vesk::dem::test {
namespace {

using Clock = std::chrono::steady_clock;
using vesk::test::http_answer;
using vesk::test::HttpResponse;
using vesk::test::HttpsServer;
using vesk::test::HttpsServerOptions;

HttpsServerOptions webOptions(const lab::Node& node, bool tls, int port,
                              const std::string& address) {
  HttpsServerOptions options;
  options.tls = tls;
  options.names = kServerNames;
  options.address = address;
  options.port = port;
  options.netns = node.netns();
  return options;
}

HttpResponse redirect(int status, const std::string& location) {
  return http_answer(status, "", {{"Location", location}});
}

HttpResponse delayed(HttpResponse response, int delayMs) {
  response.delay_ms = delayMs;
  return response;
}

const char* schemeOf(HttpTransport transport) {
  return transport == HttpTransport::tls ? "https" : "http";
}

class WebProbeLab : public ProbeLabTest {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    trustedTestPki();
  }

  ProbeResult runWeb(HttpTransport transport, proto::SyntheticProbingDestinations d) {
    return transport == HttpTransport::tls ? run<HTTPSProbe>(std::move(d))
                                           : run<HTTPProbe>(std::move(d));
  }
};

// The servers of one case: the one of the probe's own transport, the one of the other.
struct WebServers {
  HttpsServer& own;
  HttpsServer& other;
  HttpTransport transport;
};

struct WebCase {
  const char* name;
  std::function<void(WebServers&)> script;
  std::uint32_t port;  // the destination's dst_port_ho; 0 for none
  std::uint32_t loss;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> rtt;  // bounds; absent: no rtt
  std::vector<std::string> ownTargets;                         // the requests, in order
  std::vector<std::string> otherTargets;
  std::string log;  // a line the run logs
};

class WebProbeTable : public WebProbeLab, public ::testing::WithParamInterface<HttpTransport> {};

// The slack of a timed answer: the connect, the TLS handshake, the loaded machine.
constexpr std::uint32_t kSlackMs = 400;

TEST_P(WebProbeTable, AnswersAndRedirects) {
  const HttpTransport transport = GetParam();
  buildLab(0);
  HttpsServer plain(webOptions(server, false, 80, kServerAddress));
  HttpsServer tls(webOptions(server, true, 443, kServerAddress));
  ASSERT_TRUE(plain.start() && tls.start());
  WebServers servers{transport == HttpTransport::tls ? tls : plain,
                     transport == HttpTransport::tls ? plain : tls, transport};
  const std::string otherScheme =
      schemeOf(transport == HttpTransport::tls ? HttpTransport::plain : HttpTransport::tls);
  const std::string ownScheme = schemeOf(transport);

  const std::vector<WebCase> cases = {
      {"a 200 after 120 ms",
       [](WebServers& s) { s.own.route("/", delayed(http_answer(200, "hello"), 120)); },
       0,
       0,
       std::pair{120U, 120U + kSlackMs},
       {"/"},
       {},
       "HTTP status 200"},
      {"a 204 is an answer",
       [](WebServers& s) { s.own.route("/", http_answer(204)); },
       0,
       0,
       std::pair{0U, kSlackMs},
       {"/"},
       {},
       "Unexpected HTTP status 204"},
      {"a 500 is an answer",
       [](WebServers& s) { s.own.route("/", http_answer(500)); },
       0,
       0,
       std::pair{0U, kSlackMs},
       {"/"},
       {},
       "Unexpected HTTP status 500"},
      {"a relative 301 asks its path again on the same host",
       [](WebServers& s) {
         s.own.route("/", redirect(301, "/login"));
         s.own.route("/login", delayed(http_answer(200), 100));
       },
       0,
       0,
       std::pair{100U, 100U + kSlackMs},
       {"/", "/login"},
       {},
       "Redirecting to /login"},
      {"six redirects make six requests",
       [](WebServers& s) {
         s.own.route("/", redirect(302, "/r1"));
         for (int i = 1; i <= 6; ++i) {
           s.own.route("/r" + std::to_string(i), redirect(302, "/r" + std::to_string(i + 1)));
         }
       },
       0,
       0,
       std::pair{0U, kSlackMs},
       {"/", "/r1", "/r2", "/r3", "/r4", "/r5"},
       {},
       "Redirecting to /r6"},
      {"a 3xx without a Location is the last answer",
       [](WebServers& s) { s.own.route("/", http_answer(302)); },
       0,
       0,
       std::pair{0U, kSlackMs},
       {"/"},
       {},
       ""},
      {"a redirect takes its scheme's transport and port",
       [&](WebServers& s) {
         s.own.route("/", redirect(302, otherScheme + "://10.1.0.2/x?q=1#part"));
         s.other.route("/x", http_answer(200));
       },
       0,
       0,
       std::pair{0U, kSlackMs},
       {"/"},
       {"/x?q=1"},
       ""},
      {"user information never reaches the server",
       [&](WebServers& s) {
         s.own.route("/", redirect(307, ownScheme + "://user:secret@10.1.0.2/u"));
         s.own.route("/u", http_answer(200));
       },
       0,
       0,
       std::pair{0U, kSlackMs},
       {"/", "/u"},
       {},
       ""},
      {"a Location with a space is not followed",
       [](WebServers& s) { s.own.route("/", redirect(302, "/a b")); },
       0,
       0,
       std::pair{0U, kSlackMs},
       {"/"},
       {},
       "Not following the redirect to /a b"},
      {"a refused connection is all lost", [](WebServers&) {}, 81, 100, std::nullopt, {}, {}, ""},
      {"a 7 s answer is 5000 ms",
       [](WebServers& s) { s.own.route("/", delayed(http_answer(200), 7000)); },
       0,
       0,
       std::pair{5000U, 5000U},
       {"/"},
       {},
       ""},
  };
  for (const WebCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(servers);
    const std::size_t ownBefore = servers.own.requests().size();
    const std::size_t otherBefore = servers.other.requests().size();
    const auto stats = statsOf(runWeb(
        transport,
        destination(kServerAddress, transport == HttpTransport::tls ? proto::https : proto::http,
                    proto::internet, c.port)));
    EXPECT_EQ(stats.packet_loss(), c.loss);
    EXPECT_EQ(stats.sample_count(), 1U);
    EXPECT_EQ(stats.has_rtt(), c.rtt.has_value());
    if (c.rtt && stats.has_rtt()) {
      EXPECT_GE(stats.rtt(), c.rtt->first);
      EXPECT_LE(stats.rtt(), c.rtt->second);
    }
    const auto targetsSince = [](const HttpsServer& peer, std::size_t before) {
      std::vector<std::string> targets;
      const auto requests = peer.requests();
      for (std::size_t i = before; i < requests.size(); ++i) {
        targets.push_back(requests[i].target);
        // The Host field is the request's host alone, never user information or a port.
        EXPECT_EQ(requests[i].header("Host"), kServerAddress);
      }
      return targets;
    };
    EXPECT_EQ(targetsSince(servers.own, ownBefore), c.ownTargets);
    EXPECT_EQ(targetsSince(servers.other, otherBefore), c.otherTargets);
    if (!c.log.empty()) {
      EXPECT_GE(logs.sink().count(c.log), 1U) << c.log;
    }
  }
  // A failure of the exchange says why on one line.
  std::size_t failures = 0;
  for (const auto& line : logs.sink().lines()) {
    if (line.text.starts_with("Request to 10.1.0.2 failed: ")) ++failures;
  }
  EXPECT_EQ(failures, 1U);
}

INSTANTIATE_TEST_SUITE_P(Transports, WebProbeTable,
                         ::testing::Values(HttpTransport::plain, HttpTransport::tls),
                         [](const auto& transport) {
                           return std::string(schemeOf(transport.param));
                         });

TEST_F(WebProbeLab, AStopWhileTheGetWaitsGivesNoRecord) {
  buildLab(0);
  HttpsServer plain(webOptions(server, false, 80, kServerAddress));
  ASSERT_TRUE(plain.start());
  plain.route("/", delayed(http_answer(200), 3000));
  auto probe = makeProbe<HTTPProbe>(destination(kServerAddress, proto::http));
  // The run bound to the signal a stop emits on, as its task would spawn it.
  const auto signal = probe->tryStart();
  ASSERT_TRUE(signal);
  auto run = boost::asio::co_spawn(
      probe->executor(), probe->workImpl(),
      boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
  ASSERT_TRUE(vesk::test::eventually([&] { return plain.requests().size() == 1; }));
  const Clock::time_point stopped = Clock::now();
  probe->requestStop(*probe);
  EXPECT_FALSE(run.get().has_value());
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(1));
  probe->onRunFinished();
}

// A destination outside this machine's networks (100.64.0.2, shared address space) may not
// redirect the probe into them: such a redirect ends the run with the answer that asked for it.
TEST_F(WebProbeLab, RedirectsIntoThisMachinesNetworksAreNotFollowed) {
  link = lab.link(client, "100.64.0.1/24", server, "100.64.0.2/24");
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(client.sh("ip addr add 10.1.0.1/24 dev " + link.a_if));
  client.run([&] { context.run(); });
  HttpsServer outside(webOptions(server, false, 80, "100.64.0.2"));
  HttpsServer elsewhere(webOptions(server, false, 8080, "100.64.0.2"));
  HttpsServer local(webOptions(client, false, 80, "127.0.0.1"));
  HttpsServer lan(webOptions(client, false, 80, "10.1.0.1"));
  ASSERT_TRUE(outside.start() && elsewhere.start() && local.start() && lan.start());
  elsewhere.route("/next", http_answer(200));

  struct Redirect {
    std::string location;
    bool followed;
  };
  const std::vector<Redirect> redirects = {
      {"http://127.0.0.1/", false},
      {"http://localhost/", false},
      {"http://[::1]/", false},
      {"http://10.1.0.1/", false},
      {"http://169.254.1.1/", false},
      {"http://0.0.0.0/", false},
      {"http://100.64.0.2:8080/next", true},
  };
  for (const Redirect& r : redirects) {
    SCOPED_TRACE(r.location);
    outside.route("/", delayed(redirect(302, r.location), 50));
    const std::size_t before = elsewhere.requests().size();
    const auto stats = statsOf(run<HTTPProbe>(destination("100.64.0.2", proto::http)));
    EXPECT_EQ(stats.packet_loss(), 0U);
    EXPECT_GE(stats.rtt(), 50U);
    EXPECT_EQ(elsewhere.requests().size() - before, r.followed ? 1U : 0U);
  }
  EXPECT_EQ(local.connections(), 0);
  EXPECT_EQ(lan.connections(), 0);
}

// The HTTPS probe's server as its ClientHello names it, against openssl s_server, which ends
// the handshake with a fatal alert for any other name (-servername_fatal) and serves the lab's
// certificate only when the name was sent (-cert2): a run that is answered shows the name went
// out, and went out as asked. The loop resolves the names from a hosts file of its own.
class WebProbeNames : public WebProbeLab {
 protected:
  void SetUp() override {
    WebProbeLab::SetUp();
    if (IsSkipped()) return;
    buildLab(0, false);
    vesk::test::write_file(files.file("hosts"), "10.1.0.2 api.test probe.web.test " + kLongName +
                                                    "\n127.0.0.1 localhost\n");
    // The loop thread (and the lookups it starts) in the client namespace, seeing the file as
    // /etc/hosts: a mount namespace of that thread's own.
    std::thread loop([&] {
      vesk::UniqueFd ns(::open(("/run/netns/" + client.netns()).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(files.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "cannot enter the client namespace with a hosts file of its own";
        return;
      }
      context.run();
    });
    loop.join();
  }

  // The test CA's certificate for names, in the folder of its CA.
  static std::string certFor(const std::string& name, const std::vector<std::string>& names) {
    const std::string dir = trustedTestPki().caFile.substr(0, trustedTestPki().caFile.rfind('/'));
    detail::makeCert(dir, name, names, false);
    return dir + "/" + name;
  }

  // Longer than a server name may be (255 bytes), in labels DNS would carry.
  const std::string kLongName = [] {
    std::string name;
    for (char c = 'a'; c < 'f'; ++c) name += std::string(60, c) + ".";
    return name + "test";
  }();
};

TEST_F(WebProbeNames, TheServerIsNamedAsAsked) {
  const TestPki& pki = trustedTestPki();
  const std::string partial = certFor("partial", {"p*.web.test"});
  const std::string wildcard = certFor("wildcard", {"*.web.test"});
  const std::string onlyApi =
      "-servername api.test -servername_fatal -cert2 " + pki.serverCert + " -key2 " + pki.serverKey;
  struct Case {
    const char* name;
    std::string host;
    std::string cert;  // and its key beside it
    std::string key;
    std::string options;
    std::uint32_t loss;
  };
  const std::vector<Case> cases = {
      {"the ClientHello carries the name", "api.test", pki.otherNameCert, pki.otherNameKey, onlyApi,
       0},
      {"an address gets no name", kServerAddress, pki.serverCert, pki.serverKey, onlyApi, 0},
      {"a partial wildcard is refused", "probe.web.test", partial + ".pem", partial + ".key", "",
       100},
      {"a whole-label wildcard passes", "probe.web.test", wildcard + ".pem", wildcard + ".key", "",
       0},
  };
  std::uint32_t port = 4460;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabPeer peer;
    ++port;
    ASSERT_TRUE(startOpensslServer(peer, server, kServerAddress + ":" + std::to_string(port),
                                   c.cert, c.key, c.options));
    const auto stats =
        statsOf(run<HTTPSProbe>(destination(c.host, proto::https, proto::internet, port)));
    EXPECT_EQ(stats.packet_loss(), c.loss) << peer.output();
  }
}

// A name too long to go out as the server name: the run connects, fails at the TLS step and
// sends nothing at all, where a ClientHello without the name would still be checked against it.
TEST_F(WebProbeNames, ANameThatCannotBeSentEndsTheProbeBeforeItsClientHello) {
  const std::string capture = files.file("client-hello");
  LabPeer nc;
  ASSERT_TRUE(nc.start(
      server, "sh -c 'nc -d -n -v -l " + kServerAddress + " 4470 > " + capture + "; echo ended'",
      "Listening on"));
  const Clock::time_point start = Clock::now();
  const auto stats =
      statsOf(run<HTTPSProbe>(destination(kLongName, proto::https, proto::internet, 4470)));
  EXPECT_EQ(stats.packet_loss(), 100U);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(vesk::test::eventually([&] { return nc.count("ended") == 1; })) << nc.output();
  EXPECT_NE(nc.output().find("Connection received"), std::string::npos) << nc.output();
  EXPECT_EQ(vesk::test::read_file(capture).size(), 0U) << "bytes reached the server";
}

}  // namespace
}  // namespace vesk::dem::test

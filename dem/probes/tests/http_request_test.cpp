// The HTTP exchange against real peers in the lab's server namespace: the tree's scripted
// HTTP(S) server (which keeps every request as it arrived), nginx, openssl s_server and python
// servers that stay silent or drop TLS without a close alert; names come from dnsmasq or a
// scripted DNS server in the client's namespace.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HTTPRequest.h"
#include "dns_responder.h"
#include "http_peers.h"
#include "https_server.h"
#include "probe_lab.h"
#include "scripted_dns_responder.h"

namespace vesk::dem::test {
namespace {

using Clock = std::chrono::steady_clock;
using vesk::test::HttpHeaders;
using vesk::test::HttpsServer;
using vesk::test::HttpsServerOptions;

HttpsServerOptions serverOptions(const lab::Node& node, bool tls, int port,
                                 const std::string& address = kServerAddress) {
  HttpsServerOptions options;
  options.tls = tls;
  options.names = kServerNames;
  options.address = address;
  options.port = port;
  options.netns = node.netns();
  return options;
}

// An exchange's error caught on the loop thread and handed over as a code, to be thrown anew on
// the test's thread (outcomeOf): an exception object shared between the two threads through the
// future is freed by whichever drops it last, under a count the thread sanitizer cannot follow
// inside libstdc++.
using Outcome = std::pair<boost::system::error_code, std::optional<ResponseEx>>;

// Takes the exchange by value, so this coroutine's frame owns it until it has finished. A boost
// system_error becomes its bare code; any other exception still travels through the future as it
// is. An exchange that ends without an answer and without an error yields a success code beside an
// empty optional, which keeps the two endings apart.
boost::asio::awaitable<Outcome> caught(boost::asio::awaitable<std::optional<ResponseEx>> exchange) {
  try {
    co_return Outcome{{}, co_await std::move(exchange)};
  } catch (const boost::system::system_error& e) {
    co_return Outcome{e.code(), std::nullopt};
  }
}

// Blocks until the exchange has ended, so it must run on the test's thread: on the loop thread it
// would wait for work that thread could no longer do. The rethrown error carries the code alone,
// without any context text of the first exception. An empty optional is returned, not thrown.
std::optional<ResponseEx> outcomeOf(std::future<Outcome> future) {
  Outcome outcome = future.get();
  if (outcome.first) throw boost::system::system_error(outcome.first);
  return std::move(outcome.second);
}

class HttpRequestLab : public ProbeLabTest {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab);
    trustedTestPki();
  }

  // Returns at once while the exchange runs on the context's loop. Method and transport are
  // template arguments, so a test that holds them as runtime values has to branch to reach the
  // right instantiation.
  template <HttpMethod Method, HttpTransport Transport>
  std::future<Outcome> start(const HttpRequestParams& params) {
    return boost::asio::co_spawn(context.ioContext(),
                                 caught(httpRequestEx<Method, Transport>(params)),
                                 boost::asio::use_future);
  }
  // Waits for the result before it returns, so params, often a temporary of the caller, stays in
  // place for the whole exchange whether or not the coroutine keeps a copy.
  template <HttpMethod Method, HttpTransport Transport>
  std::optional<ResponseEx> exchange(const HttpRequestParams& params) {
    return outcomeOf(start<Method, Transport>(params));
  }

  std::optional<ResponseEx> getPlain(const HttpRequestParams& params) {
    return exchange<HttpMethod::get, HttpTransport::plain>(params);
  }
  std::optional<ResponseEx> getTls(const HttpRequestParams& params) {
    return exchange<HttpMethod::get, HttpTransport::tls>(params);
  }

  // Leaves the remaining fields at their defaults; a test that needs the private address gate or
  // IPv4 only sets them on the returned value.
  static HttpRequestParams to(const std::string& host, std::uint16_t port,
                              const std::string& target = "/") {
    HttpRequestParams params;
    params.host = host;
    params.port = port;
    params.target = target;
    return params;
  }

  // The error an exchange ended with (a test failure when it did not fail).
  template <typename Run>
  boost::system::error_code failure(Run run) {
    // Whatever run returns is dropped; only a system_error counts as the expected failure. Without
    // one the test is marked failed and an empty code comes back, so a caller's comparison with a
    // real error fails as well instead of passing by accident.
    try {
      run();
    } catch (const boost::system::system_error& e) {
      return e.code();
    }
    ADD_FAILURE() << "the exchange did not fail";
    return {};
  }

  // Counts over the whole log of the test so far, not since the last exchange, so where a test
  // calls it decides which exchanges it covers.
  std::size_t closeWarnings() {
    std::size_t n = 0;
    for (const auto& line : logs.sink().lines()) {
      if (line.text.starts_with("ssl async shutdown failed")) ++n;
    }
    return n;
  }
};

struct RequestShape {
  const char* name;
  HttpMethod method;
  HttpTransport transport;
  HttpRequestParams params;  // host and port filled in by the test
  std::string target;        // as the server saw it
  HttpHeaders headers;       // all of them, in order
  std::string body;
};

// An absent agent and an empty one are different requests: std::nullopt sends the default "vesk
// dem http agent", while "" sends a User-Agent field with an empty value. The test's table relies
// on passing both.
HttpRequestParams shaped(std::string target, std::optional<std::string> query = std::nullopt,
                         std::optional<std::string> userAgent = std::nullopt, std::string body = "",
                         std::string contentType = "") {
  HttpRequestParams params;
  params.target = std::move(target);
  params.query = std::move(query);
  params.userAgent = std::move(userAgent);
  params.body = std::move(body);
  params.contentType = std::move(contentType);
  return params;
}

TEST_F(HttpRequestLab, RequestsCarryExactlyTheirFieldsInOrder) {
  buildLab(0);
  HttpsServer plain(serverOptions(server, false, 8080));
  HttpsServer tls(serverOptions(server, true, 8443));
  ASSERT_TRUE(plain.start() && tls.start());
  // Host is the bare address although the peers listen on 8080 and 8443: the port is not part of
  // the field the exchange sends.
  const HttpHeaders getHeaders = {{"Host", kServerAddress}, {"User-Agent", "vesk dem http agent"}};
  // The expected headers are the complete list, so an extra, missing or reordered field fails the
  // comparison. Content-Length is the body's size in bytes: {"a":1} has 7 characters, hence "7",
  // and an empty POST still announces "0" and an empty Content-Type, whereas a GET sends neither
  // field.
  const std::vector<RequestShape> shapes = {
      {"target and query joined", HttpMethod::get, HttpTransport::plain,
       shaped("/client_upload", "?type=Lmm_msg"), "/client_upload?type=Lmm_msg", getHeaders, ""},
      {"a query without ? appended as it is, a GET's body and type dropped", HttpMethod::get,
       HttpTransport::plain, shaped("/client_upload", "abc", std::nullopt, "x", "text/plain"),
       "/client_uploadabc", getHeaders, ""},
      {"an empty query and an empty agent",
       HttpMethod::get,
       HttpTransport::tls,
       shaped("/c", "", ""),
       "/c",
       {{"Host", kServerAddress}, {"User-Agent", ""}},
       ""},
      {"a POST with its type and length last",
       HttpMethod::post,
       HttpTransport::tls,
       shaped("/upload", "?a=1", "probe/1", R"({"a":1})", "application/json"),
       "/upload?a=1",
       {{"Host", kServerAddress},
        {"User-Agent", "probe/1"},
        {"Content-Type", "application/json"},
        {"Content-Length", "7"}},
       R"({"a":1})"},
      {"an empty POST",
       HttpMethod::post,
       HttpTransport::plain,
       shaped("/upload"),
       "/upload",
       {{"Host", kServerAddress},
        {"User-Agent", "vesk dem http agent"},
        {"Content-Type", ""},
        {"Content-Length", "0"}},
       ""},
  };
  // Copied, not referenced, because the table is const and the host and port are filled in per
  // shape.
  for (RequestShape shape : shapes) {
    SCOPED_TRACE(shape.name);
    HttpsServer& peer = shape.transport == HttpTransport::tls ? tls : plain;
    shape.params.host = kServerAddress;
    shape.params.port = static_cast<std::uint16_t>(peer.port());
    // The two servers are shared by all shapes and keep their requests, so each shape is measured
    // against the count before it. The fifth shape, for example, is the third to use the plain
    // server: it starts from 2 and expects 3.
    const std::size_t before = peer.requests().size();
    std::optional<ResponseEx> response;
    if (shape.method == HttpMethod::get && shape.transport == HttpTransport::plain) {
      response = exchange<HttpMethod::get, HttpTransport::plain>(shape.params);
    } else if (shape.method == HttpMethod::get) {
      response = exchange<HttpMethod::get, HttpTransport::tls>(shape.params);
    } else if (shape.transport == HttpTransport::plain) {
      response = exchange<HttpMethod::post, HttpTransport::plain>(shape.params);
    } else {
      response = exchange<HttpMethod::post, HttpTransport::tls>(shape.params);
    }
    ASSERT_TRUE(response.has_value());
    EXPECT_TRUE(response->receivedAt.has_value());
    const auto requests = peer.requests();
    // Exactly one new request also rules out a silent retry, and makes back() below the request of
    // this shape.
    ASSERT_EQ(requests.size(), before + 1);
    const auto& seen = requests.back();
    EXPECT_EQ(seen.method, shape.method == HttpMethod::get ? "GET" : "POST");
    EXPECT_EQ(seen.target, shape.target);
    EXPECT_EQ(seen.headers, shape.headers);
    EXPECT_EQ(seen.body, shape.body);
  }
}

TEST_F(HttpRequestLab, AnyStatusIsAnAnswer) {
  buildLab(0);
  HttpsServer peer(serverOptions(server, false, 80));
  ASSERT_TRUE(peer.start());
  peer.route("/fail", vesk::test::http_answer(500, "broken"));
  HttpRequestParams params;
  params.host = kServerAddress;  // no port: 80
  // /fail has a route and /missing has none, which the server answers with 404. Both must come
  // back as responses, not as errors. The two statuses differ, so each log line is expected
  // exactly once.
  for (const auto& [target, status] : {std::pair{"/fail", 500}, std::pair{"/missing", 404}}) {
    params.target = target;
    const auto response = getPlain(params);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->response.result_int(), static_cast<unsigned>(status));
    EXPECT_EQ(logs.sink().count("Got result: " + std::to_string(status)), 1U);
  }
  // Asked after the loop because it logs a second "Got result: 500", which would break the count
  // of one above. The temporary response lives to the end of the full expression, by which time
  // its buffers have been copied into a string.
  EXPECT_EQ(boost::beast::buffers_to_string(
                getPlain(to(kServerAddress, 80, "/fail"))->response.body().data()),
            "broken");
}

// Names from dnsmasq in the client's namespace; a listener on every address a name may lead
// to tells whether the exchange went there.
TEST_F(HttpRequestLab, ThePrivateGateLetsOneIpv4PrivateAddressThrough) {
  // The loop is not started here: it has to start with the name server in place, which
  // startLoopWith does once dnsmasq is up.
  buildLab(0, false);
  // nodad skips duplicate address detection. Otherwise the IPv6 addresses would stay tentative for
  // a while, and binding to fd00::2 right away could fail.
  ASSERT_TRUE(client.sh("ip addr add fd00::1/64 dev " + link.a_if + " nodad"));
  ASSERT_TRUE(server.sh("ip addr add fd00::2/64 dev " + link.b_if + " nodad"));
  vesk::test::TempDir dir;
  // Two lines for one name make dnsmasq answer with both addresses. Both are private, so two.test
  // can be refused for their number alone.
  vesk::test::write_file(dir.file("hosts"), "10.1.0.2 two.test\n10.1.0.3 two.test\n");
  vesk::test::DnsResponderOptions dnsOptions;
  dnsOptions.extra_options = {"--addn-hosts=" + dir.file("hosts")};
  vesk::test::DnsResponder dns(client.ns(),
                               {{"api.test", kServerAddress},
                                {"public.test", "203.0.113.5"},
                                {"loop.test", "127.0.0.1"},
                                {"v6.test", "fd00::2"}},
                               dnsOptions);
  ASSERT_TRUE(dns.ok());
  startLoopWith(dns);
  // Bound to every IPv4 address of the server's namespace, so its connection count does not depend
  // on which of them an exchange picked.
  HttpsServer api(serverOptions(server, false, 80, "0.0.0.0"));
  HttpsServer loopback(serverOptions(client, false, 80, "127.0.0.1"));
  LabPeer v6;
  ASSERT_TRUE(api.start() && loopback.start());
  ASSERT_TRUE(startPythonPeer(v6, server, "listen fd00::2 80"));

  struct Gate {
    const char* host;
    bool answered;
    std::string log;
  };
  // One row for each way through the gate: a single private address passes, while a public one,
  // loopback, two addresses and an IPv6 address are refused. Each refusal has its own log text, so
  // the count of one shows that the expected check refused it and not another.
  const std::vector<Gate> gates = {
      {"api.test", true, VESK_DEM_TUNNEL_API_HOST " IP: (10.1.0.2)"},
      {"public.test", false, VESK_DEM_TUNNEL_API_HOST " IP is not private (203.0.113.5)"},
      {"loop.test", false, VESK_DEM_TUNNEL_API_HOST " IP is not private (127.0.0.1)"},
      {"two.test", false, "Invalid amount of IP addresses (expected 1, got 2)"},
      {"v6.test", false, "Not an IPv4 address - skip isPrivateIP check"},
  };
  for (const Gate& gate : gates) {
    SCOPED_TRACE(gate.host);
    HttpRequestParams params = to(gate.host, 80);
    params.checkPrivateIp = true;
    // A refusal by the gate is an empty optional, not an exception: if the exchange threw here,
    // the test would fail.
    EXPECT_EQ(getPlain(params).has_value(), gate.answered);
    EXPECT_EQ(logs.sink().count(gate.log), 1U);
  }
  // Checked before the requests without the gate below, since those do reach the IPv6 peer. The
  // single connection is api.test's; the refused names must not have opened any, not even one
  // closed before a request.
  EXPECT_EQ(api.connections(), 1);
  EXPECT_EQ(loopback.connections(), 0);
  EXPECT_EQ(v6.count("accepted"), 0U);

  // Without the gate any address will do; IPv4 only finds no address for an IPv6-only name.
  EXPECT_TRUE(getPlain(to("v6.test", 80)).has_value());
  EXPECT_EQ(v6.count("accepted"), 1U);
  HttpRequestParams v4Only = to("v6.test", 80);
  v4Only.ipv4Only = true;
  failure([&] { getPlain(v4Only); });
}

// nginx and s_server with the test CA's certificates, s_server with certificates the client
// must refuse, and a python server that drops TLS without its close alert.
TEST_F(HttpRequestLab, TlsPeersAreVerifiedAndClosedQuietly) {
  buildLab(0);
  const TestPki& pki = trustedTestPki();
  LabPeer nginx;
  ASSERT_TRUE(startNginxTls(nginx, server));
  LabPeer tls13;
  LabPeer otherName;
  LabPeer selfSigned;
  LabPeer noAlert;
  ASSERT_TRUE(
      startOpensslServer(tls13, server, "10.1.0.2:4433", pki.serverCert, pki.serverKey, "-tls1_3"));
  // This certificate is issued for another name than the address asked for, so the name check has
  // to refuse it; the self-signed one on 4435 fails on its issuer instead. OpenSSL reports both as
  // a failed verification.
  ASSERT_TRUE(
      startOpensslServer(otherName, server, "10.1.0.2:4434", pki.otherNameCert, pki.otherNameKey));
  ASSERT_TRUE(startOpensslServer(selfSigned, server, "10.1.0.2:4435", pki.selfSignedCert,
                                 pki.selfSignedKey));
  ASSERT_TRUE(startPythonPeer(
      noAlert, server, "no-close-notify 10.1.0.2 4436 " + pki.serverCert + " " + pki.serverKey));

  const auto nginxAnswer = getTls(to(kServerAddress, 443));
  ASSERT_TRUE(nginxAnswer.has_value());
  EXPECT_EQ(boost::beast::buffers_to_string(nginxAnswer->response.body().data()), "nginx");
  // A server that speaks TLS 1.3 only is reached.
  EXPECT_TRUE(getTls(to(kServerAddress, 4433)).has_value());
  // The peer ends the connection without close_notify. The answer was complete by then, so its
  // body must still be delivered and the missing alert must not be logged as a failed shutdown.
  const auto dropped = getTls(to(kServerAddress, 4436));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(boost::beast::buffers_to_string(dropped->response.body().data()), "ok");
  EXPECT_EQ(noAlert.count("answered"), 1U);
  // Covers the three answered exchanges above, from nginx, the TLS 1.3 server and the one without
  // an alert; the refused handshakes come later.
  EXPECT_EQ(closeWarnings(), 0U);

  for (const auto port : {4434, 4435}) {
    SCOPED_TRACE(port);
    const auto error =
        failure([&] { getTls(to(kServerAddress, static_cast<std::uint16_t>(port))); });
    EXPECT_NE(error.message().find("certificate verify failed"), std::string::npos)
        << error.message();
  }
}

TEST_F(HttpRequestLab, AnEightMegabyteBodyPassesAndOneByteMoreFails) {
  buildLab(0);
  LabPeer nginx;
  ASSERT_TRUE(startNginx(nginx, server, "server { listen 10.1.0.2:80; root ${DIR}/www; }", 80));
  const std::string www = nginx.dir().file("www");
  // The lab's nodes differ in their network, not in their files, so the client's shell can fill
  // the folder nginx serves. The second file is one byte larger than the first, which puts the two
  // on either side of the limit.
  ASSERT_TRUE(client.sh("head -c " + std::to_string(kResponseBodyLimit) + " /dev/zero > " + www +
                        "/limit && head -c " + std::to_string(kResponseBodyLimit + 1) +
                        " /dev/zero > " + www + "/over"));
  const auto limit = getPlain(to(kServerAddress, 80, "/limit"));
  ASSERT_TRUE(limit.has_value());
  // The limit is inclusive: a body of exactly kResponseBodyLimit bytes arrives whole, and the next
  // size up fails with body_limit rather than being cut short.
  EXPECT_EQ(limit->response.body().size(), kResponseBodyLimit);
  EXPECT_EQ(failure([&] { getPlain(to(kServerAddress, 80, "/over")); }),
            boost::beast::http::error::body_limit);
}

TEST_F(HttpRequestLab, ASilentServerFailsTenSecondsAfterTheWrite) {
  buildLab(0);
  LabPeer silent;
  ASSERT_TRUE(startPythonPeer(silent, server, "silent 10.1.0.2 8081"));
  // Read before the connect, so the measured time can only be longer than the wait for the answer
  // and the lower bound holds. The upper bound leaves 3 s for the connect, the write and a loaded
  // machine.
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(failure([&] { getPlain(to(kServerAddress, 8081)); }), boost::beast::error::timeout);
  // The peer saw the request, so the timeout struck while reading the answer, not while connecting
  // or writing.
  EXPECT_EQ(silent.count("request"), 1U);
  EXPECT_GE(Clock::now() - start, kHttpPhaseTimeout);
  EXPECT_LT(Clock::now() - start, kHttpPhaseTimeout + std::chrono::seconds(3));
}

TEST_F(HttpRequestLab, ACancelMidReadEndsWithOperationAborted) {
  buildLab(0);
  LabPeer silent;
  ASSERT_TRUE(startPythonPeer(silent, server, "silent 10.1.0.2 8081"));
  boost::asio::cancellation_signal signal;
  const HttpRequestParams params = to(kServerAddress, 8081);
  // Spawned directly instead of through start(), because the completion token must carry the
  // signal's slot. params is a named local so that it outlives the run.
  auto run = boost::asio::co_spawn(
      context.ioContext(), caught(httpRequestEx<HttpMethod::get, HttpTransport::plain>(params)),
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  // Without this wait the cancel could land in the connect or the write and the read would go
  // untested.
  ASSERT_TRUE(vesk::test::eventually([&] { return silent.count("request") == 1; }));
  const Clock::time_point cancelled = Clock::now();
  // A cancellation_signal is not thread-safe, so it is emitted on the loop that runs the
  // coroutine. Coroutines started by co_spawn react to terminal cancellation by default; weaker
  // types would need enabling. The captured signal stays valid because the test waits for the run
  // below.
  boost::asio::post(context.ioContext(),
                    [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(failure([&] { outcomeOf(std::move(run)); }), boost::asio::error::operation_aborted);
  // Far below the read's own 10 s timeout, so the cancel and not the deadline ended the exchange.
  EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(1));
}

// A name server that answers only after `delay`: the lookup gets the phase's 10 s and a stop
// ends it at once, whatever the system's lookup still waits for.
class SlowNameServer : public HttpRequestLab {
 protected:
  void startWithNameServerDelay(std::chrono::milliseconds delay) {
    buildLab(0, false);
    dns = std::make_unique<vesk::test::ScriptedDnsResponder>(
        kServerAddress, 53,
        [delay](const vesk::test::DnsQuery& query) {
          vesk::test::DnsMessage answer = vesk::test::DnsMessage::answer_to(query);
          if (query.type == 1) answer.a(kServerAddress);  // A; nothing for others
          return std::vector<vesk::test::DnsReply>{{answer.bytes(), delay}};
        },
        &server.ns());
    ASSERT_TRUE(dns->ok());
    // The system's resolver must be more patient than the exchange: with one attempt of 15 s it
    // neither gives up nor asks again before the latest answer, which comes after 11 s. A shorter
    // timeout would end the lookup by itself and hide the deadline under test.
    vesk::test::write_file(dir.file("resolv.conf"),
                           "nameserver " + kServerAddress + "\noptions timeout:15 attempts:1\n");
    // The loop is started inside the callback because new threads inherit the namespaces of the
    // thread that creates them: the loop and its lookups then see this resolv.conf and the
    // client's network.
    vesk::test::run_with_resolv_conf(client.ns(), dir.file("resolv.conf"), [&] {
      lookupContext.run();
      return 0;
    });
  }

  // Runs on lookupContext, not on the fixture's context, whose threads would not see the
  // resolv.conf above. The completion token is the caller's choice: a plain future, or one bound
  // to a cancellation slot.
  template <typename Completion>
  auto lookUp(const HttpRequestParams& params, Completion completion) {
    return boost::asio::co_spawn(
        lookupContext.ioContext(),
        caught(httpRequestEx<HttpMethod::get, HttpTransport::plain>(params)),
        std::move(completion));
  }

  vesk::test::TempDir dir;
  std::unique_ptr<vesk::test::ScriptedDnsResponder> dns;
  // Destroyed before the name server: its end waits for the system's lookup, which the name
  // server's late answer ends.
  DualContext lookupContext;
};

TEST_F(SlowNameServer, AHungLookupEndsAtTheDeadline) {
  // The answer comes after 11 s and the deadline after 10 s. Ending between the two proves both
  // that the lookup got its full phase and that the exchange did not wait for the late answer.
  startWithNameServerDelay(kHttpPhaseTimeout + std::chrono::seconds(1));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(failure([&] { outcomeOf(lookUp(to("api.test", 80), boost::asio::use_future)); }),
            boost::beast::error::timeout);
  EXPECT_GE(Clock::now() - start, kHttpPhaseTimeout);
  EXPECT_LT(Clock::now() - start, kHttpPhaseTimeout + std::chrono::seconds(1));
}

TEST_F(SlowNameServer, AStopEndsALookupAtOnce) {
  startWithNameServerDelay(std::chrono::seconds(3));
  boost::asio::cancellation_signal signal;
  const HttpRequestParams params = to("api.test", 80);
  auto run =
      lookUp(params, boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  // A query at the name server shows that the system's lookup is under way. More than zero, not
  // exactly one, since a lookup may ask for several record types.
  ASSERT_TRUE(vesk::test::eventually([&] { return dns->query_count() > 0; }));
  const Clock::time_point cancelled = Clock::now();
  // Emitted on lookupContext, the loop this coroutine runs on; posting to the fixture's other
  // context would touch the signal from a foreign thread.
  boost::asio::post(lookupContext.ioContext(),
                    [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(failure([&] { outcomeOf(std::move(run)); }), boost::asio::error::operation_aborted);
  // The name server stays silent for 3 s, so ending within 500 ms means the exchange let go of the
  // lookup without waiting for its answer.
  EXPECT_LT(Clock::now() - cancelled, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace vesk::dem::test

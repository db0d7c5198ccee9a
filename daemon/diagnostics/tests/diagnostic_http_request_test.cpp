// httpRequest against real peers in the lab's namespaces: nc capturing the request bytes, socat
// holding connections without a word, openssl s_server with certificates of a test CA (good,
// for another name, from an unknown CA, demanding a client certificate), the tests' HTTPS server
// for limits, redirects and the source bind, and a Python TLS server that closes without the
// TLS close notification.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "DiagnosticHttpRequest.h"
#include "DiagnosticProbeUtils.h"
#include "https_server.h"
#include "probe_lab.h"
#include "test_ca.h"
#include "test_support.h"

namespace vesk::diag {
namespace {

using std::chrono::steady_clock;
using test::kClientAddress;
using test::kSecondServerAddress;
using test::kServerAddress;
using test::msSince;
using test::sServer;
using test::TestCa;
using test::TrustOnly;

// Leaves the method, connect address and source address at their defaults, so a test sets only
// what it varies. The time-out is in milliseconds, the unit the elapsed-time checks below compare
// it in.
HttpRequest get(std::string url, int64_t timeout = 3000) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  return request;
}

// With a start position of 0, rfind can match only at index 0, so the rest of the text is not
// searched. An empty prefix matches any text.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// A row with an error text goes through both the parser and httpRequest; a row without one has its
// three parts compared. No lab is needed, because the refused URLs are the only ones passed to
// httpRequest.
TEST(HttpProbeUrl, SplitsAndRefuses) {
  struct Case {
    const char* url;
    const char* error;  // "" when it parses
    const char* host;
    const char* port;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"https://probe.test", "", "probe.test", "443", "/"},
      {"http://probe.test:8080/a?b#c", "", "probe.test", "8080", "/a?b#c"},
      {"http://probe.test?q/x", "", "probe.test?q", "80", "/x"},
      {"http://user@probe.test:81", "", "user@probe.test", "81", "/"},
      {"https://[::1]:8443/", "", "[::1]:8443", "443", "/"},
      {"HTTPS://probe.test/", "Unsupported URL scheme: HTTPS", "", "", ""},
      {"ftp://probe.test/", "Unsupported URL scheme: ftp", "", "", ""},
      {"://probe.test/", "Unsupported URL scheme: ", "", "", ""},
      {"probe.test/path", "URL is missing scheme", "", "", ""},
      {"h:", "URL is missing scheme", "", "", ""},
      {"http:///path", "URL is missing host", "", "", ""},
      {"http://probe.test:/", "URL host or port is empty", "", "", ""},
      {"http://:80/", "URL host or port is empty", "", "", ""},
      {"http://probe.test/a b", "URL contains a space or control character", "", "", ""},
      {"http://probe.test/a\r\nX-Injected: 1", "URL contains a space or control character", "", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    const auto url = parseProbeUrl(c.url, &error);
    EXPECT_EQ(error, c.error);
    if (*c.error != '\0') {
      // The probe ends before any network activity.
      const HttpProbeResponse response = DiagnosticProbeUtils().httpRequest(get(c.url));
      // The parser's text comes back as it is, with no step prefix such as "connect failed: " in
      // front, and status 0 marks that no response was read.
      EXPECT_EQ(response.error, c.error);
      EXPECT_EQ(response.statusCode, 0);
      continue;
    }
    // Must be an ASSERT: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

// Runs the reader with no socket behind it, so each way a message can end (by length, by last
// chunk, by end of stream, by HEAD) is tested apart from connecting and TLS.
TEST(HttpProbeResponse, ReaderTakesBytesAsTheyCome) {
  struct Case {
    const char* name;
    // Tells the reader that the response answers a HEAD request. Content-Length then describes a
    // body that does not follow, and the message is complete after its header.
    bool head;
    std::string bytes;
    bool eof;  // the stream ends after the bytes
    std::string error;
    int32_t status;
    std::string body;
  };
  // The rows differ in what completes the message. With neither a length nor chunks, only the end
  // of the stream can do it. In "cut short" 4 of the 9 announced bytes arrive, so the end of the
  // stream becomes "partial message". The status and body columns of the error rows are
  // placeholders that nothing compares.
  const std::vector<Case> cases = {
      {"length", false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "", 200,
       "hello"},
      {"HEAD with an announced body", true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false,
       "", 200, ""},
      {"chunked", false,
       "HTTP/1.1 301 Moved\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nmove\r\n0\r\n\r\n", false, "",
       301, "move"},
      {"to the end of the stream", false, "HTTP/1.0 200 ok\r\n\r\nall of it", true, "", 200,
       "all of it"},
      {"cut short", false, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", true,
       "partial message", 0, ""},
      {"status 000", false, "HTTP/1.1 000 OK\r\nContent-Length: 0\r\n\r\n", false, "bad status", 0,
       ""},
      {"not HTTP", false, "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, "bad version", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeResponseReader reader(c.head);
    std::string error;
    bool ok = true;
    // One byte at a time: the reader must not need a message in one piece.
    for (size_t i = 0; ok && i < c.bytes.size() && !reader.done(); ++i) {
      // The loop stops at the first refusal, which keeps that error text, and also once the
      // message is done, so no byte is put into a finished reader.
      ok = reader.put(&c.bytes[i], 1, &error);
    }
    // The end of the stream is reported only after every byte was accepted; otherwise its own
    // error could take the place of the one under test.
    if (ok && c.eof) ok = reader.putEof(&error);
    EXPECT_EQ(error, c.error);
    // An error row must leave the reader refused or unfinished, and a success row must leave it
    // finished, not merely free of errors.
    EXPECT_EQ(ok && reader.done(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(reader.statusCode(), c.status);
      EXPECT_EQ(reader.takeBody(), c.body);
    }
  }
}

// nc takes one connection, writes what it received to a file and never answers; the probe's
// read runs into its time-out.
TEST(HttpProbeRequest, ExactBytesOnTheWire) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  struct Case {
    std::string url;
    HttpMethod method;
    uint16_t listen;
    std::string request;
  };
  // The fields that every request shares, in the order they are sent after Host. The capture is
  // compared as a whole, so order, spacing and the closing empty line all count.
  const std::string fields =
      "User-Agent: vesk-sdp-client/\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  const std::string server = kServerAddress;
  // Host repeats the authority as the URL has it: a port appears only if the URL names one, and
  // ":080" stays ":080" although the connection goes to port 80. The request line carries the
  // fragment too, as the parser leaves it in the target.
  const std::vector<Case> cases = {
      {"http://" + server + ":8080/a?b#c", HttpMethod::Get, 8080,
       "GET /a?b#c HTTP/1.1\r\nHost: " + server + ":8080\r\n" + fields},
      {"http://" + server, HttpMethod::Head, 80,
       "HEAD / HTTP/1.1\r\nHost: " + server + "\r\n" + fields},
      // The port as written, leading zero and all.
      {"http://" + server + ":080/x", HttpMethod::Get, 80,
       "GET /x HTTP/1.1\r\nHost: " + server + ":080\r\n" + fields},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Two cases listen on port 80 and so share a file name; the shell's redirection empties the
    // file before nc starts, so no bytes of the earlier case remain. The -v messages go to
    // standard error, which keeps "Listening on" out of the captured request.
    const std::string capture = lab.dir().file("request-" + std::to_string(c.listen));
    // NOLINTBEGIN(performance-inefficient-string-concatenation): one command line per case
    auto nc = lab.serve("sh -c 'exec nc -n -v -l " + server + " " + std::to_string(c.listen) +
                            " > " + capture + "'",
                        "Listening on");
    // NOLINTEND(performance-inefficient-string-concatenation)
    ASSERT_NE(nc, nullptr);
    // Each case waits out the whole time-out, so it is kept short.
    HttpRequest request = get(c.url, 400);
    request.method = c.method;
    HttpProbeResponse response;
    const auto start = steady_clock::now();
    lab.inClient([&] { response = DiagnosticProbeUtils().httpRequest(request); });
    // A server that takes the request and never answers: the read's time-out.
    EXPECT_TRUE(startsWith(response.error, "HTTP read failed: ")) << response.error;
    // Ten milliseconds below the 400 asked for, as slack for timer rounding. An earlier return
    // would mean the read failed for some reason other than the time-out.
    EXPECT_GE(msSince(start), 390);
    EXPECT_EQ(response.statusCode, 0);
    // nc is a separate process and may write its file after the probe has returned, so the
    // comparison is repeated for up to five seconds.
    EXPECT_TRUE(vesk::test::eventually([&] { return vesk::test::read_file(capture) == c.request; },
                                       std::chrono::seconds(5)))
        << "[" << vesk::test::read_file(capture) << "]";
  }
}

TEST(HttpProbeRequest, ConnectFailures) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  // Dropped packets get no answer, unlike port 8444, where nothing listens and the kernel refuses
  // at once. The two ports give the two kinds of connect failure.
  ASSERT_TRUE(lab.server().drop(std::string("ip daddr ") + kServerAddress + " tcp dport 8445"));
  const std::string server = kServerAddress;
  lab.inClient([&] {
    const DiagnosticProbeUtils probes;
    EXPECT_EQ(probes.httpRequest(get("http://" + server + ":8444/")).error,
              "connect failed: Connection refused");
    // The connection attempt can end only by its 300 ms time-out. The bound of 1500 ms leaves room
    // for a slow machine but not for the system's own, much longer connect time-out.
    const auto start = steady_clock::now();
    const HttpProbeResponse silent = probes.httpRequest(get("http://" + server + ":8445/", 300));
    EXPECT_TRUE(startsWith(silent.error, "connect failed: ")) << silent.error;
    EXPECT_LT(msSince(start), 1500);
    // The top-level domain .invalid is reserved and never resolves, so this result does not depend
    // on the resolver's data.
    EXPECT_TRUE(startsWith(probes.httpRequest(get("http://no-such-host.invalid/")).error,
                           "DNS resolution failed: "));

    // An IPv6 destination with an IPv4 source: one socket cannot serve both families, so the
    // attempt fails with the family error instead of reaching the network.
    HttpRequest other_family = get("http://probe.test:8444/");
    other_family.connectAddress = "fd71::2";
    other_family.sourceAddress = kClientAddress;
    EXPECT_EQ(probes.httpRequest(other_family).error,
              "connect failed: Address family not supported by protocol");
    // The URL parser takes the port as text, so "80x" passes it and is refused in the resolution
    // step, even though connectAddress leaves no name to look up.
    HttpRequest bad_port = get("http://probe.test:80x/");
    bad_port.connectAddress = server;
    EXPECT_EQ(probes.httpRequest(bad_port).error, "DNS resolution failed: Invalid argument");
  });
}

TEST(HttpProbeTls, VerificationAndClientCertificateRequests) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  TestCa ca("Probe Test CA");
  TestCa stranger("Unknown CA");
  ASSERT_TRUE(ca.ok() && stranger.ok());
  vesk::test::write_file(ca.dir().file("hello.txt"), "hello from s_server\n");
  // Both the name and the address are in the certificate, because each case is requested once by
  // name and once by address.
  const std::string names = std::string("DNS:probe.test,IP:") + kServerAddress;
  const std::string good = ca.leaf("good.pem", names);
  // This and the next certificate each have a single defect: here the CA is the trusted one and
  // the name is wrong, there the names are right and the CA is not trusted. Each rejection
  // therefore has one possible cause.
  const std::string other = ca.leaf("other.pem", "DNS:other.test");
  const std::string unknown = stranger.leaf("unknown.pem", names);
  // Covers the first CA only. It has to exist before the first request and stay in scope until the
  // last.
  const TrustOnly trust(ca.ca_file());

  struct Case {
    const char* name;
    std::string cert;
    std::string options;
    std::string error;  // a prefix; "" for success
    std::string mentions;
    bool certificateRequested;
  };
  // The capital -Verify makes s_server insist on a client certificate, and the probe has none to
  // give. In TLS 1.2 the refusal arrives inside the handshake. In TLS 1.3 the client finishes its
  // side first, so the same refusal shows up as a read error. The last row shows that TLS 1.3 by
  // itself does not set the flag.
  const std::vector<Case> cases = {
      {"good", good, "", "", "", false},
      {"another name", other, "", "TLS handshake failed: ", "certificate verify failed", false},
      {"unknown CA", unknown, "", "TLS handshake failed: ", "certificate verify failed", false},
      {"client certificate, TLS 1.2", good, "-tls1_2 -Verify 1 -CAfile " + ca.ca_file(),
       "TLS handshake failed: ", "handshake failure", true},
      // The handshake completes; the server's verdict comes at the first read.
      {"client certificate, TLS 1.3", good, "-tls1_3 -Verify 1 -CAfile " + ca.ca_file(),
       "HTTP read failed: ", "certificate required", true},
      {"TLS 1.3 without a certificate request", good, "-tls1_3", "", "", false},
  };
  // Incremented before use, so the six cases listen on 4431 to 4436 and none has to wait for the
  // port of the one before.
  uint16_t port = 4430;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = sServer(lab, ca, c.cert, kServerAddress, ++port, c.options);
    ASSERT_NE(server, nullptr);
    for (const std::string& host : {std::string("probe.test"), std::string(kServerAddress)}) {
      HttpRequest request = get("https://" + host + ":" + std::to_string(port) + "/hello.txt");
      // The name is not looked up; it serves only the certificate check and the request. The
      // address host needs no override.
      if (host == "probe.test") request.connectAddress = kServerAddress;
      HttpProbeResponse response;
      lab.inClient([&] { response = DiagnosticProbeUtils().httpRequest(request); });
      // Checked on failures as well: the flag has to survive a failed handshake or read, since it
      // explains why the server ended the connection.
      EXPECT_EQ(response.clientCertificateRequested, c.certificateRequested) << response.error;
      if (c.error.empty()) {
        EXPECT_EQ(response.error, "") << host;
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(response.body, "hello from s_server\n");
      } else {
        EXPECT_TRUE(startsWith(response.error, c.error)) << host << ": " << response.error;
        EXPECT_NE(response.error.find(c.mentions), std::string::npos) << response.error;
        EXPECT_EQ(response.statusCode, 0);
      }
    }
  }
}

// The server's name as the ClientHello carries it: s_server ends the handshake with a fatal
// alert for any other name (-servername_fatal), and serves a certificate for the name only when
// it was sent (-cert2), so a handshake that passes shows the name went out, and went out as
// asked; an address gets no name at all.
TEST(HttpProbeTls, ServerNamesAndWildcards) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  TestCa ca("Probe Test CA");
  ASSERT_TRUE(ca.ok());
  vesk::test::write_file(ca.dir().file("hello.txt"), "hello from s_server\n");
  const std::string named = ca.leaf("named.pem", "DNS:probe.test");
  // Named for another host on purpose. Had the ClientHello carried no name, s_server would present
  // this certificate and verification against probe.test would fail.
  const std::string fallback = ca.leaf("fallback.pem", "DNS:other.test");
  const std::string address = ca.leaf("address.pem", std::string("IP:") + kServerAddress);
  // Would cover probe.web.test only if a star could stand for part of a label. The next
  // certificate differs only in having the star as the whole label, so the two cases isolate that
  // rule.
  const std::string partial = ca.leaf("partial.pem", "DNS:p*.web.test");
  const std::string wildcard = ca.leaf("wildcard.pem", "DNS:*.web.test");
  const TrustOnly trust(ca.ca_file());
  // With these options any name other than probe.test ends in a fatal alert, while a ClientHello
  // without a name is let through.
  const std::string onlyProbeTest = "-servername probe.test -servername_fatal";

  struct Case {
    const char* name;
    std::string host;
    std::string cert;
    std::string options;
    std::string error;  // a prefix; "" for success
  };
  // In the address row both certificates are the same valid one, so a wrong choice between them
  // cannot cause a failure. Only a server name sent for the address could, through the fatal
  // alert.
  const std::vector<Case> cases = {
      {"the ClientHello carries the name", "probe.test", fallback,
       onlyProbeTest + " -cert2 " + named + " -key2 " + named + ".key", ""},
      {"an address gets no name", kServerAddress, address,
       onlyProbeTest + " -cert2 " + address + " -key2 " + address + ".key", ""},
      {"a partial wildcard is refused", "probe.web.test", partial, "",
       "TLS handshake failed: certificate verify failed"},
      {"a whole-label wildcard passes", "probe.web.test", wildcard, "", ""},
  };
  uint16_t port = 4460;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = sServer(lab, ca, c.cert, kServerAddress, ++port, c.options);
    ASSERT_NE(server, nullptr);
    HttpRequest request = get("https://" + c.host + ":" + std::to_string(port) + "/hello.txt");
    // Set for every row, so probe.web.test need not resolve and each probe reaches the same
    // listener.
    request.connectAddress = kServerAddress;
    HttpProbeResponse response;
    lab.inClient([&] { response = DiagnosticProbeUtils().httpRequest(request); });
    if (c.error.empty()) {
      EXPECT_EQ(response.error, "");
      EXPECT_EQ(response.statusCode, 200);
    } else {
      EXPECT_TRUE(startsWith(response.error, c.error)) << response.error;
    }
  }
}

// A name too long to go out as the server name: the probe connects, fails at the TLS step and
// sends nothing at all, where a ClientHello without the name would still be checked against it.
TEST(HttpProbeTls, ANameThatCannotBeSentEndsTheProbeBeforeItsClientHello) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  std::string host;
  // Five labels of 60 letters with their dots make 305 characters, and "test" brings the name to
  // 309, above the 255 a DNS name may have. Each label stays within its own limit of 63, so only
  // the total length is at fault.
  for (int i = 0; i < 5; ++i) host += std::string(60, static_cast<char>('a' + i)) + ".";
  host += "test";
  const std::string capture = lab.dir().file("client-hello");
  // There is no exec here: the shell has to outlive nc to print "ended", which goes to the process
  // output and not into the capture. With -d nc does not read its standard input.
  auto nc = lab.serve("sh -c 'nc -d -n -v -l " + std::string(kServerAddress) + " 4470 > " +
                          capture + "; echo ended'",
                      "Listening on");
  ASSERT_NE(nc, nullptr);
  HttpRequest request = get("https://" + host + ":4470/", 2000);
  request.connectAddress = kServerAddress;
  HttpProbeResponse response;
  const auto start = steady_clock::now();
  lab.inClient([&] { response = DiagnosticProbeUtils().httpRequest(request); });
  EXPECT_TRUE(startsWith(response.error, "TLS handshake failed: ")) << response.error;
  // Well below the 2000 ms time-out, so the error comes from the TLS step itself and not from
  // waiting for a server that never answers.
  EXPECT_LT(msSince(start), 1500);
  // nc has exited by the time "ended" appears, so the capture is final. Reading it sooner could
  // find it empty only because the bytes were not written yet.
  ASSERT_TRUE(nc->wait_output("ended", std::chrono::seconds(5))) << nc->output();
  // Without this check an empty capture would prove nothing, as it would also be empty if the
  // probe had never connected.
  EXPECT_NE(nc->output().find("Connection received"), std::string::npos) << nc->output();
  EXPECT_EQ(vesk::test::read_file(capture).size(), 0U) << "bytes reached the server";
}

TEST(HttpProbeTls, AnEndWithoutCloseNotify) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  TestCa ca("Probe Test CA");
  ASSERT_TRUE(ca.ok());
  const std::string cert = ca.leaf("server.pem", std::string("IP:") + kServerAddress);
  const TrustOnly trust(ca.ca_file());
  const std::string script = ca.dir().file("abrupt.py");
  // "ready" is printed after listen() and flushed, so a client started on seeing it finds the port
  // open. The script reads the whole request header before it answers, and it prints exceptions
  // and carries on with the next connection.
  vesk::test::write_file(script, R"(
import socket, ssl, sys
cert, key, address, port, mode = sys.argv[1:]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, int(port)))
listener.listen()
print("ready", flush=True)
while True:
    connection, _ = listener.accept()
    try:
        tls = context.wrap_socket(connection, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request:
            request += tls.recv(4096)
        if mode == "complete":
            tls.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthe whole body")
        else:
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart of it")
        # Closed without unwrap(): the TCP connection ends, no TLS close notification is sent.
        tls.close()
    except Exception as error:
        print(error, flush=True)
)");
  struct Case {
    const char* mode;
    uint16_t port;
    std::string error;
    std::string body;
  };
  // The first response has no length, so the end of the TCP connection is what ends its body, and
  // the missing notification is tolerated. The second announces 100 bytes and sends 10, so the
  // same ending is an error there.
  for (const Case& c : std::vector<Case>{{"complete", 4501, "", "the whole body"},
                                         {"cut", 4502, "HTTP read failed: stream truncated", ""}}) {
    SCOPED_TRACE(c.mode);
    // NOLINTBEGIN(performance-inefficient-string-concatenation): one command line per case
    auto server =
        lab.serve(std::string(VESK_PYTHON3) + " " + script + " " + cert + " " + cert + ".key " +
                      kServerAddress + " " + std::to_string(c.port) + " " + c.mode,
                  "ready");
    // NOLINTEND(performance-inefficient-string-concatenation)
    ASSERT_NE(server, nullptr);
    HttpProbeResponse response;
    lab.inClient([&] {
      response = DiagnosticProbeUtils().httpRequest(
          get("https://" + std::string(kServerAddress) + ":" + std::to_string(c.port) + "/"));
    });
    EXPECT_EQ(response.error, c.error);
    // For the cut response the expected body is empty: the 10 bytes that did arrive are not handed
    // out along with the error.
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.statusCode, c.error.empty() ? 200 : 0);
  }
}

TEST(HttpProbeResponse, LimitsRedirectsAndHead) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  vesk::test::HttpsServerOptions options;
  // Plain HTTP is enough here, since limits, redirects and HEAD concern the response and not the
  // transport.
  options.tls = false;
  options.address = kServerAddress;
  options.netns = lab.server().netns();
  vesk::test::HttpsServer server(options);
  ASSERT_TRUE(server.start());
  // The limit is inclusive: a body of exactly kProbeBodyLimit bytes is accepted, and the next
  // route, one byte longer, is refused.
  server.route("/full", vesk::test::http_answer(200, std::string(kProbeBodyLimit, 'b')));
  server.route("/over", vesk::test::http_answer(200, std::string(kProbeBodyLimit + 1, 'b')));
  server.route("/header", vesk::test::http_answer(200, "", {{"X-Pad", std::string(8200, 'h')}}));
  server.route("/old", vesk::test::http_answer(301, "moved", {{"Location", "/new"}}));
  // This route exists so that a followed redirect would succeed and be visible, both as status 200
  // and in the server's list of requests.
  server.route("/new", vesk::test::http_answer(200, "new"));
  server.route("/announced", vesk::test::http_answer(200, "a body HEAD never reads"));
  const std::string base =
      "http://" + std::string(kServerAddress) + ":" + std::to_string(server.port());

  lab.inClient([&] {
    const DiagnosticProbeUtils probes;
    const HttpProbeResponse full = probes.httpRequest(get(base + "/full"));
    EXPECT_EQ(full.error, "");
    EXPECT_EQ(full.body.size(), kProbeBodyLimit);
    EXPECT_EQ(probes.httpRequest(get(base + "/over")).error,
              "HTTP read failed: body limit exceeded");
    EXPECT_EQ(probes.httpRequest(get(base + "/header")).error,
              "HTTP read failed: header limit exceeded");

    // A redirect is an ordinary result: its own status and body are returned.
    const HttpProbeResponse moved = probes.httpRequest(get(base + "/old"));
    EXPECT_EQ(moved.statusCode, 301);
    EXPECT_EQ(moved.body, "moved");

    HttpRequest head = get(base + "/announced");
    head.method = HttpMethod::Head;
    const auto start = steady_clock::now();
    const HttpProbeResponse headed = probes.httpRequest(head);
    EXPECT_EQ(headed.error, "");
    EXPECT_EQ(headed.statusCode, 200);
    EXPECT_EQ(headed.body, "");
    EXPECT_LT(msSince(start), 1000);  // not waiting for a body

    // An HTTP error status is not a probe error. The error text stays empty whenever a complete
    // response was read.
    const HttpProbeResponse missing = probes.httpRequest(get(base + "/nothing-here"));
    EXPECT_EQ(missing.error, "");
    EXPECT_EQ(missing.statusCode, 404);
  });
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.path);
  // The redirect was not followed.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/new"), 0);
  // The last request was the one for the unknown path, made after the HEAD request and without
  // setting a method, so this also shows that GET is the default.
  EXPECT_EQ(server.requests().back().method, "GET");
}

// Records what the hook is handed and that the socket is still unbound then.
class RecordingProbes : public DiagnosticProbeUtils {
 public:
  // Runs on a socket that exists but has no local address yet. A local port of 0 is how that is
  // recognised, because binding or connecting would have assigned one.
  void socketOptionHook(int fd, const std::string& source) const override {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    calls.push_back(source + (port == 0 ? " unbound" : " bound"));
  }
  // Mutable because the hook is const and the test holds the object as const.
  mutable std::vector<std::string> calls;
};

TEST(HttpProbeConnect, SourceAddressBindsEachAttempt) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  // A second address on the client's interface. Binding to it is visible to the server as the peer
  // address, which the default source address would not show.
  const std::string second_client = "10.71.0.4";
  ASSERT_TRUE(lab.client().address(lab.link().a_if, second_client + "/24"));
  vesk::test::HttpsServerOptions options;
  options.names = {"two.test"};
  // Listens on all addresses, so the same server and port stand behind both addresses of two.test,
  // and the drop rule silences only the first.
  options.address = "0.0.0.0";
  options.netns = lab.server().netns();
  vesk::test::HttpsServer server(options);
  ASSERT_TRUE(server.start());
  server.route("/", vesk::test::http_answer(200, "here"));
  // two.test names 10.71.0.2 first, whose port drops everything, then 10.71.0.3.
  ASSERT_TRUE(lab.server().drop(std::string("ip daddr ") + kServerAddress + " tcp dport " +
                                std::to_string(server.port())));
  const TrustOnly trust(server.ca_file());
  const std::string url = "https://two.test:" + std::to_string(server.port()) + "/";

  lab.inClientWithHosts(
      std::string(kServerAddress) + " two.test\n" + kSecondServerAddress + " two.test\n", [&] {
        const RecordingProbes probes;
        // Without a source the attempts share one time-out: the silent first one uses it.
        const HttpProbeResponse shared = probes.httpRequest(get(url, 500));
        EXPECT_TRUE(startsWith(shared.error, "connect failed: ")) << shared.error;
        HttpRequest empty_source = get(url, 500);
        // An empty source counts as no source: the attempts share the time-out again and the hook
        // is not called.
        empty_source.sourceAddress = "";
        EXPECT_TRUE(startsWith(probes.httpRequest(empty_source).error, "connect failed: "));
        EXPECT_TRUE(probes.calls.empty());

        // With one each attempt has its own, so the second address answers.
        HttpRequest bound = get(url, 500);
        bound.sourceAddress = second_client;
        const auto start = steady_clock::now();
        const HttpProbeResponse answered = probes.httpRequest(bound);
        EXPECT_EQ(answered.error, "");
        EXPECT_EQ(answered.body, "here");
        // The first attempt uses up its full 500 ms before the second starts, so the request may
        // take longer in total than the time-out it was given.
        EXPECT_GE(msSince(start), 490);
        // Two entries, one for each address tried: every attempt opens its own socket, and the
        // hook sees it before the bind.
        EXPECT_EQ(probes.calls, (std::vector<std::string>{second_client + " unbound",
                                                          second_client + " unbound"}));
      });
  // The two requests without a source never got past connecting, so only the bound one was
  // recorded.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].peer, second_client);
  EXPECT_EQ(server.requests()[0].header("Host"), "two.test:" + std::to_string(server.port()));
}

TEST(HttpProbeConnect, ConnectAddressKeepsTheNameForTlsAndHost) {
  test::ProbeLab lab;
  VESK_NEED_LAB(lab);
  vesk::test::HttpsServerOptions options;
  options.names = {"probe.test"};
  options.address = kServerAddress;
  // The default HTTPS port, so the URL can leave it out and the Host check below expects the bare
  // name.
  options.port = 443;
  options.netns = lab.server().netns();
  vesk::test::HttpsServer server(options);
  ASSERT_TRUE(server.start());
  server.route("/", vesk::test::http_answer(204));
  const TrustOnly trust(server.ca_file());
  HttpRequest request = get("https://probe.test");
  // Changes only where the connection goes. The certificate is issued for probe.test, so the
  // handshake passes only if it is verified against the name in the URL and not against this
  // address.
  request.connectAddress = kServerAddress;
  HttpProbeResponse response;
  lab.inClient([&] { response = DiagnosticProbeUtils().httpRequest(request); });
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.statusCode, 204);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/");
  EXPECT_EQ(server.requests()[0].header("Host"), "probe.test");
}

}  // namespace
}  // namespace vesk::diag

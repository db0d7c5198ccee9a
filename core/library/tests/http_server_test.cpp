/*
 * Registers a small tree of handlers under "vt" during static initialisation and checks what the
 * HTTP server does with them. Requests take three routes: straight into HttpRequestParser, through
 * vesk_http_server_handle_request with an in-memory StringSession, and from curl over a
 * LoopbackBridge. Many responses are compared as whole text, which pins the status line, header
 * order and body. Handlers report back through file-level globals, so a test that requests "later"
 * must call join_continuation before another one does: assigning to a std::thread that is still
 * joinable ends the program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_bridge.h"
#include "string_session.h"
#include "test_support.h"
#include "vesk-http-server.h"

namespace {

using vesk::http::HandlerRegistrar;
using vesk::http::HttpHandler;
using vesk::http::Request;
using vesk::http::Response;

std::string g_seen_args;  // the arguments the last "echo" call saw

// Records each argument as name or name=value followed by a semicolon, so "a&b=2" becomes
// "a;b=2;". The body is the request path, which shows what the router passed on.
void echo_handler(VeskContext*, const Request& req, Response& res) {
  g_seen_args.clear();
  for (const auto& arg : req.args) {
    g_seen_args += arg.name + (arg.hasValue ? "=" + arg.value : "") + ";";
  }
  vesk_http_res_append(&res, req.path.data(), req.path.size());
}

// Uses the plain C callback signature, so it reaches the server through rawAdapter. Its status and
// one-byte body show that a handler's own 404 is passed on unchanged.
void not_found_byte(VeskContext*, const vesk_http_req*, vesk_http_res* res) {
  vesk_http_res_set_status(res, 404);
  vesk_http_res_append(res, "x", 1);
}

// Writes body text and a header before it throws, so the test can see that both are discarded.
void throwing(VeskContext*, const Request&, Response& res) {
  vesk_http_res_append(&res, "partial", 7);
  vesk::http::setHeader(res, "X-Gone", "1");
  throw std::runtime_error("boom");
}

// Only X-Good may reach the client. The others carry a line feed in the value, a carriage return
// in the name, or no name; sent as they are, the line feed would start a header line of its own.
void headers(VeskContext*, const Request&, Response& res) {
  vesk::http::setHeader(res, "X-Good", "yes");
  vesk::http::setHeader(res, "X-Bad", "a\nInjected: 1");
  vesk::http::setHeader(res, "X-Bad2\r", "b");
  vesk::http::setHeader(res, "", "c");
}

// Answers from another thread after the handler returned, once the test lets it. The answer
// may reach the client before the handler has stored the thread: the test waits for
// g_continuation_stored before it joins.
std::thread g_continuation;
std::atomic<bool> g_continuation_stored{false};
// While true, keeps the continuation from answering, so a test can look at the session in its
// pending state first.
std::atomic<bool> g_hold_answers{false};
// The response is marked pending before the thread starts, since the thread may complete it at
// once. Pending also keeps the response usable after the handler returns; once
// vesk_http_response_complete is called, nothing here touches it again.
void later(VeskContext*, const Request&, Response& res) {
  vesk_http_res_set_pending(&res);
  Response* kept = &res;
  g_continuation = std::thread([kept] {
    // The wait is bounded, so a test that never lifts the hold gets a late answer instead of a
    // thread that cannot be joined.
    vesk::test::eventually([] { return !g_hold_answers; }, std::chrono::seconds(5));
    // Reads the arguments on the second thread on purpose: they must outlive the handler call
    // along with the response.
    const bool has = kept->args.size() == 1 && kept->args[0].name == "n";
    buf_chain_printf(kept->body.get(), "done %s", has ? kept->args[0].value.c_str() : "?");
    vesk_http_response_complete(kept);
  });
  // Set only after the assignment above, so whoever sees true also sees a thread that can be
  // joined.
  g_continuation_stored = true;
}

// Clears the flag for the next use before joining. The join also makes everything the continuation
// wrote, such as the session's sent text, readable by the test.
void join_continuation() {
  ASSERT_TRUE(vesk::test::eventually([] { return g_continuation_stored.load(); }));
  g_continuation_stored = false;
  g_continuation.join();
}

// Goes pending and completes before it even returns.
void at_once(VeskContext*, const Request&, Response& res) {
  // Here the order is everything: the response is pending, filled and completed while the server
  // is still inside the handler call, so res must not be used after the last line.
  vesk_http_res_set_pending(&res);
  vesk_http_res_append(&res, "now", 3);
  vesk_http_response_complete(&res);
}

// The order of entries matters, because the index page lists handlers in this order. The two
// optional numbers hide a handler from the index and let it serve paths below its own: "secret"
// and "at-once" are hidden yet callable, and "deep" also answers /vt/deep/x/y.js.
const HandlerRegistrar kTestPages(
    "vt", {
              {"echo", CONTENT_TYPE_TEXT_PLAIN, echo_handler},
              {"deep", CONTENT_TYPE_TEXT_CSV, echo_handler, 0, 1},
              {"nf", CONTENT_TYPE_TEXT_PLAIN, vesk::http::rawAdapter(not_found_byte)},
              {"throw", CONTENT_TYPE_APPLICATION_JSON, throwing},
              {"headers", CONTENT_TYPE_TEXT_PLAIN, headers},
              {"later", CONTENT_TYPE_TEXT_PLAIN, later},
              {"secret", CONTENT_TYPE_TEXT_PLAIN, echo_handler, 1, 0},
              {"at-once", CONTENT_TYPE_TEXT_PLAIN, at_once, 1, 0},
              {"json", CONTENT_TYPE_APPLICATION_JSON,
               vesk::http::jsonAdapter([](VeskContext*, nlohmann::ordered_json& doc) {
                 // Inserted as b before a so that the output shows insertion order is kept, not
                 // sorted.
                 doc["b"] = 1;
                 doc["a"] = true;
               })},
          });
// These two make "kids" and "more" child directories of "vt", next to the handlers registered
// there directly.
const HandlerRegistrar kTestKids("vt/kids", {{"one", CONTENT_TYPE_TEXT_PLAIN, echo_handler}});
const HandlerRegistrar kTestMore("vt/more", {{"two", CONTENT_TYPE_TEXT_PLAIN, echo_handler}});

using vesk::test::StringSession;

// Returns the whole serialised response, or empty text when the server hands none back because the
// handler went pending.
std::string serve(const std::string& target) {
  StringSession session("GET " + target + " HTTP/1.1\r\nHost: 169.254.1.3\r\n\r\n");
  EXPECT_EQ(session.state, HTTP_READ_COMPLETE);
  buf_chain_ptr out = vesk_http_server_handle_request(nullptr, &session);
  return out ? StringSession::to_string(out.get()) : "";
}

// The body starts after the first blank line; a response without one counts as having no body.
std::string body_of(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The limit covers the whole request, head included, and 262144 bytes exactly are still accepted.
// Seven placeholder zeros fix the length of the head before the body length is known: the head
// takes 51 bytes, so the bodies are 262093 and 262094 bytes long.
TEST(HttpServer, ReaderEnforcesTheByteLimit) {
  vesk::test::LogCapture log;
  for (const size_t size : {size_t{262144}, size_t{262145}}) {
    const std::string head = "POST /vt/echo HTTP/1.1\r\nContent-Length: ";
    std::string raw = head + "0000000\r\n\r\n";
    const size_t body_len = size - raw.size();
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%07zu", body_len);
    raw = head + digits + "\r\n\r\n" + std::string(body_len, 'b');
    ASSERT_EQ(raw.size(), size);
    HttpRequestParser reader;
    reader.init(HTTP_REQUEST_LIMIT);
    // Fed in two pieces, as a transport would.
    reader.feed(raw.data(), raw.size() / 2);
    const int32_t state = reader.feed(raw.data() + raw.size() / 2, raw.size() - raw.size() / 2);
    if (size == 262144) {
      EXPECT_EQ(state, HTTP_READ_COMPLETE);
      EXPECT_EQ(reader.method, "POST");
      EXPECT_EQ(reader.body.size(), body_len);
    } else {
      EXPECT_EQ(state, HTTP_READ_FAILED);
      EXPECT_TRUE(log.contains("request exceeds 262144 bytes"));
    }
  }
}

TEST(HttpServer, ReaderFailsOnGarbageAndIgnoresASecondRequest) {
  vesk::test::LogCapture log;
  HttpRequestParser bad;
  bad.init(HTTP_REQUEST_LIMIT);
  EXPECT_EQ(bad.feed("\x01\x02 nonsense\r\n\r\n", 15), HTTP_READ_FAILED);
  EXPECT_TRUE(log.contains("request parse error HPE_INVALID_METHOD"));

  HttpRequestParser two;
  two.init(HTTP_REQUEST_LIMIT);
  const std::string raw = "GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n";
  // Both requests arrive in one piece. The reader stops at the end of the first, keeps its URL,
  // and further bytes leave it complete.
  EXPECT_EQ(two.feed(raw.data(), raw.size()), HTTP_READ_COMPLETE);
  EXPECT_EQ(two.url, "/first");
  EXPECT_EQ(two.feed("more", 4), HTTP_READ_COMPLETE);
}

TEST(HttpServer, RoutesPathsAndQueries) {
  struct Case {
    const char* target;
    const char* body_has;  // expected in the body
    const char* args;      // what the echo handler saw, or null when it must not run
  };
  // Repeated and trailing slashes do not affect routing, but the path is echoed as sent. Only the
  // first equals sign splits an argument, a second question mark separates like an ampersand, and
  // "c=" is recorded as having no value. An unknown path answers 200 with an index page, not 404.
  const Case cases[] = {
      {"/vt/echo?x=1", "/vt/echo", "x=1;"},
      {"//vt/echo/", "//vt/echo/", ""},
      {"/vt/echo?a&b=2&&c=", "/vt/echo", "a;b=2;c;"},
      {"/vt/echo?k=v=w?z", "/vt/echo", "k=v=w;z;"},
      {"/vt/deep/x/y.js?v=2", "/vt/deep/x/y.js", "v=2;"},
      {"/vt/echo/extra", "<h3>Options are:</h3>", nullptr},
      {"/nothing", "<h3>Options are:</h3>", nullptr},
      {"/vt/kids/one", "/vt/kids/one", ""},
  };
  for (const Case& c : cases) {
    // A marker no handler writes, which separates "ran without arguments" from "did not run".
    g_seen_args = "<not run>";
    const std::string response = serve(c.target);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.target;
    EXPECT_NE(body_of(response).find(c.body_has), std::string::npos) << c.target;
    EXPECT_EQ(g_seen_args, c.args ? c.args : "<not run>") << c.target;
  }
  EXPECT_NE(serve("/vt/deep/x").find("Content-Type: text/csv\r\n"), std::string::npos);

  // Arguments without a value are present with empty text.
  Request req;
  req.args = {{"a", "", false}, {"b", "2", true}};
  vesk_http_str v{};
  EXPECT_TRUE(vesk_http_req_get_arg(&req, "a", 1, &v));
  EXPECT_EQ(v.len, 0u);
  EXPECT_TRUE(vesk_http_req_get_arg(&req, "b", 1, &v));
  EXPECT_EQ(std::string(v.ptr, v.len), "2");
  // Argument names are compared with case.
  EXPECT_FALSE(vesk_http_req_get_arg(&req, "B", 1, &v));
}

// Child directories come first, then handlers in registration order. The hidden "secret" and
// "at-once" must not appear.
TEST(HttpServer, IndexPagesListChildrenThenVisibleHandlers) {
  const std::string body = body_of(serve("/vt/"));
  EXPECT_EQ(body,
            "<html><head><title>Index</title></head><body><h3>Options are:</h3><table>"
            "<tr><td><a href=\"kids/\">kids/</a></td></tr>\n"
            "<tr><td><a href=\"more/\">more/</a></td></tr>\n"
            "<tr><td><a href=\"echo\">echo</a></td></tr>\n"
            "<tr><td><a href=\"deep\">deep</a></td></tr>\n"
            "<tr><td><a href=\"nf\">nf</a></td></tr>\n"
            "<tr><td><a href=\"throw\">throw</a></td></tr>\n"
            "<tr><td><a href=\"headers\">headers</a></td></tr>\n"
            "<tr><td><a href=\"later\">later</a></td></tr>\n"
            "<tr><td><a href=\"json\">json</a></td></tr>\n"
            "</table></body></html>");
  const std::string root = serve("/");
  EXPECT_NE(root.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_NE(root.find("<a href=\"vt/\">vt/</a>"), std::string::npos);
  EXPECT_EQ(root.find("\"ui\""), std::string::npos);
}

// The head has a fixed order: Content-Type, the handler's own headers, Content-Length, Connection.
// "throw" is registered as JSON, yet its 500 is text/plain, so the registered type is dropped
// along with the partial body.
TEST(HttpServer, SerialisesStatusHeadersAndBodyExactly) {
  EXPECT_EQ(serve("/vt/nf"),
            "HTTP/1.1 404 NOTFOUND\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n"
            "Connection: close\r\n\r\nx");
  // A throwing handler loses what it had written and answers 500 with an empty body.
  EXPECT_EQ(serve("/vt/throw"),
            "HTTP/1.1 500 INTERNAL\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // Header lines with CR or LF, or without a name, are refused.
  EXPECT_EQ(serve("/vt/headers"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Good: yes\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(body_of(serve("/vt/json")), "{\n    \"b\": 1,\n    \"a\": true\n}");
}

// The limit applies to a name and to a value separately and includes HTTP_ARG_MAX_LENGTH itself.
// One character more is answered with 400 before the handler runs, which the marker set between
// the two pairs confirms.
TEST(HttpServer, OverlongArgumentsAreRefusedNotCut) {
  const std::string fits(HTTP_ARG_MAX_LENGTH, 'n');
  const std::string over(HTTP_ARG_MAX_LENGTH + 1, 'n');
  EXPECT_EQ(serve("/vt/echo?" + fits + "=1").rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(serve("/vt/echo?k=" + fits).rfind("HTTP/1.1 200 OK", 0), 0u);
  g_seen_args = "<not run>";
  EXPECT_EQ(serve("/vt/echo?" + over + "=1").rfind("HTTP/1.1 400 BADREQUEST", 0), 0u);
  EXPECT_EQ(serve("/vt/echo?k=" + over).rfind("HTTP/1.1 400 BADREQUEST", 0), 0u);
  EXPECT_EQ(g_seen_args, "<not run>");
}

// The hold guarantees that "T" is seen before the answer arrives. Joining comes before the last
// checks and before the session on this stack goes away, since the continuation writes to it.
TEST(HttpServer, PendingResponseCompletesThroughTheSession) {
  StringSession session("GET /vt/later?n=7 HTTP/1.1\r\n\r\n");
  g_hold_answers = true;
  EXPECT_EQ(vesk_http_server_handle_request(nullptr, &session), nullptr);
  EXPECT_EQ(session.pending_calls, "T");
  g_hold_answers = false;
  join_continuation();
  EXPECT_EQ(session.pending_calls, "TF");
  EXPECT_EQ(session.sent,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
            "Connection: close\r\n\r\ndone 7");
}

// The server must return null although the response is already finished: the session has sent it,
// and returning it as well would answer twice.
TEST(HttpServer, ResponseCompletedInsideItsHandlerIsNotTouchedAgain) {
  StringSession session("GET /vt/at-once HTTP/1.1\r\n\r\n");
  EXPECT_EQ(vesk_http_server_handle_request(nullptr, &session), nullptr);
  EXPECT_EQ(session.pending_calls, "TF");
  EXPECT_EQ(session.sent,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nnow");
}

// The address is taken in network byte order, hours run past 24 instead of turning into days
// (360061 seconds is 100:01:01), and 1572864 bytes is one and a half times 1048576.
TEST(HttpServer, FormattingHelpers) {
  EXPECT_EQ(vesk::http::ipv4ToText(htonl(0x0A0B0C0D)), "10.11.12.13");
  EXPECT_EQ(vesk::http::secondsToClockText(100 * 3600 + 61), "100:01:01");
  EXPECT_EQ(vesk::http::bytesToMebibyteText(1572864), "1.5");
}

// Each registration runs in a child process, so the tree used by the other tests stays unchanged.
// The cases are a name already taken, a directory where a handler exists, a prefix ending in a
// slash, a blank in a name and a missing callback. The empty pattern accepts whatever is printed.
TEST(HttpServerDeathTest, BrokenRegistrationsStopTheProgram) {
  const auto cb = [](VeskContext*, const Request&, Response&) {};
  EXPECT_DEATH(vesk::http::registerHandlers("vt", {{"echo", CONTENT_TYPE_TEXT_PLAIN, cb}}), "");
  EXPECT_DEATH(vesk::http::registerHandlers("vt/echo", {{"x", CONTENT_TYPE_TEXT_PLAIN, cb}}), "");
  EXPECT_DEATH(vesk::http::registerHandlers("bad/", {{"x", CONTENT_TYPE_TEXT_PLAIN, cb}}), "");
  EXPECT_DEATH(vesk::http::registerHandlers("", {{"a b", CONTENT_TYPE_TEXT_PLAIN, cb}}), "");
  EXPECT_DEATH(vesk::http::registerHandlers("", {{"nocb", CONTENT_TYPE_TEXT_PLAIN, nullptr}}), "");
}

// Real clients through the loopback bridge.
class HttpServerCurl : public ::testing::Test {
 protected:
  // Without -f curl exits with 0 for 4xx and 5xx answers too, so a nonzero code means the transfer
  // itself failed. Error text is merged into the output to show up in the failure message.
  std::string curl(const std::string& args) {
    std::string out;
    const int rc = vesk::test::run_command("curl -sS --max-time 5 " + args + " 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  vesk::test::LoopbackBridge bridge;
};

TEST_F(HttpServerCurl, AnswersIndexStatusLinesAndRefusals) {
  // The port stays 0 when the bridge could not bind or listen, so there is no point in going on.
  ASSERT_GT(bridge.port(), 0);
  EXPECT_NE(curl(bridge.url("/")).find("<a href=\"vt/\">vt/</a>"), std::string::npos);

  // -i keeps the head: compare it byte for byte.
  EXPECT_EQ(curl("-i " + bridge.url("/vt/nf")),
            "HTTP/1.1 404 NOTFOUND\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n"
            "Connection: close\r\n\r\nx");
  EXPECT_EQ(curl("-i " + bridge.url("/vt/throw")).rfind("HTTP/1.1 500 INTERNAL\r\n", 0), 0u);

  // The 300000-byte body alone exceeds the 262144-byte request limit. The 90000-byte header
  // further down stays below that limit, so its refusal comes from a separate bound on headers.
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("big"), std::string(300000, 'b'));
  EXPECT_EQ(curl("-i --data-binary @" + dir.file("big") + " " + bridge.url("/vt/echo"))
                .rfind("HTTP/1.1 400 BADREQUEST\r\n", 0),
            0u);
  // A header larger than the reader holds is refused, not cut.
  EXPECT_EQ(curl("-i -H 'X-Long: " + std::string(90000, 'h') + "' " + bridge.url("/vt/echo"))
                .rfind("HTTP/1.1 400 BADREQUEST\r\n", 0),
            0u);
}

TEST_F(HttpServerCurl, AsynchronousAnswerCompletes) {
  // The handler returns no response, so the bridge parks the session and the continuation sends
  // the answer. curl may finish before the handler has stored its thread, which is why the join
  // waits for the flag.
  const std::string out = curl("-i " + bridge.url("/vt/later?n=42"));
  join_continuation();
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
            "Connection: close\r\n\r\ndone 42");
}

}  // namespace

namespace {

// Which requests the server serves at all: the PoP's through the tunnel and a browser's on a
// loopback name of this machine; nothing a page of another site makes a browser send.
TEST(HttpServerSite, OnlyTheServersOwnNamesAndOrigin) {
  // A request must pass on Host, Origin and Sec-Fetch-Site alike; an absent Origin or
  // Sec-Fetch-Site does not count against it. The tunnel address may come with or without a port,
  // loopback names need one, and an Origin must match scheme, host and port. Case is ignored in
  // header names, host and scheme. The last two rows show that header names are matched whole:
  // "Original" is not Origin.
  const struct {
    const char* headers;
    bool own;
  } cases[] = {
      {"", true},                       // no Host: not a browser
      {"Host: 169.254.1.3\r\n", true},  // the PoP's own request: no Origin, no fetch metadata
      {"Host: 169.254.1.3:80\r\n", true},
      {"Host: 127.0.0.1:41234\r\n", true},
      {"hOsT: LocalHost:8080\r\norigin: http://localhost:8080\r\n", true},
      {"Host: [::1]:8080\r\n", true},
      {"Host: 127.0.0.1:41234\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"Host: 127.0.0.1:41234\r\nSec-Fetch-Site: none\r\n", true},  // typed by the user
      {"Host: 169.254.1.3\r\nOrigin: http://169.254.1.3\r\n", true},
      // A name a rebinding resolver points at the loopback address, or at the tunnel address.
      {"Host: rebind.example:41234\r\n", false},
      {"Host: rebind.example\r\nOrigin: http://rebind.example\r\n", false},
      {"Host: 127.0.0.1\r\n", false},  // the loopback address is reached with a port
      {"Host: 169.254.1.3:x\r\n", false},
      {"Host: 169.254.1.3:\r\n", false},  // a colon without a port
      {"Host: 127.0.0.1:\r\n", false},
      {"Host: 169.254.1.33\r\n", false},
      {"Host: \r\n", false},
      // A page of another site: an image or a form sends no Origin, but says where it is from.
      {"Host: 127.0.0.1:41234\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"Host: 127.0.0.1:41234\r\nSec-Fetch-Site: same-site\r\n", false},
      {"Host: 169.254.1.3\r\nOrigin: http://evil.example\r\n", false},
      {"Host: 169.254.1.3\r\nOrigin: http://169.254.1.3:81\r\n", false},
      {"Host: 169.254.1.3\r\nOrigin: null\r\n", false},
      // The server speaks plain HTTP: a page of another scheme on the same name is another site.
      {"Host: 169.254.1.3\r\nOrigin: https://169.254.1.3\r\n", false},
      {"Host: 127.0.0.1:41234\r\nOrigin: evil://127.0.0.1:41234\r\n", false},
      {"Host: 127.0.0.1:41234\r\nOrigin: 127.0.0.1:41234\r\n", false},
      {"Host: 127.0.0.1:41234\r\nOrigin: HTTP://127.0.0.1:41234\r\n", true},
      {"Origin: http://169.254.1.3\r\n", false},  // no Host to compare with
      {"Host: 169.254.1.3\r\nOriginal: http://evil.example\r\nHosts: x\r\n", true},
      {"Host: 169.254.1.3\r\nSec-Fetch-Sites: cross-site\r\n", true},
  };
  for (const auto& c : cases) {
    HttpRequestParser reader;
    reader.init(HTTP_REQUEST_LIMIT);
    const std::string raw = std::string("GET /run_iperf.json HTTP/1.1\r\n") + c.headers + "\r\n";
    // In two pieces, cut inside a header, as a connection may deliver it.
    const size_t cut = raw.size() / 2;
    reader.feed(raw.data(), cut);
    ASSERT_EQ(reader.feed(raw.data() + cut, raw.size() - cut), HTTP_READ_COMPLETE) << c.headers;
    EXPECT_EQ(vesk::http::requestFromOwnSite(reader), c.own) << c.headers;
  }
  // A refused request reaches no page.
  vesk::test::StringSession session(
      "GET /getstatus.json HTTP/1.1\r\nHost: 127.0.0.1:1\r\nSec-Fetch-Site: cross-site\r\n\r\n");
  // The Host is one of the accepted names, so the refusal rests on Sec-Fetch-Site alone. This goes
  // through the full request path to show that the check is applied there and answers 403.
  buf_chain_ptr out = vesk_http_server_handle_request(nullptr, &session);
  ASSERT_TRUE(out);
  std::string text(out->length, '\0');
  buf_chain_read_at(out.get(), text.data(), text.size(), 0);
  EXPECT_EQ(text.rfind("HTTP/1.1 403 FORBIDDEN\r\n", 0), 0u) << text;
}

}  // namespace

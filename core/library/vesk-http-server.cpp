/*
 * Reads one HTTP request per connection, finds the handler for its path and builds the answer.
 * HttpRequestParser gathers the request from pieces; vesk_http_server_handle_request then checks
 * which site it came from, splits its query and walks the HttpIndex tree. A handler fills its
 * Response at once, or calls vesk_http_res_set_pending and finishes later with
 * vesk_http_response_complete. Pending responses are listed under g_pending_lock, so
 * vesk_http_server_session_closed can detach them from a session that ends first.
 */
#include "vesk-http-server.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

#include "vesk-errors.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-webui.h"

static log_desc& ld = ld_tdtserv;

// Registration runs from literals at static initialisation: a broken precondition is a
// programming error and stops the program.

const char* contentTypeString(ContentType type) {
  // Indexed by the enum value, so the order must follow ContentType; a new type needs its text
  // here and a new upper bound below.
  static const char* const kTexts[] = {"text/plain",
                                       "text/html",
                                       "text/css",
                                       "application/javascript",
                                       "text/csv",
                                       "application/json",
                                       "application/protobuf",
                                       "application/binary"};
  const bool supported = type >= CONTENT_TYPE_TEXT_PLAIN && type <= CONTENT_TYPE_APPLICATION_BINARY;
  VESK_LIB_ASSERT(&ld, supported, "unsupported HTTP content type");
  return kTexts[type];
}

// ---- request reader ----

namespace {

// `data` is set to the reader itself in HttpRequestParser::init, so a reader must stay at the same
// address from init until its last feed.
HttpRequestParser* reader_of(http_parser* p) { return static_cast<HttpRequestParser*>(p->data); }

// The parser may deliver a URL in several pieces, so they are appended. Exceptions must not pass
// through the C parser: a failure returns 1 instead, which stops parsing and makes feed report
// HTTP_READ_FAILED.
int on_url(http_parser* p, const char* at, size_t length) {
  try {
    reader_of(p)->url.append(at, length);
    return 0;
  } catch (const std::exception& e) {
    VLOG_W(&ld, "failed to store the request URL: %s", e.what());
  } catch (...) {
    VLOG_W(&ld, "failed to store the request URL: unknown exception");
  }
  return 1;
}

// Called once per piece of body, with chunked framing already removed by the parser. Failures are
// turned into a return value as in on_url.
int on_body(http_parser* p, const char* at, size_t length) {
  try {
    auto& body = reader_of(p)->body;
    body.insert(body.end(), reinterpret_cast<const uint8_t*>(at),
                reinterpret_cast<const uint8_t*>(at) + length);
    return 0;
  } catch (const std::exception& e) {
    VLOG_W(&ld, "failed to store the request body: %s", e.what());
  } catch (...) {
    VLOG_W(&ld, "failed to store the request body: unknown exception");
  }
  return 1;
}

// Lowers only `a`, so `b` must be given in lower case: "HOST" matches "host", but nothing matches
// "Host".
bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Gathers a header name that may arrive in pieces. The limit of 14 is the length of
// "sec-fetch-site", the longest name kept. A longer name becomes "-", and since no kept name
// starts with "-", further pieces cannot turn it into a match.
int on_header_field(http_parser* p, const char* at, size_t length) {
  HttpRequestParser* reader = reader_of(p);
  // A name piece that follows a value begins a new header; one that follows another name piece
  // continues it.
  if (reader->in_header_value) reader->header_name.clear();
  reader->in_header_value = false;
  // Only the kept headers matter: a longer name is none of them.
  if (reader->header_name.size() + length <= 14)
    reader->header_name.append(at, length);
  else reader->header_name = "-";
  return 0;
}

int on_header_value(http_parser* p, const char* at, size_t length) {
  HttpRequestParser* reader = reader_of(p);
  // The first piece of a value decides where the value goes, since the name is complete only now.
  // Later pieces reuse header_value, which stays null for headers that are not kept.
  if (!reader->in_header_value) {
    reader->in_header_value = true;
    reader->header_value = nullptr;
    if (names_equal(reader->header_name, "host")) {
      // Cleared so that a repeated header replaces the earlier value instead of being joined to
      // it. The separate flag tells an empty header from one that was not sent.
      reader->host.clear();
      reader->has_host = true;
      reader->header_value = &reader->host;
    } else if (names_equal(reader->header_name, "origin")) {
      reader->origin.clear();
      reader->has_origin = true;
      reader->header_value = &reader->origin;
    } else if (names_equal(reader->header_name, "sec-fetch-site")) {
      reader->fetch_site.clear();
      reader->has_fetch_site = true;
      reader->header_value = &reader->fetch_site;
    }
  }
  if (reader->header_value != nullptr) reader->header_value->append(at, length);
  return 0;
}

int on_message_complete(http_parser* p) {
  HttpRequestParser* reader = reader_of(p);
  reader->method = http_method_str(static_cast<http_method>(p->method));
  // Set before the pause, because feed then sees a parser error and must be able to tell a
  // finished request from a broken one.
  reader->state = HTTP_READ_COMPLETE;
  http_parser_pause(p, 1);  // one request per connection: the rest is ignored
  return 0;
}

const http_parser_settings& parser_settings() {
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    // Clears every callback, so the parser skips the events not assigned below.
    http_parser_settings_init(&s);
    s.on_url = on_url;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
  }();
  return settings;
}

}  // namespace

// Prepares the reader for a new request and must run before the first feed. It resets everything
// the callbacks write, so a reader can be used again.
void HttpRequestParser::init(uint64_t byte_limit) {
  method.clear();
  url.clear();
  body.clear();
  host.clear();
  origin.clear();
  fetch_site.clear();
  has_host = false;
  has_origin = false;
  has_fetch_site = false;
  header_name.clear();
  header_value = nullptr;
  in_header_value = false;
  limit = byte_limit;
  fed = 0;
  state = HTTP_READ_MORE;
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = this;
}

int32_t HttpRequestParser::feed(const void* data, size_t length) {
  // A zero length would tell http-parser that the connection has ended, so it is not passed on.
  // After completion or failure further bytes are ignored and the same state is returned.
  if (length == 0 || state != HTTP_READ_MORE) return state;
  // `fed` never exceeds `limit`, so the subtraction cannot wrap, whereas adding `length` first
  // could. With a limit of 1000 and 900 bytes fed, 100 more are accepted and 101 fail. Head and
  // body count together.
  if (length > limit - fed) {
    VLOG_W(&ld, "request exceeds %zu bytes", static_cast<size_t>(limit));
    state = HTTP_READ_FAILED;
    return state;
  }
  fed += length;
  http_parser_execute(&parser, &parser_settings(), static_cast<const char*>(data), length);
  const auto err = HTTP_PARSER_ERRNO(&parser);
  // The pause in on_message_complete also shows up as an error here, so an error counts only while
  // the request is still unfinished.
  if (state == HTTP_READ_MORE && err != HPE_OK) {
    VLOG_W(&ld, "request parse error %s", http_errno_name(err));
    state = HTTP_READ_FAILED;
  }
  return state;
}

// ---- routing tree ----

namespace vesk::http {

Response::Response() : body(buf_chain_new()) {
  if (!body) throw std::bad_alloc();
}

HttpIndex::HttpIndex(std::string name, HttpIndex* parent)
    : name_(std::move(name)), parent_(parent) {}

HttpIndex* HttpIndex::findChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->name_ == name) return child.get();
  }
  return nullptr;
}

const HttpHandler* HttpIndex::findHandler(std::string_view name) const {
  for (const auto& handler : handlers_) {
    if (handler.name == name) return &handler;
  }
  return nullptr;
}

// Returns the existing child or creates one, so several registrations can share a prefix. Children
// are held by pointer, so their addresses, and the parent links to them, survive growth of the
// list.
HttpIndex* HttpIndex::declareChild(std::string_view name) {
  if (HttpIndex* existing = findChild(name)) return existing;
  children_.push_back(std::make_unique<HttpIndex>(std::string(name), this));
  return children_.back().get();
}

void HttpIndex::addHandler(HttpHandler handler) { handlers_.push_back(std::move(handler)); }

HttpIndex& HttpIndex::root() {
  // Built on first use, so registrations from static initialisers in other units work whatever
  // order those units start in.
  static HttpIndex root_node("");
  return root_node;
}

// Allows only the characters a URL carries unescaped. show_index relies on this, as it writes
// names into links and HTML without escaping them.
bool isValidSegment(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// Walks or creates one index node per part of the prefix, then adds the handlers to the last node.
// For "a/b" it visits "a", then "b" below it; an empty prefix means the root. A leading, trailing
// or doubled slash yields an empty segment and fails the assertion.
void registerHandlers(std::string_view prefix, std::initializer_list<HttpHandler> handlers) {
  HttpIndex* node = &HttpIndex::root();
  if (!prefix.empty()) {
    size_t start = 0;
    while (true) {
      const size_t slash = prefix.find('/', start);
      const std::string_view segment =
          prefix.substr(start, slash == std::string_view::npos ? slash : slash - start);
      VESK_LIB_ASSERT(&ld, isValidSegment(segment),
                      "HTTP index prefix must be one non-empty path segment");
      // A name must not be both a handler and an index on one level: route looks for an index
      // first, so the handler would never be reached.
      VESK_LIB_ASSERT(&ld, node->findHandler(segment) == nullptr,
                      "HTTP handler with this prefix is already registered");
      node = node->declareChild(segment);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  for (const HttpHandler& handler : handlers) {
    VESK_LIB_ASSERT(&ld, isValidSegment(handler.name),
                    "HTTP handler prefix must be one non-empty path segment");
    VESK_LIB_ASSERT(&ld, static_cast<bool>(handler.callback), "HTTP handler has no callback");
    VESK_LIB_ASSERT(
        &ld, node->findChild(handler.name) == nullptr && node->findHandler(handler.name) == nullptr,
        "HTTP index or handler with this prefix is already registered");
    // Added before the next one is checked, so a name repeated within the same list is caught too.
    node->addHandler(handler);
  }
}

HandlerCallback rawAdapter(RawHandler fn) {
  return [fn](VeskContext* context, const Request& req, Response& res) { fn(context, &req, &res); };
}

// Wraps a function that only fills a JSON object. Keys appear in the order they were inserted, and
// a function that adds nothing produces "{}". The text is appended after `fn` returns, so an
// exception from it, or from dump on invalid UTF-8, leaves the body untouched and ends as a 500
// answer.
HandlerCallback jsonAdapter(std::function<void(VeskContext*, nlohmann::ordered_json&)> fn) {
  return [fn = std::move(fn)](VeskContext* context, const Request&, Response& res) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    fn(context, doc);
    const std::string text = doc.dump(4);
    vesk_http_res_append(&res, text.data(), text.size());
  };
}

void setHeader(Response& res, std::string_view name, std::string_view value) {
  const auto has_line_break = [](std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
  };
  // A line break inside a name or value would end the header line early and start another one.
  // Such a header is logged and dropped, and the response goes out without it.
  if (name.empty() || has_line_break(name) || has_line_break(value)) {
    VLOG_W(&ld, "invalid HTTP response header");
    return;
  }
  try {
    std::string line;
    // The 4 covers ": " and the closing "\r\n".
    line.reserve(name.size() + value.size() + 4);
    line.append(name).append(": ").append(value).append("\r\n");
    res.headers.push_back(std::move(line));
  } catch (...) {
    VLOG_W(&ld, "failed allocating HTTP response header");
  }
}

std::string ipv4ToText(uint32_t address_network_order) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address_network_order);
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A Host header the server is reached by: the tunnel-side address with or without a port, or
// a loopback name or address with one.
bool own_host(std::string_view host) {
  const size_t colon = host.rfind(':');
  const bool bracketed = !host.empty() && host.front() == '[';
  // Inside brackets a colon belongs to the address unless it directly follows "]". "[::1]:80"
  // therefore has a port, while the last colon of "[::1]" does not count as a separator.
  const bool has_port = colon != std::string_view::npos && (!bracketed || host[colon - 1] == ']');
  std::string_view name = has_port ? host.substr(0, colon) : host;
  if (has_port) {
    const std::string_view port = host.substr(colon + 1);
    // A port must be one to five digits, so "localhost:" and "localhost:8a" are refused.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  if (name == "169.254.1.3") return true;
  return has_port &&
         (name == "127.0.0.1" || name == "[::1]" || equal_ignoring_case(name, "localhost"));
}

}  // namespace

// Each header that was sent must pass its own test; one that was not sent does not count against
// the request. The Host test comes first because the Origin is compared with the Host at the end.
bool requestFromOwnSite(const HttpRequestParser& request) {
  if (request.has_host && !own_host(request.host)) return false;
  if (request.has_fetch_site && request.fetch_site != "same-origin" &&
      request.fetch_site != "none") {
    return false;
  }
  if (!request.has_origin) return true;
  // The server speaks plain HTTP only: its own pages' origin is http://<Host>, and the same
  // name under another scheme is another site.
  constexpr std::string_view kScheme = "http://";
  const std::string_view origin = request.origin;
  // An Origin such as "null" is shorter than the scheme and is refused here, which also keeps the
  // substr calls within range.
  if (request.host.empty() || origin.size() < kScheme.size() ||
      !equal_ignoring_case(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return equal_ignoring_case(origin.substr(kScheme.size()), request.host);
}

std::string secondsToClockText(uint64_t seconds) {
  char text[32];
  // Hours are not folded into days: 3725 gives "01:02:05" and 90000 gives "25:00:00".
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

std::string bytesToMebibyteText(uint64_t bytes) {
  char text[64];
  // One decimal, rounded: 1572864 bytes give "1.5".
  std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace vesk::http

// ---- flat accessors ----

vesk_http_str vesk_http_req_get_url(const vesk_http_req* req) {
  // Gives the path without its query: for "/a?b=1" it is "/a".
  return {req->path.size(), req->path.data()};
}

vesk_http_str vesk_http_req_get_body(const vesk_http_req* req) {
  // A request without a parsed source has an empty body. Callers should go by the length, as the
  // pointer of an empty body is not meaningful.
  if (req->parsed == nullptr) return {0, ""};
  return {req->parsed->body.size(), reinterpret_cast<const char*>(req->parsed->body.data())};
}

// Compares names exactly, and the first of several equal names wins. `value` may be null to ask
// only whether the argument is there. An argument without a value is found too, with length 0. The
// text belongs to the request's argument list and lasts no longer than that.
bool vesk_http_req_get_arg(const vesk_http_req* req, const char* name, size_t name_len,
                           vesk_http_str* value) {
  const std::string_view wanted(name, name_len);
  for (const auto& arg : req->args) {
    if (arg.name == wanted) {
      if (value != nullptr) *value = {arg.value.size(), arg.value.c_str()};
      return true;
    }
  }
  return false;
}

void vesk_http_res_set_status(vesk_http_res* res, int32_t status) { res->status = status; }

void vesk_http_res_set_content_type(vesk_http_res* res, ContentType type) {
  res->contentType = type;
}

void vesk_http_res_append(vesk_http_res* res, const void* data, size_t len) {
  // The exception leaves through the handler, and vesk_http_server_handle_request turns it into a
  // 500 answer if the handler has not gone pending.
  if (buf_chain_append(res->body.get(), data, len) == nullptr) throw std::bad_alloc();
}

// ---- serving ----

namespace {

using vesk::http::Arg;
using vesk::http::HttpIndex;
using vesk::http::Request;
using vesk::http::Response;

// The request whose handler is running, so that a handler going pending hands its arguments
// to the response before any continuation can run.
thread_local Request* t_active_request = nullptr;
// Set when the running handler went pending: from then on its continuation may complete and
// free the response on another thread at any moment, so this thread must not touch it.
thread_local bool t_went_pending = false;

// The responses whose handlers answer later, so that a session that ends first can be taken
// from them. Recursive: a session may end inside the send of its own answer.
std::recursive_mutex g_pending_lock;
std::vector<Response*> g_pending;  // guarded by g_pending_lock

// The caller must hold g_pending_lock. A response is listed at most once, since
// vesk_http_res_set_pending ignores repeated calls, so the search stops at the first match.
void forget_pending(Response* res) {
  for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
    if (*it == res) {
      g_pending.erase(it);
      return;
    }
  }
}

const char* reason_text(int32_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "BADREQUEST";
    case 403:
      return "FORBIDDEN";
    case 404:
      return "NOTFOUND";
    case 500:
      return "INTERNAL";
    default:
      // Another status is sent with an empty reason after the number, which HTTP allows.
      return "";
  }
}

// Splits the query (from its "?") into arguments; answers false when a name or value is
// longer than the argument list can hold.
bool parse_query_params(std::string_view query, std::vector<Arg>* args) {
  bool fits = true;
  Arg current;
  bool in_arg = false;
  bool in_value = false;
  // Closes the current argument, if one was started, so "&&" or a trailing "&" adds nothing. An
  // overlong argument is still stored, but the result becomes false and the caller refuses the
  // request.
  const auto finish = [&] {
    if (!in_arg) return;
    if (current.name.size() > HTTP_ARG_MAX_LENGTH || current.value.size() > HTTP_ARG_MAX_LENGTH) {
      fits = false;
    }
    // "a" and "a=" both end up without a value.
    current.hasValue = in_value && !current.value.empty();
    args->push_back(std::move(current));
    current = Arg();
    in_arg = in_value = false;
  };
  // Skips the leading "?". For "?a=1&b&c==2" the result is a with "1", b without a value, and c
  // with "=2". Percent escapes are kept as sent.
  for (size_t i = query.empty() ? 0 : 1; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '&' || c == '?') {
      finish();
    } else if (!in_arg) {
      in_arg = true;  // the first character always belongs to the name
      current.name.push_back(c);
    } else if (!in_value && c == '=') {
      in_value = true;  // a second "=" belongs to the value
    } else {
      (in_value ? current.value : current.name).push_back(c);
    }
  }
  finish();
  return fits;
}

void show_index(const HttpIndex& node, Response& res) {
  res.status = 200;
  res.contentType = CONTENT_TYPE_TEXT_HTML;
  buf_chain_printf(res.body.get(), "%s",
                   "<html><head><title>Index</title></head><body><h3>Options are:</h3><table>");
  // Links are relative. A child index gets a trailing "/", so the browser resolves the links on
  // its page below that index.
  for (const auto& child : node.children()) {
    const int n = static_cast<int>(child->name().size());
    buf_chain_printf(res.body.get(), "<tr><td><a href=\"%.*s/\">%.*s/</a></td></tr>\n", n,
                     child->name().data(), n, child->name().data());
  }
  for (const auto& handler : node.handlers()) {
    if (handler.hiddenFromIndex) continue;
    const int n = static_cast<int>(handler.name.size());
    buf_chain_printf(res.body.get(), "<tr><td><a href=\"%.*s\">%.*s</a></td></tr>\n", n,
                     handler.name.data(), n, handler.name.data());
  }
  buf_chain_printf(res.body.get(), "%s", "</table></body></html>");
}

// Follows the path one segment at a time. An index is tried before a handler, and a path that ends
// on an index shows its list. "/ui/img/a.png" stops at the handler "ui", because that one also
// accepts longer paths. An unknown path shows the root index with status 200 rather than a 404.
void route(VeskContext* context, const Request& req, Response& res) {
  // Outer slashes are removed, so "/a/b/" and "a/b" are the same. A doubled slash in the middle
  // leaves an empty segment, which matches nothing.
  std::string_view rest = req.path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const HttpIndex& root = HttpIndex::root();
  if (rest.empty()) return show_index(root, res);

  const HttpIndex* node = &root;
  while (true) {
    const size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = last ? rest : rest.substr(0, slash);
    if (const HttpIndex* child = node->findChild(segment)) {
      if (last) return show_index(*child, res);
      node = child;
      rest.remove_prefix(slash + 1);
      continue;
    }
    const vesk::http::HttpHandler* handler = node->findHandler(segment);
    if (handler == nullptr || (!last && !handler->matchesSubpaths)) return show_index(root, res);
    // Set before the call, so the handler can still choose another type.
    res.contentType = handler->contentType;
    // The handler gets the full path, not just the rest. Nothing may use `res` after this call,
    // because a pending response may already be completed and freed.
    handler->callback(context, req, res);
    return;
  }
}

void reset_to_internal_error(Response& res) {
  if (t_went_pending) {
    VLOG_E(&ld, "HTTP handler failed after going async, leaving the response to its continuation");
    return;
  }
  // Allocated before anything is changed. The fresh body replaces the old one, so nothing a failed
  // handler had written goes out.
  buf_chain_ptr fresh(buf_chain_new());
  if (!fresh) throw std::bad_alloc();
  res.body = std::move(fresh);
  res.headers.clear();
  res.status = 500;
  res.contentType = CONTENT_TYPE_TEXT_PLAIN;
}

// Status line and headers in a new buffer, with the body moved behind them.
buf_chain_ptr serialize(Response& res) {
  buf_chain_ptr out(buf_chain_new());
  if (!out) throw std::bad_alloc();
  bool ok =
      buf_chain_printf(out.get(), "HTTP/1.1 %d %s\r\n", res.status, reason_text(res.status)) &&
      buf_chain_printf(out.get(), "Content-Type: %s\r\n", contentTypeString(res.contentType));
  for (const auto& line : res.headers) {
    ok = ok && buf_chain_append(out.get(), line.data(), line.size());
  }
  // The length must be read before the body is moved out below. The move empties the response, so
  // a response can be serialised only once.
  ok = ok && buf_chain_printf(out.get(), "Content-Length: %" PRIu64 "\r\n", res.body->length) &&
       buf_chain_printf(out.get(), "%s", "Connection: close\r\n\r\n");
  if (!ok) throw std::bad_alloc();
  buf_chain_move(out.get(), res.body.get());
  return out;
}

}  // namespace

// Must be called on the thread that runs the handler, before the continuation is started, because
// the request and the flag are thread-local. Repeated calls do nothing.
void vesk_http_res_set_pending(vesk_http_res* res) {
  if (res->pending) return;
  res->pending = true;
  // The request ends with vesk_http_server_handle_request, so the arguments are copied. Path and
  // body are not, and a continuation that needs them must copy them itself.
  if (t_active_request != nullptr) res->args = t_active_request->args;
  {
    std::lock_guard<std::recursive_mutex> lock(g_pending_lock);
    g_pending.push_back(res);
  }
  if (res->session != nullptr) res->session->setResponsePending(true);
  t_went_pending = true;
}

// To be called before the session is destroyed. The responses stay listed and alive, and each
// continuation later finds a null session and drops its answer.
void vesk_http_server_session_closed(vesk::vesklib::IHttpServerSession* session) {
  std::lock_guard<std::recursive_mutex> lock(g_pending_lock);
  for (Response* res : g_pending) {
    if (res->session == session) res->session = nullptr;
  }
}

// Returns the bytes to send, or null when there is nothing to send now: the handler went pending,
// there was no session, or building the answer failed. In the pending case the session has been
// told through setResponsePending.
buf_chain_ptr vesk_http_server_handle_request(VeskContext* context,
                                              vesk::vesklib::IHttpServerSession* session) {
  if (session == nullptr) {
    VLOG_E(&ld, "HTTP request without a session");
    return nullptr;
  }
  try {
    Request req;
    req.parsed = &session->request();
    const std::string_view url = req.parsed->url;
    const size_t question = url.find('?');
    // Without a "?" the position is npos, and substr then returns the whole URL.
    req.path = url.substr(0, question);
    req.query = question == std::string_view::npos ? std::string_view() : url.substr(question);
    const bool args_fit = parse_query_params(req.query, &req.args);
    VLOG_D(&ld, "handling request to URL: %.*s", static_cast<int>(req.path.size()),
           req.path.data());

    // On the heap, since a pending response outlives this call.
    auto res = std::make_unique<Response>();
    res->session = session;
    res->context = context;
    // Checked before any handler runs, so a refused request has no effect beyond the log line.
    if (!vesk::http::requestFromOwnSite(*req.parsed)) {
      VLOG_W(&ld, "refusing a request from another site (Host \"%s\", Origin \"%s\", %s)",
             req.parsed->host.c_str(), req.parsed->origin.c_str(),
             req.parsed->has_fetch_site ? req.parsed->fetch_site.c_str() : "no fetch site");
      res->status = 403;
      return serialize(*res);
    }
    if (!args_fit) {
      // Cutting a name or value would hand the handler a different request than was sent.
      VLOG_W(&ld, "request argument longer than %zu bytes", HTTP_ARG_MAX_LENGTH);
      res->status = 400;
      return serialize(*res);
    }

    t_active_request = &req;
    t_went_pending = false;
    try {
      route(context, req, *res);
    } catch (const std::exception& e) {
      VLOG_E(&ld, "handler for URL %.*s failed: %s", static_cast<int>(req.path.size()),
             req.path.data(), e.what());
      // Whatever the handler threw, the client still gets an answer, unless the response already
      // belongs to a continuation.
      reset_to_internal_error(*res);
    } catch (...) {
      VLOG_E(&ld, "handler for URL %.*s failed: unknown exception",
             static_cast<int>(req.path.size()), req.path.data());
      reset_to_internal_error(*res);
    }
    t_active_request = nullptr;

    // Asks the thread's own flag and not res->pending, since another thread may already have freed
    // the response.
    if (!t_went_pending) return serialize(*res);
    // The session already heard that the answer comes later (vesk_http_res_set_pending); the
    // response now belongs to the handler's continuation.
    static_cast<void>(res.release());
    return nullptr;
  } catch (const std::exception& e) {
    // The request was local to the try block and is gone by now, so the pointer must not stay
    // behind. This path is reached, for instance, when reset_to_internal_error itself runs out of
    // memory.
    t_active_request = nullptr;
    VLOG_E(&ld, "HTTP request handler failed: %s", e.what());
  } catch (...) {
    t_active_request = nullptr;
    VLOG_E(&ld, "HTTP request handler failed: unknown exception");
  }
  return nullptr;
}

// Takes over the response and frees it on every path, so the continuation must call this exactly
// once and not touch `res` afterwards.
void vesk_http_response_complete(vesk_http_res* res) {
  std::unique_ptr<Response> owned(res);
  buf_chain_ptr out;
  try {
    // Done before the lock is taken, as it needs only the response, which is owned here.
    out = serialize(*owned);
  } catch (const std::exception& e) {
    VLOG_E(&ld, "HTTP request handler failed: %s", e.what());
  }
  // Held while the session is used, so that it cannot end on another thread meanwhile.
  std::lock_guard<std::recursive_mutex> lock(g_pending_lock);
  // Removed before the send: if the session ends inside sendResponse,
  // vesk_http_server_session_closed must no longer find this response.
  forget_pending(owned.get());
  if (owned->session == nullptr) {
    VLOG_W(&ld, "the session of a pending HTTP response has ended, dropping the response");
    return;
  }
  // Cleared even when building the answer failed, so the session does not go on waiting for an
  // answer that will not come.
  owned->session->setResponsePending(false);
  if (out) owned->session->sendResponse(std::move(out));
}

// An answer with no body and no handler involved; 404 starts with "HTTP/1.1 404 NOTFOUND". Null
// means that even this could not be built.
buf_chain_ptr vesk_http_server_error_response(int32_t status) {
  try {
    Response res;
    res.status = status;
    return serialize(res);
  } catch (const std::exception& e) {
    VLOG_E(&ld, "HTTP request handler failed: %s", e.what());
    return nullptr;
  }
}

// Built-in pages of the server itself.
namespace {
// The empty prefix puts "ui" directly under the root. It accepts subpaths, so "/ui" and
// "/ui/a.css" both reach webui_serve_asset, and it is left out of the root's list of options.
const vesk::http::HandlerRegistrar kBuiltInPages("", {{"ui", CONTENT_TYPE_TEXT_HTML,
                                                       webui_serve_asset, /*hiddenFromIndex=*/1,
                                                       /*matchesSubpaths=*/1}});
}  // namespace

// The local HTTP server: requests that reach the client from inside the tunnel are read by a
// per-session request reader, routed through a tree of handlers that units register at static
// initialisation, and answered with one chunked buffer (status line, headers, body). One
// request per connection; every response carries "Connection: close".
#pragma once

#include <http_parser.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ITunnelHttp.h"
#include "vesk-chunked-buf.h"

struct VeskContext;

// Both session kinds read at most this many bytes of one request.
constexpr uint64_t HTTP_REQUEST_LIMIT = 262144;
// Query argument names and values are held with 16-bit lengths.
constexpr size_t HTTP_ARG_MAX_LENGTH = 65534;

enum ContentType : int32_t {
  CONTENT_TYPE_TEXT_PLAIN = 0,
  CONTENT_TYPE_TEXT_HTML = 1,
  CONTENT_TYPE_TEXT_CSS = 2,
  CONTENT_TYPE_APPLICATION_JAVASCRIPT = 3,
  CONTENT_TYPE_TEXT_CSV = 4,
  CONTENT_TYPE_APPLICATION_JSON = 5,
  CONTENT_TYPE_APPLICATION_PROTOBUF = 6,
  CONTENT_TYPE_APPLICATION_BINARY = 7,
};

const char* contentTypeString(ContentType type);

enum HttpRequestReadState : int32_t {
  HTTP_READ_MORE = 0,
  HTTP_READ_COMPLETE = 1,
  HTTP_READ_FAILED = 2,
};

// The request reader of one server session.
struct HttpRequestParser {
  http_parser parser;
  std::string method;
  std::string url;  // the request target as received, query included
  std::vector<uint8_t> body;
  // The Host, Origin and Sec-Fetch-Site headers as received (requestFromOwnSite reads them).
  std::string host;
  std::string origin;
  std::string fetch_site;
  bool has_host = false;
  bool has_origin = false;
  bool has_fetch_site = false;
  uint64_t limit = 0;
  uint64_t fed = 0;
  int32_t state = HTTP_READ_MORE;
  // The header being read: its name so far, and where its value goes (null: nowhere).
  std::string header_name;
  std::string* header_value = nullptr;
  bool in_header_value = false;

  void init(uint64_t byte_limit);
  // Answers the state after these bytes: 0 need more, 1 complete, 2 failed. Bytes after the
  // end of the first request are ignored.
  int32_t feed(const void* data, size_t length);
};

namespace vesk::http {

struct Arg {
  std::string name;
  std::string value;
  bool hasValue = false;  // false when the argument had no "=" or nothing after it
};

struct Request {
  std::vector<Arg> args;
  std::string_view path;   // the URL up to the first "?"
  std::string_view query;  // from the first "?" on; empty without one
  const HttpRequestParser* parsed = nullptr;
};

struct Response {
  std::vector<std::string> headers;  // preformatted "name: value\r\n" lines
  std::vector<Arg> args;             // moved in from the request when the response goes pending
  int32_t status = 200;
  ContentType contentType = CONTENT_TYPE_TEXT_PLAIN;
  buf_chain_ptr body;
  vesk::vesklib::IHttpServerSession* session = nullptr;  // borrowed
  VeskContext* context = nullptr;                        // borrowed
  bool pending = false;

  Response();
};

using HandlerCallback = std::function<void(VeskContext*, const Request&, Response&)>;

struct HttpHandler {
  std::string name;  // one path segment
  ContentType contentType = CONTENT_TYPE_TEXT_PLAIN;
  HandlerCallback callback;
  uint8_t hiddenFromIndex = 0;
  uint8_t matchesSubpaths = 0;
};

class HttpIndex {
 public:
  explicit HttpIndex(std::string name, HttpIndex* parent = nullptr);
  const std::string& name() const { return name_; }
  HttpIndex* parent() const { return parent_; }
  const std::vector<std::unique_ptr<HttpIndex>>& children() const { return children_; }
  const std::vector<HttpHandler>& handlers() const { return handlers_; }

  HttpIndex* findChild(std::string_view name) const;
  const HttpHandler* findHandler(std::string_view name) const;
  // Answers the child of that name, creating it when missing.
  HttpIndex* declareChild(std::string_view name);
  void addHandler(HttpHandler handler);

  static HttpIndex& root();

 private:
  std::string name_;
  HttpIndex* parent_;
  std::vector<std::unique_ptr<HttpIndex>> children_;
  std::vector<HttpHandler> handlers_;
};

bool isValidSegment(std::string_view segment);

// prefix: zero or more valid segments joined by "/" (the empty prefix is the root). Broken
// preconditions stop the program: the tree is built from literals at static initialisation.
void registerHandlers(std::string_view prefix, std::initializer_list<HttpHandler> handlers);

// Units register through a static object of this type.
struct HandlerRegistrar {
  HandlerRegistrar(std::string_view prefix, std::initializer_list<HttpHandler> handlers) {
    registerHandlers(prefix, handlers);
  }
};

using RawHandler = void (*)(VeskContext*, const Request*, Response*);
HandlerCallback rawAdapter(RawHandler fn);
HandlerCallback jsonAdapter(std::function<void(VeskContext*, nlohmann::ordered_json&)> fn);

// Adds "name: value"; refuses (with a warning) an empty name and any CR or LF.
void setHeader(Response& res, std::string_view name, std::string_view value);

std::string ipv4ToText(uint32_t address_network_order);
// Whether the server serves the request at all. It is reached by the PoP through the tunnel
// at 169.254.1.3 (port 80 or the in-tunnel transport's) and, in a browser on this machine, at
// a loopback name or address with its port; a web page elsewhere in that browser must not
// reach it. Refused: a Host other than those names (a name a rebinding resolver gives the
// loopback address), a Sec-Fetch-Site other than "same-origin" or "none" (a cross-site image,
// form or fetch), and an Origin other than "http://" and the request's own Host (another
// scheme, or the opaque "null").
// Requests without these headers (the PoP's own) pass.
bool requestFromOwnSite(const HttpRequestParser& request);
std::string secondsToClockText(uint64_t seconds);
std::string bytesToMebibyteText(uint64_t bytes);

}  // namespace vesk::http

// The flat views of the request and response are the same objects.
using vesk_http_req = vesk::http::Request;
using vesk_http_res = vesk::http::Response;

struct vesk_http_str {
  size_t len;
  const char* ptr;
};

vesk_http_str vesk_http_req_get_url(const vesk_http_req* req);
vesk_http_str vesk_http_req_get_body(const vesk_http_req* req);
// True when the argument exists; its value (empty when it had none) goes to value.
bool vesk_http_req_get_arg(const vesk_http_req* req, const char* name, size_t name_len,
                           vesk_http_str* value);
void vesk_http_res_set_status(vesk_http_res* res, int32_t status);
void vesk_http_res_set_content_type(vesk_http_res* res, ContentType type);
void vesk_http_res_append(vesk_http_res* res, const void* data, size_t len);
// A handler that answers later calls this before it returns and keeps the response.
void vesk_http_res_set_pending(vesk_http_res* res);

// Answers the whole response, or null when it went pending or the request could not be
// served.
buf_chain_ptr vesk_http_server_handle_request(VeskContext* context,
                                              vesk::vesklib::IHttpServerSession* session);
// Completes a pending response: sends it through its session and frees it. When the session
// ended meanwhile the response is only freed.
void vesk_http_response_complete(vesk_http_res* res);
// A transport calls this before it frees a session that may have a response pending, so that a
// late completion finds no session instead of freed memory.
void vesk_http_server_session_closed(vesk::vesklib::IHttpServerSession* session);
// An empty-bodied answer with this status, for sessions whose request could not be read.
buf_chain_ptr vesk_http_server_error_response(int32_t status);

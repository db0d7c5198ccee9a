/*
 * Runs one HTTPS request to the tunnel API synchronously and fills a caller-owned answer with the
 * status, the body and the service's headers. tunnel_api_exchange builds the URL and headers, then
 * hands libcurl a stack-held exchange_sink that ties the request to the answer. While the transfer
 * runs, on_header passes each line of ordinary size to tunnel_api_read_header, and on_body
 * collects the body up to the request's limit. No state outlives the call, so the log descriptor,
 * body and strings of the request need to stay valid only until it returns.
 */
#include "tunnel-api-exchange.h"

#include <curl/curl.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tunnelless-collector.h"
#include "vesk-curl.h"
#include "vesk-unique.h"

namespace {

constexpr long kTotalTimeoutMs = 15000;
constexpr long kConnectTimeoutSec = 10;
constexpr size_t kHeaderLineLimit = 8192;
constexpr size_t kHeaderTextLimit = 200;

struct exchange_sink {
  const tunnel_api_request* request;
  tunnel_api_answer* answer;
};

// The service's own headers, logged with their values: they carry ids and statuses only.
bool is_service_header(const char* line, size_t length) {
  // The colon is part of each name, so a longer header that merely starts with the same words does
  // not match and its value stays out of the log.
  static const char* const kKnown[] = {"X-Vesk-report_id:", "X-Vesk-cert_status:",
                                       "X-Vesk-posture_config_response_status:",
                                       "X-Vesk-posture_config_valid:"};
  for (const char* name : kKnown) {
    const size_t n = std::strlen(name);
    if (length >= n && std::memcmp(line, name, n) == 0) return true;
  }
  return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<exchange_sink*>(user);
  const size_t length = size * count;
  size_t text = length;
  while (text > 0 && (data[text - 1] == '\r' || data[text - 1] == '\n')) --text;
  // Returning the full length tells libcurl the line was consumed: an oversized header is skipped
  // and the transfer goes on, whereas a smaller count would end it.
  if (length >= kHeaderLineLimit) {
    VLOG_W(sink->request->log, "Unexpected - header line is unexpectedly large");
    return length;
  }
  tunnel_api_read_header(data, text, sink->request->log, sink->answer);
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<exchange_sink*>(user);
  const size_t length = size * count;
  // The limit itself is excluded. With a limit of 100 and 90 bytes held, a chunk of 9 is kept,
  // while a chunk of 10 ends the transfer and leaves the 90 bytes in the answer.
  if (sink->answer->body.size() + length >= sink->request->body_limit) {
    VLOG_E(sink->request->log, "%s", sink->request->too_large_text);
    return 0;  // ends the transfer with a write error
  }
  sink->answer->body.append(data, length);
  return length;
}

}  // namespace

void tunnel_api_read_header(const char* data, size_t length, log_desc* log,
                            tunnel_api_answer* answer) {
  if (is_service_header(data, length)) {
    VLOG_D(log, "response header: %.*s", static_cast<int>(length), data);
  } else {
    // Other headers (cookies, tokens of intermediaries) may carry secrets: their names only.
    const void* colon = std::memchr(data, ':', length);
    // "Set-Cookie: a=b" is logged as "Set-Cookie: [value not logged]"; a line without a colon,
    // such as the HTTP status line, is logged whole.
    const size_t name = colon != nullptr ? static_cast<const char*>(colon) - data : length;
    VLOG_D(log, "response header: %.*s%s", static_cast<int>(name), data,
           colon != nullptr ? ": [value not logged]" : "");
    return;
  }
  // The input carries a length and need not end in a zero byte, which sscanf requires, hence the
  // copy.
  const std::string line(data, length);
  unsigned int id = 0;
  // Room for the 31 characters that %31s may store plus the terminating zero; the two numbers must
  // change together.
  char token[32] = "";
  if (std::sscanf(line.c_str(), "X-Vesk-cert_status: %31s", token) == 1) {
    answer->status = token;
    VLOG_I(log, "X-Vesk-cert_status=%s", token);
  } else if (std::sscanf(line.c_str(), "X-Vesk-report_id: %u", &id) == 1) {
    answer->has_report_id = true;
    answer->report_id = id;
    VLOG_I(log, "X-Vesk-report_id=%u", id);
  } else if (std::sscanf(line.c_str(), "X-Vesk-posture_config_response_status: %31s", token) ==
             1) {
    answer->status = token;
    VLOG_I(log, "X-Vesk-posture_config_response_status=%s", token);
  } else if (std::sscanf(line.c_str(), "X-Vesk-posture_config_valid: %31s", token) == 1) {
    answer->status = token;
    VLOG_I(log, "X-Vesk-posture_config_valid=%s", token);
  }
}

int tunnel_api_exchange(const tunnel_api_request& request, tunnel_api_answer* answer) {
  *answer = tunnel_api_answer{};
  log_desc* log = request.log;
  const std::string url = "https://" + tunnelless_get_api_host() + "/" + request.path;
  // At most 255 characters pass, counting the scheme and the host.
  if (url.size() >= 256) {
    VLOG_E(log, "URL buffer size error");
    return -1;
  }
  vesk::curl_easy_ptr handle(curl_easy_init());
  if (!handle) {
    VLOG_E(log, "curl_easy_init() failed");
    return -1;
  }
  CURL* curl = handle.get();
  vesk::curl_slist_ptr headers;
  if (request.content_type != nullptr) {
    char signature[kHeaderTextLimit];
    int n = std::snprintf(signature, sizeof(signature), "%s: %s", request.signature_header,
                          request.signature_hex != nullptr ? request.signature_hex : "");
    // snprintf returns the length it wanted to write, so a value of the buffer size or more means
    // the text was cut. A 14-character header name plus ": " leaves 183 characters for the
    // signature.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(signature)) {
      VLOG_E(log, "buffer size error for HMAC header");
      return -1;
    }
    char content_type[128];
    n = std::snprintf(content_type, sizeof(content_type), "%s %s", "Content-Type:",
                      request.content_type);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(content_type)) {
      VLOG_E(log, "Error allocating Content-Type header");
      return -1;
    }
    curl_slist* list = curl_slist_append(nullptr, signature);
    if (list == nullptr) {
      VLOG_E(log, "Error allocating HMAC authentication header");
      return -1;
    }
    // Ownership is taken before the second append so that an early return frees the first node.
    // Appending to a non-empty list keeps its head, so the pointer held here also covers the
    // Content-Type node.
    headers.reset(list);
    if (curl_slist_append(list, content_type) == nullptr) {
      VLOG_E(log, "Error allocating Content-Type header");
      return -1;
    }
  }
  exchange_sink sink{&request, answer};
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  // Makes a status of 400 or above come back as an error code, so such an answer ends in -1 and
  // its body is not collected.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  if (request.want_body) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  } else {
    // Without a write callback libcurl would print the body to standard output.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_write_callback);
  }
  if (request.body_length != 0) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
    // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy the data, so
    // request.body must stay in place until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body_length));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  vesk_curl_req_settings settings{};
  settings.headers = headers.get();
  // Points into the answer so that the status is also at hand for the failure log below.
  settings.http_status = &answer->http_status;
  const auto res = static_cast<CURLcode>(
      vesk_curl_perform_prepared(curl, url.c_str(), &settings, nullptr, kTotalTimeoutMs));
  if (res != CURLE_OK) {
    VLOG_E(log, "curl_eary_perform() failed: res: %d %s, http status: %ld",
           static_cast<int>(res), curl_easy_strerror(res), answer->http_status);
    return -1;
  }
  return 0;
}

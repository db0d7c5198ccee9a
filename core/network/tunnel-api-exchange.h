// One exchange of an out-of-tunnel report with the provider's tunnel API (the host of
// tunnelless_set_api_host): "https://<host>/<path>", the server verified, HTTP error statuses
// failing the transfer. Requests with a content type carry the report's signature header; the
// answer's report id and status headers are read, its body kept up to a bound. Response
// headers reach the log by name only, except the service's own, which carry no secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vesk-log.h"

struct tunnel_api_request {
  const char* path;
  const uint8_t* body;  // sent as a POST when body_length is not 0, else a GET
  size_t body_length;
  const char* content_type;      // null: neither a content type nor a signature
  const char* signature_header;  // e.g. "X-Vesk-UA-HMAC"
  const char* signature_hex;
  bool want_body;
  size_t body_limit;  // the body is kept while it stays below this many bytes
  const char* too_large_text;  // logged (error) when an answer reaches the limit
  log_desc* log;
};

struct tunnel_api_answer {
  long http_status = 0;
  std::string body;
  bool has_report_id = false;
  uint32_t report_id = 0;
  // The last of "X-Vesk-cert_status", "X-Vesk-posture_config_response_status" and
  // "X-Vesk-posture_config_valid": one whitespace-free token of at most 31 characters.
  std::string status;
};

// 0 when the transfer succeeded, -1 otherwise (logged "curl_eary_perform() failed: ..." with
// libcurl's code and the HTTP status, or the set-up failure).
int tunnel_api_exchange(const tunnel_api_request& request, tunnel_api_answer* answer);

// What the header reader takes from one response header line (without its line end); exposed
// for the fuzz target of the header reader.
void tunnel_api_read_header(const char* line, size_t length, log_desc* log,
                            tunnel_api_answer* answer);

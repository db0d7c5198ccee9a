// The answer an in-tunnel transport received for one of the library's requests: its status
// line and where its body starts. Both transports read answers so, and hand the status and the
// body to the request, which decides what the status means (ITunnelHttp.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct http_answer {
  bool readable = false;          // false: a head that is not an HTTP response head, or has no end
  int32_t status = 0;             // HTTP_STATUS_NONE for an answer without a head
  const uint8_t* body = nullptr;  // points into the bytes read
  size_t body_length = 0;
};

// An answer that starts "HTTP/" has a head, read up to its blank line with http-parser; the
// body is everything after it. Any other answer (a raw protobuf message) is all body.
http_answer http_answer_read(const uint8_t* data, size_t length);

// A local HTTP server session fed from a string, for checks that need no socket: the request
// is read at construction, the answer and the pending-answer calls are kept.
#pragma once

#include <cstdint>
#include <string>

#include "vesk-http-server.h"

namespace vesk::test {

class StringSession final : public vesk::vesklib::IHttpServerSession {
 public:
  explicit StringSession(const std::string& raw) {
    reader.init(HTTP_REQUEST_LIMIT);
    state = reader.feed(raw.data(), raw.size());
  }
  // A GET of `path` as the in-tunnel endpoint receives it.
  static std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 169.254.1.3\r\n\r\n";
  }

  const HttpRequestParser& request() const override { return reader; }
  void sendResponse(buf_chain_ptr response) override { sent = to_string(response.get()); }
  void setResponsePending(bool p) override { pending_calls += p ? "T" : "F"; }

  static std::string to_string(const buf_chain* buf) {
    std::string out(buf->length, '\0');
    buf_chain_read_at(buf, out.data(), out.size(), 0);
    return out;
  }

  HttpRequestParser reader;
  int32_t state;
  std::string sent;
  std::string pending_calls;
};

}  // namespace vesk::test

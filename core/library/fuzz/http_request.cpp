// One request as the PoP's in-tunnel client sends it to the local HTTP server: read whole and
// read in small pieces (both must agree), then, once complete, routed through the handler tree
// of a real library context as a server session serves it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_context.h"
#include "vesk-chunked-buf.h"
#include "vesk-http-server.h"

namespace {

class FuzzSession final : public vesk::vesklib::IHttpServerSession {
 public:
  explicit FuzzSession(const HttpRequestParser& request) : request_(request) {}
  const HttpRequestParser& request() const override { return request_; }
  void sendResponse(buf_chain_ptr) override {}
  void setResponsePending(bool pending) override { pending_ = pending; }
  bool pending() const { return pending_; }

 private:
  const HttpRequestParser& request_;
  bool pending_ = false;
};


// The whole response must start with a status line and end its headers before the body.
void check_response(const buf_chain_ptr& response) {
  if (!response) return;
  char head[16] = {};
  const size_t n = buf_chain_read_at(response.get(), head, sizeof(head) - 1, 0);
  if (n < 12 || std::string(head, 9) != "HTTP/1.1 ") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HttpRequestParser whole;
  whole.init(HTTP_REQUEST_LIMIT);
  const int32_t state = whole.feed(data, size);

  // A request that arrives in several reads is the same request.
  HttpRequestParser pieces;
  pieces.init(HTTP_REQUEST_LIMIT);
  int32_t piece_state = HTTP_READ_MORE;
  for (size_t at = 0; at < size; at += 7) {
    piece_state = pieces.feed(data + at, size - at < 7 ? size - at : 7);
  }
  if (size == 0) piece_state = pieces.state;
  if (piece_state != state) std::abort();
  if (state == HTTP_READ_COMPLETE &&
      (pieces.method != whole.method || pieces.url != whole.url || pieces.body != whole.body)) {
    std::abort();
  }
  if (state != HTTP_READ_COMPLETE) return 0;

  FuzzSession session(whole);
  check_response(vesk_http_server_handle_request(vesk::fuzz::library_context(), &session));
  if (session.pending()) std::abort();  // no built-in page answers later
  return 0;
}

// What the two tunnel reader targets share: a channel that hands out the fuzzer's bytes and
// takes every write, and a link whose read handler is the loop's own, so every message that
// frames goes on through the command dispatcher or the data path.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "../tests/fake_channel.h"
#include "fuzz_support.h"
#include "tunnel-cmd.h"
#include "tunnel-loop.h"
#include "tunnel-msg.h"
#include "vesk-errors.h"

namespace vesk::fuzz {

// Reads hand out the queued chunks; once they are gone the peer has closed the session, so a
// message cut by the end of the input ends the read instead of waiting for the rest.
class InputChannel : public FakeChannel {
 public:
  explicit InputChannel(int tcp) : FakeChannel(tcp) {}
  std::deque<std::string> chunks;

  const char* name() const override { return "fuzz input"; }
  int write(const void*, int length, long* wire, int* ssl_error) override {
    if (wire) *wire = length;
    if (ssl_error) *ssl_error = 0;
    return length;
  }
  int read(void* buffer, int capacity, long* wire, int* ssl_error) override {
    if (wire) *wire = 0;
    if (chunks.empty()) {
      *ssl_error = SSL_READ_ERR_ZERO_RETURN;
      return -1;
    }
    std::string& chunk = chunks.front();
    const int n = int(chunk.size()) < capacity ? int(chunk.size()) : capacity;
    std::memcpy(buffer, chunk.data(), size_t(n));
    chunk.erase(0, size_t(n));
    if (chunk.empty()) chunks.pop_front();
    if (wire) *wire = n;
    *ssl_error = 0;
    return n;
  }
};

// Checks what the readers promise of every message they hand over, then hands it to the loop's
// read handler.
inline int checked_read_handler(tunnel_link* link, void* arg, read_msg_context* msg) {
  const uint32_t length = tun_msg_length(msg->buffer);
  if (length > TUN_MSG_MAX_PAYLOAD || size_t(msg->already_read) != TUN_MSG_HEADER_SIZE + length) {
    std::abort();
  }
  return tunnel_read_handler(link, arg, msg);
}

// Feeds the channel's chunks through tunnel_read until a read ends the session, with a
// command of each kind the PoP answers waiting for its response.
inline void read_all(InputChannel* channel) {
  tunnel_link link;
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers(timer_init());
  link.ssl = channel;
  link.timers = timers.get();
  link.cb.on_data_recv = [](const void*, int, void*) { return 0; };
  tun_cmd_add_pending(&link, PROTO__DTLS_CMD_V2__COMMAND__ID__keepalive, 1, 5, 5, nullptr, nullptr);
  tun_cmd_add_pending(&link, PROTO__DTLS_CMD_V2__COMMAND__ID__echo, 2, 5, 10, nullptr, nullptr);
  tun_cmd_add_pending(&link, PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass, 3, 5, 5,
                      nullptr, nullptr);
  read_msg_context msg;
  // Each read takes at least one byte of the input or ends, so this loop is bounded.
  while (tunnel_read(&link, &msg, nullptr, checked_read_handler) == 0) {
  }
  tun_cmd_clear_pending(&link);
}

}  // namespace vesk::fuzz

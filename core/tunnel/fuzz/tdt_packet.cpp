// The in-tunnel request transport's packet reader and the flows behind it: the input is a
// series of packets, each behind its 16-bit little-endian length (the last one takes what is
// left), handed to the loop's read handler as data messages while a GET and a POST of the
// client wait for their answers (ports 6666 and 6667). Every packet the reader takes must lie
// inside the bytes received.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "tdt-packet.h"
#include "tdt.h"
#include "tunnel_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

namespace {

void check_reader(const uint8_t* packet, size_t length) {
  tdt_packet view;
  if (tdt_packet_read(packet, length, &view) != TDT_PACKET_OK) return;
  if (view.payload != packet + TDT_HEADERS_SIZE ||
      view.payload_length != length - TDT_HEADERS_SIZE ||
      size_t(packet[2] << 8 | packet[3]) != length) {
    std::abort();
  }
}

void ignore_answer(void*, int32_t, const uint8_t*, size_t) {}
void ignore_failure(void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::fuzz::InputChannel channel(0);
  tunnel_link link;
  vesk::fn_unique_ptr<timer_list, timer_destroy> timers(timer_init());
  link.ssl = &channel;
  link.timers = timers.get();
  auto tdt = vesk::vesklib::createTdt(&link, nullptr);
  link.tdt = tdt.get();
  if (tdt->init() != 0) std::abort();
  tdt->sendRequestEx(&link, 0, "/get", true, nullptr, 0, false, false, nullptr, ignore_answer,
                     ignore_failure, nullptr, false);
  tdt->sendRequestEx(&link, 0, "/post", false, "body", 4, true, false, nullptr, ignore_answer,
                     ignore_failure, nullptr, true);

  auto msg = std::make_unique<read_msg_context>();
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = size_t(data[at]) | size_t(data[at + 1]) << 8;
    at += 2;
    if (length > size - at) length = size - at;
    if (length > TUN_MSG_MAX_PAYLOAD) length = TUN_MSG_MAX_PAYLOAD;
    // A heap copy of exactly the packet, so that a read past it is seen.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[length > 0 ? length : 1]);
    std::memcpy(packet.get(), data + at, length);
    check_reader(packet.get(), length);
    if (length >= 28) {
      tdt->handleClient(&link, packet.get(), length);
      tdt->handleServer(&link, packet.get(), length);
    }
    tun_msg_write_header(msg->buffer, TUN_MSG_TYPE_DATA, uint32_t(length));
    std::memcpy(msg->buffer + TUN_MSG_HEADER_SIZE, data + at, length);
    msg->already_read = int(TUN_MSG_HEADER_SIZE + length);
    tunnel_read_handler(&link, nullptr, msg.get());
    at += length;
  }
  // Every flow left ends by its timers.
  for (int second = 0; second < 20 && timer_has_tasks(link.timers); second++) {
    tdt->handleTimers(1, 0);
  }
  tdt->destroy();
  return 0;
}

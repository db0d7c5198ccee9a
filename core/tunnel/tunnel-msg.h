// Tunnel messages: an 8-byte little-endian header (payload type, sender sequence, payload
// length) and the payload, carried in the TLS stream or one message per DTLS datagram.
#pragma once

#include <cstdint>
#include <cstring>

#include "tunnel-link.h"

enum tunnel_payload_type : uint16_t {
  PAYLOAD_TYPE_TUN_CMD_V2 = 250,
  PAYLOAD_TYPE_FEC = 251,
  PAYLOAD_TYPE_LEGACY_CMD = 253,
  PAYLOAD_TYPE_DATA = 254,
  PAYLOAD_TYPE_CTRL = 255,
};

inline constexpr int TUNNEL_MSG_HEADER_SIZE = 8;
inline constexpr int TUNNEL_MSG_MAX_SIZE = 8192;
inline constexpr int TUNNEL_MSG_MAX_PAYLOAD = TUNNEL_MSG_MAX_SIZE - TUNNEL_MSG_HEADER_SIZE;

inline uint16_t tunnel_msg_type(const uint8_t* msg) { return uint16_t(msg[0] | msg[1] << 8); }
inline uint16_t tunnel_msg_sequence(const uint8_t* msg) { return uint16_t(msg[2] | msg[3] << 8); }
inline uint32_t tunnel_msg_length(const uint8_t* msg) {
  return uint32_t(msg[4]) | uint32_t(msg[5]) << 8 | uint32_t(msg[6]) << 16 | uint32_t(msg[7]) << 24;
}
// The client always sends sequence 0: the type is written as one 32-bit word.
inline void tunnel_msg_set_header(uint8_t* msg, uint16_t type, uint32_t length) {
  const uint8_t header[8] = {
      uint8_t(type),         uint8_t(type >> 8),   0, 0, uint8_t(length), uint8_t(length >> 8),
      uint8_t(length >> 16), uint8_t(length >> 24)};
  std::memcpy(msg, header, sizeof(header));
}

struct read_msg_context {
  int read_error = 0;    // class of the last channel read (vesk_ssl_read_error)
  int already_read = 0;  // bytes of the current message in the buffer
  int bio_bytes = 0;     // bytes the channel consumed on the socket for the last read
  uint8_t buffer[TUNNEL_MSG_MAX_SIZE];
};

using tunnel_read_cb = int (*)(tunnel_link* link, void* arg, read_msg_context* msg);
using tunnel_interval_cb = bool (*)(tunnel_link* link, void* arg, long wait_sec, long wait_usec,
                                    long total_sec, long total_usec);

// Reads at most one message and hands a complete one to `cb`, returning its result; 0 also
// for a corrupt datagram that was dropped, ERR_NO_MORE_DATA when nothing is waiting.
int tunnel_read(tunnel_link* link, read_msg_context* msg, void* arg, tunnel_read_cb cb);
int tunnel_read_x_bytes_from_stream(tunnel_link* link, read_msg_context* msg, int total,
                                    bool no_data_allowed);
int tunnel_read_blocking_until(tunnel_link* link, read_msg_context* msg, void* arg,
                               tunnel_read_cb cb, tunnel_interval_cb interval_cb, long interval_us);
// Writes one complete framed message.
int tunnel_send_raw(tunnel_link* link, const uint8_t* bytes, int length);
int tunnel_send_encapsulated(tunnel_link* link, const uint8_t* msg);
bool tunnel_send_encapsulated_ok(tunnel_link* link, const uint8_t* msg);

// Tunnel messages: an 8-byte little-endian header (16-bit payload type, 16-bit sender
// sequence, 32-bit payload length) and the payload, carried in the TLS stream or one message
// per DTLS datagram. The one definition of the framing for every sender and reader.
#pragma once

#include <cstddef>
#include <cstdint>

// Payload types. Only the low 16 bits of the first header word name the type.
constexpr uint16_t TUN_MSG_TYPE_COMMAND_V2 = 250;  // exactly one packed command envelope
constexpr uint16_t TUN_MSG_TYPE_FEC = 251;
constexpr uint16_t TUN_MSG_TYPE_LEGACY_COMMAND = 253;
constexpr uint16_t TUN_MSG_TYPE_DATA = 254;  // one IP packet
constexpr uint16_t TUN_MSG_TYPE_CTRL = 255;

constexpr size_t TUN_MSG_HEADER_SIZE = 8;
// The largest whole message, header included; a stream message of 0 bytes or more than
// TUN_MSG_MAX_PAYLOAD is corrupt.
constexpr size_t TUN_MSG_MAX_SIZE = 8192;
constexpr size_t TUN_MSG_MAX_PAYLOAD = TUN_MSG_MAX_SIZE - TUN_MSG_HEADER_SIZE;

inline uint16_t tun_msg_type(const uint8_t* msg) { return uint16_t(msg[0] | msg[1] << 8); }
inline uint16_t tun_msg_sequence(const uint8_t* msg) { return uint16_t(msg[2] | msg[3] << 8); }
inline uint32_t tun_msg_length(const uint8_t* msg) {
  return uint32_t(msg[4]) | uint32_t(msg[5]) << 8 | uint32_t(msg[6]) << 16 | uint32_t(msg[7]) << 24;
}

// The client always sends sequence 0: the type goes out as one 32-bit word.
inline void tun_msg_write_header(uint8_t* msg, uint16_t type, uint32_t length) {
  for (int i = 0; i < 4; i++) {
    msg[i] = uint8_t(uint32_t(type) >> (8 * i));
    msg[4 + i] = uint8_t(length >> (8 * i));
  }
}

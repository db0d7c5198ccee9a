// The synthetic IPv4/UDP packets of the in-tunnel request transport: a 20-byte IPv4 header
// without options, an 8-byte UDP header, the 5-byte transport header (version, final-block
// flag, 16-bit block number in host order, data/ACK flag) and at most 767 payload bytes. Each
// travels as the payload of one tunnel data message. The reader checks every length against
// the bytes received before anything is read behind the headers, and allocates nothing: it runs
// on the tunnel's packet path.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t TDT_PORT = 5050;  // the PoP's request port and the client's own server port
// The PoP service address a request goes to when it names none (host order).
constexpr uint32_t TDT_DEFAULT_SERVER_ADDRESS = 0xA9FEFEFD;  // 169.254.254.253

constexpr size_t TDT_IPV4_HEADER_SIZE = 20;
constexpr size_t TDT_UDP_HEADER_SIZE = 8;
constexpr size_t TDT_HEADER_SIZE = 5;
constexpr size_t TDT_HEADERS_SIZE = TDT_IPV4_HEADER_SIZE + TDT_UDP_HEADER_SIZE + TDT_HEADER_SIZE;
constexpr size_t TDT_BLOCK_PAYLOAD = 767;
constexpr size_t TDT_PACKET_MAX = TDT_HEADERS_SIZE + TDT_BLOCK_PAYLOAD;  // 800
constexpr uint8_t TDT_VERSION = 1;

// What a received packet says; payload points into the packet.
struct tdt_packet {
  uint32_t source;       // network order
  uint32_t destination;  // network order
  uint16_t source_port;  // host order
  uint16_t destination_port;
  uint8_t version;
  bool is_final_block;
  uint16_t block_number;
  bool is_data;
  const uint8_t* payload;
  size_t payload_length;
};

enum tdt_packet_error : int {
  TDT_PACKET_OK = 0,
  TDT_PACKET_TOO_SHORT,  // fewer bytes than the three headers
  TDT_PACKET_NOT_IPV4,   // not version 4 with a 20-byte header
  TDT_PACKET_IP_LENGTH,  // the IPv4 total length is not the length received
  TDT_PACKET_FRAGMENT,   // a fragment: nothing here reassembles
  TDT_PACKET_NOT_UDP,
  TDT_PACKET_UDP_LENGTH,  // the UDP length does not cover exactly the rest of the packet
};

const char* tdt_packet_error_text(int error);

// Reads a packet of `length` bytes starting at its IPv4 header; TDT_PACKET_OK with *out filled,
// or why it was refused (*out is then untouched).
int tdt_packet_read(const uint8_t* packet, size_t length, tdt_packet* out);

// RFC 1071: 16-bit words summed as stored, an odd last byte added as is, carries folded,
// the result inverted. Stored as computed, it makes the header sum to zero.
uint16_t inet_checksum(const void* bytes, size_t length);
// Zeroes the checksum field of a 20-byte IPv4 header, computes it and stores it.
void set_ipv4_header_checksum(uint8_t* header);

// Writes the IPv4 and UDP headers of a packet carrying `payload_length` bytes behind the
// transport header: DF, TTL 255, identification 1, UDP checksum 0 (not computed); addresses in
// network order, ports in host order. The IPv4 checksum is left to set_ipv4_header_checksum.
void tdt_packet_write_ip_udp(uint8_t* packet, uint32_t source, uint32_t destination,
                             uint16_t source_port, uint16_t destination_port,
                             size_t payload_length);
// Writes the transport header. An ACK keeps the final-block byte of the packet it rewrites
// (TDT_KEEP_FINAL_FLAG): receivers read only the block number and the data flag of an ACK.
constexpr int TDT_KEEP_FINAL_FLAG = -1;
void tdt_packet_write_header(uint8_t* packet, uint16_t block_number, bool is_data,
                             int is_final_block);

#include "tdt-packet.h"

#include <cstring>

namespace {

uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void write16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

constexpr uint8_t kVersionIhl = 0x45;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint16_t kFragmentBits = 0x3FFF;  // more-fragments flag and offset
constexpr uint8_t kUdp = 17;

}  // namespace

const char* tdt_packet_error_text(int error) {
  switch (error) {
    case TDT_PACKET_OK:
      return "ok";
    case TDT_PACKET_TOO_SHORT:
      return "shorter than its headers";
    case TDT_PACKET_NOT_IPV4:
      return "not IPv4 with a 20-byte header";
    case TDT_PACKET_IP_LENGTH:
      return "IPv4 length does not match the packet";
    case TDT_PACKET_FRAGMENT:
      return "IPv4 fragment";
    case TDT_PACKET_NOT_UDP:
      return "not UDP";
    case TDT_PACKET_UDP_LENGTH:
      return "UDP length does not match the packet";
    default:
      return "unknown";
  }
}

int tdt_packet_read(const uint8_t* packet, size_t length, tdt_packet* out) {
  if (length < TDT_HEADERS_SIZE) return TDT_PACKET_TOO_SHORT;
  if (packet[0] != kVersionIhl) return TDT_PACKET_NOT_IPV4;
  if (read16(packet + 2) != length) return TDT_PACKET_IP_LENGTH;
  if ((read16(packet + 6) & kFragmentBits) != 0) return TDT_PACKET_FRAGMENT;
  if (packet[9] != kUdp) return TDT_PACKET_NOT_UDP;
  const uint8_t* udp = packet + TDT_IPV4_HEADER_SIZE;
  if (read16(udp + 4) != length - TDT_IPV4_HEADER_SIZE) return TDT_PACKET_UDP_LENGTH;
  const uint8_t* header = udp + TDT_UDP_HEADER_SIZE;
  std::memcpy(&out->source, packet + 12, 4);
  std::memcpy(&out->destination, packet + 16, 4);
  out->source_port = read16(udp);
  out->destination_port = read16(udp + 2);
  out->version = header[0];
  out->is_final_block = header[1] != 0;
  out->block_number = uint16_t(header[2] | header[3] << 8);
  out->is_data = header[4] != 0;
  out->payload = packet + TDT_HEADERS_SIZE;
  out->payload_length = length - TDT_HEADERS_SIZE;
  return TDT_PACKET_OK;
}

uint16_t inet_checksum(const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) {
    uint16_t word;
    std::memcpy(&word, p + i, 2);
    sum += word;
  }
  if (i < length) sum += p[i];
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return uint16_t(~sum);
}

void set_ipv4_header_checksum(uint8_t* header) {
  header[10] = header[11] = 0;
  const uint16_t sum = inet_checksum(header, TDT_IPV4_HEADER_SIZE);
  std::memcpy(header + 10, &sum, 2);
}

void tdt_packet_write_ip_udp(uint8_t* packet, uint32_t source, uint32_t destination,
                             uint16_t source_port, uint16_t destination_port,
                             size_t payload_length) {
  const size_t total = TDT_HEADERS_SIZE + payload_length;
  packet[0] = kVersionIhl;
  packet[1] = 0;
  write16(packet + 2, uint16_t(total));
  write16(packet + 4, 1);
  write16(packet + 6, kDontFragment);
  packet[8] = 255;
  packet[9] = kUdp;
  packet[10] = packet[11] = 0;
  std::memcpy(packet + 12, &source, 4);
  std::memcpy(packet + 16, &destination, 4);
  uint8_t* udp = packet + TDT_IPV4_HEADER_SIZE;
  write16(udp, source_port);
  write16(udp + 2, destination_port);
  write16(udp + 4, uint16_t(total - TDT_IPV4_HEADER_SIZE));
  write16(udp + 6, 0);
}

void tdt_packet_write_header(uint8_t* packet, uint16_t block_number, bool is_data,
                             int is_final_block) {
  uint8_t* header = packet + TDT_IPV4_HEADER_SIZE + TDT_UDP_HEADER_SIZE;
  header[0] = TDT_VERSION;
  if (is_final_block != TDT_KEEP_FINAL_FLAG) header[1] = is_final_block != 0 ? 1 : 0;
  header[2] = uint8_t(block_number);
  header[3] = uint8_t(block_number >> 8);
  header[4] = is_data ? 1 : 0;
}

#include "pop-hello-verify.h"

#include <arpa/inet.h>

#include <cstring>

namespace pop {

namespace {

constexpr size_t kProbeSize = 78;
constexpr size_t kCookieOffset = 28;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

int worker_of_port(uint16_t port, int workers) { return workers > 0 ? port % workers : 0; }

uint16_t load_of_port(uint16_t port, int workers) {
  // Each worker sees a different load for each port, so the search has a best one to find.
  return uint16_t((port / (workers > 0 ? workers : 1)) * 7919u % 1000u);
}

// A DTLS handshake record holding a ClientHello whose private extension FE FD carries, after
// its zero byte, the flag byte and the wanted worker (read at their fixed offsets, as the probe
// sets them).
bool is_worker_probe(const uint8_t* d, size_t n, uint8_t* wanted) {
  if (n != kProbeSize || d[0] != 22 || be16(d + 11) != n - 13 || d[13] != 1) return false;
  if (be16(d + 71) != 0xFEFD) return false;
  *wanted = d[77];
  return true;
}

std::string hello_verify_answer(const sockaddr_in& from, const HelloVerifyScript& script) {
  const size_t cookie = size_t(script.cookie_length < 0 ? 0 : script.cookie_length);
  std::string out(kCookieOffset + cookie, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  const size_t record = out.size() - 13;
  const size_t body = out.size() - 25;
  p[0] = 22;  // handshake
  p[1] = 0xFE;
  p[2] = 0xFF;
  p[11] = uint8_t(record >> 8);
  p[12] = uint8_t(record);
  p[13] = 3;  // HelloVerifyRequest
  p[15] = uint8_t(body >> 8);
  p[16] = uint8_t(body);
  p[23] = uint8_t(body >> 8);
  p[24] = uint8_t(body);
  p[25] = 0xFE;
  p[26] = 0xFF;
  p[27] = uint8_t(cookie);
  uint8_t* c = p + kCookieOffset;
  for (size_t i = 0; i < 16 && i < cookie; i++) c[i] = uint8_t(0xA0 + i);
  const uint16_t port = ntohs(from.sin_port);
  const int worker = worker_of_port(port, script.workers);
  const uint16_t load = load_of_port(port, script.workers);
  uint8_t tail[8] = {uint8_t(worker), uint8_t(worker >> 8), 0, 0, 0, 0, uint8_t(load >> 8),
                     uint8_t(load)};
  std::memcpy(tail + 2, &from.sin_addr, 4);
  for (size_t i = 16; i < cookie && i < 24; i++) c[i] = tail[i - 16];
  return out;
}

bool run_hello_verify_control(std::istringstream& in, HelloVerifyScript* script) {
  std::string what;
  in >> what;
  if (what == "workers") {
    in >> script->workers;
  } else if (what == "cookie") {
    in >> script->cookie_length;
  } else if (what == "loss") {
    in >> script->loss_percent;
  } else if (what == "lose-every") {
    in >> script->lose_every;
  } else if (what == "duplicate") {
    std::string v;
    in >> v;
    script->duplicate = v == "on";
  } else if (what == "delay") {
    in >> script->delay_ms;
  } else {
    return false;
  }
  return true;
}

}  // namespace pop

// The PoP's answer to worker-search probes: a DTLS ClientHello carrying the private extension
// (flag and wanted-worker bytes) gets a HelloVerifyRequest whose cookie names the worker that
// the client's source port maps to, the client's address as seen here and that worker's load.
// Answers can be lost, duplicated, delayed or given a cookie of another length, by script.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace pop {

struct HelloVerifyScript {
  int workers = 4;          // a source port p belongs to worker p % workers
  int cookie_length = 24;   // 24 and 22 are the lengths the client takes
  int loss_percent = 0;     // of answers not sent (a seeded draw: the same losses every run)
  int lose_every = 0;       // with N > 0, the answer to every Nth probe (N, 2N, ...) is lost
  int probes_seen = 0;
  bool duplicate = false;   // every answer sent twice
  int delay_ms = 0;         // before each answer
  unsigned loss_seed = 4242;
};

// The worker a source port (host order) belongs to, and its load as the cookie reports it.
int worker_of_port(uint16_t port, int workers);
uint16_t load_of_port(uint16_t port, int workers);

// True when the datagram is a worker-search probe; *wanted gets its worker byte.
bool is_worker_probe(const uint8_t* datagram, size_t length, uint8_t* wanted);

// The HelloVerifyRequest answering a probe from `from`.
std::string hello_verify_answer(const sockaddr_in& from, const HelloVerifyScript& script);

// Control lines "hvr workers N | cookie LEN | loss PERCENT | lose-every N | duplicate on/off |
// delay MS"; false for an unknown one.
bool run_hello_verify_control(std::istringstream& in, HelloVerifyScript* script);

}  // namespace pop

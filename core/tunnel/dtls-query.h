// Probing a PoP's DTLS workers. A PoP spreads DTLS clients over its workers by the client's UDP
// source port; it answers a small ClientHello with a HelloVerifyRequest whose cookie names the
// worker that took it and that worker's load. The query sends such probes from many random
// local ports at once; the worker search keeps the port whose probe reached the wanted worker
// with the lowest load, and tunnel connect binds that port for the real DTLS connection.
// Logs on "dtls_query_clnt" (the query), "dtls_protocol" (the answer reader) and "tunnel" (the
// search). Each query owns its sockets; the only shared state it reads is the PoP service
// address table, and the random source is the process's rand().
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "vesk-log.h"

constexpr int PUNCHING_MAX_QUERIES = 50;
constexpr size_t DTLS_PROBE_SIZE = 78;
constexpr size_t DTLS_ANSWER_RECORD_SIZE = 24;

extern log_desc ld_dtls_query_clnt;
extern log_desc ld_dtls_protocol;

// What a HelloVerifyRequest tells: its cookie's first bytes and the fields they carry. A cookie
// of 22 bytes carries no load; the record then ends with zeros.
struct dtls_hello_verify {
  uint8_t record[DTLS_ANSWER_RECORD_SIZE];
  uint8_t cookie_length;     // 22 or 24
  uint16_t worker_id;        // cookie bytes 16-17, little-endian
  uint8_t seen_address[4];   // the client's IPv4 address as the PoP saw it, as sent
  bool has_load;             // only a 24-byte cookie has one
  uint16_t load;             // cookie bytes 22-23, big-endian
};

// The probe: a DTLS 1.0 record holding one ClientHello for DTLS 1.2 whose private extension
// carries the flag byte and the worker byte. now_sec fills the hello's time field.
void dtls_build_probe(uint8_t out[DTLS_PROBE_SIZE], uint8_t flag, uint8_t worker, uint32_t now_sec);

// Reads one datagram as a HelloVerifyRequest; never reads past `length`. 0 with *valid set, -1
// another handshake type, -2 too short to carry a cookie, -3 a cookie length that does not end
// the datagram, -4 a cookie of any length but 22 or 24.
int parse_hello_verify(const uint8_t* datagram, size_t length, dtls_hello_verify* out,
                       bool* valid);

// One probe's outcome: (its index, the destination or null, ms since the query began or -1 for
// a probe that never went out, the answer or null, whether it parsed, the caller's data, the
// probe's socket or -1). The answer lives until the callback returns.
using vesk_dtls_query_cb = void (*)(int index, const sockaddr_storage* destination, int elapsed_ms,
                                    const dtls_hello_verify* answer, bool valid, void* user_data,
                                    int fd);

// Sends one probe to each destination (at most PUNCHING_MAX_QUERIES) and waits up to
// timeout_sec for the answers, cutting the wait to a second once nearly all are in. 0 when the
// query ran (whatever the answers), -ERR_OS when no probe socket could be made or the wait
// failed, -ERR_USER_INTERRUPTED when a signal broke the wait.
int vesk_dtls_query(const sockaddr_storage* destinations, int count, int timeout_sec,
                    vesk_dtls_query_cb callback, bool random_port, void* user_data, uint8_t flag,
                    uint8_t worker);

// Finds a local UDP port (network order, into *local_port) whose probes to the PoP (address
// and port in network order) reach worker_id: 0, a query error, or ERR_FRMT_FAILED_PUNCHING_WORKER_ID
// (positive) when no answer named the worker.
int tunnel_search_worker(const sockaddr_storage* pop, uint16_t pop_port, int worker_id,
                         uint16_t* local_port);

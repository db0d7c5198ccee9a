// The DNS query engine of PoP discovery: one question sent at once to a list of servers (PoPs
// or resolvers), each over its own connected UDP socket, with every server's round-trip time
// and answers handed to a callback; and a repeated form that runs several passes, keeps each
// server's best time and shortens the wait once most servers have answered (the candidate
// probing). Calls own their sockets and buffers, so they may run on several threads at once;
// callbacks run on the calling thread. Logs on the module "dns_clnt".
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "ICancellation.h"
#include "vesk-dns-codec.h"

constexpr int MAX_QUERIES = 50;
constexpr int MAX_DNS_PROBE_RETRIES = 8;

// One server's outcome: (index in the list, its address or null, RTT in ms or -1, parsed
// answers or null, their count, the caller's data, the socket). A failure before any answer
// (set-up, send, skipped server) comes as (index, null, -1, null, 0); a response that cannot be
// decoded as (index, address, RTT, null, 0). The answers live until the callback returns. The
// result is ignored.
using vesk_dns_response_cb = int (*)(int index, const sockaddr_storage* server, int rtt_ms,
                                     const dns_parsed_rr* answers, int count, void* user_data,
                                     int fd);
// A later pass of the repeated form found a better time for a server that had answered.
using vesk_dns_better_rtt_cb = int (*)(int index, const sockaddr_storage* server, uint32_t rtt_ms,
                                       void* user_data);

// What the repeated form learnt of one server over its passes.
struct dns_probe_tracking {
  uint32_t best_rtt;                   // 0xFFFFFFFF until a valid answer came
  uint8_t passes;                      // one more than the last pass that reported this server
  bool valid;                          // some pass gave answers
  int32_t rtt[MAX_DNS_PROBE_RETRIES];  // per pass; -1 without an answer
  bool pass_valid[MAX_DNS_PROBE_RETRIES];
};

// One pass. The query of each server carries an id of its own, drawn at random; a datagram
// that is not the answer to that query (another id, no QR bit, another question) is dropped
// and the server keeps waiting. Returns 0 once the pass is over (answered or not),
// -ERR_USER_INTERRUPTED, -ERR_DNS_NETWORK_UNREACHABLE or -ERR_DNS_QUERY_SEND_FAILED when no
// query went out, or -ERR_DNS_RESPONSE_WAIT_FAILED when the wait failed. Servers still silent
// at the deadline get no callback. Only the first MAX_QUERIES servers are used.
int vesk_dns_query_impl(const sockaddr_storage* servers, int count, const char* name, uint16_t type,
                        uint32_t timeout_sec, vesk_dns_response_cb callback,
                        bool random_source_port, const sockaddr_storage* bind_address,
                        void* user_data, const ICancellation* cancellation);

int vesk_dns_query(const sockaddr_storage* servers, int count, const char* name, uint16_t type,
                   uint32_t timeout_sec, vesk_dns_response_cb callback, bool random_source_port,
                   const sockaddr_storage* bind_address, void* user_data);

// retries passes (1 to MAX_DNS_PROBE_RETRIES; more are clamped). first_response gets each
// server exactly once when every pass ran: with its first valid answer, or after the last pass
// with the failure values; better_rtt gets later improvements. Returns the last pass's result,
// -ERR_USER_INTERRUPTED, or -ERR_UNKNOWN for bad parameters. tracking (room for count records,
// or null) receives what was learnt of each server.
int vesk_dns_query_with_retries_cancellable(const sockaddr_storage* servers, int count,
                                            const char* name, uint16_t type, uint32_t timeout_sec,
                                            uint8_t retries, vesk_dns_response_cb first_response,
                                            vesk_dns_better_rtt_cb better_rtt,
                                            bool random_source_port,
                                            const sockaddr_storage* bind_address, void* user_data,
                                            dns_probe_tracking* tracking,
                                            const ICancellation* cancellation);

// One probe pass over the candidate list: the status question (DNS TXT) goes straight to every
// candidate's address on one port at once through the query engine, each first answer and each
// later better round trip is read into its candidate (status, RTT, the PoP's own figures,
// penalty), and the pass's answer statistics are handed back. Ranking the list afterwards is
// steering_rank_and_log. Runs on the caller's thread; the engine's callbacks run there too.
// Logs on the module "steering".
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>

#include "ICancellation.h"
#include "steering-candidate.h"
#include "steering-ranking.h"
#include "utils/base/vesk_addr.h"

// The probe arguments of one pass.
struct steering_probe_args {
  uint16_t port = 0;  // network order
  uint16_t max_rtt_ms = 1000;
  uint16_t query_timeout_sec = 3;  // 0: 5
  uint32_t fixed_rtt_ms = 0;       // 0: measured
  steering_ranking_args ranking{};
  bool check_client_country = false;
  uint8_t probe_retries = 0;                 // 0: 3
  const sockaddr_storage* source = nullptr;  // bind the probes here when set
};

// What one pass learnt about the answers as a whole.
struct steering_probe_stats {
  uint32_t well_formed = 0;
  uint32_t agree = 0;     // PoPs that see the client in its own country
  uint32_t disagree = 0;  // PoPs that see it elsewhere
  uint32_t china_violations = 0;
};

// The location bonus (ms) of a same-country candidate; the caller knows its segment.
using steering_location_bonus = std::function<int32_t(const steering_candidate& candidate)>;

// Probes every candidate (through its NAT64 form when NAT64 applies or use_ipv6 is set, which
// then tells whether the addresses were converted). Returns the engine's result: 0,
// -ERR_USER_INTERRUPTED when stopped ("DNS probing cancelled"), or its error. Every candidate
// leaves with a status: those the engine never heard back from get 2.
int steering_probe_pass(const steering_probe_args& args, const nat64_args* nat64,
                        const char* client_country, uint32_t count, steering_candidate* candidates,
                        bool* use_ipv6, const steering_location_bonus& location_bonus,
                        const ICancellation* stop, steering_probe_stats* stats);

// Ranks the list and logs the first well_formed candidates: 0 when at least one answered
// properly, else ERR_UNKNOWN.
int steering_rank_and_log(const steering_ranking_args& args, uint32_t count,
                          steering_candidate* candidates, uint32_t well_formed);

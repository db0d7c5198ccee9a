// Connecting over a ranked candidate list: one candidate batch after another, UDP (DTLS) first
// with TCP as the fallback, each call going through tunnel connect with the NAT64 fallback
// between IPv4 and IPv6. The batch loop is `Steering::connectCandidates`; these are the steps
// it is made of. Logs on "steering".
#pragma once

#include <cstdint>

#include "ISteeringCallbacks.h"
#include "steering-candidate.h"
#include "tunnel-connect.h"
#include "utils/base/vesk_addr.h"

// Tunnel connect to the IPv4 address in `args->candidate_ipv4` (network order), in its NAT64
// form when IPv6 was the last to succeed; when that fails, once more in the other family as the
// NAT64 state allows, and `nat64` (may be null) remembers the family that worked.
int tunnel_connect_with_ipv4(tunnel_connect_args* args, const char* caller, tunnel_info* info,
                             nat64_args* nat64);

// Tries candidates [first, first + number) in order; skips, when `skip_dead` is set, those whose
// probe did not succeed. On success `*index` is the candidate's index and
// `info` carries its country, private flag and location. Stops at once on ERR_SUSPEND_LOOP and
// ERR_NETWORK_UNREACHABLE; otherwise the last error, or ERR_SSL when every candidate was skipped.
int steering_connect_best(tunnel_connect_args* args, bool skip_dead, uint32_t first,
                          uint32_t number, const steering_candidate* candidates, int* index,
                          tunnel_info* info, ISteeringCallbacks* callbacks, nat64_args* nat64);

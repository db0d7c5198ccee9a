#include "steering-connect.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Steering.h"
#include "dtls-query.h"
#include "vesk-context.h"
#include "vesk-errors.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"
#include "vesk-tunnel-create.h"

namespace {

const log_desc* const ld = &ld_steering;

#define CANDIDATE_IP(c) (c).ipv4[0], (c).ipv4[1], (c).ipv4[2], (c).ipv4[3]

const char* location_name(const steering_candidate& c) {
  return c.location != nullptr ? c.location->name.c_str() : "unknown";
}

const char* transport_name(int layer) { return layer == 1 ? "TCP" : "UDP"; }

uint32_t candidate_ipv4(const steering_candidate& c) {
  uint32_t ip;
  std::memcpy(&ip, c.ipv4, sizeof ip);
  return ip;
}

}  // namespace

int tunnel_connect_with_ipv4(tunnel_connect_args* args, const char* caller, tunnel_info* info,
                             nat64_args* nat64) {
  sockaddr_set_ipv4(args->candidate_ipv4, 0, &args->address);
  const bool converted = nat64 != nullptr && nat64->last_success_ipv6 &&
                         test_nat64_and_convert_if_needed(nat64, &args->address, false, ld, caller);
  const int rc = tunnel_connect(args, info);
  if (rc == 0 || nat64 == nullptr) return rc;

  if (converted) {
    if (!nat64_allows_ipv4_fallback(nat64)) return rc;
    sockaddr_set_ipv4(args->candidate_ipv4, 0, &args->address);
    const int retry = tunnel_connect(args, info);
    if (retry == 0) {
      VLOG_I(ld, "%s succeeded with IPv4 address. Revert last_success_connection back to IPv4",
             caller);
      nat64->last_success_ipv6 = false;
    }
    return retry;
  }
  if (!nat64_is_active(nat64) ||
      !test_nat64_and_convert_if_needed(nat64, &args->address, true, ld, caller)) {
    return rc;
  }
  const int retry = tunnel_connect(args, info);
  if (retry == 0) {
    VLOG_I(ld, "%s succeeded with IPv6 address. Setting last_success_connection to IPv6", caller);
    nat64->last_success_ipv6 = true;
  }
  return retry;
}

int steering_connect_best(tunnel_connect_args* args, bool skip_dead, uint32_t first,
                          uint32_t number, const steering_candidate* candidates, int* index,
                          tunnel_info* info, ISteeringCallbacks* callbacks, nat64_args* nat64) {
  int last_error = ERR_SSL;
  for (uint32_t i = first; i < first + number; ++i) {
    const steering_candidate& c = candidates[i];
    if (skip_dead && c.probe_status != STEERING_PROBE_OK) {
      VLOG_D(ld, "Skipping dead candidate %d.%d.%d.%d in %s", CANDIDATE_IP(c), location_name(c));
      continue;
    }
    args->candidate_ipv4 = candidate_ipv4(c);
    const int rc = tunnel_connect_with_ipv4(args, "called from steering_connect_best", info, nat64);
    if (rc == 0) {
      VLOG_V(ld, "Successfully connected to %d.%d.%d.%d in %s", CANDIDATE_IP(c), location_name(c));
      *index = int(i);
      std::memcpy(info->country_code, c.country_code, 2);
      info->country_code[2] = '\0';
      info->is_private_pop = c.is_private;
      if (c.location != nullptr && c.location->name.size() < 128 &&
          c.location->name.size() < sizeof info->pop_location) {
        std::memcpy(info->pop_location, c.location->name.c_str(), c.location->name.size() + 1);
      }
      return 0;
    }
    if (callbacks != nullptr) callbacks->onConnectAttemptFailed(&args->address, rc, nat64);
    VLOG_W(ld, "Failed connect to %d.%d.%d.%d in %s", CANDIDATE_IP(c), location_name(c));
    last_error = rc;
    if (rc == ERR_SUSPEND_LOOP) {
      VLOG_W(ld, "ERR_SUSPEND_LOOP, breaking out of candidate loop");
      return rc;
    }
    if (rc == ERR_NETWORK_UNREACHABLE) {
      VLOG_W(ld, "Network unreachable error detected, breaking out of candidate loop");
      return rc;
    }
  }
  VLOG_W(ld, "Failed connect to %d candidates", int(number));
  return last_error;
}

tunnel_connect_args Steering::tunnelConnectArgs(VeskContext* context, int tries,
                                                int handshake_timeout, int transport_layer) const {
  tunnel_connect_args args{};
  args.ctx = context;
  args.tries = tries;
  args.handshake_timeout = handshake_timeout;
  args.ports[0] = primary_port_;
  args.ports[1] = secondary_port_;
  args.transport_layer = transport_layer;
  return args;
}

int Steering::connectCandidates(VeskContext* context, bool probed_ok, uint32_t count,
                                const steering_candidate* candidates, tunnel_info* info) {
  if (info == nullptr || candidates == nullptr || count == 0 || context == nullptr) {
    VLOG_E(ld, "Got NULL params");
    return ERR_UNKNOWN;
  }
  const bool force_tcp = allow_tcp_ && force_tcp_;
  tunnel_connect_args args = tunnelConnectArgs(context, 3, handshake_timeout_, force_tcp ? 1 : 0);
  bool skip_dead = true;
  if (!probed_ok) {
    VLOG_W(ld, "Failed or skipped probing candidates, so adjusting args to avoid wasting time");
    args.tries = 1;
    skip_dead = false;
  }

  const AtomicStopFlag& stop = context->tunnel.is_interrupted;
  if (callbacks_ != nullptr) {
    callbacks_->waitOnConnectAttempt(candidates, nat64_, connectWait(context));
  }
  if (stop.isStopRequested()) {
    VLOG_W(ld, "user interrupted after on_connect_steering_candidate");
    return -ERR_USER_INTERRUPTED;
  }
  return connectInBatches(context, &args, skip_dead, count, candidates, info);
}

int Steering::connectInBatches(VeskContext* context, tunnel_connect_args* args, bool skip_dead,
                               uint32_t count, const steering_candidate* candidates,
                               tunnel_info* info) {
  const int first_layer = args->transport_layer;
  const int layers = first_layer == 0 && allow_tcp_ ? 2 : 1;
  const uint32_t batch = layers == 2 && udp_candidates_before_tcp_fallback_ != 0
                             ? udp_candidates_before_tcp_fallback_
                             : count;
  int last_error = ERR_SSL;
  for (uint32_t start = 0; start < count; start += batch) {
    const uint32_t size = std::min(batch, count - start);
    for (int layer = 0; layer < layers; ++layer) {
      args->transport_layer = layer == 0 ? first_layer : 1;
      const int rc =
          connectBatch(context, args, skip_dead, start, size, layer, count, candidates, info);
      if (rc == 0) return 0;
      last_error = rc;
      if (rc == ERR_NETWORK_UNREACHABLE || rc == ERR_SUSPEND_LOOP) {
        VLOG_E(ld,
               "Stopping connection attempts after error=%s over %s; skipping remaining "
               "candidates and transports",
               error_to_str(rc), transport_name(args->transport_layer));
        return rc;
      }
    }
  }
  return last_error;
}

int Steering::connectBatch(VeskContext* context, tunnel_connect_args* args, bool skip_dead,
                           uint32_t start, uint32_t size, int layer, uint32_t count,
                           const steering_candidate* candidates, tunnel_info* info) {
  const char* name = transport_name(args->transport_layer);
  VLOG_I(ld, "Trying candidates [%u, %u) over %s", start, start + size, name);
  if (phase_report_ != nullptr) {
    phase_report_->beginPhase(layer == 0 ? "TunnelConnect" : "TunnelConnectTCP");
  }
  int index = -1;
  const int rc = steering_connect_best(args, skip_dead, start, size, candidates, &index, info,
                                       callbacks_, nat64_);
  if (phase_report_ != nullptr) phase_report_->endPhase();
  if (rc != 0) {
    VLOG_E(ld, "steering_connect_best over %s failed with error=%s", name, error_to_str(rc));
    return rc;
  }
  VLOG_V(ld, "Successfully connected to candidate index %d over %s", index, name);
  steering_stash_pending_connected_candidate(
      context, ConnectedSteeringCandidate::from(candidates[index], index, int32_t(count)));
  if (layer == 0) {
    if (candidates[index].rtt != 0) {
      link_rtt_add(&context->tunnel, candidates[index].rtt);
    } else {
      VLOG_W(ld, "RTT value is invalid: %u", candidates[index].rtt);
    }
  }
  return 0;
}

void Steering::setStaticTarget(const tunnel_info* target) {
  if (target != nullptr) {
    static_target_ = *target;
  } else {
    static_target_.reset();
  }
}

int Steering::connect(VeskContext* context, tunnel_info* info) {
  if (context == nullptr || info == nullptr) {
    VLOG_E(ld, "Got NULL params");
    return ERR_UNKNOWN;
  }
  steering_drop_pending_connected_candidate(context);
  context_set_steering_location(context, nullptr);
  vesk_call_callback(context, &callbacks::on_connecting, 1, 0, context->user_data);

  // Released when the call ends, whatever way it ends.
  std::unique_ptr<SteeringSegment> segment;
  GeoInfo geo;
  LocationRestrictions restrictions;
  vesk::malloc_ptr<steering_candidate> candidates;
  int rc;
  if (static_target_) {
    rc = staticConnect(context, info);
  } else {
    if (phase_report_ != nullptr) phase_report_->beginPhase("SteeringInfo");
    if (time_measure_ == nullptr) time_measure_ = context_get_time_measure(&context->time_measure);
    bool probed_ok = false;
    uint32_t count = 0;
    rc = getRequiredInfoAndCandidates(&segment, &geo, &restrictions, &probed_ok, &count,
                                      &candidates);
    if (phase_report_ != nullptr) phase_report_->endPhase();
    // A run that found no location leaves none behind (not the middle of the ocean).
    if (geo.valid) context_set_steering_location(context, &geo);
    if (rc != 0) {
      VLOG_E(ld, "steering_get_required_info_and_candidates failed");
    } else {
      rc = connectRanked(context, probed_ok, count, candidates.get(), info);
    }
  }
  if (rc != 0) reportConnectFailure(context, rc);
  context->tcp_transport = context->tunnel.ssl != nullptr && context->tunnel.ssl->isTcp() == 1;
  return rc;
}

int Steering::connectRanked(VeskContext* context, bool probed_ok, uint32_t count,
                            const steering_candidate* candidates, tunnel_info* info) {
  if (phase_report_ != nullptr) phase_report_->beginPhase("SteeringConnect");
  const int rc = connectCandidates(context, probed_ok, count, candidates, info);
  if (phase_report_ != nullptr) phase_report_->endPhase();
  if (rc != 0) {
    VLOG_E(ld, "steering_connect_candidates failed");
    return rc;
  }
  char address[INET6_ADDRSTRLEN] = "";
  VLOG_I(ld, "Successfully connected via %s to %s:%d", transport_name(info->transport_layer),
         sockaddr_to_str(&info->ip_sa, address, sizeof(address)), ntohs(info->port_no));
  return 0;
}

void Steering::reportConnectFailure(VeskContext* context, int rc) {
  const int magnitude = rc < 0 ? -rc : rc;
  VLOG_E(ld, "Failed to connect! (err=%s)", error_to_str(magnitude));
  vesk_call_callback(context, &callbacks::on_connect_fail, static_cast<void*>(context), -magnitude);
  if (context->tunnel.ssl != nullptr) context->tunnel.ssl->closeClient();
}

int Steering::staticConnect(VeskContext* context, tunnel_info* info) {
  VESK_LIB_ASSERT(ld, static_target_.has_value(), "static_connect_info != nullptr");
  tunnel_connect_args args = tunnelConnectArgs(context, 3, 0, static_target_->transport_layer);
  const steering_candidate none{};
  return connectToCandidate(&args, none, static_target_->ip_sa, static_target_->worker_id,
                            allow_tcp_, info);
}

int Steering::connectToCandidate(tunnel_connect_args* args, const steering_candidate& candidate,
                                 const sockaddr_storage& target, int worker_id, bool allow_tcp,
                                 tunnel_info* info) {
  if (worker_id != -1) {
    uint16_t port = 0;
    if (tunnel_search_worker(&target, args->ports[0], worker_id, &port) != 0) {
      VLOG_W(ld, "DTLS punching failed, ignoring required worker");
      port = 0;
    }
    args->local_port = port;
  }
  args->address = target;
  if (callbacks_ != nullptr) {
    callbacks_->waitOnConnectAttempt(&target, nat64_, connectWait(args->ctx));
  }
  const bool ipv4 = target.ss_family == AF_INET;
  args->candidate_ipv4 = ipv4 ? sockaddr_get_ipv4(&target) : 0;
  // An IPv6 PoP is connected as it is; an IPv4 one may go through NAT64.
  auto attempt = [&](const char* caller) {
    return ipv4 ? tunnel_connect_with_ipv4(args, caller, info, nat64_) : tunnel_connect(args, info);
  };
  char address[INET6_ADDRSTRLEN] = "";
  sockaddr_to_str(&target, address, sizeof(address));
  const char* where = location_name(candidate);

  int rc = attempt("called from steering_connect_to_candidate");
  if (rc == ERR_SUSPEND_LOOP) {
    VLOG_W(ld, "suspended after tunnel_connect");
    return rc;
  }
  if (rc == 0) {
    VLOG_I(ld, "Successfully connected to %s in %s", address, where);
    return 0;
  }
  VLOG_E(ld, "tunnel_connect failed with error=%s", error_to_str(rc));
  if (rc == ERR_NETWORK_UNREACHABLE) {
    VLOG_E(ld, "Network unreachable error detected, skipping TCP fallback");
    return rc;
  }
  if (args->transport_layer == 1 || !allow_tcp || rc == ERR_USER_INTERRUPTED) return rc;
  VLOG_I(ld, "tunnel_connect try with TCP");
  args->transport_layer = 1;
  rc = attempt("called from steering_connect_to_candidate over TCP");
  if (rc == 0) {
    VLOG_I(ld, "Successfully connected to %s over TCP in %s", address, where);
  } else {
    VLOG_E(ld, "tunnel_connect with TCP failed with error=%s", error_to_str(rc));
  }
  return rc;
}

ISteeringCallbacks::WaitFunction Steering::connectWait(VeskContext* context) const {
  if (connect_wait_) return connect_wait_;
  // Without the context's own wait: sleeps in short slices until the time is up or a stop.
  return [context](uint32_t milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      if (context->tunnel.is_interrupted.isStopRequested()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
}

/*
 * Asks every candidate the same TXT question in one engine call and folds the replies into the
 * candidates and the pass statistics. steering_probe_pass hands a pass_state to the engine as user
 * data; the answer callback fills a candidate through read_status_text, and the RTT callback later
 * rebuilds its penalty from the figures stored then. Once the engine returns, candidates without a
 * report are marked as errors. steering_rank_and_log comes after that pass, since it orders by the
 * penalties left there.
 */
#include "steering-probing.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "steering-build-config.h"
#include "steering-country-limitations.h"
#include "vesk-dns-query.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"

namespace {

const log_desc* const ld = &ld_steering;

constexpr uint16_t kDefaultQueryTimeoutSec = 5;
constexpr uint8_t kDefaultProbeRetries = 3;

// The dotted form of a candidate's address, for the log lines below.
#define CANDIDATE_IP(c) (c).ipv4[0], (c).ipv4[1], (c).ipv4[2], (c).ipv4[3]

struct pass_state {
  const steering_probe_args* args;
  const char* client_country;
  steering_candidate* candidates;
  uint32_t count;
  const steering_location_bonus* location_bonus;
  steering_probe_stats* stats;
  // Set by the answer callback even when the query failed. probe_status cannot serve for this,
  // because a pass does not reset it and it may still hold an earlier result.
  std::vector<bool> reported;
};

// The fixed RTT replaces the measured one before both the distance check and the penalty: with
// fixed_rtt_ms 50, a measured 180 counts as 50.
uint32_t answer_rtt(const pass_state& state, uint32_t measured) {
  return state.args->fixed_rtt_ms != 0 ? state.args->fixed_rtt_ms : measured;
}

int32_t bonus_of(const pass_state& state, const steering_candidate& c) {
  // The last test catches an empty std::function, which would throw when called.
  if (c.is_foreign || c.location == nullptr || !*state.location_bonus) return 0;
  return (*state.location_bonus)(c);
}

// Only an answering candidate gets a penalty; any other status keeps the mark of none.
void update_penalty(const pass_state& state, steering_candidate& c) {
  if (c.probe_status != STEERING_PROBE_OK) {
    c.final_penalty = STEERING_PENALTY_NONE;
    return;
  }
  // An RTT of 40, penalties of 10 and 5 and a bonus of 20 give 35; a bonus of 70 gives 0, not a
  // negative value.
  c.final_penalty =
      steering_compute_penalty(c.rtt, c.pop_penalty, c.pop_load_penalty, bonus_of(state, c));
}

bool is_country(const char* text, const char* country) {
  return country != nullptr && country[0] != '\0' && strcasecmp(text, country) == 0;
}

void log_candidate_status(const pass_state& state, const steering_candidate& c) {
  VLOG_D(ld,
         "Candidate %s %d.%d.%d.%d: status=%d, rtt=%u, pop_penalty=%d, pop_load_penalty=%d, "
         "pop_cc=%s, location_bonus_rtt=%u, penalty=%u same_cc=%d",
         c.name, CANDIDATE_IP(c), c.probe_status, c.rtt, c.pop_penalty, c.pop_load_penalty,
         c.country_code, static_cast<unsigned>(std::max(0, bonus_of(state, c))), c.final_penalty,
         c.is_foreign ? 0 : 1);
}

// Expects rtt and an OK status to be set already. The early returns leave final_penalty alone,
// because steering_probe_pass has set it to STEERING_PENALTY_NONE beforehand.
void read_status_text(pass_state& state, steering_candidate& c, const char* text, size_t length) {
  steering_status_answer answer;
  if (!steering_parse_status_answer(text, length, &answer)) {
    VLOG_W(ld, "malformed answer from candidate: %d.%d.%d.%d", CANDIDATE_IP(c));
    c.probe_status = STEERING_PROBE_MALFORMED;
    return;
  }
  // Copied before the checks below, so a refused candidate still carries its name and PoP figures.
  // An answer that fails to parse changes none of them.
  c.pop_status = answer.pop_state;
  std::memcpy(c.country_code, answer.pop_country, sizeof(c.country_code));
  std::memcpy(c.client_country_by_pop, answer.client_country, sizeof(c.client_country_by_pop));
  c.pop_penalty = answer.pop_penalty;
  c.answer_value_6 = answer.answer_value_6;
  c.answer_value_7 = answer.answer_value_7;
  c.answer_value_8 = answer.answer_value_8;
  std::memcpy(c.name, answer.name, sizeof(c.name));
  c.pop_load_penalty = answer.pop_load_penalty;

  if (state.args->check_client_country) {
    if (std::strcmp(answer.client_country, "!!") == 0) {
      VLOG_I(ld, "Probing returned cc %s, will ignore it", answer.client_country);
    } else if (is_country(answer.client_country, state.client_country)) {
      state.stats->agree++;
    } else {
      VLOG_I(ld, "Client cc is %s, but probing returned cc %s", state.client_country,
             answer.client_country);
      state.stats->disagree++;
    }
  }
  // This ERROR does not end the reading: the checks below may still replace it with their own
  // refusal. If none does, update_penalty sees a status other than OK and leaves
  // STEERING_PENALTY_NONE.
  if (!steering_location_restrictions_hardcoded_is_candidate_allowed(answer.client_country,
                                                                     answer.pop_country)) {
    c.probe_status = STEERING_PROBE_ERROR;
    VLOG_W(ld, "Candidate %s is prohibited due to location restrictions", c.name);
    state.stats->china_violations++;
  }
  // The answer has to name the address that was asked. It is compared with the candidate's IPv4
  // bytes rather than the socket address, so the check also holds when the probe went out in NAT64
  // form.
  in_addr answered{};
  if (inet_pton(AF_INET, answer.address, &answered) != 1 ||
      std::memcmp(&answered, c.ipv4, sizeof(c.ipv4)) != 0) {
    VLOG_W(ld, "malformed (2) answer from candidate: %d.%d.%d.%d", CANDIDATE_IP(c));
    c.probe_status = STEERING_PROBE_MALFORMED;
    return;
  }
  // The limit itself is accepted: with max_rtt_ms 1000, an RTT of 1000 passes and 1001 is refused.
  if (c.rtt > state.args->max_rtt_ms) {
    VLOG_W(ld, "too distant answer from candidate: %d.%d.%d.%d, rtt:%d res:%d", CANDIDATE_IP(c),
           static_cast<int>(c.rtt), c.probe_status);
    c.probe_status = STEERING_PROBE_TOO_DISTANT;
    return;
  }
  if (answer.pop_state == 4 || answer.pop_state == 5) {
    VLOG_W(ld, "candidate: %d.%d.%d.%d is not in a valid state: %d", CANDIDATE_IP(c),
           answer.pop_state);
    c.probe_status = STEERING_PROBE_BAD_POP_SERVICE_STATUS;
    return;
  }
  update_penalty(state, c);
  log_candidate_status(state, c);
  state.stats->well_formed++;
}

int steering_status_query_cb(int index, const sockaddr_storage* /*server*/, int rtt_ms,
                             const dns_parsed_rr* answers, int count, void* user_data, int /*fd*/) {
  auto* state = static_cast<pass_state*>(user_data);
  // The sign is tested before the cast, and an index outside the list is dropped before it reaches
  // the candidates or the marks.
  if (state == nullptr || index < 0 || static_cast<uint32_t>(index) >= state->count) return 0;
  steering_candidate& c = state->candidates[index];
  state->reported[static_cast<size_t>(index)] = true;
  if (answers == nullptr || count <= 0 || rtt_ms < 0) {
    VLOG_W(ld, "No answer from candidate: %d.%d.%d.%d", CANDIDATE_IP(c));
    c.probe_status = STEERING_PROBE_ERROR;
    return 0;
  }
  c.probe_status = STEERING_PROBE_OK;
  c.rtt = answer_rtt(*state, static_cast<uint32_t>(rtt_ms));
  for (int i = 0; i < count; ++i) {
    if (answers[i].type != DNS_TYPE_TXT) {
      VLOG_D(ld, "non text answer: %d.%d.%d.%d", CANDIDATE_IP(c));
      continue;
    }
    read_status_text(*state, c, answers[i].txt.text, answers[i].txt.length);
    // Only the first TXT record is read; records of other types before it are skipped.
    break;
  }
  return 0;
}

// Nothing is parsed again here: the penalty is rebuilt from the PoP penalties that the first
// answer left in the candidate. The status is not raised to OK, so a candidate refused earlier
// stays without a penalty.
int steering_status_update_rtt_cb(int index, const sockaddr_storage* /*server*/, uint32_t rtt_ms,
                                  void* user_data) {
  auto* state = static_cast<pass_state*>(user_data);
  if (state == nullptr) {
    VLOG_E(ld, "Null context");
    return 0;
  }
  if (index < 0 || static_cast<uint32_t>(index) >= state->count) {
    VLOG_E(ld, "Invalid req_index %u, n_candidates=%u", static_cast<unsigned>(index), state->count);
    return 0;
  }
  steering_candidate& c = state->candidates[index];
  c.rtt = answer_rtt(*state, rtt_ms);
  if (c.rtt > state->args->max_rtt_ms) {
    VLOG_W(ld, "too distant answer from candidate: %d.%d.%d.%d, rtt:%d res:%d", CANDIDATE_IP(c),
           static_cast<int>(c.rtt), c.probe_status);
    c.probe_status = STEERING_PROBE_TOO_DISTANT;
    // The first answer may have stored a real penalty, which has to be withdrawn or the candidate
    // would rank on its old RTT.
    c.final_penalty = STEERING_PENALTY_NONE;
    return 0;
  }
  update_penalty(*state, c);
  VLOG_I(ld, "Rtt is updated for candidate: %d.%d.%d.%d, rtt:%u", CANDIDATE_IP(c), c.rtt);
  return 0;
}

}  // namespace

int steering_probe_pass(const steering_probe_args& args, const nat64_args* nat64,
                        const char* client_country, uint32_t count, steering_candidate* candidates,
                        bool* use_ipv6, const steering_location_bonus& location_bonus,
                        const ICancellation* stop, steering_probe_stats* stats) {
  if (candidates == nullptr || count == 0 || use_ipv6 == nullptr || stats == nullptr) {
    return -ERR_UNKNOWN;
  }
  if (args.fixed_rtt_ms != 0) VLOG_E(ld, "Using fixed RTT for probing: %u", args.fixed_rtt_ms);
  std::vector<sockaddr_storage> addresses(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t ipv4 = 0;
    std::memcpy(&ipv4, candidates[i].ipv4, sizeof(ipv4));
    sockaddr_set_ipv4(ipv4, args.port, &addresses[i]);
    if (nat64 != nullptr) {
      *use_ipv6 = test_nat64_and_convert_if_needed(nat64, &addresses[i], *use_ipv6, ld,
                                                   "steering probe candidates");
    }
    // Clears the penalty of an earlier pass, since a candidate that stays silent gets no new one.
    candidates[i].final_penalty = STEERING_PENALTY_NONE;
  }

  *stats = steering_probe_stats{};
  pass_state state{&args,
                   client_country != nullptr ? client_country : "",
                   candidates,
                   count,
                   &location_bonus,
                   stats,
                   std::vector<bool>(count, false)};
  std::vector<dns_probe_tracking> tracking(count);
  // At most MAX_QUERIES candidates are asked; those past that number stay unreported and get ERROR
  // in the loop below. The state and tracking arrays must live until this call returns.
  int rc = vesk_dns_query_with_retries_cancellable(
      addresses.data(), static_cast<int>(std::min<uint32_t>(count, MAX_QUERIES)),
      vesk::steering_config::kStatusQueryName, DNS_TYPE_TXT,
      args.query_timeout_sec != 0 ? args.query_timeout_sec : kDefaultQueryTimeoutSec,
      args.probe_retries != 0 ? args.probe_retries : kDefaultProbeRetries, steering_status_query_cb,
      steering_status_update_rtt_cb, false, args.source, &state, tracking.data(), stop);
  // Cancelling skips the loop below, so candidates not heard from keep the status they came with.
  // Other engine errors still go through it.
  if (rc == -ERR_USER_INTERRUPTED) {
    VLOG_W(ld, "DNS probing cancelled");
    return rc;
  }
  for (uint32_t i = 0; i < count; ++i) {
    steering_candidate& c = candidates[i];
    if (!state.reported[i]) {
      VLOG_W(ld, "No answer from candidate: %d.%d.%d.%d", CANDIDATE_IP(c));
      c.probe_status = STEERING_PROBE_ERROR;
    }
    c.probe_retry_count = tracking[i].passes;
    // The RTT list is written only after more than one pass, so readers must check
    // probe_retry_count first. Three passes, the second without a valid RTT, could give 40, -1,
    // 38.
    if (c.probe_retry_count > 1) {
      int attempts = std::min<int>(c.probe_retry_count, STEERING_MAX_PROBE_RETRIES);
      for (int a = 0; a < attempts; ++a) {
        c.probe_rtt_per_retry[a] = tracking[i].pass_valid[a] ? tracking[i].rtt[a] : -1;
      }
    }
  }
  if (rc != 0) VLOG_E(ld, "vesk_dns_query failed with error=%s", error_to_str(rc));
  return rc;
}

// Ranking comes first because it fills weighted_penalty and reorders the candidates that the loop
// prints. Failure is a positive ERR_UNKNOWN here, while steering_probe_pass returns it negated.
int steering_rank_and_log(const steering_ranking_args& args, uint32_t count,
                          steering_candidate* candidates, uint32_t well_formed) {
  steering_rank_candidates(candidates, count, args);
  VLOG_I(ld, "Sorted candidates:");
  // With 8 candidates and well_formed 3, the first 3 are logged.
  for (uint32_t i = 0; i < std::min(count, well_formed); ++i) {
    const steering_candidate& c = candidates[i];
    VLOG_I(ld,
           "%u: %s, %d.%d.%d.%d, penalty=%u, weighted_penalty=%.3f, status=%d (same_cc:%d; "
           "is_private:%d)",
           i, c.name, CANDIDATE_IP(c), c.final_penalty, c.weighted_penalty, c.probe_status,
           c.is_foreign ? 0 : 1, c.is_private ? 1 : 0);
  }
  return well_formed >= 1 ? 0 : ERR_UNKNOWN;
}

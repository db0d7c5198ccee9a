// One candidate PoP of a steering run, as candidate building, probing and ranking fill it and
// the reports, the PoP selection samples and the connect read it. Candidate arrays are
// allocated zero-filled with calloc and released with free.
#pragma once

#include <cstdint>

struct SteeringLocation;
struct SteeringTarget;

constexpr int STEERING_MAX_PROBE_RETRIES = 8;
constexpr int STEERING_CANDIDATE_NAME_SIZE = 500;

// The outcome of probing one candidate.
enum steering_probe_status : int32_t {
  STEERING_PROBE_PENDING = 0,
  STEERING_PROBE_OK = 1,
  STEERING_PROBE_ERROR = 2,
  STEERING_PROBE_MALFORMED = 3,
  STEERING_PROBE_TOO_DISTANT = 4,
  STEERING_PROBE_BAD_POP_SERVICE_STATUS = 5,
};

struct steering_candidate {
  uint8_t ipv4[4];                   // network order
  const SteeringLocation* location;  // null for candidates made by the black list
  const SteeringTarget* target;
  int32_t selection_method;  // 0 from the fallback list, 1 by distance
  int32_t target_ordinal;
  int32_t distance_km;
  bool is_foreign;
  bool is_private;
  int32_t probe_status;  // steering_probe_status
  uint32_t rtt;          // best probe round trip, ms
  uint8_t probe_retry_count;
  int32_t probe_rtt_per_retry[STEERING_MAX_PROBE_RETRIES];  // -1 for an attempt unanswered
  char country_code[3];                                     // as the PoP reports it
  char client_country_by_pop[3];                            // "!!" when the PoP could not tell
  char name[STEERING_CANDIDATE_NAME_SIZE];
  int32_t pop_status;
  int32_t pop_penalty;
  int32_t answer_value_6;
  int32_t pop_load;
  int32_t pop_load_penalty;
  int32_t answer_value_7;
  int32_t answer_value_8;
  uint32_t final_penalty;  // 0xFFFFFFFF when not computed
  double weighted_penalty;
};

// What probing learns of a candidate and how the candidates are ranked: the PoP's status answer
// (one TXT text of ten blank-separated fields), the penalty of an answering candidate, and the
// order of the whole list. The answer comes unauthenticated over plain UDP, so every number in
// it is range-checked before it takes part in any arithmetic, and no sum can wrap.
// Logs on the module "steering".
#pragma once

#include <cstddef>
#include <cstdint>

#include "steering-candidate.h"

// The status answer is read from at most this many characters of the TXT text.
constexpr size_t STEERING_STATUS_ANSWER_MAX = 1023;
// PoP penalties are taken between 0 and this many milliseconds: a larger one says no more than
// this does, and a negative one would let an answer make its PoP look closer than it is.
constexpr int32_t STEERING_MAX_POP_PENALTY_MS = 1000000;
// A computed penalty stops below the mark of "not computed".
constexpr uint32_t STEERING_PENALTY_NONE = 0xFFFFFFFF;
constexpr uint32_t STEERING_PENALTY_MAX = 0xFFFFFFFE;

// The fields of a status answer, in answer order.
struct steering_status_answer {
  char address[STEERING_CANDIDATE_NAME_SIZE];  // the answering PoP's IPv4 address as text
  int32_t pop_state;
  char pop_country[3];
  char client_country[3];  // the client's country as the PoP sees it, "!!" when unknown
  int32_t pop_penalty;     // clamped to 0..STEERING_MAX_POP_PENALTY_MS
  int32_t answer_value_6;
  int32_t answer_value_7;
  int32_t answer_value_8;
  char name[STEERING_CANDIDATE_NAME_SIZE];
  int32_t pop_load_penalty;  // clamped as pop_penalty
};

// Reads the ten fields from the first length characters of text (up to its first NUL, and at
// most STEERING_STATUS_ANSWER_MAX): false when there are fewer than ten, a number is not a
// 32-bit decimal, a country has more than two characters, or the address or name is longer
// than the record holds. Fields after the tenth are ignored; bytes of the texts that are not
// printable ASCII read as '?'.
bool steering_parse_status_answer(const char* text, size_t length, steering_status_answer* out);

// RTT + PoP penalty + PoP load penalty - location bonus, at least 0 and at most
// STEERING_PENALTY_MAX.
uint32_t steering_compute_penalty(uint32_t rtt, int32_t pop_penalty, int32_t pop_load_penalty,
                                  int32_t location_bonus);

// The distance weight of the settings (held in a signed byte, 0 to 100) as a share of 1: values
// above 100 count as 1, negative ones as 0.
double steering_distance_weight(int32_t distance_weight_0_to_100);

struct steering_ranking_args {
  uint32_t country_prioritise_max_rtt;
  uint32_t country_preferred_max_rtt_diff;
  double distance_weight;  // 0 to 1
  uint32_t penalty_ms_to_distance_km;
};

// Where a goes against b: negative when a goes first, positive when b does, 0 when neither.
//   - A same-country candidate S against a foreign one F: S goes first when it is private, its
//     penalty is below the country prioritise max RTT, below F's, or above F's by less than the
//     country preferred max RTT difference; otherwise F goes first when it is private;
//     otherwise the lower weighted penalty. The answer is the same whichever comes first.
//   - Two same-country candidates: a private one first, then the lower weighted penalty.
//   - Two foreign candidates: the lower weighted penalty.
// Equal weighted penalties compare equal. The weighted penalties must be filled.
int steering_compare_candidates(const steering_candidate& a, const steering_candidate& b,
                                const steering_ranking_args& args);

// Fills every candidate's weighted penalty (distance and penalty parts weighed by the distance
// weight) and sorts the list, best first, by steering_compare_candidates. That comparison is
// not transitive on every list: a list whose comparisons agree is sorted in their order (equal
// candidates keep theirs); any other list still comes out as a permutation of itself.
void steering_rank_candidates(steering_candidate* candidates, uint32_t count,
                              const steering_ranking_args& args);

#include "steering-ranking.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace {

// The next blank-separated token of text, advancing it; empty at the end.
std::string_view next_token(std::string_view* text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t start = 0;
  while (start < text->size() && blank((*text)[start])) start++;
  size_t end = start;
  while (end < text->size() && !blank((*text)[end])) end++;
  std::string_view token = text->substr(start, end - start);
  text->remove_prefix(end);
  return token;
}

bool read_int(std::string_view token, int32_t* out) {
  char buffer[16];
  if (token.empty() || token.size() >= sizeof(buffer)) return false;
  std::memcpy(buffer, token.data(), token.size());
  buffer[token.size()] = '\0';
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(buffer, &end, 10);
  if (errno != 0 || end != buffer + token.size()) return false;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// Texts of the answer reach logs and telemetry records, whose string fields must be valid
// text: anything but printable ASCII becomes '?'.
bool read_text(std::string_view token, char* out, size_t size) {
  if (token.empty() || token.size() >= size) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(token[i]);
    out[i] = c > 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  out[token.size()] = '\0';
  return true;
}

int32_t clamp_penalty(int32_t value) { return std::clamp(value, 0, STEERING_MAX_POP_PENALTY_MS); }

}  // namespace

bool steering_parse_status_answer(const char* text, size_t length, steering_status_answer* out) {
  if (text == nullptr || out == nullptr) return false;
  length = std::min(length, STEERING_STATUS_ANSWER_MAX);
  const void* nul = std::memchr(text, '\0', length);
  if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - text);
  std::string_view rest(text, length);

  steering_status_answer answer{};
  bool ok = read_text(next_token(&rest), answer.address, sizeof(answer.address)) &&
            read_int(next_token(&rest), &answer.pop_state) &&
            read_text(next_token(&rest), answer.pop_country, sizeof(answer.pop_country)) &&
            read_text(next_token(&rest), answer.client_country, sizeof(answer.client_country)) &&
            read_int(next_token(&rest), &answer.pop_penalty) &&
            read_int(next_token(&rest), &answer.answer_value_6) &&
            read_int(next_token(&rest), &answer.answer_value_7) &&
            read_int(next_token(&rest), &answer.answer_value_8) &&
            read_text(next_token(&rest), answer.name, sizeof(answer.name)) &&
            read_int(next_token(&rest), &answer.pop_load_penalty);
  if (!ok) return false;
  answer.pop_penalty = clamp_penalty(answer.pop_penalty);
  answer.pop_load_penalty = clamp_penalty(answer.pop_load_penalty);
  *out = answer;
  return true;
}

uint32_t steering_compute_penalty(uint32_t rtt, int32_t pop_penalty, int32_t pop_load_penalty,
                                  int32_t location_bonus) {
  int64_t sum = int64_t{rtt} + clamp_penalty(pop_penalty) + clamp_penalty(pop_load_penalty);
  int64_t penalty = sum - int64_t{location_bonus};
  return static_cast<uint32_t>(std::clamp<int64_t>(penalty, 0, STEERING_PENALTY_MAX));
}

double steering_distance_weight(int32_t distance_weight_0_to_100) {
  if (distance_weight_0_to_100 < 0) return 0;
  if (distance_weight_0_to_100 > 100) return 1;
  return distance_weight_0_to_100 / 100.0;
}

namespace {

// Whether a same-country candidate keeps its priority over a foreign one. Penalties are compared
// in 64 bits, so the difference threshold cannot wrap.
bool same_country_goes_first(const steering_candidate& same, const steering_candidate& foreign,
                             const steering_ranking_args& args) {
  const uint64_t penalty = same.final_penalty;
  return same.is_private || penalty < args.country_prioritise_max_rtt ||
         penalty < uint64_t{foreign.final_penalty} + args.country_preferred_max_rtt_diff;
}

int compare_weighted(const steering_candidate& a, const steering_candidate& b) {
  if (a.weighted_penalty < b.weighted_penalty) return -1;
  return a.weighted_penalty > b.weighted_penalty ? 1 : 0;
}

// A same-country candidate against a foreign one: negative when same goes first.
int compare_across(const steering_candidate& same, const steering_candidate& foreign,
                   const steering_ranking_args& args) {
  if (same_country_goes_first(same, foreign, args)) return -1;
  if (foreign.is_private) return 1;
  return compare_weighted(same, foreign);
}

// Each candidate's weighted penalty: its distance (with its PoP's penalties as kilometres) and
// its final penalty, each against the largest of the list, mixed by the distance weight.
void weigh_candidates(steering_candidate* candidates, uint32_t count,
                      const steering_ranking_args& args) {
  double max_distance = 1;
  double max_penalty = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const steering_candidate& c = candidates[i];
    max_distance = std::max(max_distance, static_cast<double>(c.distance_km));
    if (c.final_penalty >= 1 && c.final_penalty <= STEERING_PENALTY_MAX) {
      max_penalty = std::max(max_penalty, static_cast<double>(c.final_penalty));
    }
  }
  const double w = std::clamp(args.distance_weight, 0.0, 1.0);
  for (uint32_t i = 0; i < count; ++i) {
    steering_candidate& c = candidates[i];
    // Doubles throughout: penalties times the km factor can pass any 32-bit range.
    double pop_penalties = static_cast<double>(clamp_penalty(c.pop_load_penalty)) +
                           static_cast<double>(clamp_penalty(c.pop_penalty));
    double distance_part =
        (std::max(0, c.distance_km) + pop_penalties * args.penalty_ms_to_distance_km) /
        max_distance;
    double penalty_part = c.final_penalty > max_penalty ? 2.0 : c.final_penalty / max_penalty;
    c.weighted_penalty = w * distance_part + (1 - w) * penalty_part;
  }
}

// Merges the sorted runs [left, mid) and [mid, right) of from into the same places of to.
void merge_runs(const std::vector<steering_candidate>& from, uint32_t left, uint32_t mid,
                uint32_t right, const steering_ranking_args& args,
                std::vector<steering_candidate>* to) {
  uint32_t i = left;
  uint32_t j = mid;
  uint32_t k = left;
  while (i < mid && j < right) {
    (*to)[k++] = steering_compare_candidates(from[j], from[i], args) < 0 ? from[j++] : from[i++];
  }
  while (i < mid) (*to)[k++] = from[i++];
  while (j < right) (*to)[k++] = from[j++];
}

// The comparison is pairwise and need not be transitive (a same-country candidate can beat
// one foreign candidate that beats another which beats it), so no library sort may be given
// it. A merge of sorted runs stays within its arrays whatever the comparison answers, keeps
// equal candidates in their order, and sorts every list whose comparisons are consistent.
void merge_sort_candidates(steering_candidate* candidates, uint32_t count,
                           const steering_ranking_args& args) {
  std::vector<steering_candidate> from(candidates, candidates + count);
  std::vector<steering_candidate> to(count);
  for (uint32_t width = 1; width < count; width *= 2) {
    for (uint32_t left = 0; left < count; left += 2 * width) {
      const uint32_t mid = std::min(left + width, count);
      const uint32_t right = std::min(left + 2 * width, count);
      merge_runs(from, left, mid, right, args, &to);
    }
    from.swap(to);
  }
  std::copy(from.begin(), from.end(), candidates);
}

}  // namespace

int steering_compare_candidates(const steering_candidate& a, const steering_candidate& b,
                                const steering_ranking_args& args) {
  if (!a.is_foreign && b.is_foreign) return compare_across(a, b, args);
  if (a.is_foreign && !b.is_foreign) return -compare_across(b, a, args);
  if (!a.is_foreign && a.is_private != b.is_private) return a.is_private ? -1 : 1;
  return compare_weighted(a, b);
}

void steering_rank_candidates(steering_candidate* candidates, uint32_t count,
                              const steering_ranking_args& args) {
  if (candidates == nullptr || count == 0) return;
  weigh_candidates(candidates, count, args);
  merge_sort_candidates(candidates, count, args);
}

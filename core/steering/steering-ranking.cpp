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

struct rank_key {
  int tier;
  int not_private;  // 0 for a private candidate of the first tier, else 1
  double weighted_penalty;
};

bool key_less(const rank_key& a, const rank_key& b) {
  if (a.tier != b.tier) return a.tier < b.tier;
  if (a.not_private != b.not_private) return a.not_private < b.not_private;
  return a.weighted_penalty < b.weighted_penalty;
}

}  // namespace

void steering_rank_candidates(steering_candidate* candidates, uint32_t count,
                              const steering_ranking_args& args) {
  if (candidates == nullptr || count == 0) return;
  double max_distance = 1;
  double max_penalty = 1;
  uint64_t best_foreign_penalty = std::numeric_limits<uint64_t>::max();
  for (uint32_t i = 0; i < count; ++i) {
    const steering_candidate& c = candidates[i];
    max_distance = std::max(max_distance, static_cast<double>(c.distance_km));
    if (c.final_penalty >= 1 && c.final_penalty <= STEERING_PENALTY_MAX) {
      max_penalty = std::max(max_penalty, static_cast<double>(c.final_penalty));
    }
    if (c.is_foreign)
      best_foreign_penalty = std::min<uint64_t>(best_foreign_penalty, c.final_penalty);
  }
  const double w = std::clamp(args.distance_weight, 0.0, 1.0);

  std::vector<std::pair<rank_key, uint32_t>> order;
  order.reserve(count);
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

    rank_key key{2, 1, c.weighted_penalty};
    if (!c.is_foreign) {
      uint64_t penalty = c.final_penalty;
      bool keeps_priority =
          c.is_private || penalty < args.country_prioritise_max_rtt ||
          (best_foreign_penalty != std::numeric_limits<uint64_t>::max() &&
           penalty < best_foreign_penalty + args.country_preferred_max_rtt_diff) ||
          best_foreign_penalty == std::numeric_limits<uint64_t>::max();
      if (keeps_priority) key = rank_key{0, c.is_private ? 0 : 1, c.weighted_penalty};
    } else if (c.is_private) {
      key.tier = 1;
    }
    order.emplace_back(key, i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  std::vector<steering_candidate> sorted;
  sorted.reserve(count);
  for (const auto& entry : order) sorted.push_back(candidates[entry.second]);
  std::copy(sorted.begin(), sorted.end(), candidates);
}

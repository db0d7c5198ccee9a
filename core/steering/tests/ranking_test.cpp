#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "steering-ranking.h"

namespace {

steering_candidate candidate(uint8_t id, bool foreign, bool is_private, uint32_t penalty,
                             int distance = 0, int pop_penalty = 0, int load_penalty = 0) {
  steering_candidate c{};
  c.ipv4[0] = 10;
  c.ipv4[3] = id;
  c.is_foreign = foreign;
  c.is_private = is_private;
  c.final_penalty = penalty;
  c.distance_km = distance;
  c.pop_penalty = pop_penalty;
  c.pop_load_penalty = load_penalty;
  c.probe_status = penalty == STEERING_PENALTY_NONE ? STEERING_PROBE_ERROR : STEERING_PROBE_OK;
  return c;
}

std::vector<int> ids(const std::vector<steering_candidate>& list) {
  std::vector<int> out;
  out.reserve(list.size());
  for (const steering_candidate& c : list) out.push_back(c.ipv4[3]);
  return out;
}

std::vector<int> rank(std::vector<steering_candidate> list, const steering_ranking_args& args) {
  steering_rank_candidates(list.data(), static_cast<uint32_t>(list.size()), args);
  return ids(list);
}

TEST(SteeringRanking, WorkedExamples) {
  // Distance weight 50, two same-country candidates at 100 and 300 km with penalties 20 and
  // 10: D = 300, P = 20, weighted 0.667 against 0.75, so the nearer one wins.
  std::vector<steering_candidate> two = {candidate(1, false, false, 20, 100),
                                         candidate(2, false, false, 10, 300)};
  steering_ranking_args args{0, 0, 0.5, 0};
  steering_rank_candidates(two.data(), 2, args);
  EXPECT_EQ(ids(two), (std::vector<int>{1, 2}));
  EXPECT_NEAR(two[0].weighted_penalty, 0.667, 0.001);
  EXPECT_NEAR(two[1].weighted_penalty, 0.75, 0.001);

  // A foreign candidate with penalty 5 and a same-country one with 40, thresholds 30 and 20:
  // the weighted penalties decide (the foreign one is nearer here); with a difference
  // threshold of 50 the same-country one goes first.
  std::vector<steering_candidate> mixed = {candidate(1, false, false, 40, 900),
                                           candidate(2, true, false, 5, 100)};
  EXPECT_EQ(rank(mixed, {30, 20, 0.5, 0}), (std::vector<int>{2, 1}));
  EXPECT_EQ(rank(mixed, {30, 50, 0.5, 0}), (std::vector<int>{1, 2}));
  // Below the prioritise threshold the same-country one keeps its priority too.
  EXPECT_EQ(rank(mixed, {41, 20, 0.5, 0}), (std::vector<int>{1, 2}));

  // A foreign private candidate goes before a same-country one that lost its priority,
  // whichever comes first in the list.
  std::vector<steering_candidate> private_foreign = {candidate(1, false, false, 40, 10),
                                                     candidate(2, true, true, 5, 900)};
  EXPECT_EQ(rank(private_foreign, {30, 20, 0.5, 0}), (std::vector<int>{2, 1}));
  std::reverse(private_foreign.begin(), private_foreign.end());
  EXPECT_EQ(rank(private_foreign, {30, 20, 0.5, 0}), (std::vector<int>{2, 1}));

  // Each same-country candidate is judged against each foreign one: against the slow foreign
  // candidate it keeps its priority even though a fast foreign one beats it.
  std::vector<steering_candidate> pairwise = {candidate(1, false, false, 40, 900),
                                              candidate(2, true, false, 10, 100),
                                              candidate(3, true, false, 100, 200)};
  EXPECT_EQ(rank(pairwise, {0, 20, 0.5, 0}), (std::vector<int>{2, 1, 3}));

  // Among foreign candidates being private counts for nothing: the weighted penalty decides.
  std::vector<steering_candidate> foreign = {candidate(1, true, true, 50, 500),
                                             candidate(2, true, false, 10, 100)};
  EXPECT_EQ(rank(foreign, {0, 0, 0.5, 0}), (std::vector<int>{2, 1}));

  // Same country: private first even when it is far and slow; then the weighted penalty.
  std::vector<steering_candidate> local = {candidate(1, false, false, 10, 10),
                                           candidate(2, false, true, 300, 900),
                                           candidate(3, false, false, 5, 5)};
  EXPECT_EQ(rank(local, {0, 0, 0.5, 0}), (std::vector<int>{2, 3, 1}));

  // Candidates without a penalty sort behind every answering one of their tier.
  std::vector<steering_candidate> dead = {candidate(1, true, false, STEERING_PENALTY_NONE, 1),
                                          candidate(2, true, false, 400, 5000),
                                          candidate(3, true, false, 20, 3000)};
  EXPECT_EQ(rank(dead, {0, 0, 0.5, 0}), (std::vector<int>{3, 2, 1}));
}

TEST(SteeringRanking, PopPenaltiesCountAsDistanceWithoutWrapping) {
  // With the km factor the PoPs' own penalties push the first candidate back.
  std::vector<steering_candidate> list = {candidate(1, false, false, 10, 10, 50, 50),
                                          candidate(2, false, false, 10, 100)};
  EXPECT_EQ(rank(list, {0, 0, 1.0, 2}), (std::vector<int>{2, 1}));
  // Penalties at their ceiling times a large factor would wrap a 32-bit product; the order
  // must still put that candidate last.
  std::vector<steering_candidate> huge = {
      candidate(1, false, false, 10, 10, STEERING_MAX_POP_PENALTY_MS, STEERING_MAX_POP_PENALTY_MS),
      candidate(2, false, false, 10, 100)};
  steering_rank_candidates(huge.data(), 2, {0, 0, 1.0, 4000});
  EXPECT_EQ(ids(huge), (std::vector<int>{2, 1}));
  EXPECT_GT(huge[1].weighted_penalty, 1e6);
}

TEST(SteeringRanking, PenaltyArithmetic) {
  struct Case {
    uint32_t rtt;
    int32_t pop_penalty;
    int32_t load_penalty;
    int32_t bonus;
    uint32_t penalty;
  } cases[] = {
      {30, 5, 7, 0, 42},
      {30, 5, 7, 50, 0},      // the bonus beats the sum
      {30, -1000, 0, 0, 30},  // a negative PoP penalty counts as none
      {30, 0, INT32_MIN, 0, 30},
      {30, INT32_MAX, 0, 0, 30 + STEERING_MAX_POP_PENALTY_MS},
      {0xFFFFFFF0u, INT32_MAX, INT32_MAX, 0, STEERING_PENALTY_MAX},  // saturates, never wraps
      {10, 0, 0, -20, 30},                                           // a negative bonus adds
      {10, 0, 0, INT32_MIN, 10 + 2147483648u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(steering_compute_penalty(c.rtt, c.pop_penalty, c.load_penalty, c.bonus), c.penalty)
        << c.rtt << " " << c.pop_penalty << " " << c.load_penalty << " " << c.bonus;
  }
  EXPECT_EQ(steering_distance_weight(50), 0.5);
  EXPECT_EQ(steering_distance_weight(127), 1.0);
  EXPECT_EQ(steering_distance_weight(static_cast<int8_t>(200)), 0.0);  // -56 as a signed byte
}

TEST(SteeringRanking, StatusAnswers) {
  steering_status_answer answer{};
  const std::string good = "10.1.0.7 3 DE !! 25 6 7 8 fra-pop-1 12";
  ASSERT_TRUE(steering_parse_status_answer(good.data(), good.size(), &answer));
  EXPECT_STREQ(answer.address, "10.1.0.7");
  EXPECT_EQ(answer.pop_state, 3);
  EXPECT_STREQ(answer.pop_country, "DE");
  EXPECT_STREQ(answer.client_country, "!!");
  EXPECT_EQ(answer.pop_penalty, 25);
  EXPECT_EQ(answer.answer_value_6, 6);
  EXPECT_EQ(answer.answer_value_7, 7);
  EXPECT_EQ(answer.answer_value_8, 8);
  EXPECT_STREQ(answer.name, "fra-pop-1");
  EXPECT_EQ(answer.pop_load_penalty, 12);

  const std::string clamped = "10.1.0.7 3 DE fr -25 0 0 0 p 99999999";
  ASSERT_TRUE(steering_parse_status_answer(clamped.data(), clamped.size(), &answer));
  EXPECT_EQ(answer.pop_penalty, 0);
  EXPECT_EQ(answer.pop_load_penalty, STEERING_MAX_POP_PENALTY_MS);
  const std::string extra = " 10.1.0.7\t3 DE fr 1 0 0 0 p 2 and more";
  EXPECT_TRUE(steering_parse_status_answer(extra.data(), extra.size(), &answer));

  const std::string refused[] = {
      "",
      "10.1.0.7 3 DE !! 25 6 7 8 fra-pop-1",  // nine fields: the load penalty is missing
      "10.1.0.7 x DE !! 25 6 7 8 fra-pop-1 12",
      "10.1.0.7 3 DEU !! 25 6 7 8 fra-pop-1 12",
      "10.1.0.7 3 DE !! 25 6 7 8 fra-pop-1 12x",
      "10.1.0.7 3 DE !! 2147483648 6 7 8 fra-pop-1 12",
      std::string("10.1.0.7 3 DE !! 25 6 7 8 fra\0pop 12", 36),  // the NUL ends the text
      "10.1.0.7 3 DE !! 25 6 7 8 " + std::string(500, 'n') + " 12",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(steering_parse_status_answer(text.data(), text.size(), &answer)) << text;
  }
  // Only the first STEERING_STATUS_ANSWER_MAX characters count.
  std::string padded = std::string(1100, ' ') + good;
  EXPECT_FALSE(steering_parse_status_answer(padded.data(), padded.size(), &answer));
}

// The order as the rule reads, written from its text apart from the code: negative when a
// goes first.
int rule(const steering_candidate& a, const steering_candidate& b,
         const steering_ranking_args& args) {
  const int weighted = a.weighted_penalty < b.weighted_penalty   ? -1
                       : a.weighted_penalty > b.weighted_penalty ? 1
                                                                 : 0;
  if (a.is_foreign != b.is_foreign) {
    const steering_candidate& same = a.is_foreign ? b : a;
    const steering_candidate& other = a.is_foreign ? a : b;
    const int same_first = a.is_foreign ? 1 : -1;
    const int64_t s = same.final_penalty;
    const int64_t f = other.final_penalty;
    if (same.is_private || s < args.country_prioritise_max_rtt || s < f ||
        s - f < args.country_preferred_max_rtt_diff) {
      return same_first;
    }
    if (other.is_private) return -same_first;
    return weighted;
  }
  if (!a.is_foreign && a.is_private != b.is_private) return a.is_private ? -1 : 1;
  return weighted;
}

// The weighted penalty as the rule defines it.
std::vector<double> weighted_penalties(const std::vector<steering_candidate>& list,
                                       const steering_ranking_args& args) {
  double d = 1;
  double p = 1;
  for (const steering_candidate& c : list) {
    d = std::max(d, double(c.distance_km));
    if (c.final_penalty >= 1 && c.final_penalty <= 0xFFFFFFFEu)
      p = std::max(p, double(c.final_penalty));
  }
  std::vector<double> out;
  for (const steering_candidate& c : list) {
    const double distance_part = (c.distance_km + double(c.pop_load_penalty + c.pop_penalty) *
                                                      args.penalty_ms_to_distance_km) /
                                 d;
    const double penalty_part = c.final_penalty > p ? 2 : c.final_penalty / p;
    out.push_back(args.distance_weight * distance_part + (1 - args.distance_weight) * penalty_part);
  }
  return out;
}

// Whether the rule orders this list consistently: "goes first" transitive, and so is "neither".
bool consistent(const std::vector<steering_candidate>& list, const steering_ranking_args& args) {
  const size_t n = list.size();
  for (size_t a = 0; a < n; ++a) {
    for (size_t b = 0; b < n; ++b) {
      const int ab = rule(list[a], list[b], args);
      if (ab != -rule(list[b], list[a], args)) ADD_FAILURE() << "the rule is not symmetric";
      for (size_t c = 0; c < n; ++c) {
        const int bc = rule(list[b], list[c], args);
        const int ac = rule(list[a], list[c], args);
        if ((ab < 0 && bc < 0 && ac >= 0) || (ab == 0 && bc == 0 && ac != 0)) return false;
      }
    }
  }
  return true;
}

// Random lists: the weighted penalties are the rule's, and every list the rule orders
// consistently comes out in that order; the others come out as
// permutations of themselves.
TEST(SteeringRanking, FollowsTheRuleOnRandomLists) {
  std::mt19937 random(20261219);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n)(random); };
  int ordered = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<steering_candidate> list;
    const uint32_t count = 2 + pick(10);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t penalty = pick(4) == 0 ? STEERING_PENALTY_NONE : pick(200);
      list.push_back(candidate(static_cast<uint8_t>(i + 1), pick(1) == 0, pick(3) == 0, penalty,
                               static_cast<int>(pick(3000)), static_cast<int>(pick(50)),
                               static_cast<int>(pick(50))));
    }
    const steering_ranking_args args{pick(100), pick(100), pick(100) / 100.0, pick(3)};
    const std::vector<double> weighted = weighted_penalties(list, args);

    std::vector<steering_candidate> ranked = list;
    steering_rank_candidates(ranked.data(), count, args);
    std::vector<int> in = ids(list);
    std::vector<int> out = ids(ranked);
    std::sort(in.begin(), in.end());
    std::sort(out.begin(), out.end());
    ASSERT_EQ(out, in) << "round " << round;
    for (const steering_candidate& c : ranked) {
      ASSERT_NEAR(c.weighted_penalty, weighted[c.ipv4[3] - 1], 1e-9) << "round " << round;
    }
    if (!consistent(ranked, args)) continue;
    ++ordered;
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t j = i + 1; j < count; ++j) {
        ASSERT_GE(rule(ranked[j], ranked[i], args), 0)
            << "round " << round << ": " << int(ranked[j].ipv4[3]) << " belongs before "
            << int(ranked[i].ipv4[3]);
      }
    }
  }
  // Both kinds of list were met in numbers.
  EXPECT_GT(ordered, 5000);
  EXPECT_LT(ordered, 19000);
}

}  // namespace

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

// Any list, in any input order: the comparison the sort uses must be a strict weak order, so
// that the ranking is defined and does not depend on where each candidate started.
TEST(SteeringRanking, OrderIsAStrictWeakOrderOnRandomLists) {
  std::mt19937 random(20261219);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n)(random); };
  for (int round = 0; round < 300; ++round) {
    std::vector<steering_candidate> list;
    uint32_t count = 2 + pick(12);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t penalty = pick(4) == 0 ? STEERING_PENALTY_NONE : pick(200);
      list.push_back(candidate(static_cast<uint8_t>(i + 1), pick(1) == 0, pick(3) == 0, penalty,
                               static_cast<int>(pick(3000)), static_cast<int>(pick(50)),
                               static_cast<int>(pick(50))));
    }
    steering_ranking_args args{pick(100), pick(100), pick(100) / 100.0, pick(3)};

    // The first sort fixes the key of each candidate (the weighted penalties); sorting any
    // shuffle of the same candidates again must give the same sequence of keys.
    std::vector<steering_candidate> ranked = list;
    steering_rank_candidates(ranked.data(), count, args);
    auto signature = [](const steering_candidate& c) {
      return std::to_string(c.is_foreign) + std::to_string(c.is_private) + ":" +
             std::to_string(c.final_penalty) + ":" + std::to_string(c.weighted_penalty);
    };
    for (int shuffle = 0; shuffle < 5; ++shuffle) {
      std::vector<steering_candidate> again = list;
      std::shuffle(again.begin(), again.end(), random);
      steering_rank_candidates(again.data(), count, args);
      for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(signature(again[i]), signature(ranked[i])) << "round " << round;
      }
    }
    // Sorting a sorted list changes nothing.
    std::vector<steering_candidate> twice = ranked;
    steering_rank_candidates(twice.data(), count, args);
    EXPECT_EQ(ids(twice), ids(ranked)) << "round " << round;

    // Every answering same-country candidate in front of a foreign one kept its priority by
    // one of its rules; a private one never follows a non-private one of its country.
    uint64_t best_foreign = UINT64_MAX;
    for (const steering_candidate& c : list) {
      if (c.is_foreign) best_foreign = std::min<uint64_t>(best_foreign, c.final_penalty);
    }
    bool seen_foreign = false;
    for (const steering_candidate& c : ranked) {
      if (c.is_foreign) seen_foreign = true;
      if (!c.is_foreign && !seen_foreign && best_foreign != UINT64_MAX) {
        bool kept = c.is_private || c.final_penalty < args.country_prioritise_max_rtt ||
                    c.final_penalty < best_foreign + args.country_preferred_max_rtt_diff;
        if (!kept) {
          // Then it sits among the others only by its weighted penalty, behind no
          // foreign private candidate.
          for (const steering_candidate& f : list) ASSERT_FALSE(f.is_foreign && f.is_private);
        }
      }
    }
  }
}

}  // namespace

// The probe pass against PoP stand-ins in the network lab: each PoP in a namespace of its own
// behind a delayed link, answering the status question with a scripted text.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "status_pop_lab.h"
#include "steering-build-config.h"
#include "steering-probing.h"
#include "steering_engine_util.h"
#include "test_support.h"
#include "vesk-errors.h"

namespace {

using vesk::lab::kStatusPrimaryPort;
using vesk::lab::kStatusSecondaryPort;
using vesk::lab::kWireDelaySlackMs;
using vesk::lab::StatusPop;
using vesk::lab::StatusPopLab;
using vesk::test::DnsQuery;
using vesk::test::LogCapture;

std::vector<steering_candidate> candidates_of(const StatusPopLab& lab) {
  std::vector<steering_candidate> list(lab.size());
  for (size_t i = 0; i < lab.size(); ++i) {
    uint32_t word = lab.address_word(i);
    std::memcpy(list[i].ipv4, &word, sizeof(word));
  }
  return list;
}

steering_probe_args probe_args(uint16_t port = kStatusPrimaryPort, uint8_t retries = 1) {
  steering_probe_args args;
  args.port = htons(port);
  args.query_timeout_sec = 1;
  args.probe_retries = retries;
  return args;
}

struct Pass {
  int result = 0;
  bool use_ipv6 = false;
  steering_probe_stats stats;
};

Pass probe(StatusPopLab& lab, std::vector<steering_candidate>& list,
           const steering_probe_args& args, const char* country = "DE",
           const nat64_args* nat64 = nullptr, const ICancellation* stop = nullptr,
           steering_location_bonus bonus = {}) {
  Pass pass;
  lab.client().run([&] {
    pass.result = steering_probe_pass(args, nat64, country, static_cast<uint32_t>(list.size()),
                                      list.data(), &pass.use_ipv6, bonus, stop, &pass.stats);
  });
  return pass;
}

TEST(SteeringProbing, StatusesAndRoundTripsFromEveryPop) {
  StatusPopLab lab("probe", {
                                {"fra", "DE", 15, 0, 1, 5, 7},
                                {"ber", "DE", 60},
                                {"silent", "DE", 0, 0, 1, 0, 0, "!!", {}},
                                {"odd", "DE"},
                                {"moved", "DE"},
                                {"draining", "DE", 0, 0, 5},
                                {"slow", "DE"},
                            });
  VESK_NEED_LAB(lab);
  std::string asked;  // written on the responder's thread, read after the pass
  uint16_t asked_type = 0;
  lab.set_script(3, [&](const DnsQuery& query, uint16_t) -> std::optional<std::string> {
    asked = query.name;
    asked_type = query.type;
    return "10.77.4.2 1 DE !! 25 6 7 8 odd";  // nine fields
  });
  lab.set_script(4, [](const DnsQuery&, uint16_t) -> std::optional<std::string> {
    return "10.77.99.2 1 DE !! 0 0 0 0 moved 0";  // another PoP's address
  });
  std::vector<steering_candidate> list = candidates_of(lab);
  steering_probe_args args = probe_args();
  args.max_rtt_ms = 400;
  // The last PoP answers after its limit: its wire is quick, its answer is not.
  lab.set_script(6, [&lab](const DnsQuery&, uint16_t) -> std::optional<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    return lab.status_text(6);
  });
  LogCapture log;
  Pass pass = probe(lab, list, args);
  ASSERT_EQ(pass.result, 0);
  EXPECT_EQ(pass.stats.well_formed, 2u);

  // Each PoP was asked the status question over TXT on the primary port.
  for (size_t i = 0; i < lab.size(); ++i) EXPECT_EQ(lab.questions(i, kStatusPrimaryPort), 1u);
  EXPECT_EQ(lab.questions(0, kStatusSecondaryPort), 0u);
  EXPECT_EQ(asked, vesk::steering_config::kStatusQueryName);
  EXPECT_EQ(asked_type, 16);

  const steering_candidate& fra = list[0];
  EXPECT_EQ(fra.probe_status, STEERING_PROBE_OK);
  EXPECT_GE(fra.rtt, 30u - kWireDelaySlackMs);  // 15 ms each way on the wire
  EXPECT_LT(fra.rtt, 200u);
  EXPECT_STREQ(fra.name, "fra");
  EXPECT_STREQ(fra.country_code, "DE");
  EXPECT_EQ(fra.pop_penalty, 5);
  EXPECT_EQ(fra.pop_load_penalty, 7);
  EXPECT_EQ(fra.final_penalty, fra.rtt + 12);
  const steering_candidate& ber = list[1];
  EXPECT_EQ(ber.probe_status, STEERING_PROBE_OK);
  EXPECT_GE(ber.rtt, 120u - kWireDelaySlackMs);
  EXPECT_GT(ber.rtt, fra.rtt);

  EXPECT_EQ(list[2].probe_status, STEERING_PROBE_ERROR);
  EXPECT_EQ(list[2].final_penalty, STEERING_PENALTY_NONE);
  EXPECT_EQ(list[3].probe_status, STEERING_PROBE_MALFORMED);
  EXPECT_EQ(list[4].probe_status, STEERING_PROBE_MALFORMED);
  EXPECT_TRUE(log.contains("malformed (2) answer from candidate: 10.77.5.2"));
  EXPECT_EQ(list[5].probe_status, STEERING_PROBE_BAD_POP_SERVICE_STATUS);
  EXPECT_EQ(list[6].probe_status, STEERING_PROBE_TOO_DISTANT);
  EXPECT_TRUE(log.contains("No answer from candidate: 10.77.3.2"));

  // Ranked: the two answering PoPs first, nearest first.
  EXPECT_EQ(steering_rank_and_log(args.ranking, static_cast<uint32_t>(list.size()), list.data(),
                                  pass.stats.well_formed),
            0);
  EXPECT_STREQ(list[0].name, "fra");
  EXPECT_STREQ(list[1].name, "ber");
  EXPECT_TRUE(log.contains("Sorted candidates:"));
}

TEST(SteeringProbing, RetriesThroughLossKeepTheBestRoundTrip) {
  StatusPopLab lab("loss", {{"lossy", "DE", 10, 30}, {"steady", "DE", 30}});
  VESK_NEED_LAB(lab);
  std::vector<steering_candidate> list = candidates_of(lab);
  Pass pass = probe(lab, list, probe_args(kStatusPrimaryPort, 8));
  ASSERT_EQ(pass.result, 0);
  // Eight tries at three losses in ten: the lossy PoP answered at least once.
  ASSERT_EQ(list[0].probe_status, STEERING_PROBE_OK)
      << "the lossy PoP lost all " << lab.questions(0, kStatusPrimaryPort) << " questions";
  EXPECT_EQ(list[1].probe_status, STEERING_PROBE_OK);
  EXPECT_EQ(list[1].probe_retry_count, 8);
  for (int attempt = 0; attempt < 8; ++attempt) {
    EXPECT_GE(list[1].probe_rtt_per_retry[attempt], int(60 - kWireDelaySlackMs)) << attempt;
  }
  // Its best round trip is its RTT, and the questions it lost count as -1.
  int unanswered = 0;
  int best = INT32_MAX;
  for (int attempt = 0; attempt < list[0].probe_retry_count; ++attempt) {
    int rtt = list[0].probe_rtt_per_retry[attempt];
    if (rtt < 0) {
      unanswered++;
    } else {
      best = std::min(best, rtt);
    }
  }
  EXPECT_EQ(static_cast<int>(list[0].rtt), best);
  EXPECT_GE(best, int(20 - kWireDelaySlackMs));
  EXPECT_LT(unanswered, list[0].probe_retry_count);
}

TEST(SteeringProbing, CountryViewsFixedRoundTripsAndTheChinaRule) {
  StatusPopLab lab("cc", {
                             {"fra", "DE", 0, 0, 1, 0, 0, "DE"},
                             {"par", "FR", 0, 0, 1, 0, 0, "FR"},
                             {"sha", "CN", 0, 0, 1, 0, 0, "!!"},
                             {"muc", "DE", 0, 0, 1, 0, 0, "de"},
                         });
  VESK_NEED_LAB(lab);
  std::vector<steering_candidate> list = candidates_of(lab);
  list[1].is_foreign = true;
  // A location bonus counts for a same-country candidate with a location, and never makes the
  // penalty negative.
  list[3].location = reinterpret_cast<const SteeringLocation*>(&list);
  steering_probe_args args = probe_args();
  args.check_client_country = true;
  args.fixed_rtt_ms = 50;
  LogCapture log;
  Pass pass =
      probe(lab, list, args, "DE", nullptr, nullptr, [](const steering_candidate&) { return 80; });
  ASSERT_EQ(pass.result, 0);
  EXPECT_EQ(pass.stats.agree, 2u);
  EXPECT_EQ(pass.stats.disagree, 1u);
  EXPECT_EQ(pass.stats.china_violations, 1u);
  EXPECT_TRUE(log.contains("Client cc is DE, but probing returned cc FR"));
  EXPECT_TRUE(log.contains("Using fixed RTT for probing: 50"));
  for (const steering_candidate& c : list) EXPECT_EQ(c.rtt, 50u) << c.name;
  EXPECT_EQ(list[0].final_penalty, 50u);
  EXPECT_EQ(list[1].final_penalty, 50u);
  // A Chinese PoP for a client it cannot place is refused, though its answer was read.
  EXPECT_EQ(list[2].probe_status, STEERING_PROBE_ERROR);
  EXPECT_STREQ(list[2].name, "sha");
  EXPECT_EQ(list[2].final_penalty, STEERING_PENALTY_NONE);
  EXPECT_EQ(list[3].final_penalty, 0u);
}

TEST(SteeringProbing, Nat64AddressesAndTheStopRequest) {
  StatusPopLab lab("nat", {{"fra", "DE", 0, 0, 1, 0, 0, "!!", {kStatusPrimaryPort}, true},
                           {"ber", "DE", 0, 0, 1, 0, 0, "!!", {kStatusPrimaryPort}, true}});
  VESK_NEED_LAB(lab);
  // The PoPs answer only over their NAT64 addresses, with their IPv4 addresses in the text.
  for (size_t i = 0; i < lab.size(); ++i) {
    lab.set_script(i, [&lab, i](const DnsQuery& query, uint16_t) -> std::optional<std::string> {
      if (query.source_address.find(':') == std::string::npos) return std::nullopt;
      return lab.status_text(i);
    });
  }
  nat64_args nat64 = steering_test::nat64_block(1);  // IPv6 only behind NAT64

  std::vector<steering_candidate> plain = candidates_of(lab);
  Pass v4 = probe(lab, plain, probe_args());
  EXPECT_EQ(v4.stats.well_formed, 0u);
  EXPECT_FALSE(v4.use_ipv6);

  std::vector<steering_candidate> list = candidates_of(lab);
  Pass pass = probe(lab, list, probe_args(), "DE", &nat64);
  ASSERT_EQ(pass.result, 0);
  EXPECT_TRUE(pass.use_ipv6);
  EXPECT_EQ(pass.stats.well_formed, 2u);
  EXPECT_EQ(list[0].probe_status, STEERING_PROBE_OK);

  // A stop request ends the pass at once, with the engine's cancellation.
  AtomicStopFlag stop;
  stop.set();
  std::vector<steering_candidate> stopped = candidates_of(lab);
  auto start = std::chrono::steady_clock::now();
  Pass cancelled = probe(lab, stopped, probe_args(kStatusSecondaryPort, 3), "DE", nullptr, &stop);
  EXPECT_EQ(cancelled.result, -ERR_USER_INTERRUPTED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace

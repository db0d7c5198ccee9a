#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "SAPopSelectionResults.h"
#include "SAPopSelectionSettings.h"
#include "SAPopSelectionWorker.h"
#include "VeskContext.h"
#include "steering-build-config.h"
#include "steering_test_util.h"
#include "vesk-errors.h"
#include "string_session.h"
#include "vesk-http-server.h"

namespace {

using vesk::test::LogCapture;
using vesk::test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// The body of the page, after checking that it is a 200 JSON answer.
std::string fetch_page(const std::string& path) {
  vesk::test::StringSession session(vesk::test::StringSession::get(path));
  buf_chain_ptr response = vesk_http_server_handle_request(nullptr, &session);
  EXPECT_TRUE(response);
  if (!response) return "";
  std::string text;
  char block[4096];
  size_t n = 0;
  for (uint64_t offset = 0;
       (n = buf_chain_read_at(response.get(), block, sizeof(block), offset)) > 0; offset += n) {
    text.append(block, n);
  }
  EXPECT_EQ(text.rfind("HTTP/1.1 200", 0), 0u) << text;
  EXPECT_NE(text.find("Content-Type: application/json"), std::string::npos) << text;
  size_t body = text.find("\r\n\r\n");
  return body == std::string::npos ? "" : text.substr(body + 4);
}

nlohmann::ordered_json samples_page() {
  return nlohmann::ordered_json::parse(fetch_page("/vesklib/steering/samples.json"));
}

std::unique_ptr<SAPopSelectionSample> sample_with(int32_t result, int32_t code) {
  auto sample = std::make_unique<SAPopSelectionSample>();
  sample->result = result;
  sample->error_code = code;
  sample->timestamp_ms = 1700000000123;
  return sample;
}

TEST(PopSelectionResults, FreshStoreAndTheLastTenOfTwelve) {
  // Each in a child of its own: the store lives as long as the process.
  EXPECT_EQ(vesk::test::run_in_child([] { return fetch_page("/vesklib/steering/samples.json"); }),
            "{\n    \"total_runs\": 0,\n    \"returned\": 0,\n    \"capacity\": 10,\n"
            "    \"samples\": []\n}");
  EXPECT_EQ(vesk::test::run_in_child([] {
              for (int i = 0; i < 12; ++i) {
                SAPopSelectionResults::instance().record(sample_with(SA_POP_SELECTION_SUCCESS, 0));
              }
              SAPopSelectionResults::instance().record(nullptr);
              auto page = samples_page();
              std::string runs;
              for (const auto& s : page["samples"])
                runs += std::to_string(s["run"].get<int>()) + " ";
              return page["total_runs"].dump() + " " + page["returned"].dump() + " " +
                     page["capacity"].dump() + " | " + runs;
            }),
            "12 10 10 | 3 4 5 6 7 8 9 10 11 12 ");
}

TEST(PopSelectionResults, SampleAndCandidateFieldsInTheirOrder) {
  auto sample = sample_with(SA_POP_SELECTION_SUCCESS, 0);
  sample->duration_ms = 850;
  sample->probe_success = true;
  sample->geo_country = "DE";
  steering_candidate c{};
  inet_pton(AF_INET, "203.0.113.9", c.ipv4);
  std::strcpy(c.name, "fra1");
  std::strcpy(c.country_code, "DE");
  c.rtt = 23;
  c.final_penalty = 40;
  c.weighted_penalty = 0.5;
  c.pop_status = 1;
  c.pop_penalty = -2;
  c.pop_load = 30;
  c.pop_load_penalty = 6;
  c.probe_status = STEERING_PROBE_TOO_DISTANT;
  sample->candidates.push_back(SAPopSelectionCandidate::fromSteeringCandidate(c));
  c.probe_status = 7;
  sample->candidates.push_back(SAPopSelectionCandidate::fromSteeringCandidate(c));
  SAPopSelectionResults::instance().record(std::move(sample));
  SAPopSelectionResults::instance().record(sample_with(SA_POP_SELECTION_SKIPPED, ERR_INTERNAL));
  auto failed = sample_with(SA_POP_SELECTION_FAILURE, ERR_BAD_STEERING_FILE);
  SAPopSelectionResults::instance().record(std::move(failed));
  SAPopSelectionResults::instance().record(sample_with(42, 0));

  const nlohmann::ordered_json page = samples_page();
  const auto& samples = page["samples"];
  ASSERT_GE(samples.size(), 4u);
  const auto& ok = samples[samples.size() - 4];
  EXPECT_EQ(
      ok.dump(),
      R"({"run":)" + ok["run"].dump() +
          R"(,"time":"2023-11-14 22:13:20.123 UTC","timestamp_ms":1700000000123,)"
          R"("duration_ms":850,"result":"success","error_code":0,"error":"ERR_OK",)"
          R"("probe_success":true,"geo_country":"DE","candidates":[{"ip":"203.0.113.9",)"
          R"("name":"fra1","country":"DE","rtt_ms":23,"status":"too-distant","pop_status":1,)"
          R"("pop_penalty":-2,"pop_load":30,"pop_load_penalty":6,"penalty":40,)"
          R"("weighted_normalized_penalty":0.5},{"ip":"203.0.113.9","name":"fra1",)"
          R"("country":"DE","rtt_ms":23,"status":"unknown","pop_status":1,"pop_penalty":-2,)"
          R"("pop_load":30,"pop_load_penalty":6,"penalty":40,"weighted_normalized_penalty":0.5}]})");
  const auto& skipped = samples[samples.size() - 3];
  EXPECT_EQ(skipped["result"], "skipped");
  EXPECT_EQ(skipped["error_code"], 77);
  EXPECT_EQ(skipped["error"], "ERR_INTERNAL");
  EXPECT_TRUE(skipped["candidates"].empty());
  const auto& failure = samples[samples.size() - 2];
  EXPECT_EQ(failure["result"], "failure");
  EXPECT_EQ(failure["error"], "ERR_BAD_STEERING_FILE");
  EXPECT_EQ(failure["geo_country"], "");
  EXPECT_EQ(samples.back()["result"], "unknown");
}

TEST(PopSelectionResults, ReadersNeverSeeAHalfRecordedSample) {
  // The results are process-wide: fill every slot first, so that samples an earlier test left
  // behind are not taken for half-recorded ones.
  const auto record_nl = [] {
    auto sample = sample_with(SA_POP_SELECTION_SUCCESS, 0);
    sample->geo_country = "NL";
    sample->candidates.resize(3);
    SAPopSelectionResults::instance().record(std::move(sample));
  };
  for (size_t i = 0; i < SAPopSelectionResults::kCapacity; ++i) record_nl();
  std::atomic<bool> done{false};
  std::thread reader([&done] {
    while (!done) {
      nlohmann::ordered_json page;
      SAPopSelectionResults::instance().report(page);
      uint64_t previous = 0;
      for (const auto& s : page["samples"]) {
        EXPECT_GT(s["run"].get<uint64_t>(), previous);
        previous = s["run"].get<uint64_t>();
        EXPECT_EQ(s["geo_country"], "NL");
        EXPECT_EQ(s["candidates"].size(), 3u);
      }
    }
  });
  std::thread writer([&record_nl] {
    for (int i = 0; i < 300; ++i) record_nl();
  });
  writer.join();
  done = true;
  reader.join();
}

TEST(PopSelectionSettings, OwnCopyOverTheBuiltInAddresses) {
  TempDir dir;
  device_info device{};
  std::strcpy(device.client_version_name, "1.2.3");
  device.device_id = 77;
  SAPopSelectionSettings settings(&device, dir.path(), "1.2.3", formation_from_str("dev"));
  char agent[64];
  settings.clientGeoinfoUserAgent(agent, sizeof(agent));
  EXPECT_STREQ(agent, "vesk-sdp-client/1.2.3-linux");
  char small[10];
  std::memset(small, 'z', sizeof(small));
  settings.clientGeoinfoUserAgent(small, sizeof(small));
  EXPECT_STREQ(small, "vesk-sdp-");
  settings.clientGeoinfoUserAgent(nullptr, 10);
  settings.clientGeoinfoUserAgent(small, 0);
  EXPECT_EQ(settings.caPath(), nullptr);
  EXPECT_EQ(settings.formation(), formation_from_str("dev"));
  EXPECT_STREQ(settings.workFolder(), dir.path().c_str());
  EXPECT_EQ(std::string(settings.geoinfoUrl()),
            std::string(vesk::steering_config::kGeoinfoBaseProduction) + "/pub/getMyLocation");
  EXPECT_EQ(std::string(settings.countryLimitationsUrl()),
            std::string(vesk::steering_config::kCountryLimitationsBaseProduction) +
                "/country_limitation.json");
  EXPECT_TRUE(settings.isSaPopSelectionFlow());
  EXPECT_EQ(settings.networkType(), 0);
  EXPECT_NE(settings.nat64Args(), nullptr);
  EXPECT_EQ(settings.nat64Args()->state, 0);
  EXPECT_TRUE(settings.dtlsPortSwapCountries().empty());
  EXPECT_EQ(settings.deviceInfo()->device_id, 77u);
  EXPECT_TRUE(settings.allowTcpConnection());
  EXPECT_FALSE(settings.forceTcpConnection());
  VeskSettings defaults{};
  settings_copy_defaults(&defaults);
  EXPECT_EQ(settings.numCandidates(), defaults.steering_n_candidates);

  // The account's file wins where it has a key; other keys keep their earlier values.
  vesk::test::write_file(dir.file("1001-settings.json"),
                         R"({"steering_geoinfo_url": "https://geo.example.test/pub/getMyLocation",
                             "steering_n_candidates": 9})");
  settings.loadAccountSettings(1001);
  EXPECT_STREQ(settings.geoinfoUrl(), "https://geo.example.test/pub/getMyLocation");
  EXPECT_EQ(settings.numCandidates(), 9u);
  EXPECT_EQ(std::string(settings.countryLimitationsUrl()),
            std::string(vesk::steering_config::kCountryLimitationsBaseProduction) +
                "/country_limitation.json");
  settings.loadAccountSettings(2002);  // no such file
  EXPECT_EQ(settings.numCandidates(), 9u);
}

TEST(PopSelectionSettings, PortsFromTheConnectPort) {
  struct Case {
    uint32_t port;
    uint16_t primary;
    uint16_t secondary;
  } cases[] = {{443, 443, 1337}, {8443, 8443, 443}, {0, 443, 1337}};
  for (const Case& c : cases) {
    uint16_t primary = 0;
    uint16_t secondary = 0;
    sa_pop_selection_ports(c.port, &primary, &secondary);
    EXPECT_EQ(primary, c.primary) << c.port;
    EXPECT_EQ(secondary, c.secondary) << c.port;
  }
}

// What the fake steering of the tests does in a run, set by the test.
struct RunScript {
  std::mutex lock;
  std::condition_variable changed;
  int code = ERR_OK;
  bool hold = false;  // the run waits until released or stopped
  bool throws = false;
  int runs = 0;
  // What each run's steering was built with (the borrowed objects live only with the worker).
  struct Seen {
    std::string pop_name;
    std::string pop_address;
    std::string user_agent;
    uint32_t account_id;
    uint64_t user_id;
    uint16_t primary_port;
    uint16_t secondary_port;
    bool local_address;
    bool has_sleep;
  };
  std::vector<Seen> seen;

  void set_hold(bool value) {
    std::lock_guard<std::mutex> guard(lock);
    hold = value;
    changed.notify_all();
  }
  int run_count() {
    std::lock_guard<std::mutex> guard(lock);
    return runs;
  }
};

class FakeSteering final : public IPopSelectionSteering {
 public:
  FakeSteering(RunScript& script, const PopSelectionSteeringArgs& args)
      : script_(script), args_(args) {}
  void log(int) const override {}
  int getRequiredInfoAndCandidates(PopSelectionOutput* out) override {
    std::unique_lock<std::mutex> guard(script_.lock);
    ++script_.runs;
    script_.changed.notify_all();
    while (script_.hold && !args_.stop->isStopRequested()) {
      script_.changed.wait_for(guard, 5ms);
    }
    if (script_.throws) throw std::runtime_error("probe socket exploded");
    if (args_.stop->isStopRequested()) return ERR_USER_INTERRUPTED;
    if (script_.code != ERR_OK) return script_.code;
    out->geo = GeoInfo("NL", 52.37, 4.9);
    out->probe_succeeded = true;
    out->candidate_count = 2;
    out->candidates.reset(static_cast<steering_candidate*>(calloc(2, sizeof(steering_candidate))));
    std::strcpy(out->candidates.get()[0].name, "ams1");
    std::strcpy(out->candidates.get()[1].name, "fra1");
    return ERR_OK;
  }

 private:
  RunScript& script_;
  PopSelectionSteeringArgs args_;
};

// A context whose tunnel is authenticated, with the connect snapshot the selection needs.
class PopSelectionWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.tunnel.state = STATE_AUTHENTICATED;
    context_.work_folder_path = dir_.path();
    context_.setConnectArgSnapshot({1001, 42, 8443, 0});
    context_.tunnel.pop_name = "fra1";
    sockaddr_set_ipv4(inet_addr("203.0.113.9"), htons(443), &context_.tunnel.server_addr);
    context_.cb.get_device_info = [](void*, device_info* info) {
      std::strcpy(info->client_version_name, "4.5.6");
      return 0;
    };
    options_.make_steering = [this](const PopSelectionSteeringArgs& args) {
      {
        std::lock_guard<std::mutex> guard(script_.lock);
        char agent[64];
        args.settings->clientGeoinfoUserAgent(agent, sizeof(agent));
        const ISteeringRuntimeArgs& r = *args.runtime_args;
        script_.seen.push_back({args.connected_pop_name, args.connected_pop_address, agent,
                                r.accountId(), r.userId(), r.primaryPort(), r.secondaryPort(),
                                r.localAddress().present, args.sleep != nullptr});
      }
      return std::make_unique<FakeSteering>(script_, args);
    };
    options_.minute = 20ms;
  }
  // Samples recorded since the test started, oldest first.
  std::vector<nlohmann::ordered_json> new_samples() {
    std::vector<nlohmann::ordered_json> out;
    const nlohmann::ordered_json page = samples_page();
    for (const auto& s : page["samples"]) {
      if (s["run"].get<uint64_t>() > first_run_) out.push_back(s);
    }
    return out;
  }
  uint64_t last_run() {
    auto page = samples_page();
    return page["total_runs"].get<uint64_t>();
  }

  TempDir dir_;
  VeskContext context_;
  RunScript script_;
  SAPopSelectionOptions options_;
  uint64_t first_run_ = last_run();
};

TEST_F(PopSelectionWorker, IntervalsFollowTheConfiguredMinutes) {
  auto worker = SAPopSelectionWorker::create(&context_, options_);
  ASSERT_TRUE(worker);
  struct Case {
    uint32_t configured;
    int64_t used;
  } cases[] = {{0, 5}, {1, 3}, {2, 3}, {3, 3}, {4, 4}, {90, 90}};
  for (const Case& c : cases) {
    worker->setIntervalFromConfig(c.configured);
    EXPECT_EQ(worker->intervalMinutes(), c.used) << c.configured;
  }
}

TEST_F(PopSelectionWorker, RunsAtOnceThenAtTheIntervalAndFeedsThePage) {
  SAPopSelectionSlot slot(options_);
  context_.settings.sa_pop_selection_enabled = true;
  context_.settings.sa_pop_selection_interval_mins = 1;  // 3 minutes of 20 ms
  slot.onSaPopSelectionTunnelAuthenticated(&context_);
  ASSERT_NE(slot.selection(), nullptr);
  ASSERT_TRUE(vesk::test::eventually([&] { return new_samples().size() >= 3; }));
  slot.stopSaPopSelection();
  auto samples = new_samples();
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i]["result"], "success");
    EXPECT_EQ(samples[i]["geo_country"], "NL");
    EXPECT_EQ(samples[i]["probe_success"], true);
    ASSERT_EQ(samples[i]["candidates"].size(), 2u);
    EXPECT_EQ(samples[i]["candidates"][1]["name"], "fra1");
    if (i > 0) {
      const auto gap = samples[i]["timestamp_ms"].get<uint64_t>() -
                       samples[i - 1]["timestamp_ms"].get<uint64_t>();
      EXPECT_GE(gap, 60u) << i;
    }
  }
  // Each run had its own steering, given the tunnel's PoP and the worker's sleep and stop.
  std::lock_guard<std::mutex> guard(script_.lock);
  ASSERT_GE(script_.seen.size(), 3u);
  const RunScript::Seen& seen = script_.seen[0];
  EXPECT_EQ(seen.pop_name, "fra1");
  EXPECT_EQ(seen.pop_address, "203.0.113.9");
  EXPECT_EQ(seen.account_id, 1001u);
  EXPECT_EQ(seen.user_id, SA_POP_SELECTION_USER_ID_PRESENT | 42);
  EXPECT_EQ(seen.primary_port, 8443);
  EXPECT_EQ(seen.secondary_port, 443);
  EXPECT_FALSE(seen.local_address);
  EXPECT_EQ(seen.user_agent, "vesk-sdp-client/4.5.6-linux");
  EXPECT_TRUE(seen.has_sleep);
}

TEST_F(PopSelectionWorker, DisablingParksAfterTheRunAndEnablingRunsAtOnce) {
  SAPopSelectionSlot slot(options_);
  script_.set_hold(true);
  slot.updateSaPopSelection(&context_, true, 4);  // 80 ms between runs
  ASSERT_NE(slot.selection(), nullptr);
  ASSERT_TRUE(vesk::test::eventually([&] { return script_.run_count() == 1; }));
  slot.updateSaPopSelection(&context_, false, 4);
  script_.set_hold(false);
  ASSERT_TRUE(vesk::test::eventually([&] { return new_samples().size() == 1; }));
  EXPECT_EQ(new_samples()[0]["result"], "success");
  // Parked: no run in many intervals.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(script_.run_count(), 1);
  // Reopened with a long interval (400 ms): the run comes at once, not after the interval.
  const auto reopened = Clock::now();
  slot.updateSaPopSelection(&context_, true, 20);
  ASSERT_TRUE(vesk::test::eventually([&] { return script_.run_count() == 2; }));
  EXPECT_LT(Clock::now() - reopened, 300ms);
}

TEST_F(PopSelectionWorker, TunnelEndStopsTheRunningSelectionAsCancelled) {
  SAPopSelectionSlot slot(options_);
  script_.set_hold(true);
  slot.updateSaPopSelection(&context_, true, 5);
  ASSERT_TRUE(vesk::test::eventually([&] { return script_.run_count() == 1; }));
  const auto stopping = Clock::now();
  slot.stopSaPopSelection();
  EXPECT_LT(Clock::now() - stopping, 1s);
  EXPECT_EQ(slot.selection(), nullptr);
  auto samples = new_samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0]["result"], "cancelled");
  EXPECT_EQ(samples[0]["error"], "ERR_USER_INTERRUPTED");
  EXPECT_TRUE(samples[0]["candidates"].empty());
}

TEST_F(PopSelectionWorker, FailuresAndExceptionsAreRecordedAndTheWorkerGoesOn) {
  auto worker = SAPopSelectionWorker::create(&context_, options_);
  ASSERT_TRUE(worker);
  script_.code = ERR_BAD_STEERING_FILE;
  EXPECT_EQ(worker->executePopSelection(), SA_POP_SELECTION_FAILURE);
  script_.throws = true;
  LogCapture log;
  EXPECT_EQ(worker->executePopSelection(), SA_POP_SELECTION_FAILURE);
  EXPECT_TRUE(log.contains("Exception during PoP selection: probe socket exploded"));
  auto samples = new_samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0]["error"], "ERR_BAD_STEERING_FILE");
  EXPECT_EQ(samples[0]["geo_country"], "");
  EXPECT_EQ(samples[1]["error"], "ERR_INTERNAL");

  SAPopSelectionOptions no_steering;
  SAPopSelectionWorker bare(nullptr, nullptr, "", "", SAPopSelectionResults::instance(),
                            no_steering);
  EXPECT_EQ(bare.executePopSelection(), SA_POP_SELECTION_SKIPPED);
  EXPECT_TRUE(log.contains("executePopSelection: session context missing"));
  EXPECT_EQ(new_samples().back()["error_code"], ERR_INTERNAL);
}

TEST_F(PopSelectionWorker, SleepEndsEarlyOnlyForAStop) {
  auto worker = SAPopSelectionWorker::create(&context_, options_);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->start());
  EXPECT_TRUE(worker->start());  // already running
  worker->reconcileRunGate(false);
  const auto start = Clock::now();
  EXPECT_TRUE(worker->sleep(1));
  EXPECT_GE(Clock::now() - start, 1s);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    worker->stop();
  });
  const auto before_stop = Clock::now();
  EXPECT_FALSE(worker->sleep(30));
  EXPECT_LT(Clock::now() - before_stop, 5s);
  stopper.join();
  EXPECT_TRUE(worker->isStopRequested());
  EXPECT_FALSE(worker->sleep(1));
}

TEST_F(PopSelectionWorker, ContextStateDecidesWhetherThereIsASelection) {
  SAPopSelectionSlot slot(options_);
  LogCapture log;
  context_.tunnel.state = STATE_CONNECTED_UNAUTH;
  context_.settings.sa_pop_selection_enabled = true;
  slot.onSaPopSelectionTunnelAuthenticated(&context_);
  EXPECT_EQ(slot.selection(), nullptr);
  EXPECT_TRUE(
      log.contains("VeskContext::onSaPopSelectionTunnelAuthenticated skipped - state is "
                   "STATE_CONNECTED_UNAUTH"));

  context_.tunnel.state = STATE_AUTHENTICATED;
  slot.updateSaPopSelection(&context_, false, 5);
  EXPECT_EQ(slot.selection(), nullptr);  // disabled and none yet: nothing to do
  slot.updateSaPopSelection(&context_, true, 0);
  ASSERT_NE(slot.selection(), nullptr);
  EXPECT_EQ(slot.selection()->worker().intervalMinutes(), 5);
  slot.updateSaPopSelection(&context_, true, 2);
  EXPECT_EQ(slot.selection()->worker().intervalMinutes(), 3);
  context_.tunnel.state = STATE_CONNECTED_UNAUTH;
  slot.updateSaPopSelection(&context_, true, 2);
  EXPECT_EQ(slot.selection(), nullptr);

  context_.tunnel.state = STATE_AUTHENTICATED;
  slot.updateSaPopSelection(&context_, true, 5);
  ASSERT_NE(slot.selection(), nullptr);
  slot.releaseSaPopSelection(&context_);
  EXPECT_EQ(slot.selection(), nullptr);
  VeskContext::ConnectArgSnapshot snap{};
  EXPECT_FALSE(context_.getConnectArgSnapshot(&snap));
  // Without a snapshot no worker can be made.
  slot.updateSaPopSelection(&context_, true, 5);
  EXPECT_EQ(slot.selection(), nullptr);
  EXPECT_TRUE(log.contains(
      "SAPopSelectionWorker::create: no connect_arg snapshot on VeskContext; skipping"));
}

TEST_F(PopSelectionWorker, MissingWorkFolderLeavesNoWorker) {
  context_.work_folder_path.clear();
  LogCapture log;
  EXPECT_FALSE(SAPopSelectionWorker::create(&context_, options_));
  EXPECT_TRUE(log.contains("buildSAPopSelectionSettings: work_folder_path is missing"));
  EXPECT_TRUE(log.contains("SAPopSelectionWorker::create: failed to build settings"));

  // A device record without a version names it "unknown"; the connect port 443 keeps 1337.
  context_.work_folder_path = dir_.path();
  context_.cb.get_device_info = [](void*, device_info*) { return 0; };
  context_.setConnectArgSnapshot({1001, -1, 443, 0});
  sockaddr_set_ipv4(inet_addr("192.0.2.50"), 0, &context_.tunnel.local_if_addr);
  auto worker = SAPopSelectionWorker::create(&context_, options_);
  ASSERT_TRUE(worker);
  worker->executePopSelection();
  std::lock_guard<std::mutex> guard(script_.lock);
  ASSERT_EQ(script_.seen.size(), 1u);
  EXPECT_EQ(script_.seen[0].user_agent, "vesk-sdp-client/unknown-linux");
  EXPECT_EQ(script_.seen[0].user_id, 0u);
  EXPECT_EQ(script_.seen[0].secondary_port, 1337);
  EXPECT_TRUE(script_.seen[0].local_address);
}

}  // namespace

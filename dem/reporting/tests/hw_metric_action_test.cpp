// The hardware-metrics action through its task on virtual time, posting to the HTTPS stand-in
// (its test CA trusted through SSL_CERT_FILE): each attempt's exchange is the real one, run to
// its end on a loop of its own while virtual time stands still, so the schedule is exact in
// virtual seconds and the bodies are what went over TLS (read back with protoc). The schedule
// and the private-address gate run in a lab namespace with dnsmasq answering the API's name.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HWMetricAction.h"
#include "Task.h"
#include "https_server.h"
#include "test_support.h"
#include "tunnel_api_lab.h"
#include "virtual_time.h"

namespace vesk::dem {
namespace {

using namespace std::chrono_literals;
using test::VirtualClock;
using vesk::test::http_answer;
using vesk::test::HttpsServer;
using Metrics = BasicHWMetricAction<VirtualClock>;
using Values = std::map<std::int32_t, perf::CounterValue>;

// Counters whose values are a function of the virtual second of the sample.
class ScriptedCounters final : public perf::CounterCollector {
 public:
  explicit ScriptedCounters(std::function<Values(std::int64_t)> script)
      : script_(std::move(script)) {}
  void iterateCounters() override { values_ = script_(VirtualClock::seconds()); }
  void addCounter(std::int32_t id) override { added.push_back(id); }
  std::optional<perf::CounterValue> getCounter(std::int32_t id) override {
    const auto found = values_.find(id);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  bool supportedCounter(std::int32_t) override { return true; }

  std::vector<std::int32_t> added;

 private:
  std::function<Values(std::int64_t)> script_;
  Values values_;
};

// The real POST over TLS, on a loop and a thread of its own: the action's loop (and with it
// virtual time) waits for it. Each attempt's virtual second is recorded, answered or not.
struct BlockingExchange {
  std::vector<std::int64_t> attempts;

  HardwareMetricsExchange exchange() {
    return [this](const HttpRequestParams& params)
               -> boost::asio::awaitable<std::optional<HttpResponse>> {
      attempts.push_back(VirtualClock::seconds());
      std::optional<HttpResponse> response;
      std::exception_ptr failure;
      // Made by the calling thread, it is in the calling thread's namespaces.
      std::thread worker([&] {
        boost::asio::io_context io;
        auto answer = boost::asio::co_spawn(io, postOverTls(params), boost::asio::use_future);
        io.run();
        try {
          response = answer.get();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      worker.join();
      if (failure) std::rethrow_exception(failure);
      co_return response;
    };
  }
};

struct Post {
  std::int64_t second;
  vesk::test::HttpRequest request;
};

class HWMetricActionTest : public test::VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    ASSERT_TRUE(server.start());
    setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    listen(server);
  }
  void TearDown() override {
    if (task) {
      task->requestStop();
      runUntil([&] { return task->isStopped(); }, 100s);
    }
  }

  void listen(HttpsServer& on) {
    on.route("/client_upload", [this](const vesk::test::HttpRequest& request) {
      std::lock_guard lock(mutex);
      posts.push_back({VirtualClock::seconds(), request});
      return answer(static_cast<int>(posts.size()));
    });
  }
  void setAnswer(std::function<vesk::test::HttpResponse(int)> next) {
    std::lock_guard lock(mutex);
    answer = std::move(next);
  }
  std::vector<Post> seen() {
    std::lock_guard lock(mutex);
    return posts;
  }
  std::vector<std::int64_t> postSeconds() {
    std::vector<std::int64_t> seconds;
    for (const Post& post : seen()) seconds.push_back(post.second);
    return seconds;
  }

  TunnelApiHost loopback() const {
    return {"127.0.0.1", static_cast<std::uint16_t>(server.port())};
  }
  std::shared_ptr<Metrics> make(bool ignorePrivateIp, std::optional<std::int64_t> interval = 30,
                                std::optional<TunnelApiHost> api = std::nullopt) {
    auto action =
        std::make_shared<Metrics>(ctx, counters, nullptr, 4660, "host-1", interval, ignorePrivateIp,
                                  api ? *api : loopback(), exchange.exchange());
    action->setMacAddress("02-00-5E-10-00-01");
    action->setDemIdentification(5, 77, 9);
    actions.push_back(action);  // kept until the task has stopped (TearDown)
    return action;
  }
  void start(Metrics& action) {
    action.delayFirstRun();
    task = std::make_unique<Task>(action);
    task->start();
  }
  void runTo(std::int64_t second) {
    ASSERT_TRUE(runUntil([=] { return VirtualClock::seconds() >= second; }));
  }

  std::mutex mutex;
  std::vector<Post> posts;  // guarded by mutex
  // guarded by mutex
  std::function<vesk::test::HttpResponse(int)> answer = [](int) { return http_answer(200); };
  std::shared_ptr<ScriptedCounters> counters = std::make_shared<ScriptedCounters>([](std::int64_t) {
    return Values{{1, 12.0}, {4, 40.0}};
  });
  BlockingExchange exchange;
  HttpsServer server;
  std::vector<std::shared_ptr<Metrics>> actions;
  std::unique_ptr<Task> task;
};

std::string withoutTimestamp(const std::string& text) {
  return std::regex_replace(text, std::regex("  timestamp: [0-9]+\n"), "");
}

std::string decode(const std::string& body) {
  return withoutTimestamp(vesk::test::protoc_decode("proto.dataflow.measures.MeasureWrapper",
                                                    "measures_dem.proto", body));
}

// Up to second 15 the CPU alternates 10.9 and 20.2 % (10 and 20 as whole numbers, mean 15),
// memory is 0 and the Wi-Fi counters give "lab" at -55 dBm; after it the CPU stays below 1 %,
// memory is 75 % and the Wi-Fi counters are silent. Posts 15 s after the start and then every
// 30 s, each with the averages of its own interval; the next run starts over.
Values alternating(std::int64_t second) {
  if (second <= 15) {
    return {{1, second % 2 == 0 ? 10.9 : 20.2}, {4, 0.0}, {5, -55.0}, {6, std::string("lab")}};
  }
  return {{1, 0.4}, {4, 75.0}};
}

constexpr const char* kFirstReport = R"(base_fields {
  user_id: 77
  account_id: 5
  site_id: 9
}
dem_hardware_metrics_report {
  device_id: 4660
  source: CLIENT
  hardware_metrics {
    system_cpu_utilization: 15
    wifi_signal_strength: -55
    wifi_ssid: "lab"
  }
  device_name: "host-1"
  mac_address: "02:00:5e:10:00:01"
  device_connection_origin: DEVICE_CONNECTION_ORIGIN_CLIENT
}
)";

constexpr const char* kSecondReport = R"(base_fields {
  user_id: 77
  account_id: 5
  site_id: 9
}
dem_hardware_metrics_report {
  device_id: 4660
  source: CLIENT
  hardware_metrics {
    system_cpu_utilization: 1
    system_memory_utilization: 75
  }
  device_name: "host-1"
  mac_address: "02:00:5e:10:00:01"
  device_connection_origin: DEVICE_CONNECTION_ORIGIN_CLIENT
}
)";

void expectFirstTwoReports(const std::vector<Post>& posts) {
  ASSERT_GE(posts.size(), 2u);
  for (const Post& post : posts) {
    EXPECT_EQ(post.request.method, "POST");
    EXPECT_EQ(post.request.target, "/client_upload?type=Hardware_metrics_msg");
    EXPECT_EQ(post.request.header("Content-Type"), "application/protobuf");
    // source and device_connection_origin are written although 0 is their default.
    EXPECT_NE(post.request.body.find(std::string("\x18\x00", 2)), std::string::npos);
    EXPECT_NE(post.request.body.find(std::string("\x38\x00", 2)), std::string::npos);
  }
  EXPECT_EQ(decode(posts[0].request.body), kFirstReport);
  EXPECT_EQ(decode(posts[1].request.body), kSecondReport);
}

// Through the private-address gate in a namespace: the API name resolves to the stand-in's
// private address; a name that resolves to a public one is refused with one warning per upload
// and nothing is connected.
TEST_F(HWMetricActionTest, PostsOnScheduleThroughThePrivateAddressGate) {
  test::TunnelApiLab lab("dhwm");
  VESK_NEED_LAB(lab.lab());
  ASSERT_TRUE(lab.ok());
  HttpsServer& api = lab.server();
  listen(api);
  const std::uint16_t port = lab.port();

  counters = std::make_shared<ScriptedCounters>(alternating);
  auto action = make(false, 30, TunnelApiHost{"api.test", port});
  EXPECT_EQ(counters->added, (std::vector<std::int32_t>{1, 4, 5, 6}));
  lab.runClient([&] {
    start(*action);
    runTo(80);
  });
  EXPECT_EQ(postSeconds(), (std::vector<std::int64_t>{15, 45, 75}));
  expectFirstTwoReports(seen());
  EXPECT_EQ(logs.sink().count("veskd HW Metrics report: OK (200)"), 3u);
  EXPECT_EQ(
      logs.sink().count("HWMetricAction data sent to server: Device ID: 4660, System CPU avg. "
                        "usage: 15%, System Memory avg. usage: 0%, OOT Interface Mac "
                        "Address: 02:00:5e:10:00:01, WiFi SSID: lab, WiFi signal strength: "
                        "-55dBm, device name: host-1"),
      1u);
  task->requestStop();
  lab.runClient([&] { EXPECT_TRUE(runUntil([&] { return task->isStopped(); })); });

  // The public address: one warning, no attempt after it, nothing connected.
  const int connections = api.connections();
  const std::string refusal = "skip HW metrics upload - tunnel-api doesn't has a private IP";
  auto refused = make(false, 30, TunnelApiHost{"public.test", port});
  exchange.attempts.clear();
  lab.runClient([&] {
    start(*refused);
    const std::int64_t from = VirtualClock::seconds();
    runTo(from + 40);
  });
  EXPECT_EQ(exchange.attempts.size(), 1u);
  EXPECT_EQ(logs.sink().count(refusal), 1u);
  EXPECT_EQ(logs.sink().find(refusal).at(0).level, spdlog::level::warn);
  EXPECT_EQ(api.connections(), connections);
  task->requestStop();
  lab.runClient([&] { EXPECT_TRUE(runUntil([&] { return task->isStopped(); })); });
  task.reset();
}

// Loopback is not a private address: with the gate on nothing is posted; switched off, the same
// schedule and bodies as through the gate.
TEST_F(HWMetricActionTest, TheSwitchOpensTheGateForLoopback) {
  counters = std::make_shared<ScriptedCounters>(alternating);
  auto action = make(false);
  start(*action);
  runTo(20);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(server.connections(), 0);
  action->setTunnelApiIgnorePrivateIp(true);
  runTo(50);
  EXPECT_EQ(postSeconds(), (std::vector<std::int64_t>{45}));
}

// 503 three times: three posts, the second and third 5 s after the answer before them, then
// nothing until the next interval; the samples start over all the same.
TEST_F(HWMetricActionTest, ARefusedPostIsTriedTwiceMoreFiveSecondsApart) {
  setAnswer([](int n) { return http_answer(n <= 3 ? 503 : 200); });
  auto action = make(true);
  start(*action);
  runTo(48);
  EXPECT_EQ(postSeconds(), (std::vector<std::int64_t>{15, 20, 25, 45}));
  EXPECT_EQ(logs.sink().count("veskd report: Unexpected HTTP status 503"), 3u);
  const auto posts = seen();
  EXPECT_EQ(posts[0].request.body, posts[2].request.body) << "one message for every attempt";
  EXPECT_NE(decode(posts[3].request.body).find("system_cpu_utilization: 12"), std::string::npos);
}

// A failed exchange (nothing listens) is a refusal too: three attempts on the same schedule, the
// task goes on, and the next upload comes on time.
TEST_F(HWMetricActionTest, AFailedExchangeIsRetriedLikeARefusal) {
  HttpsServer closed;
  ASSERT_TRUE(closed.start());
  const TunnelApiHost api{"127.0.0.1", static_cast<std::uint16_t>(closed.port())};
  closed.stop();
  auto action = make(true, 30, api);
  start(*action);
  runTo(48);
  EXPECT_EQ(exchange.attempts, (std::vector<std::int64_t>{15, 20, 25, 45}));
  std::size_t failures = 0;
  for (const auto& line : logs.sink().lines()) {
    if (line.text.rfind("veskd HW Metrics report: request failed: ", 0) == 0) ++failures;
  }
  EXPECT_EQ(failures, 4u);
  EXPECT_EQ(logs.sink().count("Task HWMetricAction failed"), 0u);
  EXPECT_TRUE(action->isRunning());
}

// A 302 without Location ends the upload: one post, the line with empty brackets.
TEST_F(HWMetricActionTest, ARedirectIsNotFollowed) {
  setAnswer([](int) { return http_answer(302); });
  auto action = make(true);
  start(*action);
  runTo(40);
  EXPECT_EQ(postSeconds(), (std::vector<std::int64_t>{15}));
  EXPECT_EQ(
      logs.sink().count("Should Redirect to [] but redirection not supported, HTTP status 302"),
      1u);
}

// A stop while the upload waits for its second attempt ends it without a post; the stop also
// drops the identification, so a restart uploads nothing until a new one is handed.
TEST_F(HWMetricActionTest, AStopDuringAWaitEndsWithoutAPost) {
  setAnswer([](int) { return http_answer(503); });
  auto action = make(true);
  start(*action);
  runTo(17);
  task->requestStop();
  ASSERT_TRUE(runUntil([&] { return task->isStopped(); }));
  EXPECT_LT(VirtualClock::seconds(), 20);
  EXPECT_EQ(postSeconds(), (std::vector<std::int64_t>{15}));
  EXPECT_EQ(logs.sink().count("stopImpl"), 1u);

  start(*action);
  const std::int64_t restarted = VirtualClock::seconds();
  runTo(restarted + 20);
  EXPECT_EQ(postSeconds().size(), 1u);
  EXPECT_EQ(logs.sink().count("Skipping HW metrics upload - account_id not set yet"), 1u);
  action->setDemIdentification(5, std::nullopt, std::nullopt);
  runTo(restarted + 50);
  EXPECT_EQ(logs.sink().count("Skipping HW metrics upload - user_id is not set (account:5)"), 1u);
  action->setDemIdentification(5, 77, std::nullopt);
  setAnswer([](int) { return http_answer(200); });
  runTo(restarted + 80);
  ASSERT_EQ(postSeconds().size(), 2u);
  EXPECT_EQ(decode(seen()[1].request.body).find("site_id"), std::string::npos);
}

// The rings keep the latest 30 samples, a whole number per sample (57.9 is 57, text is 0), the
// SSID as text only, and an absent Wi-Fi counter keeps the last value until the next upload.
TEST_F(HWMetricActionTest, KeepsTheLatestSamples) {
  counters = std::make_shared<ScriptedCounters>([](std::int64_t second) {
    Values values{{1, second < 5 ? perf::CounterValue{std::string("busy")}
                                 : perf::CounterValue{57.9 + static_cast<double>(second)}},
                  {4, perf::CounterValue{std::int32_t{40}}}};
    if (second == 3) values[6] = perf::CounterValue{12.0};
    if (second == 4) values[5] = perf::CounterValue{-61.7};
    return values;
  });
  auto action = make(true, 100);  // uploaded (and started over) at the first run
  task = std::make_unique<Task>(*action);
  task->start();
  runTo(41);
  const HardwareMetricsState state = action->collected();
  ASSERT_EQ(state.cpuSamples.size(), 30u);
  EXPECT_GE(state.cpuSamples.front(), 57 + 11);
  EXPECT_EQ(state.cpuSamples.back() - state.cpuSamples.front(), 29) << "in arrival order";
  EXPECT_EQ(state.memorySamples.back(), 40);
  EXPECT_EQ(state.wifiSsid, "");
  EXPECT_EQ(state.wifiSignalStrength, -61);
  EXPECT_EQ(postSeconds(), (std::vector<std::int64_t>{0}));
}

constexpr std::chrono::seconds kWhilePoolAnswers{1000000};

// Adapter metrics of the out-of-tunnel interface, queried on the pool at each upload.
class NamedAdapter final : public NetworkAdapterCollector {
 public:
  std::optional<NetworkAdapterMetrics> collect(std::string_view interfaceName) override {
    queried.emplace_back(interfaceName);
    if (during) during();
    NetworkAdapterMetrics metrics;
    metrics.set_interface_name(std::string(interfaceName));
    metrics.set_tx_rate_kbps(866000);
    return metrics;
  }
  std::vector<std::string> queried;
  std::function<void()> during;  // runs on the pool while the query is in progress
};

// The query's result goes into the report; a result for an interface that was replaced while
// the query ran is dropped. Without a collector, or without an interface, no query is made.
TEST_F(HWMetricActionTest, CopiesTheAdapterMetricsOfTheCurrentInterface) {
  auto adapter = std::make_shared<NamedAdapter>();
  auto action = std::make_shared<Metrics>(ctx, counters, adapter, 4660, "host-1", 100, true,
                                          loopback(), exchange.exchange());
  actions.push_back(action);
  action->setDemIdentification(5, 77, 9);
  task = std::make_unique<Task>(*action);
  task->start();
  ASSERT_TRUE(runUntil([&] { return seen().size() == 1; }));  // at the first run
  EXPECT_EQ(logs.sink().count("Skipping network adapter metrics - interface name is not available"),
            1u);
  EXPECT_TRUE(adapter->queried.empty());

  // Virtual time runs on while the pool answers (the driver sees nothing ready on the loop), a
  // second per turn: only the order counts here, and the limit is generous.
  // The second query replaces the interface while it runs. (Set before: the upload after the
  // second may come in the same pass of the loop.)
  adapter->during = [&] {
    if (adapter->queried.size() == 2) action->setInterfaceName("wlan0");
  };
  action->setInterfaceName("eth0");
  ASSERT_TRUE(runUntil([&] { return seen().size() >= 2; }, kWhilePoolAnswers));
  EXPECT_NE(
      decode(seen()[1].request.body)
          .find("network_adapter {\n      interface_name: \"eth0\"\n      tx_rate_kbps: 866000"),
      std::string::npos)
      << decode(seen()[1].request.body);

  ASSERT_TRUE(runUntil([&] { return seen().size() >= 3; }, kWhilePoolAnswers));
  ASSERT_GE(adapter->queried.size(), 2u);
  EXPECT_EQ(adapter->queried[1], "eth0");
  EXPECT_EQ(decode(seen()[2].request.body).find("network_adapter"), std::string::npos);

  auto without = make(true, 100);
  task->requestStop();
  ASSERT_TRUE(runUntil([&] { return task->isStopped(); }));
  const std::size_t before = seen().size();
  task = std::make_unique<Task>(*without);
  task->start();
  ASSERT_TRUE(runUntil([&] { return seen().size() > before; }, kWhilePoolAnswers));
  EXPECT_EQ(logs.sink().count("Skipping network adapter metrics - collector is not configured"),
            1u);
}

// The upload interval is 30 s unless one of at least 2 s is given; without a device name the
// host name stands in; the run period is always 1 s.
TEST_F(HWMetricActionTest, TakesItsIntervalsAndNames) {
  const struct {
    std::optional<std::int64_t> given;
    std::int64_t used;
  } intervals[] = {{std::nullopt, 30}, {1, 30}, {0, 30}, {-5, 30}, {2, 2}, {5, 5}, {600, 600}};
  for (const auto& c : intervals) {
    Metrics action(ctx, counters, nullptr, 1, "host-1", c.given, false);
    EXPECT_EQ(action.uploadInterval(), c.used) << c.given.value_or(-1);
    EXPECT_EQ(action.getInterval(), 1);
  }
  Metrics unnamed(ctx, counters, nullptr, 1, std::nullopt, std::nullopt, false);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(unnamed.collected().deviceName, std::string(host));
  EXPECT_EQ(unnamed.collected().deviceId, 1u);
  unnamed.setDeviceId(2);
  unnamed.setMacAddress("00:00:00:00:00:00");
  EXPECT_EQ(unnamed.collected().deviceId, 2u);
  EXPECT_FALSE(unnamed.collected().macAddress);
}

TEST(HWMetricValues, ConvertCountersAndAverageSamples) {
  EXPECT_EQ(counterNumber(57.9), 57);
  EXPECT_EQ(counterNumber(-61.7), -61);
  EXPECT_EQ(counterNumber(std::nan("")), 0);
  EXPECT_EQ(counterNumber(1e30), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(counterNumber(std::uint32_t{4000000000u}), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(counterNumber(std::string("7")), 0);
  EXPECT_EQ(counterText(std::string("lab")), "lab");
  EXPECT_EQ(counterText(3.0f), "");
  boost::circular_buffer<std::int32_t> samples(30);
  EXPECT_EQ(sampleAverage(samples), 0u);
  for (std::int32_t value : {1, 2, 2}) samples.push_back(value);
  EXPECT_EQ(sampleAverage(samples), 1u);
}

}  // namespace
}  // namespace vesk::dem

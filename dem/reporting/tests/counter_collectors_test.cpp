// The OS counter collectors: CPU and memory on fixture files in a temporary root (one table of
// readings and what they give), the same on the real /proc against the test's own reading and
// under the load of the test's own threads, the Wi-Fi collector on this machine (no wireless
// device: the failure path) and on scripted query results, and the ids the collectors answer alone
// and composed.
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CounterCollector.h"
#include "CpuStatsSample.h"
#include "PerfCountersCollector.h"
#include "WifiCountersCollector.h"
#include "dem_logs.h"
#include "test_support.h"

namespace vesk::perf {
namespace {

using dem::test::DemLogs;

std::optional<double> asDouble(const std::optional<CounterValue>& value) {
  if (!value) return std::nullopt;
  const double* number = std::get_if<double>(&*value);
  EXPECT_NE(number, nullptr) << "a counter of this collector is a double";
  return number ? std::optional<double>(*number) : std::nullopt;
}

std::string statLine(std::uint64_t user, std::uint64_t idle, std::uint64_t iowait = 0,
                     std::uint64_t guest = 0) {
  return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " " +
         std::to_string(iowait) + " 0 0 0 " + std::to_string(guest) +
         " 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n";
}

std::string memInfo(std::uint64_t total, std::uint64_t available) {
  return "MemTotal:       " + std::to_string(total) + " kB\nMemFree:         1000 kB\n" +
         "MemAvailable:   " + std::to_string(available) + " kB\n";
}

constexpr const char* kAbsent = "<absent>";  // the file is removed for that reading

struct Reading {
  std::string stat;
  std::string meminfo;
};

struct Case {
  const char* name;
  std::vector<Reading> readings;  // iterateCounters once after each
  std::optional<double> cpu;
  std::optional<double> memory;
  std::vector<std::string> errors;  // error lines on "hrdw", in order, over all readings
};

// The fixture root's two files as one reading has them.
void writeReading(const vesk::test::TempDir& root, const Reading& reading) {
  for (const auto& [name, content] :
       {std::pair{"stat", reading.stat}, std::pair{"meminfo", reading.meminfo}}) {
    if (content == kAbsent) {
      std::remove(root.file(name).c_str());
    } else {
      vesk::test::write_file(root.file(name), content);
    }
  }
}

// A usage figure: there exactly when expected, equal to it, and a percentage.
void expectPercentage(const char* what, const std::optional<double>& value,
                      const std::optional<double>& expected) {
  SCOPED_TRACE(what);
  EXPECT_EQ(value.has_value(), expected.has_value());
  if (value && expected) {
    EXPECT_DOUBLE_EQ(*value, *expected);
  }
  if (value) {
    EXPECT_TRUE(std::isfinite(*value) && *value >= 0 && *value <= 100);
  }
}

// The error lines on the recording sink, in order.
std::vector<std::string> errorLines(DemLogs& logs) {
  std::vector<std::string> errors;
  for (const auto& line : logs.sink().lines()) {
    if (line.level == spdlog::level::err) errors.push_back(line.text);
  }
  return errors;
}

TEST(PerfCountersCollector, ReadsFixtureFilesAsTheTableSays) {
  const std::string good = memInfo(8000000, 2000000);
  const std::vector<Case> cases = {
      {"first reading", {{statLine(100, 100), good}}, 0.0, 75.0, {}},
      {"usage between two readings",
       {{statLine(100, 100, 10), good}, {statLine(160, 130, 20), good}},
       60.0,
       75.0,
       {}},
      {"guest time is not added",
       {{statLine(100, 100), good}, {statLine(150, 150, 0, 900), good}},
       50.0,
       75.0,
       {}},
      {"equal totals", {{statLine(100, 100), good}, {statLine(100, 100), good}}, 0.0, 75.0, {}},
      {"counters backwards",
       {{statLine(500, 500), good}, {statLine(100, 100), good}},
       std::nullopt,
       75.0,
       {}},
      {"idle beyond the total",
       {{statLine(500, 100), good}, {statLine(400, 300), good}},
       std::nullopt,
       75.0,
       {}},
      {"top of the counters",
       {{statLine(18446744073709551000u, 10), good}, {statLine(18446744073709551100u, 110), good}},
       50.0,
       75.0,
       {}},
      {"malformed first line",
       {{statLine(100, 100), good}, {"cpu 1 2 x 4 5 6 7 8 9 10\n", good}},
       0.0,
       75.0,
       {"Error in file stream during parsing of /proc/stat"}},
      {"short first line at the end of the file",
       {{statLine(100, 100), good}, {"cpu 1 2 3 4 5\n", good}},
       0.0,
       75.0,
       {"Error in file stream during parsing of /proc/stat"}},
      {"short first line runs into the next label",
       {{statLine(100, 100), good}, {"cpu 1 2 3 4 5\ncpu0 1 2 3 4 5 6 7 8 9 10\n", good}},
       0.0,
       75.0,
       {"Error in file stream during parsing of /proc/stat"}},
      {"valid again after a failed reading",
       {{statLine(100, 100), good},
        {"cpu\n", good},
        {statLine(200, 200), good},
        {statLine(230, 270), good}},
       30.0,
       75.0,
       {"Error in file stream during parsing of /proc/stat"}},
      {"no number in a row keeps the last read",
       {{statLine(1, 1), good},
        {statLine(1, 1), "MemTotal: 100 kB\nHugePages:\nMemAvailable: 50 kB\n"}},
       0.0,
       75.0,
       {"Error parsing /proc/meminfo row"}},
      {"memory before its first valid read",
       {{statLine(1, 1), "MemTotal: kB\n"}},
       0.0,
       std::nullopt,
       {"Error parsing /proc/meminfo row"}},
      {"MemTotal 0", {{statLine(1, 1), memInfo(0, 0)}}, 0.0, std::nullopt, {}},
      {"available above the total", {{statLine(1, 1), memInfo(1000, 2000)}}, 0.0, 0.0, {}},
      {"rows without units and empty lines",
       {{statLine(1, 1), "\nMemTotal: 400\n\nMemAvailable: 100\n"}},
       0.0,
       75.0,
       {}},
      {"a key's later row wins",
       {{statLine(1, 1), "MemTotal: 100\nMemAvailable: 10\nMemAvailable: 50\n"}},
       0.0,
       50.0,
       {}},
      {"missing MemAvailable after a good read",
       {{statLine(1, 1), good}, {statLine(1, 1), "MemTotal: 4000000 kB\n"}},
       0.0,
       50.0,  // MemTotal was taken before the missing key was found
       {"Missing key from parsed /proc/meminfo: MemAvailable:"}},
      {"files missing", {{kAbsent, kAbsent}}, 0.0, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemLogs logs;
    vesk::test::TempDir root;
    PerfCountersCollector collector(root.path());
    for (const Reading& reading : c.readings) {
      writeReading(root, reading);
      collector.iterateCounters();
    }
    expectPercentage("cpu", asDouble(collector.getCounter(kCpuUsage)), c.cpu);
    expectPercentage("memory", asDouble(collector.getCounter(kMemoryUsage)), c.memory);
    const std::vector<std::string> errors = errorLines(logs);
    if (c.readings[0].stat == kAbsent) {
      EXPECT_EQ(errors, (std::vector<std::string>{"Failed to open " + root.file("stat"),
                                                  "Failed to open " + root.file("meminfo")}));
    } else {
      EXPECT_EQ(errors, c.errors);
    }
  }
}

// The info lines of a failed step: the CPU one on every first call, the memory one on a failed
// read, each step independent of the other.
TEST(PerfCountersCollector, LogsEachFailedStep) {
  DemLogs logs;
  vesk::test::TempDir root;
  vesk::test::write_file(root.file("stat"), statLine(1, 1));
  vesk::test::write_file(root.file("meminfo"), "MemTotal: 1\n");
  PerfCountersCollector collector(root.path());
  collector.iterateCounters();
  EXPECT_EQ(logs.sink().count("cpuStatSample.iterate() failed"), 1u);
  EXPECT_EQ(logs.sink().count("_memInfoSample.iterate() failed"), 1u);
  vesk::test::write_file(root.file("meminfo"), memInfo(10, 5));
  collector.iterateCounters();
  EXPECT_EQ(logs.sink().count("cpuStatSample.iterate() failed"), 1u);
  EXPECT_EQ(logs.sink().count("_memInfoSample.iterate() failed"), 1u);
  for (const auto& line : logs.sink().lines()) {
    if (line.text.find("iterate() failed") != std::string::npos) {
      EXPECT_EQ(line.level, spdlog::level::info);
      EXPECT_EQ(line.logger, "hrdw");
    }
  }
}

TEST(CounterCollectors, AnswerTheirIdsAloneAndComposed) {
  DemLogs logs;
  auto perf = std::make_unique<PerfCountersCollector>();
  auto wifi = std::make_unique<WifiCountersCollector>([](Nl80211LinkQuery&) { return -ENOENT; });
  for (std::int32_t id = 0; id <= 7; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(perf->supportedCounter(id), id == 1 || id == 4);
    EXPECT_EQ(wifi->supportedCounter(id), id == 5 || id == 6);
  }
  EXPECT_EQ(logs.sink().lines().size(), 0u) << "valid ids log nothing";
  perf->addCounter(1);
  perf->addCounter(1);
  perf->addCounter(5);
  EXPECT_EQ(perf->requestedCounters(), (std::set<std::int32_t>{1}));

  std::vector<std::unique_ptr<CounterCollector>> children;
  children.push_back(std::move(perf));
  children.push_back(std::move(wifi));
  CompositeCounterCollector composite(std::move(children));
  for (std::int32_t id : {1, 4, 5, 6}) EXPECT_TRUE(composite.supportedCounter(id)) << id;
  for (std::int32_t id : {0, 2, 3, 7}) EXPECT_FALSE(composite.supportedCounter(id)) << id;
  EXPECT_EQ(logs.sink().lines().size(), 0u);
  for (std::int32_t id : {8, -1}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(composite.supportedCounter(id));
    const auto lines = logs.sink().find("Invalid counter " + std::to_string(id));
    ASSERT_EQ(lines.size(), 2u) << "once by each collector";
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
  }

  composite.iterateCounters();
  composite.iterateCounters();
  EXPECT_TRUE(composite.getCounter(kCpuUsage).has_value());
  EXPECT_TRUE(composite.getCounter(kMemoryUsage).has_value());
  for (std::int32_t id : {0, 2, 3, 5, 6, 7, 8}) EXPECT_FALSE(composite.getCounter(id)) << id;
}

// On this machine: no wireless device, so the query fails and its own lines reach "hrdw" at
// error through wifi_log; the collector's line is at debug and ids 5 and 6 give nothing. The
// samples after it fail the same way and say so at trace level only.
TEST(WifiCountersCollector, WithoutAWirelessDeviceGivesNothing) {
  DemLogs logs;
  WifiCountersCollector collector;
  collector.iterateCounters();
  EXPECT_FALSE(collector.getCounter(kWifiSignal));
  EXPECT_FALSE(collector.getCounter(kWifiSsid));
  const auto failed = logs.sink().find("failed to get Wifi Counters");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, spdlog::level::debug);
  std::vector<std::string> queryLines;
  for (const auto& line : logs.sink().lines()) {
    if (line.text == "failed to get Wifi Counters") continue;
    EXPECT_EQ(line.logger, "hrdw");
    EXPECT_EQ(line.level, spdlog::level::err) << line.text;
    queryLines.push_back(line.text);
  }
  // Which line depends on the kernel: no nl80211 at all, or nl80211 without a wireless device.
  ASSERT_FALSE(queryLines.empty());
  EXPECT_TRUE(queryLines[0] == "nl80211 not found." ||
              queryLines.back().rfind("command failed: ", 0) == 0)
      << queryLines[0];

  const std::size_t first = logs.sink().lines().size();
  for (int i = 0; i < 3; ++i) collector.iterateCounters();
  const auto lines = logs.sink().lines();
  EXPECT_EQ(lines.size(), first + 3 * (queryLines.size() + 1));
  for (std::size_t i = first; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, spdlog::level::trace) << lines[i].text;
  }
}

// What the query says is logged at its levels again once it says something else, or once a
// failure follows a sample.
TEST(WifiCountersCollector, SaysOncePerChangeWhatTheQuerySays) {
  DemLogs logs;
  int result = -ENOENT;
  std::string said = "nl80211 not found.";
  WifiCountersCollector collector([&](Nl80211LinkQuery& record) {
    if (result == 0) {
      std::snprintf(record.ssid, sizeof(record.ssid), "%s", "office");
      return 0;
    }
    wifi_log(1, said.c_str());
    return result;
  });
  const auto errors = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : logs.sink().find(text)) n += line.level == spdlog::level::err ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 5; ++i) collector.iterateCounters();
  EXPECT_EQ(errors("nl80211 not found."), 1U);
  EXPECT_EQ(logs.sink().count("nl80211 not found."), 5U);  // the rest at trace level
  said = "Failed to connect to generic netlink.";
  collector.iterateCounters();
  collector.iterateCounters();
  EXPECT_EQ(errors("Failed to connect to generic netlink."), 1U);
  result = 0;
  collector.iterateCounters();
  EXPECT_EQ(collector.getCounter(kWifiSsid), CounterValue{std::string("office")});
  result = -ENOENT;
  collector.iterateCounters();
  EXPECT_EQ(errors("Failed to connect to generic netlink."), 2U);
  std::size_t failedAtDebug = 0;
  for (const auto& line : logs.sink().find("failed to get Wifi Counters")) {
    failedAtDebug += line.level == spdlog::level::debug ? 1 : 0;
  }
  EXPECT_EQ(failedAtDebug, 3U);
}

TEST(WifiCountersCollector, TakesTheQuerysSsidAndSignal) {
  DemLogs logs;
  int result = 0;
  WifiCountersCollector collector([&](Nl80211LinkQuery& record) {
    std::snprintf(record.ssid, sizeof(record.ssid), "%s", "office-5G");
    record.signal = -61;
    wifi_log(0, "info line");
    wifi_log(2, "debug line");
    return result;
  });
  collector.iterateCounters();
  EXPECT_EQ(collector.getCounter(kWifiSsid), CounterValue{std::string("office-5G")});
  EXPECT_EQ(collector.getCounter(kWifiSignal), CounterValue{-61.0});
  EXPECT_FALSE(collector.getCounter(kCpuUsage));
  EXPECT_EQ(logs.sink().find("info line").at(0).level, spdlog::level::info);
  EXPECT_EQ(logs.sink().find("debug line").at(0).level, spdlog::level::debug);
  result = -ENODEV;  // the next sample fails: nothing, not the previous values
  collector.iterateCounters();
  EXPECT_FALSE(collector.getCounter(kWifiSsid));
  EXPECT_FALSE(collector.getCounter(kWifiSignal));
}

CpuStats readProcStat() {
  std::ifstream in("/proc/stat");
  return parseCpuStats(in);
}

// The ticks of a reading that the usage counts (guest time is within user time).
double countedTicks(const CpuStats& stats) {
  double total = 0;
  for (std::size_t i = 0; i < 8; ++i) total += static_cast<double>(stats.ticks[i]);
  return total;
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The collector's figure over an interval against the test's own reading of /proc/stat at the
// same moments, and, while threads of the test spin, a busy share of the machine that holds at
// least what those threads used meanwhile. That holds whatever else the machine runs and
// however few of its cores the test may use; the machine-wide figure itself says nothing of
// the test's load on a machine that is busy already, or of which the test has one core of many.
TEST(PerfCountersCollector, AgreesWithProcStatAndCountsTheTestsOwnLoad) {
  DemLogs logs;
  PerfCountersCollector collector;
  const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  struct Interval {
    double reported = -1;
    double busyTicks = 0;  // the reported share of the interval's ticks
    double ownTicks = 0;   // what this process used meanwhile
  };
  const auto measure = [&] {
    Interval interval;
    const CpuStats before = readProcStat();
    const double cpuBefore = processCpuSeconds();
    collector.iterateCounters();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const CpuStats after = readProcStat();
    const double cpuAfter = processCpuSeconds();
    collector.iterateCounters();
    const std::optional<double> own = cpuUsage(before, after);
    const std::optional<double> reported = asDouble(collector.getCounter(kCpuUsage));
    EXPECT_TRUE(own && reported);
    if (!own || !reported) return interval;
    EXPECT_NEAR(*reported, *own, 5.0);
    interval.reported = *reported;
    interval.busyTicks = *reported / 100.0 * (countedTicks(after) - countedTicks(before));
    interval.ownTicks = (cpuAfter - cpuBefore) * ticksPerSecond;
    return interval;
  };
  const Interval quiet = measure();
  EXPECT_GE(quiet.reported, 0.0);

  // Two spinning threads at most, on the cores this process may use.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const int workers = std::min(CPU_COUNT(&allowed), 2);
  std::atomic<bool> spin{true};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&spin] {
      volatile std::uint64_t sink = 0;
      while (spin.load(std::memory_order_relaxed)) sink = sink + 1;
    });
  }
  const Interval loaded = measure();
  spin = false;
  for (std::thread& thread : threads) thread.join();
  // A few ticks of rounding on each side of the interval.
  EXPECT_GT(loaded.ownTicks, 0.0);
  EXPECT_GE(loaded.busyTicks, 0.85 * loaded.ownTicks - 4.0)
      << "reported " << loaded.reported << " % of the machine, " << loaded.busyTicks
      << " ticks, while the test used " << loaded.ownTicks;

  const std::optional<double> memory = asDouble(collector.getCounter(kMemoryUsage));
  ASSERT_TRUE(memory);
  EXPECT_GT(*memory, 0.0);
  EXPECT_LT(*memory, 100.0);
}

}  // namespace
}  // namespace vesk::perf

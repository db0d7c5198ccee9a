// The stand-alone report sink in a temporary directory: each report's file holds exactly the
// JSON text it logged, replaced whole (a reader never sees part of one, a link at the name is
// replaced, not followed), and every send answers true whatever could be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "dem_logs.h"
#include "mockCommReport.h"
#include "run_to_end.h"
#include "test_support.h"

namespace vesk::dem {
namespace {

using test::DemLogs;
using vesk::test::read_file;
using vesk::test::TempDir;

template <typename Start>
CommResult<bool> run(Start start) {
  return test::runToEnd(start);
}

::proto::wan_monitor_dst_stats ping(const std::string& host) {
  ::proto::wan_monitor_dst_stats d;
  d.set_destination(host);
  d.set_rtt(12);
  d.set_sample_count(3);
  return d;
}

Report withTraceroute(const std::string& host) {
  Report report;
  report.addProbeResult(2, ping(host), std::nullopt);
  ::proto::dataflow::measures::Measures trace;
  trace.mutable_traceroute()->set_destination(host);
  report.addProbeResult(2, trace, std::nullopt);
  return report;
}

const CommResult<bool> kTrue{true, std::nullopt, ""};

// The JSON lines logged at debug on "comm", in order.
std::vector<std::string> jsonLines(test::RecordingSink& sink) {
  std::vector<std::string> found;
  for (const auto& line : sink.lines()) {
    if (line.level == spdlog::level::debug && line.text.starts_with("{"))
      found.push_back(line.text);
  }
  return found;
}

TEST(MockCommReportTest, EachReportReplacesItsFileWithTheLoggedText) {
  DemLogs logs;
  TempDir dir;
  mockCommReport sink(42, std::string("host-\xff"), dir.file("result.json"),
                      dir.file("result_traceroute.json"));
  const Report report = withTraceroute("first.example");
  // Before any identification: nothing is written, both answer true.
  EXPECT_EQ(run([&] { return sink.sendEventsReport(report); }), kTrue);
  EXPECT_EQ(run([&] { return sink.sendTracerouteReport(report); }), kTrue);
  EXPECT_FALSE(std::filesystem::exists(dir.file("result.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("result_traceroute.json")));

  sink.setDemIdentification(5, 77, 9);
  sink.setPopId(3);
  EXPECT_EQ(run([&] { return sink.sendEventsReport(report); }), kTrue);
  EXPECT_EQ(run([&] { return sink.sendTracerouteReport(report); }), kTrue);
  auto logged = jsonLines(logs.sink());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(read_file(dir.file("result.json")), logged[0]);
  EXPECT_EQ(read_file(dir.file("result_traceroute.json")), logged[1]);
  EXPECT_NE(logged[0].find("\"device_name\": \"host-\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(logged[1].find("\"pop_id\": 3"), std::string::npos);
  EXPECT_EQ(logs.sink().count("Writing report to file: " + dir.file("result.json")), 1u);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A period without traceroutes changes only the last-mile file.
  Report statsOnly;
  statsOnly.addProbeResult(1, ping("second.example"), std::nullopt);
  EXPECT_EQ(run([&] { return sink.sendEventsReport(statsOnly); }), kTrue);
  EXPECT_EQ(run([&] { return sink.sendTracerouteReport(statsOnly); }), kTrue);
  logged = jsonLines(logs.sink());
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(read_file(dir.file("result.json")), logged[2]);
  EXPECT_EQ(read_file(dir.file("result_traceroute.json")), logged[1]);
  // No temporary file is left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(MockCommReportTest, ALinkAtTheNameIsReplacedNotFollowed) {
  DemLogs logs;
  TempDir dir;
  TempDir outside;
  vesk::test::write_file(outside.file("victim"), "untouched");
  ASSERT_EQ(symlink(outside.file("victim").c_str(), dir.file("result.json").c_str()), 0);
  mockCommReport sink(1, std::nullopt, dir.file("result.json"), "");
  sink.setDemIdentification(5, 77, std::nullopt);
  const Report report = withTraceroute("a");
  EXPECT_EQ(run([&] { return sink.sendEventsReport(report); }), kTrue);
  EXPECT_EQ(run([&] { return sink.sendTracerouteReport(report); }), kTrue);
  EXPECT_EQ(read_file(outside.file("victim")), "untouched");
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("result.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(dir.file("result.json")), jsonLines(logs.sink()).at(0));
  // The empty traceroute path: logged, never written.
  EXPECT_EQ(jsonLines(logs.sink()).size(), 2u);
  EXPECT_EQ(logs.sink().count("Writing report to file: "), 0u);
}

// A directory that cannot be written (its parent is a regular file): the line, then nothing.
TEST(MockCommReportTest, AnUnwritableDirectoryWritesNothing) {
  DemLogs logs;
  TempDir dir;
  vesk::test::write_file(dir.file("plain"), "");
  const std::string target = dir.file("plain") + "/result.json";
  mockCommReport sink(1, std::nullopt, target, "");
  sink.setDemIdentification(5, 77, std::nullopt);
  const Report report = withTraceroute("a");
  EXPECT_EQ(run([&] { return sink.sendEventsReport(report); }), kTrue);
  EXPECT_EQ(logs.sink().count("Writing report to file: " + target), 1u);
  EXPECT_EQ(read_file(dir.file("plain")), "");
}

// A reader polling the file while reports of two sizes replace each other sees one of them
// whole every time.
TEST(MockCommReportTest, AReaderNeverSeesHalfAReport) {
  DemLogs logs;
  TempDir dir;
  mockCommReport sink(1, std::nullopt, dir.file("result.json"), "");
  sink.setDemIdentification(5, 77, std::nullopt);
  Report small = withTraceroute("small.example");
  Report large;
  for (int i = 0; i < 300; ++i) large.addProbeResult(2, ping("large.example"), std::nullopt);
  run([&] { return sink.sendEventsReport(small); });
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = read_file(dir.file("result.json"));
      ++reads;
      if (text.empty() || text.front() != '{' || text.back() != '}') ++torn;
    }
  });
  for (int i = 0; i < 100; ++i) {
    run([&] { return sink.sendEventsReport(i % 2 == 0 ? large : small); });
  }
  done.store(true);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vesk::dem

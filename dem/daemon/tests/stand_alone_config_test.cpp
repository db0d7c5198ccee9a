// The stand-alone configuration source under the configuration action, on virtual time, over
// fixture files: read per run, a touched file applied again, a malformed one retried on every
// run, a removed one a failed run after which the task goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GetConfigAction.h"
#include "Task.h"
#include "mockCommConfig.h"
#include "test_support.h"
#include "virtual_actions.h"

namespace vesk::dem {

namespace {

using test::VirtualClock;

constexpr const char* kOffice =
    R"({"acc": 11, "revision_dem": "1", "enable_dem_in_office_mode": false, "gw_ip": "10.0.0.1",
        "site_id": "3"})";

std::string demConfig(std::uint32_t reportInterval, const std::string& extra = "") {
  return R"({"proto.SyntheticProbingConfig": {"enabled": true, "report_interval": )" +
         std::to_string(reportInterval) + R"(, "destinations": [{"host": "a.example",
         "monitor_type": "icmp", "transport": "internet", "interval_user": 30}])" +
         extra + "}}";
}

// Moves the file's modification time `seconds` into the future, as a later edit would.
void touch(const std::string& path, int seconds) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  timespec times[2] = {info.st_atim, info.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class StandAloneConfig : public test::VirtualTimeTest {
 protected:
  // Starts the task; runs come at once and then every 60 s.
  void start(Task& task) {
    task.start();
    middleOfNextPeriod_ = VirtualClock::seconds() + 30;
  }
  // Serves virtual time to the middle of the period after the next run: one more run.
  void runRun() {
    const std::int64_t until = middleOfNextPeriod_;
    middleOfNextPeriod_ += 60;
    ASSERT_TRUE(runUntil([&] { return VirtualClock::seconds() >= until; }));
  }

  vesk::test::TempDir dir;
  std::string demPath = dir.file("dem_configuration.json");
  std::string officePath = dir.file("office_info.json");
  std::vector<Config> delivered;

 private:
  std::int64_t middleOfNextPeriod_ = 0;
};

TEST_F(StandAloneConfig, ReadsTheFixturesOnEveryRun) {
  vesk::test::write_file(demPath, demConfig(60, R"(, "apply_predefined_destinations": true,
      "predefined_destinations": [{"monitor_type": "dns", "transport": "internet",
      "destination_type": "pop_dest", "interval_user": 30}])"));
  vesk::test::write_file(officePath, kOffice);
  auto source = std::make_shared<mockCommConfig>(demPath, officePath);
  source->setTunnelApiIgnorePrivateIp(true);  // no effect
  test::VirtualGetConfig action(ctx, source, 60,
                                [this](const Config& config) { delivered.push_back(config); }, {});
  Task task(action);
  start(task);

  runRun();  // the first run delivers the file even though it did not change
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].hasSpmConfig);
  EXPECT_EQ(delivered[0].spmConfig.report_interval(), 60u);
  EXPECT_TRUE(delivered[0].spmConfig.apply_predefined_destinations());
  EXPECT_EQ(delivered[0].officeInfo.account_id, 11u);
  EXPECT_LT(delivered[0].officeInfo.revision, 10000u);

  vesk::test::write_file(officePath, std::string(kOffice).replace(8, 2, "12"));
  runRun();  // unchanged DEM configuration: the office information only, read again
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_FALSE(delivered[1].hasSpmConfig);
  EXPECT_EQ(delivered[1].officeInfo.account_id, 12u);

  // A touched file is applied again; without the predefined key the stored flag stays.
  vesk::test::write_file(demPath, demConfig(90));
  touch(demPath, 10);
  runRun();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_TRUE(delivered[2].hasSpmConfig);
  EXPECT_EQ(delivered[2].spmConfig.report_interval(), 90u);
  EXPECT_TRUE(delivered[2].spmConfig.apply_predefined_destinations());

  // A malformed file is retried on every run and never delivered.
  vesk::test::write_file(demPath, "{\"proto.SyntheticProbingConfig\": ");
  touch(demPath, 20);
  runRun();
  runRun();
  ASSERT_EQ(delivered.size(), 5u);
  EXPECT_FALSE(delivered[3].hasSpmConfig);
  EXPECT_FALSE(delivered[4].hasSpmConfig);
  std::size_t parseFailures = 0;
  for (const auto& line : logs.sink().lines()) {
    if (line.text.starts_with("Failed to parse config json. Exception: ")) ++parseFailures;
  }
  EXPECT_EQ(parseFailures, 2u);

  // A removed file fails the run; the task goes on and takes the file once it is back.
  std::filesystem::remove(demPath);
  runRun();
  EXPECT_EQ(delivered.size(), 5u);
  EXPECT_EQ(logs.sink().count("Task GetConfigAction failed: cannot read the modification time of " +
                              demPath + ": No such file or directory"),
            1u);
  EXPECT_TRUE(action.isRunning());
  vesk::test::write_file(demPath, demConfig(45));
  touch(demPath, 30);
  runRun();
  ASSERT_EQ(delivered.size(), 6u);
  EXPECT_TRUE(delivered[5].hasSpmConfig);
  EXPECT_EQ(delivered[5].spmConfig.report_interval(), 45u);

  // A stop resets the source: after a start nothing is delivered until the file changes.
  task.requestStop();
  ASSERT_TRUE(runUntil([&] { return action.isStopped(); }, std::chrono::seconds(0)));
  start(task);
  runRun();
  ASSERT_EQ(delivered.size(), 7u);
  EXPECT_FALSE(delivered[6].hasSpmConfig);
  touch(demPath, 40);
  runRun();
  ASSERT_EQ(delivered.size(), 8u);
  EXPECT_TRUE(delivered[7].hasSpmConfig);
  task.requestStop();
  ASSERT_TRUE(runUntil([&] { return action.isStopped(); }, std::chrono::seconds(0)));
}

TEST(StandAloneDocument, OnlyRegularFilesAreRead) {
  test::DemLogs logs;
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("dem.json"), demConfig(60));
  vesk::test::write_file(dir.file("office.json"), kOffice);
  std::filesystem::create_symlink(dir.file("dem.json"), dir.file("dem-link.json"));
  std::filesystem::create_symlink(dir.file("office.json"), dir.file("office-link.json"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dem-link.json", "office-link.json"}, {"fifo", "fifo"}, {"missing", "missing"}};
  for (const auto& [dem, office] : cases) {
    SCOPED_TRACE(dem);
    // Both reads refuse the file (a FIFO without a writer never blocks them).
    mockCommConfig source(dir.file(dem), dir.file(office));
    OfficeInfo info;
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(
        io, source.getDemConfig(info),
        [&](const std::exception_ptr&, const CommResult<bool>& result) { done = result.value; });
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(info.account_id, 0u);
  }
  EXPECT_EQ(logs.sink().count("Failed (or empty) json config"), 3u);
  EXPECT_EQ(logs.sink().count("Failed (or empty) office_info json"), 3u);
}

}  // namespace
}  // namespace vesk::dem

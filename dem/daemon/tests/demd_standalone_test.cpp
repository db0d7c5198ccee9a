// vesk-demd stand-alone as a process: configuration and office information from files, real
// probes against loopback peers, both result files written every reporting period. The program
// runs from a copy in the test's directory, so the log it keeps beside itself stays there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "test_support.h"

namespace vesk::dem {
namespace {

using namespace std::chrono_literals;
using vesk::test::eventually;
using vesk::test::read_file;

nlohmann::json readJson(const std::string& path) {
  if (!std::filesystem::exists(path)) return {};
  return nlohmann::json::parse(read_file(path), nullptr, false);
}

// The last-mile file holds a sampled result of the loopback peer.
bool measured(const std::string& path) {
  const nlohmann::json report = readJson(path);
  if (!report.is_object() || !report.contains("last_mile_stats")) return false;
  for (const auto& stats : report["last_mile_stats"]) {
    for (const auto& destination : stats.value("destinations", nlohmann::json::array())) {
      if (destination.value("destination", "").rfind("127.0.0.1", 0) == 0 &&
          destination.value("sample_count", 0) > 0) {
        return true;
      }
    }
  }
  return false;
}

// The traceroute file names a hop at the loopback address.
bool reachedLoopback(const std::string& path) {
  return std::filesystem::exists(path) &&
         read_file(path).find("\"127.0.0.1\"") != std::string::npos;
}

TEST(DemdStandalone, WritesBothResultFilesEveryPeriod) {
  VESK_NEED_ROOT();
  vesk::test::TempDir dir;
  const std::string program = dir.file("vesk-demd");
  std::filesystem::copy_file(VESK_DEMD, program);

  // The TCP probe's peer: a listener that the kernel completes handshakes for.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const uint16_t port = vesk::test::free_port(SOCK_STREAM);
  sockaddr_in address = vesk::test::loopback(port);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);

  vesk::test::write_file(
      dir.file("dem_configuration.json"),
      R"({"proto.SyntheticProbingConfig": {"enabled": true, "report_interval": 10,
          "destinations": [
            {"host": "127.0.0.1", "monitor_type": "tcp", "transport": "internet",
             "destination_type": "internet_dest", "interval_user": 5, "dst_port_ho": )" +
          std::to_string(port) + R"(},
            {"host": "127.0.0.1", "monitor_type": "traceroute", "transport": "internet",
             "destination_type": "internet_dest", "interval_user": 5}]}})");
  vesk::test::write_file(dir.file("office_info.json"),
                         R"({"acc": 11, "user_id": "5", "revision_dem": "1", "gw_ip": "10.0.0.1",
                             "enable_dem_in_office_mode": false})");

  vesk::test::Child demd;
  ASSERT_TRUE(demd.start(
      program + " --standalone --config-path " + dir.path() + " --log-file " + dir.file("demd.log"),
      dir.file("demd.out")));
  // Probes start 15 s after the set is built; the report after that carries their results.
  const std::string result = dir.file("result.json");
  const std::string traceroute = dir.file("result_traceroute.json");
  ASSERT_TRUE(eventually([&] { return measured(result); }, 45s))
      << read_file(dir.file("vesk_dem.log"));
  ASSERT_TRUE(eventually([&] { return reachedLoopback(traceroute); }, 15s))
      << read_file(dir.file("vesk_dem.log"));
  // The next period writes the file anew.
  const auto first = std::filesystem::last_write_time(result);
  EXPECT_TRUE(eventually([&] { return std::filesystem::last_write_time(result) != first; }, 15s));
  demd.stop();
  ::close(listener);
  const std::string log = read_file(dir.file("vesk_dem.log"));
  EXPECT_NE(log.find("Writing report to file: " + result), std::string::npos) << log;
  EXPECT_NE(log.find("DEM Module Stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace vesk::dem

// vesk-demd stand-alone as a process: configuration and office information from files, real
// probes against a peer across a lab link (the daemon probes nothing of its own machine), both
// result files written every reporting period. The program runs from a copy in the test's
// directory, so the log it keeps beside itself stays there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "lab.h"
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

constexpr const char* kPeer = "10.1.0.2";

// The last-mile file holds a sampled result of the peer.
bool measured(const std::string& path) {
  const nlohmann::json report = readJson(path);
  if (!report.is_object() || !report.contains("last_mile_stats")) return false;
  for (const auto& stats : report["last_mile_stats"]) {
    for (const auto& destination : stats.value("destinations", nlohmann::json::array())) {
      if (destination.value("destination", "") == kPeer &&
          destination.value("sample_count", 0) > 0) {
        return true;
      }
    }
  }
  return false;
}

// The traceroute file names a hop at the peer's address.
bool reachedPeer(const std::string& path) {
  return std::filesystem::exists(path) &&
         read_file(path).find("\"" + std::string(kPeer) + "\"") != std::string::npos;
}

TEST(DemdStandalone, WritesBothResultFilesEveryPeriod) {
  vesk::lab::Lab lab("dstd");
  VESK_NEED_LAB(lab);
  auto& client = lab.node("c");
  auto& server = lab.node("s");
  lab.link(client, "10.1.0.1/24", server, std::string(kPeer) + "/24");
  ASSERT_TRUE(lab.ok());
  vesk::test::TempDir dir;
  const std::string program = dir.file("vesk-demd");
  std::filesystem::copy_file(VESK_DEMD, program);

  // The TCP probe's peer: a listener that the kernel completes handshakes for.
  int listener = -1;
  const uint16_t port = vesk::test::free_port(SOCK_STREAM);
  server.run([&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = vesk::test::loopback(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (listener >= 0 &&
        (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
         ::listen(listener, 16) != 0)) {
      ::close(listener);
      listener = -1;
    }
  });
  ASSERT_GE(listener, 0);

  vesk::test::write_file(
      dir.file("dem_configuration.json"),
      R"({"proto.SyntheticProbingConfig": {"enabled": true, "report_interval": 10,
          "destinations": [
            {"host": ")" +
          std::string(kPeer) + R"(", "monitor_type": "tcp", "transport": "internet",
             "destination_type": "internet_dest", "interval_user": 5, "dst_port_ho": )" +
          std::to_string(port) + R"(},
            {"host": ")" +
          std::string(kPeer) + R"(", "monitor_type": "traceroute", "transport": "internet",
             "destination_type": "internet_dest", "interval_user": 5}]}})");
  vesk::test::write_file(dir.file("office_info.json"),
                         R"({"acc": 11, "user_id": "5", "revision_dem": "1", "gw_ip": "10.0.0.1",
                             "enable_dem_in_office_mode": false})");

  vesk::test::Child demd;
  ASSERT_TRUE(demd.start("ip netns exec " + client.netns() + " " + program +
                             " --standalone --config-path " + dir.path() + " --log-file " +
                             dir.file("demd.log"),
                         dir.file("demd.out")));
  // Probes start 15 s after the set is built; the report after that carries their results.
  const std::string result = dir.file("result.json");
  const std::string traceroute = dir.file("result_traceroute.json");
  ASSERT_TRUE(eventually([&] { return measured(result); }, 45s))
      << read_file(dir.file("vesk_dem.log"));
  ASSERT_TRUE(eventually([&] { return reachedPeer(traceroute); }, 15s))
      << read_file(dir.file("vesk_dem.log"));
  // The next period writes the file anew.
  const auto first = std::filesystem::last_write_time(result);
  EXPECT_TRUE(eventually([&] { return std::filesystem::last_write_time(result) != first; }, 15s));
  demd.stop();
  ::close(listener);
  const std::string log = read_file(dir.file("vesk_dem.log"));
  EXPECT_NE(log.find("Writing report to file: " + result), std::string::npos) << log;
  EXPECT_NE(log.find("DEM Module Stopped"), std::string::npos) << log;
  // The hardware counters sample every second; what the Wi-Fi query says of a machine without
  // Wi-Fi is an error once, not every second.
  std::map<std::string, int> errors;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("] [E] [hrdw") == std::string::npos) continue;
    // The text follows the sixth bracketed field (time, level, logger, pid, thread, source).
    std::size_t at = 0;
    for (int field = 0; field < 6 && at != std::string::npos; ++field) {
      at = line.find("] ", at);
      if (at != std::string::npos) at += 2;
    }
    ++errors[at == std::string::npos ? line : line.substr(at)];
  }
  for (const auto& [text, count] : errors) EXPECT_EQ(count, 1) << text;
}

}  // namespace
}  // namespace vesk::dem

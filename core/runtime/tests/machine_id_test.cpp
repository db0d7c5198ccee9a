#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vesk_machine_id.h"

namespace machine_id_test {

using vesk::test::run_in_child;
using vesk::test::TempDir;

log_desc test_ld = LOG_DESC_INIT("idtest", LOG_LEVEL_VERBOSE);

constexpr char kDmiUuid[] = "4c4c4544-0042-3510-8052-b4c04f384b32\n";
constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef\n";


// In the child's own mount namespace: a fresh /sys/class that holds the DMI file only when
// one is given, and the fixture file over /etc/machine-id. Returns an error text or "".
std::string use_fixtures(const TempDir& tmp, const std::optional<std::string>& dmi,
                         const std::string& machine_id) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    return std::string("private mounts: ") + strerror(errno);
  }
  if (mount("tmpfs", "/sys/class", "tmpfs", 0, "size=64k,mode=0755") != 0) {
    return std::string("tmpfs on /sys/class: ") + strerror(errno);
  }
  if (mkdir("/sys/class/dmi", 0755) != 0 || mkdir("/sys/class/dmi/id", 0755) != 0) {
    return "mkdir dmi";
  }
  if (dmi) vesk::test::write_file("/sys/class/dmi/id/product_uuid", *dmi);
  vesk::test::write_file(tmp.file("machine-id"), machine_id);
  if (mount(tmp.file("machine-id").c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind /etc/machine-id: ") + strerror(errno);
  }
  return "";
}

std::string call() {
  char out[kMachineUuidSize + 4];
  std::memset(out, '#', sizeof(out));
  int rc = get_machine_uuid(&test_ld, out, kMachineUuidSize);
  if (rc != 0) return "rc=" + std::to_string(rc);
  if (out[kMachineUuidSize - 1] != '\0' || out[kMachineUuidSize] != '#') return "bad padding";
  return out;
}

class MachineId : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_ROOT();
    struct stat st {};
    if (stat("/etc/machine-id", &st) != 0 || stat("/sys/class", &st) != 0) {
      GTEST_SKIP() << "needs /etc/machine-id and /sys/class to mount fixtures over";
    }
  }
  TempDir tmp_;
  vesk::test::LogCapture log_;
};

TEST_F(MachineId, ReadsDmiUuidOnceAndKeepsIt) {
  std::string verdict = run_in_child([&]() -> std::string {
    std::string error = use_fixtures(tmp_, std::string(kDmiUuid), kMachineId);
    if (!error.empty()) return error;
    std::string first = call();
    vesk::test::write_file("/sys/class/dmi/id/product_uuid",
                           "ffffffff-0000-0000-0000-000000000000\n");
    return first + "|" + call();
  });
  std::string uuid(kDmiUuid, 36);
  EXPECT_EQ(verdict, uuid + "|" + uuid);
  EXPECT_TRUE(log_.contains("machine uuid loaded from path= \"/sys/class/dmi/id/product_uuid\""));
  EXPECT_TRUE(log_.contains("machine uuid calculated already"));
  EXPECT_TRUE(log_.contains("get_machine_uuid"));
}

TEST_F(MachineId, FallsBackToMachineIdWithItsNewline) {
  for (const auto& dmi : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(dmi ? "empty DMI file" : "no DMI file");
    log_.clear();
    std::string verdict = run_in_child([&]() -> std::string {
      std::string error = use_fixtures(tmp_, dmi, kMachineId);
      return error.empty() ? call() : error;
    });
    EXPECT_EQ(verdict, kMachineId);
    EXPECT_EQ(verdict.size(), 33u);
    EXPECT_TRUE(log_.contains(
        "Failed reading file from path= \"/sys/class/dmi/id/product_uuid\", errno=No such file or "
        "directory (failback to /etc/machine-id)"));
    EXPECT_TRUE(log_.contains("machine uuid loaded from path= \"/etc/machine-id\""));
  }
}

TEST_F(MachineId, TotalFailureLeavesCacheEmptySoALaterCallRetries) {
  std::string verdict = run_in_child([&]() -> std::string {
    std::string error = use_fixtures(tmp_, std::nullopt, "");
    if (!error.empty()) return error;
    std::string first = call();
    // The same file, now filled, is still the one mounted over /etc/machine-id.
    vesk::test::write_file(tmp_.file("machine-id"), kMachineId);
    return first + "|" + call();
  });
  EXPECT_EQ(verdict, std::string("rc=-1|") + kMachineId);
  EXPECT_TRUE(log_.contains("(failback to /etc/machine-id)"));
  EXPECT_TRUE(log_.contains(
      "Failed reading file from path= \"/etc/machine-id\", errno=No such file or directory"));
}

TEST_F(MachineId, ConcurrentFirstCallsAllSeeTheWholeIdentity) {
  std::string verdict = run_in_child([&]() -> std::string {
    std::string error = use_fixtures(tmp_, std::string(kDmiUuid), kMachineId);
    if (!error.empty()) return error;
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        results[static_cast<size_t>(i)] = call();
      });
    }
    for (auto& t : threads) t.join();
    std::string out;
    for (const auto& r : results) out += r == std::string(kDmiUuid, 36) ? "ok " : r + " ";
    return out;
  });
  EXPECT_EQ(verdict, "ok ok ok ok ok ok ok ok ");
}

TEST(MachineIdArgs, RefusesMissingOrSmallOutput) {
  char out[kMachineUuidSize];
  std::memset(out, '#', sizeof(out));
  EXPECT_EQ(get_machine_uuid(&test_ld, nullptr, kMachineUuidSize), -22);
  EXPECT_EQ(get_machine_uuid(&test_ld, out, 36), -22);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(out[36], '#');
}

}  // namespace machine_id_test

// The class-based client core: its JSON replies, what it refuses while a session runs, the
// bounded wait of a disconnect, and the saved users of the real platform storage cut to the
// reply limit. A session's preflight is a scripted step that holds the run until the test lets
// it go (optionally with the library context marked authenticated meanwhile).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "ClientCore.h"
#include "LinuxPlatformStorage.h"
#include "PlatformAdapter.h"
#include "VeskContext.h"
#include "caller-path.h"
#include "common/ipc.pb-c.h"
#include "platform-ops.h"
#include "platform-paths.h"
#include "session-driver.h"
#include "session_fixture.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-cred.h"
#include "vesk-errors.h"

namespace {

using vesk::test::eventually;

constexpr size_t kSecret = 1, kProfile = 2;
const char kProfileText[] =
    R"({"account":"acme","user":"alice","workspace":"acme-ws","popAddress":"192.0.2.77",)"
    R"("accountId":7,"userId":9,"formation":0})";

// The preflight holds the run until released; with g_authenticate the context reads as
// authenticated while it waits.
std::atomic<bool> g_release{false};
std::atomic<bool> g_authenticate{false};
std::atomic<int> g_preflights{0};
int held_preflight(void* context, const connect_arg*, tunnel_info*) {
  auto& tunnel_state = static_cast<VeskContext*>(context)->tunnel.state;
  if (g_authenticate.load()) tunnel_state = STATE_AUTHENTICATED;
  ++g_preflights;
  eventually([] { return g_release.load(); }, std::chrono::seconds(10));
  tunnel_state = STATE_DISCONNECTED;
  return ERR_USER_INTERRUPTED;
}
int no_tunnel(void*, const connect_arg*, tunnel_info*) { return ERR_AUTH_FAILURE; }

DeviceInformationCallbacks device_callbacks() {
  DeviceInformationCallbacks device{};
  device.fillDeviceInformation = platform_fill_device_information;
  device.fillHostIdentity = platform_fill_host_identity;
  return device;
}

// A core over a map storage holding a profile and token, with the run held in preflight.
struct Core {
  explicit Core(std::string loopback = "http://127.0.0.1", unsigned time_scale = 1) {
    if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
    g_release = false;
    g_authenticate = false;
    g_preflights = 0;
    session_driver_set_time_scale(time_scale);
    const session_driver_steps steps{held_preflight, no_tunnel};
    session_driver_set_steps(&steps);
    items[kProfile] = kProfileText;
    items[kSecret] = "stored-token";
    core = std::make_unique<vesk::ClientCore>(std::make_unique<vesk::PlatformAdapter>(
        std::make_unique<vesk::session_test::NullNetwork>("tun-test0"),
        std::make_unique<vesk::session_test::MapStorage>(&items), device_callbacks(), "/tmp/",
        std::move(loopback)));
  }
  ~Core() {
    g_release = true;
    core.reset();
    session_driver_set_steps(nullptr);
    session_driver_set_time_scale(1);
  }
  std::string status() {
    std::string reply;
    EXPECT_EQ(core->getStatus(reply), 0);
    return reply;
  }

  std::map<size_t, std::string> items;
  std::unique_ptr<vesk::ClientCore> core;
};

std::string packed_cfg(const std::function<void(IPCCfg*)>& fill = {}) {
  IPCCfg cfg = IPC__CFG__INIT;
  if (fill) fill(&cfg);
  std::string out(ipc__cfg__get_packed_size(&cfg), '\0');
  ipc__cfg__pack(&cfg, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string status_json(const char* state, int code = 0) {
  return R"({"type":"status","code":)" + std::to_string(code) + R"(,"state":")" + state +
         R"(","connected_via_office":false})";
}

TEST(ClientCore, AnswersWithoutASessionAndLeavesOtherCommandsUnsupported) {
  Core c;
  vesk::ClientCore& core = *c.core;
  EXPECT_EQ(c.status(), status_json("STATE_DISCONNECTED"));
  std::string reply;
  ASSERT_EQ(core.getVersion(reply), 0);
  char version[32];
  std::snprintf(version, sizeof(version), "%d.%d.%d.%u", kClientVersionMajor, kClientVersionMinor,
                kClientVersionPatch, kClientBuildNumber);
  EXPECT_EQ(reply, R"({"type":"version","code":0,"version":")" + std::string(version) +
                       R"(","build_number":)" + std::to_string(kClientBuildNumber) + "}");
  {
    vesk::test::LogCapture log;
    std::string kept = "kept";
    EXPECT_EQ(core.getStatistics(kept), -ERR_ILLEGAL_STATE);
    EXPECT_EQ(kept, "kept");
    EXPECT_TRUE(log.contains("getStatistics: no context installed"));
  }
  EXPECT_EQ(core.disconnect(), 0) << "nothing to disconnect";

  std::string kept = "kept";
  const std::vector<std::pair<const char*, int>> stubs = {
      {"reserved4", core.reserved4()},
      {"captive portal", core.handleCaptivePortal("x")},
      {"import certificate", core.importCertificate(packed_cfg())},
      {"add user", core.addUser(packed_cfg())},
      {"set initial PoP", core.setInitialPop("1.2.3.4")},
      {"get initial PoP", core.getInitialPop(kept)},
      {"set office mode", core.setOfficeMode("1")},
      {"get office mode", core.getOfficeMode(kept)},
      {"set log level", core.setLogLevel("0")},
      {"diagnostics", core.runDiagnostics(kept)},
      {"support archive", core.createSupportArchive(kept)},
      {"update", core.updateClient("")},
  };
  for (const auto& [name, result] : stubs) EXPECT_EQ(result, -ERR_NOT_SUPPORTED) << name;
  EXPECT_EQ(kept, "kept");

  // Without an adapter nothing that needs the platform runs; status still answers.
  vesk::ClientCore bare(nullptr);
  EXPECT_EQ(bare.connect(packed_cfg()), -ERR_NOT_SUPPORTED);
  EXPECT_EQ(bare.disconnect(), -ERR_ILLEGAL_STATE);
  EXPECT_EQ(bare.getVersion(reply), -ERR_ILLEGAL_STATE);
  EXPECT_EQ(bare.getUsers(packed_cfg(), reply), -ERR_ILLEGAL_STATE);
  EXPECT_EQ(bare.deleteUser(packed_cfg()), -ERR_ILLEGAL_STATE);
  ASSERT_EQ(bare.getStatus(reply), 0);
  EXPECT_EQ(reply, status_json("STATE_DISCONNECTED"));
}

TEST(ClientCore, ARunningSessionRefusesASecondConnectAndUserDeletion) {
  {
    Core no_loopback("");
    EXPECT_EQ(no_loopback.core->connect(packed_cfg()), -ERR_NOT_SUPPORTED);
  }
  Core c;
  vesk::ClientCore& core = *c.core;
  ASSERT_EQ(core.connect(packed_cfg()), 0);
  ASSERT_TRUE(eventually([] { return g_preflights.load() == 1; }));
  EXPECT_EQ(c.status(), status_json("STATE_CONNECTING"));
  std::string reply;
  ASSERT_EQ(core.getStatistics(reply), 0);
  EXPECT_EQ(reply, R"({"type":"statistics","code":0,"state":"STATE_CONNECTING",)"
                   R"("connected_via_office":false})")
      << "no connection objects before sign-in";

  EXPECT_EQ(core.connect(packed_cfg()), -ERR_ILLEGAL_STATE);
  {
    vesk::test::LogCapture log;
    EXPECT_EQ(core.deleteUser(packed_cfg()), -ERR_ILLEGAL_STATE);
    EXPECT_TRUE(log.contains("deleteUser: client must be disconnected"));
  }
  EXPECT_EQ(g_preflights.load(), 1) << "the running session was left alone";

  g_release = true;
  EXPECT_EQ(core.disconnect(), 0);
  EXPECT_EQ(c.status(), status_json("STATE_DISCONNECTED"));
  EXPECT_EQ(core.deleteUser(packed_cfg()), 0);

  // The next connect replaces the ended session.
  g_release = false;
  ASSERT_EQ(core.connect(packed_cfg()), 0);
  EXPECT_TRUE(eventually([] { return g_preflights.load() == 2; }));
  EXPECT_EQ(core.connect(packed_cfg([](IPCCfg* cfg) { cfg->password = const_cast<char*>("pw"); })),
            -ERR_ILLEGAL_STATE)
      << "refused before the configuration is read";
}

TEST(ClientCore, ASessionThatDoesNotEndMakesDisconnectGiveUp) {
  Core c("http://127.0.0.1", 1000);  // the 10 s bound passes in 10 ms
  vesk::ClientCore& core = *c.core;
  ASSERT_EQ(core.connect(packed_cfg()), 0);
  ASSERT_TRUE(eventually([] { return g_preflights.load() == 1; }));
  {
    vesk::test::LogCapture log;
    EXPECT_EQ(core.disconnect(), -ERR_USER_INTERRUPTED);
    EXPECT_TRUE(log.contains("Connection cleanup timed out"));
  }
  g_release = true;
  EXPECT_TRUE(eventually([&] { return core.disconnect() == 0; }));
  EXPECT_EQ(c.status(), status_json("STATE_DISCONNECTED"));
}

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

TEST(ClientCore, StatisticsOfAnAuthenticatedSessionCarryConnectionStatsAndUser) {
  Core c;
  g_authenticate = true;
  ASSERT_EQ(c.core->connect(packed_cfg()), 0);
  ASSERT_TRUE(eventually([] { return g_preflights.load() == 1; }));
  std::string reply;
  ASSERT_EQ(c.core->getStatistics(reply), 0);
  EXPECT_EQ(reply.find_first_of(" \n"), std::string::npos) << "compact: " << reply;
  const auto stats = nlohmann::ordered_json::parse(reply);
  EXPECT_EQ(keys(stats), (std::vector<std::string>{"type", "code", "state", "connected_via_office",
                                                   "connection", "stats", "user"}));
  EXPECT_EQ(stats["state"], "STATE_AUTHENTICATED");
  const auto& connection = stats["connection"];
  EXPECT_EQ(keys(connection),
            (std::vector<std::string>{"pop_id", "pop_name", "pop_address", "local_ip", "tunnel_ip",
                                      "internal_ip", "tun_device", "access_level", "is_tcp_mode",
                                      "dns1", "dns2"}));
  EXPECT_EQ(connection["tun_device"], "tun-test0") << "the platform network's device";
  EXPECT_EQ(connection["access_level"], "internetAndWAN");
  EXPECT_EQ(connection["pop_address"], "") << "no PoP reached yet";
  EXPECT_EQ(connection["tunnel_ip"], connection["internal_ip"]);
  EXPECT_FALSE(connection["is_tcp_mode"].get<bool>());
  const auto& counters = stats["stats"];
  EXPECT_EQ(keys(counters),
            (std::vector<std::string>{"duration", "session_start_time", "last_read_time",
                                      "bio_rx_bytes", "bio_tx_bytes", "bio_rx_bytes_human",
                                      "bio_tx_bytes_human", "rx_packets", "tx_packets", "rtt",
                                      "rtt_n", "rtt_min", "rtt_avg", "rtt_max", "rtt_last",
                                      "last_read_sec", "sessions_num", "sub_sessions_num"}));
  const std::regex clock("[0-9]{2,}:[0-5][0-9]:[0-5][0-9]");
  EXPECT_TRUE(std::regex_match(counters["duration"].get<std::string>(), clock));
  EXPECT_TRUE(std::regex_match(counters["last_read_sec"].get<std::string>(), clock));
  EXPECT_EQ(counters["bio_rx_bytes_human"], "0.0Mb");
  EXPECT_EQ(counters["rtt"], "0/0/0/0/0");
  EXPECT_TRUE(counters["rtt_n"].is_number_integer()) << "whole numbers print as integers";
  EXPECT_EQ(keys(stats["user"]), (std::vector<std::string>{"account_name", "user_name"}));
}

// Saved users of the real storage, in a private data directory. Long names of quotes, which
// JSON escapes, make ten users overflow the reply.
TEST(ClientCore, SavedUsersAreCutToTheReplyLimitAndDeletedThroughTheStorage) {
  VESK_NEED_ROOT();
  const std::string result = vesk::session_test::with_private_data_dir([] {
    const std::string dir = platform_opt_dir();
    mkdir(dir.c_str(), 0775);
    const std::string working = dir + "/work";
    ASSERT_TRUE(vesk_cred_prepare_user_store(working.c_str()));
    auto store = [](const std::string& folder, const std::string& account,
                    const std::string& user) {
      user_cred record{};
      std::snprintf(record.account_name, sizeof(record.account_name), "%s", account.c_str());
      std::snprintf(record.user_name, sizeof(record.user_name), "%s", user.c_str());
      std::snprintf(record.workspace, sizeof(record.workspace), "%s", account.c_str());
      std::snprintf(record.pop_address, sizeof(record.pop_address), "203.0.113.5");
      char path[512];
      ASSERT_TRUE(vesk_cred_user_store_path(folder.c_str(), account.c_str(), user.c_str(), path,
                                            sizeof(path)));
      ASSERT_TRUE(vesk_cred_store_to_file(&record, path));
    };
    const std::string account = "a" + std::string(62, '"');
    for (int i = 0; i < 10; ++i) store(working, account, std::to_string(i) + std::string(62, '"'));

    vesk::ClientCore core(std::make_unique<vesk::PlatformAdapter>(
        std::make_unique<vesk::session_test::NullNetwork>(),
        std::make_unique<vesk::LinuxPlatformStorage>([] {}), device_callbacks(), dir + "/config/",
        "http://127.0.0.1"));
    // The requests come from the UI of the folders' owner.
    const caller_identity ui{true, 0, 0};
    caller_set_current(&ui);
    const std::string request =
        packed_cfg([&](IPCCfg* cfg) { cfg->working_path = const_cast<char*>(working.c_str()); });
    std::string reply;
    ASSERT_EQ(core.getUsers(request, reply), 0);
    EXPECT_LE(reply.size(), vesk::kUsersReplyMax);
    auto users = nlohmann::ordered_json::parse(reply);
    EXPECT_EQ(keys(users), (std::vector<std::string>{"type", "code", "users", "truncated"}));
    EXPECT_TRUE(users["truncated"].get<bool>());
    const size_t listed = users["users"].size();
    EXPECT_GT(listed, 0u);
    EXPECT_LT(listed, 10u);
    EXPECT_EQ(keys(users["users"][0]),
              (std::vector<std::string>{"account_name", "user_name", "workspace", "pop_address",
                                        "cred_file_path", "selected"}));
    // One more user (entries differ only in a digit) would not have fitted.
    EXPECT_GT(reply.size() + 1 + users["users"][0].dump().size(), vesk::kUsersReplyMax);

    // A short list the storage itself marks as cut keeps every user it got.
    const std::string short_dir = dir + "/short";
    ASSERT_TRUE(vesk_cred_prepare_user_store(short_dir.c_str()));
    for (int i = 0; i < 11; ++i) store(short_dir, "b", "s" + std::to_string(i));
    const std::string short_request =
        packed_cfg([&](IPCCfg* cfg) { cfg->working_path = const_cast<char*>(short_dir.c_str()); });
    ASSERT_EQ(core.getUsers(short_request, reply), 0);
    users = nlohmann::ordered_json::parse(reply);
    EXPECT_EQ(users["users"].size(), 10u) << "the storage lists ten";
    EXPECT_EQ(keys(users).back(), "truncated");

    // Deletion goes through the storage: a malformed request is refused, a listed user goes.
    EXPECT_EQ(core.deleteUser(packed_cfg([](IPCCfg* cfg) {
      static std::string too_long(64, 'u');
      cfg->user = too_long.data();
      cfg->account = const_cast<char*>("b");
    })),
              -ERR_ARG);
    EXPECT_EQ(core.deleteUser(packed_cfg([&](IPCCfg* cfg) {
      cfg->user = const_cast<char*>("s3");
      cfg->account = const_cast<char*>("b");
      cfg->working_path = const_cast<char*>(short_dir.c_str());
    })),
              0);
    ASSERT_EQ(core.getUsers(short_request, reply), 0);
    EXPECT_EQ(reply.find("\"s3\""), std::string::npos) << reply;

    vesk::test::LogCapture log;
    EXPECT_EQ(core.getUsers("\xff\xff", reply), -ERR_ARG);
    EXPECT_TRUE(log.contains("category=generic, error=22"));
    caller_set_current(nullptr);
  });
  EXPECT_EQ(result, "ok");
}

}  // namespace

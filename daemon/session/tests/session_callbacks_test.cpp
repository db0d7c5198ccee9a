// The library's calls into the session: configuration updates from the PoP (split tunnel, DNS,
// telemetry variables, credential values), sign-in answers through the tunnel and user
// notifications.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "GPValueParser.h"
#include "VeskContext.h"
#include "auth-answer.h"
#include "caller-path.h"
#include "common/ipc.pb-c.h"
#include "register-messages.h"
#include "session-callbacks.h"
#include "session-state.h"
#include "session_fixture.h"
#include "tun-cmd-payloads.h"
#include "test_support.h"
#include "vesk-callbacks.h"
#include "vesk-config.h"
#include "vesk-tun.h"

namespace {

using vesk::session_test::LibraryScript;
using vesk::session_test::ScriptedLibrary;
using vesk::session_test::ServiceRecorder;
using vesk::session_test::SessionContext;

// Feeds the session's callbacks the JSON a PoP would send and checks what comes of it: values in
// client_cfg, the telemetry file, commands seen by ServiceRecorder, log lines and, in the network
// tests, real addresses and routes. A configuration travels as raw text together with the
// VeskConfig that config() parses from it, so both must come from the same string. Tests that
// touch system state run their body in a private data directory or network namespace and expect
// "ok" back from it.
VeskConfig config(const std::string& json) {
  return VeskConfig(json, "", GPValueParser(GPValueParser::OS_LINUX, "6.0.1", 9678u, nullptr));
}

// Members are built in the order dir_, service_, context_ and destroyed in reverse, so the context
// goes away while the recorder and the folder still exist.
class Callbacks : public ::testing::Test {
 protected:
  // The run's working folder, as the request that started the run proved it.
  Callbacks() {
    std::snprintf(context_.cfg().working_path, sizeof(context_.cfg().working_path), "%s",
                  dir_.path().c_str());
    std::snprintf(context_.cfg().telemetry_file_path, sizeof(context_.cfg().telemetry_file_path),
                  "%s", dir_.file("vesk_telemetry.cfg").c_str());
    // The run keeps the folder's id next to its path. The telemetry test relies on this: the same
    // path leading to another folder must not be accepted.
    CallerFolder folder;
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(CallerFolder::open(dir_.path().c_str(), &folder), 0);
    context_.cfg().working_folder = folder.id();
  }
  // A configuration as the library hands it to the session's entry of the callbacks record.
  void receive(const std::string& json) {
    // Calls the handler through the table that fill_client_callbacks fills, so a missing entry
    // fails here too. The ASSERT leaves just this helper; the calling test would go on.
    const VeskConfig conf = config(json);
    callbacks table{};
    fill_client_callbacks(&table, nullptr);
    ASSERT_NE(table.on_received_conf, nullptr);
    table.on_received_conf(json.c_str(), static_cast<int>(json.size()), &conf, context_.user());
  }

  vesk::test::TempDir dir_;
  ServiceRecorder service_;
  SessionContext context_;
};

TEST_F(Callbacks, TelemetryVariablesAreWrittenWholeOrRemoved) {
  const std::string file = dir_.file("vesk_telemetry.cfg");
  // The file holds the state on its first line and the URL on its second, with no newline at the
  // end.
  receive(R"({"telemetry_state":1,"telemetry_url":"https://t.example/in"})");
  EXPECT_EQ(vesk::test::read_file(file), "1\nhttps://t.example/in");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits alone: the owner may read and write, nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With no URL the second line becomes 0, so state 2 gives "2\n0". The URL of the configuration
  // before must not survive in client_cfg either.
  receive(R"({"telemetry_state":2})");
  EXPECT_STREQ(context_.cfg().telemetry_url, "") << "a configuration without a URL drops it";
  EXPECT_EQ(vesk::test::read_file(file), "2\n0");

  vesk::test::LogCapture log;
  receive(R"({"telemetry_state":0})");
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "state 0 without a URL: the defaults, no file";
  // The second state 0 finds the file already gone. It has to count as unchanged and not as a
  // failed deletion, which is why the log must hold no "Error deleting".
  receive(R"({"telemetry_state":0})");
  EXPECT_TRUE(log.contains("Telemetry variables unchanged"));
  EXPECT_FALSE(log.contains("Error deleting"));

  // The file goes only into the folder the run was started for: a folder swapped in its place
  // (here a link to another one) gets nothing, and what is there is left alone.
  vesk::test::TempDir elsewhere;
  // The path stays valid but now leads through a link to another directory, so a check of the path
  // string alone would notice nothing.
  ASSERT_EQ(rename(dir_.path().c_str(), (dir_.path() + ".moved").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), dir_.path().c_str()), 0);
  vesk::test::write_file(elsewhere.file("vesk_telemetry.cfg"), "victim");
  receive(R"({"telemetry_state":3,"telemetry_url":"https://t.example/in"})");
  EXPECT_EQ(vesk::test::read_file(elsewhere.file("vesk_telemetry.cfg")), "victim");
  // State 0 takes the removal path, where state 3 above took the writing path. The file behind the
  // link must survive both.
  receive(R"({"telemetry_state":0})");
  EXPECT_EQ(vesk::test::read_file(elsewhere.file("vesk_telemetry.cfg")), "victim");
  EXPECT_TRUE(log.contains("the run's working folder is gone or changed"));
  // unlink removes the link and not the folder behind it. The real folder then gets its name back,
  // so dir_ cleans up its own directory at the end.
  ASSERT_EQ(unlink(dir_.path().c_str()), 0);
  ASSERT_EQ(rename((dir_.path() + ".moved").c_str(), dir_.path().c_str()), 0);
}

TEST_F(Callbacks, DnsListsOutsideOneToEightAreIgnored) {
  vesk::test::LogCapture log;
  receive(R"({"dns":{"servers":[]}})");
  EXPECT_TRUE(log.contains("Unexpected number (0) of DNS servers in configuration, ignoring"));
  std::string nine;
  for (int i = 1; i <= 9; ++i)
    nine += std::string(i > 1 ? "," : "") + "\"10.0.0." + std::to_string(i) + "\"";
  receive(R"({"dns":{"servers":[)" + nine + "]}}");
  EXPECT_TRUE(log.contains("Unexpected number (9) of DNS servers in configuration, ignoring"));
}

TEST_F(Callbacks, CredentialValuesFollowTheConfiguration) {
  // Storing the credential touches the data directory: a private one.
  EXPECT_EQ(
      vesk::session_test::with_private_data_dir([&] {
        vesk::test::LogCapture log;
        // Of the 600 characters 511 are kept, which with the terminating null makes 512 bytes.
        const std::string message(600, 'm');
        // The key contact_support_mgs has to keep this spelling: the check of support_message
        // below passes only if the session finds the text under it.
        receive(
            R"({"support_config":{"support_type":2,"contact_support_mgs":")" + message +
            R"("},"force_tcp_connection":1,"account_properties":[{"key":"vpn_client_steering_url","value":"https://steer.example"}]})");
        // A reference into the live configuration, so the checks after the second receive() see
        // the new values without fetching it again.
        const user_cred& cred = context_.cfg().cred;
        EXPECT_EQ(cred.support_type, 2);
        EXPECT_EQ(std::string(cred.support_message), std::string(511, 'm'));
        EXPECT_TRUE(log.contains("Support message exceeds the persisted limit and was truncated"));
        EXPECT_EQ(cred.force_tcp, 1);
        EXPECT_TRUE(log.contains("force_tcp was updated from 0 to 1"));

        log.clear();
        receive(
            R"({"always_on":{"enabled":1},"account_configuration":{"connectOnBootLinux":true}})");
        EXPECT_TRUE(cred.connect_on_boot);
        // The recorder counts over both configurations, so 1 also says that the first one, which
        // did not turn connect on boot on, stored nothing.
        EXPECT_EQ(service_.connect_args_stored(), 1)
            << "turning it on stores the connect arguments";
      }),
      "ok");
}

// An always-on update through the tunnel reaches the session through the library as a
// configuration of that policy alone: the switch changes and nothing else the record's
// defaults would reset.
TEST_F(Callbacks, AnAlwaysOnUpdateThroughTheTunnelChangesOnlyTheSwitch) {
  EXPECT_EQ(
      vesk::session_test::with_private_data_dir([&] {
        // Sets a URL, a state and force_tcp first, all different from the defaults, so that a
        // reset by the later update would show.
        receive(R"({"telemetry_state":1,"telemetry_url":"https://t.example/in",)"
                R"("force_tcp_connection":1})");
        const std::string telemetry = vesk::test::read_file(dir_.file("vesk_telemetry.cfg"));
        ASSERT_EQ(telemetry, "1\nhttps://t.example/in");

        // A real library context gets the client's callbacks, with the fixture's user data behind
        // them, so what goes in through the library comes out in context_.
        callbacks table{};
        fill_client_callbacks(&table, nullptr);
        create_context_args args{};
        args.user_data = context_.user();
        auto* ctx = static_cast<VeskContext*>(vesk_create_context(&args, &table, nullptr));
        ASSERT_NE(ctx, nullptr);
        always_on_update update{};
        // The update carries a flag per operating system: has_os_flag says that one was sent,
        // os_flag holds its value. Both are set for Linux.
        update.has_os_flag[ALWAYS_ON_OS_LINUX] = true;
        update.os_flag[ALWAYS_ON_OS_LINUX] = true;
        update.enabled = true;
        const std::string text = always_on_config_json(&update);
        // The third argument is the always_on_update itself, not a VeskConfig as in receive(). The
        // call goes through the table stored in the tunnel, not through the local one.
        ctx->tunnel.cb.on_received_conf(text.c_str(), static_cast<int>(text.size()), &update,
                                        ctx->tunnel.cb.user_data);
        vesk_delete_context(ctx);

        const client_cfg& cfg = context_.cfg();
        EXPECT_TRUE(cfg.cred.always_on);
        EXPECT_EQ(cfg.cred.force_tcp, 1);
        EXPECT_EQ(cfg.telemetry_state, 1);
        EXPECT_EQ(vesk::test::read_file(dir_.file("vesk_telemetry.cfg")), telemetry);
      }),
      "ok");
}

TEST_F(Callbacks, ASignInThroughTheTunnelAsksForTheSmsCodeTheClientWants) {
  // The lambda is called on the spot: it fills the one scripted step and returns the LibraryScript
  // the library is built from.
  ScriptedLibrary library([] {
    LibraryScript s;
    s.handle_unauthenticated_response = [](void*, const char*) { return 0; };
    return s;
  }());
  context_.cfg().headless = 1;
  const std::string answer = R"({"vpn_reg_result":12})";
  // The same answer is given twice and only send_sms_code changes in between, so the flag alone
  // decides which of the two commands is sent.
  on_auth_tun_token_login_response_cb(context_.get(), answer.data(),
                                      static_cast<int>(answer.size()));
  EXPECT_EQ(service_.commands(IPC__COMMAND__ID__SMS_needed).size(), 1u);
  context_.cfg().send_sms_code = true;
  on_auth_tun_token_login_response_cb(context_.get(), answer.data(),
                                      static_cast<int>(answer.size()));
  EXPECT_EQ(service_.commands(IPC__COMMAND__ID__SMS_code_needed).size(), 1u);
  EXPECT_EQ(session_run_state().stop_code.load(), 0) << "the run stays up";

  // No answer at all, unlike one that asks for a code, ends the run.
  on_auth_tun_token_login_response_cb(context_.get(), nullptr, 0);
  EXPECT_EQ(session_run_state().stop_code.load(), -63);
}

// File-wide because send_ui_protobuf_cmd is a plain function pointer and the recorder has no other
// place to keep state.
std::vector<uint8_t> g_notification;

// Copies the payload, so the test can unpack it after the callback has returned, and reports the
// full length as sent.
long record_notification(int id, int code, const uint8_t* payload, size_t length) {
  EXPECT_EQ(id, IPC__COMMAND__ID__user_notification);
  EXPECT_EQ(code, 0);
  g_notification.assign(payload, payload + length);
  return static_cast<long>(length);
}

TEST(UserNotification, ALongBodyReachesTheUiCutOnAWholeCharacter) {
  session_service_calls calls{};
  calls.send_ui_protobuf_cmd = record_notification;
  session_set_service_calls(&calls);
  // Each character takes two bytes, so the loop ends at exactly 5000 bytes, or 2500 characters,
  // well over the limit of 4096.
  std::string body;
  while (body.size() < 5000) body += "\xc3\xa9";  // é
  on_user_notification_cb(nullptr, "Title", body.c_str());
  IPCUserNotification* sent =
      ipc__user_notification__unpack(nullptr, g_notification.size(), g_notification.data());
  ASSERT_NE(sent, nullptr);
  // Copied out because free_unpacked releases the message together with its strings; the title is
  // compared before that for the same reason.
  const std::string cut = sent->body;
  EXPECT_STREQ(sent->title, "Title");
  ipc__user_notification__free_unpacked(sent, nullptr);
  EXPECT_LE(cut.size(), 4096u);
  const std::string ellipsis = "\xe2\x80\xa6";
  ASSERT_GE(cut.size(), ellipsis.size());
  EXPECT_EQ(cut.substr(cut.size() - ellipsis.size()), ellipsis);
  // The ellipsis takes 3 bytes, which leaves 4093 of the 4096. That is odd, so a cut by bytes
  // would split a character; 4092 bytes are the most that fit, 4095 with the ellipsis.
  EXPECT_EQ((cut.size() - ellipsis.size()) % 2, 0u) << "no character is split";

  // Also detaches the local table, so no later test reaches record_notification.
  session_set_service_calls(nullptr);  // no UI connected
  vesk::test::LogCapture log;
  on_user_notification_cb(nullptr, "", "");
  EXPECT_TRUE(log.contains("Ignoring an empty user notification"));
}

TEST(ConnectingProgress, TellsTheClientWhatHappens) {
  ServiceRecorder service;
  on_connecting_cb(2, 0, nullptr);
  // The address travels as an int in network byte order: C6, 33, 64 and 07 are 198, 51, 100 and 7.
  on_connecting_cb(3, static_cast<int>(htonl(0xC6336407)), nullptr);  // 198.51.100.7
  // A state without a message of its own sends nothing, so three calls give two Verbose commands.
  on_connecting_cb(9, 0, nullptr);
  const auto verbose = service.commands(IPC__COMMAND__ID__Verbose);
  ASSERT_EQ(verbose.size(), 2u);
  EXPECT_EQ(verbose[0].text, "resolving address...");
  EXPECT_EQ(verbose[1].text, "Connecting to VESK SDP on 198.51.100.7...");

  on_server_info_cb("fra1-with-a-name-longer-than-the-kept-part", 7, nullptr, nullptr);
  ASSERT_EQ(service.commands(IPC__COMMAND__ID__Verbose).size(), 3u);
  EXPECT_EQ(
      service.commands(IPC__COMMAND__ID__Verbose).back().text,
      "Server: name=\"fra1-with-a-name-longer-than-the-kept-part\", pop_id=7, pop_group=null");
  // The message above shows the whole name, while the stored copy is cut to 23 characters and a
  // terminating null.
  char kept[kLastPopNameSize];
  session_get_last_pop_name(kept);
  EXPECT_STREQ(kept, "fra1-with-a-name-longer");
  // The name is shared by the whole process, so it is cleared here and does not leak into later
  // tests.
  session_set_last_pop_name(nullptr);
  on_disconnected_cb(nullptr);  // the log lines lose the PoP again

  const std::string portal = "http://portal.example/login";
  captive_portal_detected(nullptr, portal.c_str(), static_cast<int>(portal.size()), 1);
  captive_portal_detected(nullptr, portal.c_str(), static_cast<int>(portal.size()), 2);
  // Numbered 1 like the accepted notice, so its scheme is the reason it is dropped; the notice
  // before it has a good address and fails on its number 2.
  captive_portal_detected(nullptr, "javascript:alert(1)", 19, 1);
  const auto browser = service.commands(IPC__COMMAND__ID__ExternalBrowser);
  ASSERT_EQ(browser.size(), 1u) << "only the first notice of an http(s) portal is shown";
  EXPECT_EQ(browser[0].text, portal);

  callbacks table{};
  fill_client_callbacks(&table, nullptr);
  EXPECT_NE(table.on_connecting, nullptr);
  EXPECT_NE(table.connected_with_unauth_tunnel, nullptr);
  EXPECT_EQ(table.on_failure, nullptr) << "no chains without a configuration";
  ASSERT_NE(table.get_device_info, nullptr);
  device_info info{};
  EXPECT_EQ(table.get_device_info(nullptr, &info), 0);
  EXPECT_EQ(info.os_type, 3);
  EXPECT_EQ(info.client_version_number, 9678u);
  // The device id and the OS version depend on the machine, so the test asks just that they are
  // filled in.
  EXPECT_NE(info.device_id, 0u);
  EXPECT_STRNE(info.os_version, "");
}

// The split tunnel on a real tun device, in a namespace of its own.
TEST(SplitTunnel, IncludeRoutesWinOverExcludesAndAnEmptySectionRestoresTheLocalRoute) {
  // Creating the namespace needs root, so without it the test is skipped, not failed.
  vesk::test::Netns ns("split");
  if (!ns.ok()) GTEST_SKIP() << "needs network namespaces (root)";
  const std::string result = vesk::session_test::in_private_system(ns.name(), [] {
    ServiceRecorder service;
    SessionContext context;
    vesk::test::TempDir dir;
    std::snprintf(context.cfg().working_path, sizeof(context.cfg().working_path), "%s",
                  dir.path().c_str());
    in_addr tunnel{};
    inet_pton(AF_INET, "10.77.0.2", &tunnel);
    const int fd = vesk_create_tun_dev(context.user()->tun_name, tunnel.s_addr);
    ASSERT_GE(fd, 0);
    inet_pton(AF_INET, "10.77.0.0", &context.cfg().to_tun_prefix);
    context.cfg().to_tun_prefix_len = 16;
    const std::string tun = context.user()->tun_name;
    // Asks for the routes of the tun device alone. Error output is merged in, so a failing check
    // prints the reason.
    auto routes = [&] {
      std::string out;
      FILE* p = popen(("ip route show dev " + tun + " 2>&1").c_str(), "r");
      char line[256];
      while (p != nullptr && fgets(line, sizeof(line), p) != nullptr) out += line;
      if (p != nullptr) pclose(p);
      return out;
    };
    vesk::test::LogCapture log;
    const std::string both =
        R"({"proto.SplitTunnelConfig":{"force_remote_conf":true,"include":[{"ip":"172.20.0.0","mask":"255.255.0.0"}],)"
        R"("exclude":[{"ip":"172.21.0.0","mask":"255.255.0.0"}]}})";
    const VeskConfig with_both = config(both);
    on_received_conf_cb(both.c_str(), &with_both, context.user());
    EXPECT_TRUE(log.contains("Both include and exclude routes defined, ignoring excludes"));
    EXPECT_NE(routes().find("172.20.0.0/16"), std::string::npos) << routes();
    EXPECT_EQ(routes().find("172.21.0.0/16"), std::string::npos) << routes();

    // Neither list is present. The include route of the step before has to be taken out, not just
    // left unrefreshed.
    const std::string empty = R"({"proto.SplitTunnelConfig":{"force_remote_conf":false}})";
    const VeskConfig with_none = config(empty);
    on_received_conf_cb(empty.c_str(), &with_none, context.user());
    EXPECT_TRUE(log.contains("Reverting to local route configuration"));
    EXPECT_EQ(routes().find("172.20.0.0/16"), std::string::npos) << routes();
    EXPECT_NE(routes().find("10.77.0.0/16"), std::string::npos) << routes();
    vesk_close_tun_dev(fd);
  });
  EXPECT_EQ(result, "ok");
}

}  // namespace

namespace {

// Returns standard output and error as one text. The exit status is not reported, and a command
// that cannot be started gives an empty string.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char line[256];
  while (p != nullptr && fgets(line, sizeof(line), p) != nullptr) out += line;
  if (p != nullptr) pclose(p);
  return out;
}

// A sign-in from the tunnel coming up to its end, in a namespace with an uplink of its own: the
// answer's address, DNS server and routes are in place afterwards, and the disconnect takes them
// away again.
TEST(SignedInNetwork, TheAnswersNetworkIsAppliedAndRestoredOnDisconnect) {
  vesk::test::Netns ns("signed");
  if (!ns.ok()) GTEST_SKIP() << "needs network namespaces (root)";
  ASSERT_EQ(ns.exec("ip link add up0 type veth peer name up1 && ip link set up1 up && "
                    "ip addr add 192.0.2.10/24 dev up0 && ip link set up0 up && "
                    "ip route add default via 192.0.2.1 dev up0"),
            0);
  const std::string result = vesk::session_test::in_private_system(ns.name(), [] {
    // A known resolver to begin with, so that the file can be compared as a whole after the
    // disconnect.
    vesk::test::write_file("/etc/resolv.conf", "nameserver 192.0.2.53\n");
    ServiceRecorder service;
    ScriptedLibrary library([] {
      LibraryScript s;
      s.handle_unauthenticated_response = [](void*, const char*) { return 0; };
      s.geo_check = [](const char*, const char*, bool* allowed) {
        *allowed = true;
        return 0;
      };
      return s;
    }());
    SessionContext context;
    vesk::test::TempDir dir;
    std::snprintf(context.cfg().working_path, sizeof(context.cfg().working_path), "%s",
                  dir.path().c_str());
    inet_pton(AF_INET, "100.64.0.0", &context.cfg().to_tun_prefix);
    context.cfg().to_tun_prefix_len = 16;
    auto* ctx = static_cast<VeskContext*>(context.get());
    // The tunnel is not really connected, so the PoP's address is filled in by hand. The host
    // route checked below is made for it.
    auto& pop = reinterpret_cast<sockaddr_in&>(ctx->tunnel.server_addr);
    pop.sin_family = AF_INET;
    inet_pton(AF_INET, "198.51.100.7", &pop.sin_addr);
    inet_pton(AF_INET, "100.64.0.2", &ctx->internal_ip);

    // Has to come before the answer: it creates the tun device whose name is read next and which
    // the address and routes are put on.
    ASSERT_EQ(on_connected_cb(context.get()), 0);
    // Copied now, as the name is still needed to search the routes after the device is gone.
    const std::string tun = context.user()->tun_name;
    ASSERT_FALSE(tun.empty());

    const char* answer =
        R"({"vpn_reg_result":0,"ip":"100.64.0.9","dns_servers":["100.64.0.53"],"user":"ann","account":"acme"})";
    EXPECT_EQ(handle_auth_server_answer(context.get(), answer), 0);
    const auto status = service.commands(IPC__COMMAND__ID__Status);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back().code, 0);
    EXPECT_EQ(status.back().text, "Successfully connected to VESK VPN \"\" via DTLS mode");
    EXPECT_NE(command_output("ip -4 addr show dev " + tun).find("100.64.0.9"), std::string::npos);
    EXPECT_NE(vesk::test::read_file("/etc/resolv.conf").find("nameserver 100.64.0.53"),
              std::string::npos)
        << vesk::test::read_file("/etc/resolv.conf");
    const std::string routes = command_output("ip -4 route show");
    // The PoP keeps a host route over the uplink, so the tunnel's own packets do not get routed
    // into the tunnel.
    EXPECT_NE(routes.find("198.51.100.7 via 192.0.2.1 dev up0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("100.64.0.53 dev " + tun), std::string::npos) << routes;
    EXPECT_NE(routes.find("100.64.0.0/16 dev " + tun), std::string::npos) << routes;
    EXPECT_STREQ(context.cfg().account, "acme");

    on_disconnected_cb(context.get());
    EXPECT_EQ(context.user()->tun_fd, -1);
    // Compared whole, not searched: the tunnel's name server must be gone and the old content back
    // unchanged.
    EXPECT_EQ(vesk::test::read_file("/etc/resolv.conf"), "nameserver 192.0.2.53\n");
    const std::string after = command_output("ip -4 route show");
    EXPECT_EQ(after.find("198.51.100.7"), std::string::npos) << after;
    // Looks for the device name in the whole table, which covers the DNS host route and the /16 in
    // one check.
    EXPECT_EQ(after.find(tun), std::string::npos) << after;
  });
  EXPECT_EQ(result, "ok");
}

}  // namespace

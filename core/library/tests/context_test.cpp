/*
 * Runs contexts through creation, state changes and deletion, mostly without a server: tests write
 * straight into the tunnel state and then call the public functions. A request such as stop,
 * reconnect or send-networks leaves records in the context's pipe, and the tests read that pipe
 * themselves in place of the worker thread. Library initialisation, telemetry hooks and the
 * platform services factory are shared by the whole process, so a test that changes them puts them
 * back or relies on the creation helper to initialise again. Every context made in the test
 * process is deleted by the test that made it.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "VeskContext.h"
#include "test_support.h"
#include "tun-cmd-payloads.h"
#include "vesk-config.h"
#include "vesk-api.h"
#include "vesk-connection-control.h"
#include "vesk-managed-networks.h"
#include "vesk-process-hooks.h"
#include "vesk-worker-pipe.h"

namespace {

// Keeps its value between tests, so a test has to zero it before comparing.
int g_released = 0;
// Reads through the pointer, so the int given as user data must still be alive, and still hold 42,
// when the context is deleted.
void release(void* p) {
  ++g_released;
  EXPECT_EQ(*static_cast<int*>(p), 42);
}
int g_user_disconnected = 0;
void on_user_disconnected() { ++g_user_disconnected; }

// Takes the arguments by value, so a test can change its own struct and use it again for the next
// context. Both addresses passed on belong to locals that end with this call, which is why the
// tests read ctx->args afterwards. The initialised check matters because the death test further
// down runs vesk_cleanup in this same process.
VeskContext* make(create_context_args args) {
  if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
  callbacks cb{};
  cb.on_user_disconnected = on_user_disconnected;
  return veskCreateContext(&args, &cb, nullptr);
}

TEST(Context, CreationArgumentsAreCopiedAndAdjusted) {
  vesk::test::TempDir dir;
  int user = 42;
  // 300 characters is longer than the stored form allows; the context is expected to keep 256 of
  // them.
  std::string url(300, 'u');
  create_context_args args{};
  args.user_data = &user;
  args.user_data_release = release;
  // Setting both switches is a deliberate conflict. With force set, disable reads back as 0; once
  // force is cleared further down, the same disable value survives as 1.
  args.disable_tcp_connection = 1;
  args.force_tcp_connection = 1;
  args.captive_portal_max_wait_minutes = 20;
  args.telemetry_server_url = url.c_str();
  args.work_folder_path = dir.path().c_str();
  // -1 leaves packet capture off, while 0 counts as a real tunnel id and turns it on, as the
  // second context shows.
  args.pcap_tunnel_id = -1;
  args.account_id = 7;
  args.user_id = 9;

  g_released = 0;
  VeskContext* ctx = make(args);
  ASSERT_NE(ctx, nullptr);
  // A zero msg_queue_size selects the default, 5 * 1024 * 1024 = 5242880; the 4096 given later is
  // kept as it is.
  EXPECT_EQ(ctx->msg_queue_size, 5242880u);
  EXPECT_EQ(ctx->args.disable_tcp_connection, 0);  // force wins
  EXPECT_EQ(ctx->args.force_tcp_connection, 1);
  EXPECT_EQ(ctx->args.telemetry_mode, 3);
  EXPECT_EQ(ctx->telemetry_server_url.size(), 256u);
  EXPECT_EQ(ctx->args.user_id, -1);                         // not marked present
  EXPECT_EQ(ctx->args.captive_portal_max_wait_minutes, 2);  // 20 is not a valid wait
  EXPECT_FALSE(ctx->pcap_enabled);
  EXPECT_EQ(ctx->tunnel.state.load(), STATE_DISCONNECTED);
  EXPECT_EQ(ctx->tunnel.worker_id, -1);
  EXPECT_EQ(context_get_formation(ctx), 24);
  EXPECT_EQ(context_get_formation(nullptr), 24);
  EXPECT_GE(ctx->pipe.read_fd.get(), 0);
  // With no tunnel descriptor set yet, the read end of the pipe is the highest descriptor the
  // context has to watch.
  EXPECT_EQ(ctx->max_fd, ctx->pipe.read_fd.get());
  EXPECT_EQ(ctx->args.work_folder_path, nullptr);  // the caller's text is not kept
  // Deletion is what triggers the release callback, so the count goes from 0 to 1 here.
  vesk_delete_context(ctx);
  EXPECT_EQ(g_released, 1);
  vesk_delete_context(nullptr);

  // The struct still holds the first round's values, among them the URL, the folder and the
  // release callback; only the fields set below differ.
  args.msg_queue_size = 4096;
  args.force_tcp_connection = 0;
  args.user_id_present = true;
  args.captive_portal_max_wait_minutes = 5;
  args.pcap_tunnel_id = 0;
  args.user_data = nullptr;
  ctx = make(args);
  EXPECT_EQ(ctx->msg_queue_size, 4096u);
  EXPECT_EQ(ctx->args.disable_tcp_connection, 1);
  EXPECT_EQ(ctx->args.user_id, 9);
  EXPECT_EQ(ctx->args.captive_portal_max_wait_minutes, 5);
  EXPECT_TRUE(ctx->pcap_enabled);
  vesk_delete_context(ctx);
  // user_data_release is still set for the second context, so it is the null user_data alone that
  // suppresses the call.
  EXPECT_EQ(g_released, 1);  // no user data, no release call
}

TEST(Context, SettingsComeFromTheWorkFolder) {
  vesk::test::TempDir dir;
  // The file name begins with the account id, so it has to match the account_id of 7 set below.
  vesk::test::write_file(dir.file("7-settings.json"),
                         R"({"captive_portal_max_wait_minutes": 9, "enable_tdt_login": true,
                             "steering_n_candidates": 8})");
  create_context_args args{};
  args.work_folder_path = dir.path().c_str();
  args.account_id = 7;
  args.pcap_tunnel_id = -1;

  // Without steering only the two values the context needs are read.
  VeskContext* ctx = make(args);
  // args leaves the wait at zero, so 9 can only come from the file. Without a file the same zero
  // ends up as 2, as the last context here shows.
  EXPECT_EQ(ctx->args.captive_portal_max_wait_minutes, 9);
  EXPECT_TRUE(ctx->enable_tdt_login);
  // The file says 8, yet the default of 16 stays because steering is off.
  EXPECT_EQ(ctx->settings.steering_n_candidates, 16u);
  vesk_delete_context(ctx);

  args.use_steering = true;
  ctx = make(args);
  EXPECT_EQ(ctx->settings.steering_n_candidates, 8u);
  vesk_delete_context(ctx);

  // Steering off and no work folder: nothing is read at all.
  vesk::test::LogCapture log;
  args.use_steering = false;
  args.work_folder_path = nullptr;
  ctx = make(args);
  EXPECT_FALSE(log.contains("settings.json"));
  EXPECT_EQ(ctx->args.captive_portal_max_wait_minutes, 2);
  vesk_delete_context(ctx);
}

TEST(ContextDeathTest, SteeringWithoutWorkFolderStops) {
  create_context_args args{};
  args.use_steering = true;
  // The statement runs in a child process, so the initialisation done by make does not reach this
  // one. The empty pattern accepts whatever the child prints, so only the fact that it dies is
  // checked.
  EXPECT_DEATH(make(args), "");
}

// Reconnect is called before stop in every row, so a state that posts both must yield RECONNECT
// and then STOP. For STATE_AUTHENTICATED the pipe holds exactly those two; for STATE_CONNECTING it
// holds STOP alone.
TEST(Context, StopAndReconnectFollowTheStateTable) {
  struct Row {
    int32_t state;
    int stop_rc;
    bool stop_posts;
    int reconnect_rc;
    bool reconnect_posts;
  };
  // State 5 is not a known state: stop answers -99 and leaves the interrupt flag, the callback
  // count and the pipe untouched, while reconnect still answers 0 but posts nothing.
  const Row rows[] = {
      {STATE_DISCONNECTED, 0, true, 0, false},  // the STOP here only wakes a sleep
      {STATE_CONNECTING, 0, true, 0, false},
      {STATE_CONNECTED_UNAUTH, 0, true, 0, true},
      {STATE_AUTHENTICATED, 0, true, 0, true},
      {STATE_WAITING_FOR_RECONNECT, 0, true, 0, false},
      {5, -99, false, 0, false},
  };
  for (const Row& row : rows) {
    create_context_args args{};
    args.pcap_tunnel_id = -1;
    // A new context per row starts with an empty pipe and clear flags, so no row sees what the
    // previous one left.
    VeskContext* ctx = make(args);
    ctx->tunnel.state = row.state;
    EXPECT_EQ(vesk_reconnect(ctx), row.reconnect_rc) << row.state;
    g_user_disconnected = 0;
    EXPECT_EQ(vesk_stop(ctx), row.stop_rc) << row.state;
    EXPECT_EQ(ctx->tunnel.is_interrupted.isStopRequested(), row.stop_rc == 0) << row.state;
    EXPECT_EQ(g_user_disconnected, row.stop_rc == 0 ? 1 : 0) << row.state;
    // A stop while disconnected succeeds and posts its record, but must not mark a disconnect
    // message as sent, since there was no connection to end.
    EXPECT_EQ(ctx->is_sent_local_disconnect_msg.load(),
              row.stop_rc == 0 && row.state != STATE_DISCONNECTED ? 1 : 0)
        << row.state;
    std::vector<int> locals;
    // Returning true lets the reader go on to the next record. The call also has to return when
    // the pipe is empty, because the row for state 5 writes nothing.
    worker_pipe_read_records(&ctx->pipe, [&](const internal_msg& msg) {
      int32_t type;
      // The message type is the first four bytes of the payload; memcpy reads it without assuming
      // the payload is aligned for an int32_t.
      std::memcpy(&type, msg.payload, 4);
      locals.push_back(type);
      return true;
    });
    std::vector<int> want;
    if (row.reconnect_posts) want.push_back(LOCAL_MSG_RECONNECT);
    if (row.stop_posts) want.push_back(LOCAL_MSG_STOP);
    EXPECT_EQ(locals, want) << row.state;
    vesk_delete_context(ctx);
  }
  // A null context gives the same code as an unknown state.
  EXPECT_EQ(vesk_stop(nullptr), -99);

  // Two stops while authenticated write two STOP records.
  create_context_args args{};
  VeskContext* ctx = make(args);
  ctx->tunnel.state = STATE_AUTHENTICATED;
  vesk_stop(ctx);
  vesk_stop(ctx);
  int stops = 0;
  // The counter is raised before the comparison, so the lambda is true for each record and the
  // reader does not stop after the first.
  worker_pipe_read_records(&ctx->pipe, [&](const internal_msg&) { return ++stops > 0; });
  EXPECT_EQ(stops, 2);
  // The two name functions have different fallbacks for a state outside the table, so they can't
  // be swapped for one another.
  ctx->tunnel.state = 9;
  EXPECT_STREQ(vesk_get_state_str(ctx), "BAD_STATE_CODE");
  EXPECT_STREQ(get_tunnel_state_as_string(ctx), "STATE_ERROR");
  ctx->tunnel.state = STATE_CONNECTED_UNAUTH;
  EXPECT_STREQ(vesk_get_state_str(ctx), "STATE_CONNECTED_UNAUTH");
  vesk_delete_context(ctx);
}

TEST(Context, ConnectionGetters) {
  create_context_args args{};
  VeskContext* ctx = make(args);
  ctx->tunnel.pop_name = "fra-1";
  // Six bytes hold the five characters of "fra-1" and the terminator exactly. With room for five,
  // four characters and the terminator are written and the result is 1, so a truncated name is
  // still a valid string.
  char buf[6];
  EXPECT_EQ(vesk_get_server_name(ctx, buf, 6), 0);
  EXPECT_STREQ(buf, "fra-1");
  EXPECT_EQ(vesk_get_server_name(ctx, buf, 5), 1);  // exactly the name length
  EXPECT_STREQ(buf, "fra-");
  // A domain is made of three parts that must agree: the text, its set flag and the count.
  ctx->dns_domains[0] = "corp.example";
  ctx->dns_domain_set[0] = true;
  ctx->num_dns_domains = 1;
  EXPECT_EQ(vesk_get_num_dns_domains(ctx), 1);
  EXPECT_STREQ(vesk_get_dns_domain(ctx, 0), "corp.example");
  // Index 1 is past the count, and 32 and -1 are outside what is filled in; each must give null
  // instead of reading an entry.
  EXPECT_EQ(vesk_get_dns_domain(ctx, 1), nullptr);
  EXPECT_EQ(vesk_get_dns_domain(ctx, 32), nullptr);
  EXPECT_EQ(vesk_get_dns_domain(ctx, -1), nullptr);
  vesk_set_local_tun_fd(ctx, 1000);
  EXPECT_EQ(ctx->max_fd, 1000);
  VeskContext::ConnectArgSnapshot snap{};
  // The return value tells whether a snapshot is held, so a caller has to check it before using
  // the output. It is false before the first set and again after clear.
  EXPECT_FALSE(ctx->getConnectArgSnapshot(&snap));
  ctx->setConnectArgSnapshot({7, 9, 443, 0});
  ASSERT_TRUE(ctx->getConnectArgSnapshot(&snap));
  EXPECT_EQ(snap.server_port, 443u);
  ctx->clearConnectArgSnapshot();
  EXPECT_FALSE(ctx->getConnectArgSnapshot(&snap));
  vesk_delete_context(ctx);
}

// Drops the pointer that SHA256 returns, giving the void form handed over as sha256_fn. The output
// needs room for 32 bytes.
void openssl_sha256(const uint8_t* data, size_t length, uint8_t out[32]) {
  SHA256(data, length, out);
}

// Short text with replaceable characters stays readable: the space and the @ both turn into
// underscores. A character such as +, or a length above 96, switches to "opaque-" followed by the
// SHA-256 in upper-case hex.
TEST(Context, UploadIdentifiers) {
  const auto id = [](const std::string& text, sha256_fn fn = openssl_sha256) {
    return make_upload_identifier(text.data(), text.size(), fn);
  };
  EXPECT_EQ(id("jane doe@corp.example"), "jane_doe_corp.example");
  EXPECT_EQ(id(std::string(96, 'a')), std::string(96, 'a'));
  // The digest is checked against openssl's own command.
  std::string want;
  vesk::test::run_command("printf %s 'a+b' | openssl dgst -sha256 -r | cut -c1-64 | tr a-f A-F",
                          &want);
  // Cuts the newline that the command leaves at the end. If the output were nothing but newlines,
  // npos + 1 would wrap to 0 and the string would become empty.
  want.erase(want.find_last_not_of('\n') + 1);
  EXPECT_EQ(id("a+b"), "opaque-" + want);
  // 7 is the length of "opaque-" and 64 the hex digits of a 32-byte digest; one character fewer in
  // the input, and it would be returned unchanged.
  EXPECT_EQ(id(std::string(97, 'a')).size(), 7u + 64u);
  // The hash function is needed for this text, so a null one is reported by an exception.
  EXPECT_THROW(id("a+b", nullptr), std::invalid_argument);
  EXPECT_EQ(sha256_hex_upper("", 0, openssl_sha256),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

}  // namespace

namespace {

TEST(Context, ReadsFilesFromItsWorkFolder) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("geoinfo.json"), "{\"lat\": 1}");
  const std::string with_slash = dir.path() + "/";
  // The folder must work with and without a trailing slash.
  for (const std::string& folder : {dir.path(), with_slash}) {
    create_context_args args{};
    args.work_folder_path = folder.c_str();
    VeskContext* ctx = make(args);
    vesk::test::LogCapture log;
    EXPECT_EQ(readFileFromWorkFolder(ctx, "geoinfo.json"), "{\"lat\": 1}");
    // A missing file and an unset folder both return an empty string, so only the log line tells
    // them apart.
    EXPECT_EQ(readFileFromWorkFolder(ctx, "missing.json"), "");
    EXPECT_TRUE(log.contains("File missing.json does not exist in work folder"));
    vesk_delete_context(ctx);
  }
  VeskContext* none = make(create_context_args{});
  vesk::test::LogCapture log;
  EXPECT_EQ(readFileFromWorkFolder(none, "geoinfo.json"), "");
  EXPECT_TRUE(log.contains("Work folder is empty"));
  vesk_delete_context(none);
}

// The hook lambda captures nothing, so it passes the pointer out through this global.
VeskContext* g_destroyed = nullptr;

TEST(Context, DeletionTellsTelemetryFirst) {
  vesk_telemetry_hooks hooks{};
  hooks.before_context_destroyed = [](VeskContext* ctx) {
    g_destroyed = ctx;
    EXPECT_GE(ctx->pipe.read_fd.get(), 0);  // still whole when telemetry sees it
  };
  vesk_set_telemetry_hooks(&hooks);
  VeskContext* ctx = make(create_context_args{});
  vesk_delete_context(ctx);
  // Compares addresses only; the context is already deleted and must not be dereferenced.
  EXPECT_EQ(g_destroyed, ctx);
  // The hooks outlast this test, so an empty set replaces them before other tests delete their
  // contexts.
  vesk_telemetry_hooks none{};
  vesk_set_telemetry_hooks(&none);
}

TEST(ContextDeathTest, ApiBeforeInitStops) {
  // Cleanup happens in the parent so that the children start without an initialised library. A
  // null delete, harmless after initialisation, must then stop the process.
  if (vesk_is_initialized()) vesk_cleanup();
  EXPECT_DEATH(vesk_delete_context(nullptr), "");
  create_context_args args{};
  EXPECT_DEATH(vesk_create_context(&args, nullptr, nullptr), "");
}

}  // namespace

namespace {

// The managed-networks seam: a detector stored in the context is asked, on the worker
// thread's side of the pipe, to send its report; every context gets its own platform
// services from the installed factory.
class RecordingDetector final : public vesk::vesklib::IDetectedNetworksReporter {
 public:
  // Keeps one entry per call, so a repeated send or one for the wrong context would show up in the
  // comparison.
  void tdtSendResults(VeskContext* context) override { sent_for.push_back(context); }
  std::vector<VeskContext*> sent_for;
};

// Does no network work; it only gives the factory something distinct to create for each context.
class NullPlatform final : public IPlatformServicesAPI {
 public:
  bool perform_https(std::string_view, long, int, long, std::string_view) override { return false; }
  int pingAddress(uint32_t, uint32_t, int, bool*) override { return 0; }
  int pingHost(uint32_t, ares_addr_node*, VeskDns*, const char*) override { return 0; }
};

// Empties the pipe as it reads, so a second call sees only records written since the first. It
// repeats until a read delivers nothing, as one read need not fetch them all.
std::vector<int32_t> pipe_kinds(VeskContext* ctx) {
  std::vector<int32_t> out;
  while (worker_pipe_read_records(&ctx->pipe, [&](const internal_msg& msg) {
           out.push_back(internal_msg_kind(msg));
           return true;
         }) > 0) {
  }
  return out;
}

TEST(Context, ManagedNetworksDetectorAndPlatformServices) {
  vesk_set_platform_services_factory([]() -> IPlatformServicesAPI* { return new NullPlatform; });
  create_context_args args{};
  args.pcap_tunnel_id = -1;
  VeskContext* ctx = make(args);
  VeskContext* other = make(args);
  // Uninstalled once both contexts exist, so later tests do not receive this platform; the two
  // contexts keep the objects they already have.
  vesk_set_platform_services_factory(nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(ctx->platform_services, nullptr);
  EXPECT_NE(ctx->platform_services.get(), other->platform_services.get());

  // Without a detector nothing is queued and a send request does nothing.
  {
    vesk::test::LogCapture log;
    vesk_notify_send_detected_networks(ctx);
    EXPECT_TRUE(log.contains("pointer to managed networks detector not set (is NULL)"));
  }
  EXPECT_TRUE(pipe_kinds(ctx).empty());
  detected_networks_send_results(ctx);

  // The context is given the address of this local, which therefore has to outlive every send
  // request.
  RecordingDetector detector;
  vesk_set_managed_networks_detector(ctx, &detector);
  vesk_set_managed_networks_detector(nullptr, &detector);  // ignored
  // Notifying only queues a record. The direct call to detected_networks_send_results below plays
  // the worker's part and is what reaches the detector.
  vesk_notify_send_detected_networks(ctx);
  EXPECT_EQ(pipe_kinds(ctx), std::vector<int32_t>{LOCAL_MSG_DETECTED_NETWORKS_SEND});
  EXPECT_TRUE(detector.sent_for.empty());  // only the worker thread's side sends
  detected_networks_send_results(ctx);
  detected_networks_send_results(other);  // no detector there
  detected_networks_send_results(nullptr);
  EXPECT_EQ(detector.sent_for, std::vector<VeskContext*>{ctx});

  vesk_delete_context(other);
  vesk_delete_context(ctx);
}

}  // namespace

namespace {

// A configuration update through the tunnel reaches the daemon's slot as a parsed
// configuration, like the configuration file does: only its always-on section, with the
// update's switches and seed.
struct ReceivedConfiguration {
  int calls = 0;
  std::string text;
  // Starts out as the failing value, and the switches as -1, so a callback that returns early
  // cannot pass the checks.
  bool other_sections = true;
  int32_t enabled = -1, enabled_linux = -1, enabled_ios = -1;
  std::string seed;
};

TEST(Context, ATunnelConfigurationUpdateReachesTheDaemonParsed) {
  ReceivedConfiguration seen;
  if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
  callbacks cb{};
  cb.on_received_conf = [](const char* text, int length, const void* record, void* ud) {
    auto& out = *static_cast<ReceivedConfiguration*>(ud);
    ++out.calls;
    out.text.assign(text, static_cast<size_t>(length));
    // The record arrives here as a VeskConfig although the tunnel side hands over an
    // always_on_update, so the context has to convert it in between.
    const auto* config = static_cast<const VeskConfig*>(record);
    if (config == nullptr || !config->always_on) return;
    out.other_sections = config->split_tunnel || config->dns || config->support_config ||
                         !config->always_on_update_only;
    out.enabled = config->always_on->enabled;
    out.enabled_linux = config->always_on->enabled_linux;
    out.enabled_ios = config->always_on->enabled_ios;
    // A std::string must not be built from a null pointer, so an absent seed becomes empty text.
    out.seed = config->always_on->bypass_seed ? config->always_on->bypass_seed.get() : "";
  };
  create_context_args args{};
  args.pcap_tunnel_id = -1;
  args.user_data = &seen;
  // Created directly and not through make, whose callbacks have no on_received_conf.
  VeskContext* ctx = veskCreateContext(&args, &cb, nullptr);
  ASSERT_NE(ctx, nullptr);

  always_on_update update{};
  update.has_os_flag[ALWAYS_ON_OS_LINUX] = true;
  update.os_flag[ALWAYS_ON_OS_LINUX] = true;
  // Marked as present while its os_flag stays false, so iOS must arrive as 0 and not as unset.
  update.has_os_flag[ALWAYS_ON_OS_IOS] = true;
  update.enabled = true;
  update.has_bypass_seed = true;
  update.bypass_seed = "seed-1234";
  const std::string text = always_on_config_json(&update);
  // Goes through the callback stored in the tunnel, not the local cb, so that the context's own
  // conversion is part of what is tested.
  ctx->tunnel.cb.on_received_conf(text.c_str(), static_cast<int>(text.size()), &update,
                                  ctx->tunnel.cb.user_data);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.text, text) << "the text as the tunnel formatted it";
  EXPECT_FALSE(seen.other_sections);
  EXPECT_EQ(seen.enabled, 1);
  EXPECT_EQ(seen.enabled_linux, 1);
  EXPECT_EQ(seen.enabled_ios, 0);
  EXPECT_EQ(seen.seed, "seed-1234") << "the record carries the seed the text hides";
  EXPECT_EQ(text.find("seed-1234"), std::string::npos);
  vesk_delete_context(ctx);
}

}  // namespace

// The dispatcher's session rows in the sandbox, answering on the real command-line socket, against
// a recording stand-in of the session driver whose context state and run can be set: the Connect
// branches (the record handed to the run, the refusals and the files they leave), Disconnect
// with a run that ends and one that never does, SMS_needed, add_user, and the status text and
// full status document.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "answer-later.h"
#include "caller-cred.h"
#include "client-cfg.h"
#include "ipc-com.h"
#include "ipc-dispatch.h"
#include "reply_channel.h"
#include "reply_channels.h"
#include "sandbox.h"
#include "service-replies.h"
#include "service-server.h"
#include "service-session.h"
#include "session-commands.h"
#include "test_support.h"
#include "token-crypt.h"
#include "update-manager.h"
#include "update_service.h"
#include "vesk-cred.h"
#include "vesk-unique.h"

namespace {

using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;

constexpr char kWorking[] = "/home/tester/.vesk";
constexpr char kCredPath[] = "/home/tester/.vesk/vesk_cred.cfg";
constexpr char kToken[] = "token-7f3a9c";

using Channel = vesk::service_test::ReplyChannel;
using vesk::service_test::Reply;

// The session driver as the dispatcher sees it, recording what it was asked.
// (The lanes ask whether the run still runs from threads of their own.)
struct FakeSession {
  std::atomic<int> state{0};
  std::atomic<bool> context{false};
  std::atomic<bool> running{false};
  std::atomic<bool> run_never_ends{false};
  bool blacklisted = false;
  int run_result = 0;
  int runs = 0;
  std::atomic<int> closes{0};
  client_cfg started{};
};
FakeSession* g_fake = nullptr;

void install(FakeSession* fake) {
  g_fake = fake;
  dispatch_hooks d;
  d.run_client = [](client_cfg* cfg) {
    ++g_fake->runs;
    g_fake->started = *cfg;
    if (g_fake->run_result == 0) g_fake->running = true;
    return g_fake->run_result;
  };
  d.close = [] {
    ++g_fake->closes;
    if (!g_fake->run_never_ends) g_fake->running = false;
  };
  d.is_running = [] { return g_fake->running.load(); };
  d.has_context = [] { return g_fake->context.load(); };
  d.site_blacklisted = [](const client_cfg*) { return g_fake->blacklisted; };
  d.append_connection_texts = [](char* pos, char* end) {
    const int n = snprintf(pos, static_cast<size_t>(end - pos), "pop name    = \"pop-a\"\n");
    return pos + n;
  };
  d.connection_facts = [](service_connection_facts* f) {
    f->pop_id = 12;
    std::strcpy(f->pop_name, "pop-a");
    std::strcpy(f->pop_address, "192.0.2.7");
    std::strcpy(f->tunnel_ip, "100.64.0.2");
    std::strcpy(f->tun_device, "vesk0");
    std::strcpy(f->local_ip, "10.0.0.5");
    std::strcpy(f->internal_ip, "100.64.0.1");
    std::strcpy(f->dns1, "100.64.0.53");
    std::strcpy(f->dns2, "100.64.0.54");
    f->session_start = time(nullptr) - 3725;
    f->last_read = time(nullptr);
    f->bio_rx_bytes = uint64_t{3} * 1024 * 1024;
    f->rtt_n = 4;
    return true;
  };
  ipc_dispatch_set_hooks(d);
  service_session_view view;
  view.client_state = [] { return g_fake->context ? g_fake->state.load() : 0; };
  service_set_session_view(view);
}

void uninstall() {
  ipc_dispatch_set_hooks(dispatch_hooks{});
  service_set_session_view(service_session_view{});
  g_fake = nullptr;
}

// A stored user: the named credential file in the working folder (and latest_cred.cfg), with
// its token file unless told otherwise.
void store_user(const char* account, const char* user, bool token, bool connect_on_boot = false) {
  make_dirs(kWorking, 0770);
  CallerFolder folder;
  ASSERT_EQ(CallerFolder::open(kWorking, &folder), 0);
  user_cred cred{};
  std::strcpy(cred.workspace, account);
  std::strcpy(cred.account_name, account);
  std::strcpy(cred.user_name, user);
  cred.account_id = 77;
  cred.connect_on_boot = connect_on_boot;
  ASSERT_TRUE(caller_cred_store(folder, "vesk_cred.cfg", &cred));
  if (token) {
    ASSERT_TRUE(caller_token_save(folder, "vesk_cred.cfg", kToken));
  }
}

struct Request {
  IPCCfg cfg = IPC__CFG__INIT;
  IPCCommand cmd = IPC__COMMAND__INIT;
  uid_t caller = 0;  // who sends it (the kernel's word for the peer): root, the folder's owner
  Request(IPCCommandId id, const char* account, const char* user, int format = -1) {
    cmd.command_id = id;
    if (format >= 0) {
      cmd.has_response_format = true;
      cmd.response_format = static_cast<IPCResponseFormat>(format);
    }
    if (account == nullptr) return;
    cfg.account = const_cast<char*>(account);
    cfg.user = const_cast<char*>(user);
    cfg.working_path = const_cast<char*>(kWorking);
    cfg.cred_file_path = const_cast<char*>(kCredPath);
    cmd.command_cfg = &cfg;
  }
};

// Sends the request as vesk-sdp does, with a fresh request id, on the channel's connection.
std::optional<Reply> ask(Channel& channel, Request& r) {
  static uint32_t last_id = 100;
  r.cmd.has_request_id = true;
  r.cmd.request_id = ++last_id;
  EXPECT_EQ(channel.parse(&r.cmd, r.caller), 0);
  return channel.next();
}

TEST(SessionCommands, ConnectHandsTheRecordToTheRun) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    FakeSession fake;
    install(&fake);
    store_user("acme", "bob", true);

    Request connect(IPC__COMMAND__ID__Connect, "acme", "bob");
    EXPECT_FALSE(ask(channel, connect));  // started: the run reports on its own
    ASSERT_EQ(fake.runs, 1);
    EXPECT_STREQ(fake.started.cred.token, kToken);
    EXPECT_STREQ(fake.started.user, "bob");
    EXPECT_TRUE(fake.started.requested_start);
    EXPECT_EQ(fake.started.adding_user, 0);
    EXPECT_EQ(fake.started.reset_cred, 0);

    // While that run is active the record is left alone.
    fake.context = true;
    fake.state = 1;
    auto busy = ask(channel, connect);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->payload, "A connection is already in progress");
    EXPECT_EQ(fake.runs, 1);
    EXPECT_STREQ(service_client_cfg()->cred.token, kToken);

    struct Case {
      int state;
      const char* text;
    };
    for (const Case& c : {Case{3, "Client is already connected"},
                          Case{2,
                               "Authentication is already in progress, please complete in your "
                               "browser"}}) {
      fake.state = c.state;
      auto reply = ask(channel, connect);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->code, 0);
      EXPECT_EQ(reply->payload, c.text);
    }
    // A pending sign-in URL is sent again instead.
    service_server_send_cmd(IPC__COMMAND__ID__ExternalBrowser, 0, "https://signin.test/x");
    ASSERT_TRUE(channel.next());
    auto again = ask(channel, connect);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, IPC__COMMAND__ID__ExternalBrowser);
    EXPECT_EQ(again->payload, "https://signin.test/x");
    EXPECT_EQ(fake.runs, 1);
    service_kept_texts_clear();

    // A headless sign-in that waits for the user's code (from an authenticator or an SMS) takes
    // it from the next headless connect and goes on; the rest of the run's record stays.
    client_cfg* run = service_client_cfg();
    run->headless = 1;
    run->send_sms_code = true;  // the run has served the SMS request
    Request code(IPC__COMMAND__ID__Connect, "acme", "bob");
    code.cfg.has_headless = true;
    code.cfg.headless = 1;
    code.cfg.password = const_cast<char*>("typed");
    code.cfg.mfa_pincode = const_cast<char*>("424242");
    EXPECT_FALSE(ask(channel, code));
    ASSERT_EQ(fake.runs, 2);
    EXPECT_STREQ(fake.started.mfa_pincode, "424242");
    EXPECT_STREQ(fake.started.password, "typed");
    EXPECT_FALSE(fake.started.send_sms_code);
    EXPECT_STREQ(fake.started.cred.token, kToken);
    // Nor is an answer from a caller whose folder the run's is not.
    Request foreign(IPC__COMMAND__ID__Connect, "acme", "bob");
    foreign.caller = 4322;
    foreign.cfg.has_headless = true;
    foreign.cfg.headless = 1;
    foreign.cfg.password = const_cast<char*>("forged");
    auto not_taken = ask(channel, foreign);
    ASSERT_TRUE(not_taken);
    EXPECT_EQ(not_taken->payload, "A connection is already in progress");
    EXPECT_EQ(fake.runs, 2);
    EXPECT_STREQ(service_client_cfg()->password, "typed");
    // A connect that is not headless is no answer to it.
    auto busy_again = ask(channel, connect);
    ASSERT_TRUE(busy_again);
    EXPECT_EQ(busy_again->payload, "A connection is already in progress");
    EXPECT_EQ(fake.runs, 2);
    uninstall();
  });
}

TEST(SessionCommands, ConnectRefusalsLeaveNoRecordBehind) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    FakeSession fake;
    install(&fake);
    struct Case {
      const char* name;
      bool token;
      const char* account;
      bool reset;
      bool blacklisted;
      int run_result;
      int code;
      const char* text;
    };
    const Case cases[] = {
        {"other account", true, "other", false, false, 0, 0,
         "User/account doesn't match previous credentials, Please fix user/account values or "
         "clean previous credentials with additional argument '--reset-cred'"},
        {"reset while blacklisted", true, "acme", true, true, 0, 34,
         "Credential reset is blocked while the site is blacklisted. Please wait for the "
         "reconnect window to expire."},
        {"run cannot start", true, "acme", false, false, -7, 7, "Failed to start the connection"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      store_user("acme", "bob", c.token);
      fake.blacklisted = c.blacklisted;
      fake.run_result = c.run_result;
      fake.runs = 0;
      Request connect(IPC__COMMAND__ID__Connect, c.account, "bob");
      connect.cfg.has_reset_cred = c.reset;
      connect.cfg.reset_cred = c.reset;
      auto reply = ask(channel, connect);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->id, IPC__COMMAND__ID__Status);
      EXPECT_EQ(reply->code, c.code);
      EXPECT_EQ(reply->payload, c.text);
      EXPECT_EQ(fake.runs, c.run_result != 0 ? 1 : 0);
      if (c.run_result == 0) {
        EXPECT_EQ(service_client_cfg()->cred.token[0], '\0');
      }
      // A refused reset deletes nothing.
      EXPECT_EQ(access(kCredPath, F_OK), 0);
      EXPECT_FALSE(channel.next());
    }

    // From another user than the folder's, or with a credential file the caller may not name,
    // nothing is read or started.
    store_user("acme", "bob", true);
    struct Refused {
      const char* name;
      bool proved;
      const char* cred;
      int code;
      const char* text;
    };
    for (const Refused& r :
         {Refused{"another user", false, kCredPath, 84, kFolderRefusedText},
          Refused{"foreign file", true, "/etc/passwd", 14, kCredPathRefusedText}}) {
      SCOPED_TRACE(r.name);
      fake.runs = 0;
      Request connect(IPC__COMMAND__ID__Connect, "acme", "bob");
      connect.caller = r.proved ? 0 : 4322;
      connect.cfg.cred_file_path = const_cast<char*>(r.cred);
      auto reply = ask(channel, connect);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->code, r.code);
      EXPECT_EQ(reply->payload, r.text);
      EXPECT_EQ(fake.runs, 0);
      EXPECT_EQ(service_client_cfg()->working_folder.set, false);
    }
    ASSERT_EQ(::chown(kWorking, 4321, 0), 0);
    Request foreign(IPC__COMMAND__ID__Connect, "acme", "bob");
    auto refused = ask(channel, foreign);  // the caller is root, the folder 4321's
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 84);
    EXPECT_EQ(fake.runs, 0);
    ASSERT_EQ(::chown(kWorking, 0, 0), 0);

    // A reset that may go ahead removes the stored files and signs in afresh.
    fake.blacklisted = false;
    fake.run_result = 0;
    fake.runs = 0;
    store_user("acme", "bob", true);
    Request reset(IPC__COMMAND__ID__Connect, "acme", "bob");
    reset.cfg.has_reset_cred = true;
    reset.cfg.reset_cred = true;
    EXPECT_FALSE(ask(channel, reset));
    EXPECT_EQ(fake.runs, 1);
    EXPECT_EQ(fake.started.adding_user, 1);
    EXPECT_EQ(fake.started.cred.token[0], '\0');
    EXPECT_NE(access(kCredPath, F_OK), 0);
    EXPECT_NE(access(vesk_cred_latest_path(), F_OK), 0);
    uninstall();
  });
}

// A stored credential that cannot be used counts as none: no refusal, but a sign-in with the
// password the request carries, a line that says why, and the unusable pair gone, so that the
// next connect finds what that sign-in stores. The token key is loaded once per process, so the
// user is stored by a child process and each case runs in a sandbox of its own.
TEST(SessionCommands, UnusableStoredCredentialsCountAsNone) {
  VESK_NEED_ROOT();
  const std::string token_path = std::string(kCredPath) + ".tk";
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* said;
  };
  const Case cases[] = {
      {"token key cut short",
       [] { vesk::test::write_file(vesk_token_key_path(), std::string(10, 'k')); },
       "cannot be read: it is damaged, or sealed under a token key that was replaced"},
      {"token key of other bytes",
       [] {
         vesk::test::write_file(vesk_token_key_path(), std::string(kTokenKeySize, 'k'));
         chmod(vesk_token_key_path(), 0600);
       },
       "cannot be read: it is damaged, or sealed under a token key that was replaced"},
      {"token file of garbage", [&] { vesk::test::write_file(token_path, std::string(60, 'g')); },
       "cannot be read: it is damaged, or sealed under a token key that was replaced"},
      {"token file cut short", [&] { EXPECT_EQ(truncate(token_path.c_str(), 20), 0); },
       "cannot be read: it is damaged, or sealed under a token key that was replaced"},
      {"token file missing", [&] { unlink(token_path.c_str()); }, "No local token was found for"},
      {"credential file of garbage",
       [] { vesk::test::write_file(kCredPath, std::string("\x01\x02 not a credential")); },
       "cannot be read"},
      {"credential file cut short", [] { EXPECT_EQ(truncate(kCredPath, 15), 0); },
       "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_sandbox([&] {
      const pid_t child = fork();
      if (child == 0) {
        make_dirs(kWorking, 0770);
        user_cred cred{};
        std::strcpy(cred.workspace, "acme");
        std::strcpy(cred.account_name, "acme");
        std::strcpy(cred.user_name, "bob");
        _exit(vesk_cred_store_to_file(&cred, kCredPath) && vesk_encrypt_token(kToken, kCredPath)
                  ? 0
                  : 1);
      }
      int status = -1;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_EQ(status, 0);
      c.damage();

      Channel channel;
      FakeSession fake;
      install(&fake);
      vesk::test::LogCapture log;
      Request connect(IPC__COMMAND__ID__Connect, "acme", "bob");
      connect.cfg.password = const_cast<char*>("typed");
      const auto refusal = ask(channel, connect);
      EXPECT_FALSE(refusal) << refusal->payload;  // started: no refusal
      ASSERT_EQ(fake.runs, 1);
      EXPECT_STREQ(fake.started.password, "typed");
      EXPECT_EQ(fake.started.cred.token[0], '\0');
      EXPECT_EQ(fake.started.reset_cred, 0);
      EXPECT_TRUE(log.contains(c.said));
      EXPECT_TRUE(log.contains("Signing in again without a stored token"));
      EXPECT_NE(access(kCredPath, F_OK), 0);
      EXPECT_NE(access(token_path.c_str(), F_OK), 0);
      uninstall();
    });
  }
}

// The wait for the run's end is the disconnect lane's: the service thread answers other callers
// meanwhile, and the Disconnect's answer carries its own request id when it comes.
TEST(SessionCommands, DisconnectWaitsForTheRunToEndOffTheServiceThread) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    FakeSession fake;
    install(&fake);
    service_set_disconnect_wait(3, 20);
    fake.context = true;
    fake.running = true;
    Request disconnect(IPC__COMMAND__ID__Disconnect, nullptr, nullptr);
    std::optional<Reply> reply = ask(channel, disconnect);
    if (!reply) reply = channel.wait(5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0);
    EXPECT_EQ(reply->payload, "Disconnected");
    EXPECT_EQ(reply->request_id, disconnect.cmd.request_id);
    EXPECT_EQ(fake.closes, 1);

    service_set_disconnect_wait(10, 100);
    fake.running = true;
    fake.run_never_ends = true;
    EXPECT_FALSE(ask(channel, disconnect));
    // The run is given a second to end; a status meanwhile is answered at once, first.
    Request status(IPC__COMMAND__ID__Status, nullptr, nullptr);
    const auto asked = std::chrono::steady_clock::now();
    reply = ask(channel, status);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request_id, status.cmd.request_id);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    reply = channel.wait(5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 11);
    EXPECT_EQ(reply->payload, "Couldn't disconnect. Restart the Vesk service.");
    EXPECT_EQ(reply->request_id, disconnect.cmd.request_id);
    service_set_disconnect_wait(21, 500);
    uninstall();
  });
}

// A lane holds at most kLaneQueueLimit requests, the one it is answering included: past that a
// request is answered at once as busy (code 16), and once the lane has drained it takes
// requests again.
TEST(SessionCommands, ALaneHoldsEightRequestsTheOneInProgressIncluded) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    FakeSession fake;
    install(&fake);
    service_set_disconnect_wait(500, 10);
    fake.context = true;
    fake.running = true;
    fake.run_never_ends = true;
    std::vector<uint32_t> held;
    for (size_t i = 0; i < kLaneQueueLimit; ++i) {
      Request disconnect(IPC__COMMAND__ID__Disconnect, nullptr, nullptr);
      EXPECT_FALSE(ask(channel, disconnect)) << i;
      held.push_back(disconnect.cmd.request_id);
    }
    Request past(IPC__COMMAND__ID__Disconnect, nullptr, nullptr);
    const auto busy = ask(channel, past);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->code, 16);
    EXPECT_EQ(busy->payload, kLaneBusyText);
    EXPECT_EQ(busy->request_id, past.cmd.request_id);

    fake.running = false;
    std::vector<uint32_t> answered;
    for (size_t i = 0; i < kLaneQueueLimit; ++i) {
      const auto reply = channel.wait(5000);
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->payload, "Disconnected");
      answered.push_back(reply->request_id);
    }
    EXPECT_EQ(answered, held);
    fake.running = true;
    Request again(IPC__COMMAND__ID__Disconnect, nullptr, nullptr);
    EXPECT_FALSE(ask(channel, again));
    fake.running = false;
    const auto reply = channel.wait(5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request_id, again.cmd.request_id);
    EXPECT_EQ(reply->payload, "Disconnected");
    service_set_disconnect_wait(21, 500);
    uninstall();
  });
}

// A stop from another run ends the session whose connect a first run waits on: once the run has
// ended (the disconnect lane's wait), that first run hears "Disconnected" too.
TEST(SessionCommands, AStopFromAnotherRunTellsTheRunThatWaitsOnTheSession) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    vesk::test::ReplyChannels channels;
    channels.open();
    FakeSession fake;
    install(&fake);
    dispatch_hooks d = service_driver();
    // The run takes its tunnel down in its own time, as a real one does.
    static std::jthread ending;  // (a plain function has no captures)
    d.close = [] {
      ++g_fake->closes;
      ending = std::jthread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_fake->context = false;
        g_fake->running = false;
      });
    };
    ipc_dispatch_set_hooks(d);
    service_set_disconnect_wait(20, 50);
    fake.context = true;
    fake.running = true;
    fake.state = 3;  // authenticated
    auto alice = channels.connect(REPLY_SOURCE_CLI, 4321);
    auto mallory = channels.connect(REPLY_SOURCE_CLI, 4322);
    service_reply_context_begin(alice.target(), 0);
    service_replies_claim_session();
    service_reply_context_end();

    Request stop(IPC__COMMAND__ID__Disconnect, nullptr, nullptr);
    uid_t uid = mallory.uid;
    EXPECT_EQ(ipc_parser(&stop.cmd, REPLY_SOURCE_CLI, &uid, mallory.connection), 0);
    const auto answered = mallory.peer->next(5000);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->payload, "Disconnected");
    const auto told = alice.peer->next(5000);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->id, IPC__COMMAND__ID__Status);
    EXPECT_EQ(told->payload, "Disconnected");
    EXPECT_EQ(fake.closes, 1);
    ending.join();
    service_set_disconnect_wait(21, 500);
    uninstall();
    channels.close();
  });
}

// A reply's request id and text.
std::pair<uint32_t, std::string> answer_of(const std::string& frame) {
  IPCCommand* cmd =
      ipc__command__unpack(nullptr, frame.size(), reinterpret_cast<const uint8_t*>(frame.data()));
  if (cmd == nullptr) return {0, "(undecodable)"};
  std::pair<uint32_t, std::string> got{cmd->has_request_id ? cmd->request_id : 0,
                                       cmd->command_payload != nullptr ? cmd->command_payload : ""};
  ipc__command__free_unpacked(cmd, nullptr);
  return got;
}

// A Connect that comes while a Disconnect's run is still ending waits behind it (the service
// thread serves on meanwhile) and starts its run once that one has ended; behind a wait that
// gave up it gets that answer, and a Disconnect meanwhile ends it without a run. What the end
// of the run sends (the monitoring link's stop, "Disconnected" to the run that waited on it)
// never reaches a session started since.
TEST(SessionCommands, AConnectDuringADisconnectWaitsForTheRunsEnd) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    using std::chrono::milliseconds;
    vesk::test::ReplyChannels channels;
    channels.open();
    FakeSession fake;
    install(&fake);
    store_user("acme", "bob", true);
    static std::atomic<bool> started_while_running{false};
    static std::atomic<int> dem_stops{0};
    // Claimed by another request's session as soon as the wait sees the run's end, before the
    // Disconnect's answer goes.
    static std::optional<reply_target> claims_at_end;
    dispatch_hooks d = service_driver();
    d.run_client = [](client_cfg* cfg) {
      if (g_fake->running) started_while_running = true;
      ++g_fake->runs;
      g_fake->started = *cfg;
      g_fake->running = true;
      g_fake->context = true;
      g_fake->state = 3;
      return 0;
    };
    d.close = [] { ++g_fake->closes; };  // the test ends the run
    d.is_running = [] {
      const bool running = g_fake->running.load();
      if (!running && claims_at_end) {
        const service_reply_context wait = service_reply_context_save();
        service_reply_context_begin(*claims_at_end, 0);
        service_replies_claim_session();
        service_reply_context_end();
        service_reply_context_resume(wait);
        claims_at_end.reset();
      }
      return running;
    };
    d.stop_dem = [] { ++dem_stops; };
    ipc_dispatch_set_hooks(d);
    fake.context = true;
    fake.running = true;
    fake.state = 3;
    auto stopper = channels.connect(REPLY_SOURCE_CLI, 0);
    auto starter = channels.connect(REPLY_SOURCE_CLI, 0);
    uint32_t last_id = 500;
    const auto send = [&last_id](vesk::test::ReplyChannels::Peer& from, Request& r) {
      r.cmd.has_request_id = true;
      r.cmd.request_id = ++last_id;
      uid_t uid = from.uid;
      EXPECT_EQ(ipc_parser(&r.cmd, REPLY_SOURCE_CLI, &uid, from.connection), 0);
    };
    const auto serve_until = [](const std::function<bool()>& done) {
      return vesk::test::eventually([&] {
        service_server_run_posted();
        return done();
      });
    };
    const auto end_run = [&fake] {
      fake.running = false;
      fake.context = false;
    };
    Request stop(IPC__COMMAND__ID__Disconnect, nullptr, nullptr);
    Request connect(IPC__COMMAND__ID__Connect, "acme", "bob");

    {
      SCOPED_TRACE("the run ends");
      service_set_disconnect_wait(40, 50);
      send(stopper, stop);
      send(starter, connect);
      EXPECT_FALSE(starter.peer->next(200));
      EXPECT_EQ(fake.runs, 0);
      end_run();
      ASSERT_TRUE(serve_until([&fake] { return fake.runs == 1; }));
      EXPECT_FALSE(started_while_running);
      EXPECT_STREQ(fake.started.cred.token, kToken);
      const auto stopped = stopper.peer->next(5000);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(stopped->payload, "Disconnected");
      EXPECT_EQ(dem_stops, 1);
      EXPECT_FALSE(starter.peer->next(200));  // its run answers for it
    }
    {
      SCOPED_TRACE("the wait gives up");
      service_set_disconnect_wait(4, 50);
      send(stopper, stop);
      send(starter, connect);
      std::optional<vesk::test::Received> refused;
      ASSERT_TRUE(serve_until([&] { return (refused = starter.peer->next(10)).has_value(); }));
      EXPECT_EQ(refused->code, 11);
      EXPECT_EQ(refused->payload, "Couldn't disconnect. Restart the Vesk service.");
      const auto stopped = stopper.peer->next(5000);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(stopped->code, 11);
      EXPECT_EQ(fake.runs, 1);
    }
    {
      SCOPED_TRACE("stopped again while it waits");
      service_set_disconnect_wait(40, 50);
      auto next_start = channels.connect(REPLY_SOURCE_CLI, 0);
      send(stopper, stop);
      send(next_start, connect);
      send(stopper, stop);
      end_run();
      std::optional<std::string> frame;
      ASSERT_TRUE(serve_until([&] { return (frame = next_start.peer->frame(10)).has_value(); }));
      EXPECT_EQ(answer_of(*frame),
                std::make_pair(connect.cmd.request_id, std::string("Disconnected")));
      EXPECT_FALSE(next_start.peer->frame(200));
      for (int i = 0; i < 2; ++i) {
        const auto stopped = stopper.peer->next(5000);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->payload, "Disconnected");
      }
      EXPECT_EQ(fake.runs, 1);
    }
    {
      SCOPED_TRACE("another session starts as the run ends");
      auto alice = channels.connect(REPLY_SOURCE_CLI, 4321);
      auto carol = channels.connect(REPLY_SOURCE_CLI, 0);
      service_reply_context_begin(alice.target(), 0);
      service_replies_claim_session();
      service_reply_context_end();
      fake.running = true;
      fake.context = true;
      dem_stops = 0;
      service_set_disconnect_wait(40, 50);
      claims_at_end = carol.target();
      send(stopper, stop);
      end_run();
      const auto stopped = stopper.peer->next(5000);
      ASSERT_TRUE(stopped);
      EXPECT_EQ(stopped->payload, "Disconnected");
      const auto told = alice.peer->next(5000);
      ASSERT_TRUE(told);
      EXPECT_EQ(told->payload, "Disconnected");
      const auto to_carol = carol.peer->next(300);
      EXPECT_FALSE(to_carol) << to_carol->code << " " << to_carol->payload;
      EXPECT_EQ(dem_stops, 0);
    }
    service_set_disconnect_wait(21, 500);
    uninstall();
    channels.close();
  });
}

// A disconnected status serves the latest office check and never waits for one: the check runs
// on its own worker at start, on a network change and when the result has grown old, while the
// user's disconnect and the setting that turns office mode off count at once.
TEST(SessionCommands, StatusServesTheLatestOfficeCheck) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    vesk::test::ManualClock clock;
    Channel channel;
    FakeSession fake;
    install(&fake);
    static std::atomic<int> checks{0};
    static std::atomic<bool> in_office{true};
    dispatch_hooks d = service_driver();
    d.office_mode_detect = [](uint32_t account_id, uint32_t, bool* found) {
      EXPECT_EQ(account_id, 77u);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      *found = in_office.load();
      checks.fetch_add(1);
      return 0;
    };
    ipc_dispatch_set_hooks(d);
    store_user("acme", "bob", true);
    auto status_text = [&channel] {
      Request text(IPC__COMMAND__ID__Status, nullptr, nullptr);
      const auto asked = std::chrono::steady_clock::now();
      auto reply = ask(channel, text);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
      EXPECT_TRUE(reply);
      if (!reply) return std::string();
      return reply->payload.substr(0, reply->payload.find('\n', reply->payload.find('\n') + 1));
    };
    auto wait_checks = [](int n) {
      for (int i = 0; i < 500 && checks.load() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(checks.load(), n);
    };
    constexpr char kOffice[] = "Vesk Client: 6.0.1.9678\nConnected to VESK VPN via office";
    constexpr char kAway[] = "Vesk Client: 6.0.1.9678\nVesk client is disconnected";

    // No result yet: not in the office, and the first check starts.
    EXPECT_EQ(status_text(), kAway);
    EXPECT_EQ(status_text(), kAway);
    wait_checks(1);
    EXPECT_EQ(status_text(), kOffice);

    service_client_cfg()->office_mode_detection = true;
    EXPECT_EQ(status_text(), kAway);
    service_client_cfg()->office_mode_detection = false;
    service_set_user_disconnected(true);
    EXPECT_EQ(status_text(), kAway);
    service_set_user_disconnected(false);
    EXPECT_EQ(status_text(), kOffice);

    // A network change checks anew; until it ends, the last result stands.
    in_office = false;
    service_office_check_network_changed();
    EXPECT_EQ(status_text(), kOffice);
    wait_checks(2);
    EXPECT_EQ(status_text(), kAway);

    // An old result is served once more while a fresh check runs, and only one runs.
    in_office = true;
    clock.advance(std::chrono::milliseconds(kOfficeResultMaxAgeMs + 1));
    EXPECT_EQ(status_text(), kAway);
    EXPECT_EQ(status_text(), kAway);
    wait_checks(3);
    EXPECT_EQ(status_text(), kOffice);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(checks.load(), 3);
    service_office_check_stop();
    uninstall();
  });
}

// An office check's result answers for the sign-in it was made for: once another account's
// sign-in is stored, a Status asks at once for a check of that one, however fresh the last
// result, and counts as not in the office until it has answered.
TEST(SessionCommands, AnOfficeResultServesOnlyTheAccountItWasFor) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    vesk::test::ManualClock clock;
    Channel channel;
    FakeSession fake;
    install(&fake);
    static std::atomic<int> checks{0};
    static std::atomic<uint32_t> asked_for{0};
    dispatch_hooks d = service_driver();
    d.office_mode_detect = [](uint32_t account_id, uint32_t, bool* found) {
      asked_for = account_id;
      *found = account_id == 77;
      checks.fetch_add(1);
      return 0;
    };
    ipc_dispatch_set_hooks(d);
    const auto status_text = [&channel] {
      Request text(IPC__COMMAND__ID__Status, nullptr, nullptr);
      const auto reply = ask(channel, text);
      EXPECT_TRUE(reply);
      return reply ? reply->payload : std::string();
    };
    const auto in_office = [&] {
      return status_text().find("Connected to VESK VPN via office") != std::string::npos;
    };
    store_user("acme", "bob", true);  // account 77
    EXPECT_FALSE(in_office());
    ASSERT_TRUE(vesk::test::eventually([] { return checks.load() == 1; }));
    EXPECT_TRUE(in_office());

    vesk::service_test::store_signed_in_user("eve@other.test", "other", 4243);  // account 0
    EXPECT_FALSE(in_office());
    ASSERT_TRUE(vesk::test::eventually([] { return checks.load() == 2; }));
    EXPECT_EQ(asked_for.load(), 0u);
    EXPECT_FALSE(in_office());
    service_office_check_stop();
    uninstall();
  });
}

// A Connect whose tenant installs updates silently tries the update before its run, and that
// try waits on the update service (its query and download): on the update lane. Meanwhile the
// service thread answers other callers, a second Connect hears that a connection is in
// progress, and the run starts only when the try has ended, on the service thread again. A
// Disconnect meanwhile ends the waiting Connect without a run.
TEST(SessionCommands, AConnectsSilentUpdateWaitsOffTheServiceThread) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    using std::chrono::milliseconds;
    vesk::service_test::UpdateService service;
    Channel channel;
    FakeSession fake;
    install(&fake);
    store_user("acme", "bob", true);
    vesk::service_test::store_signed_in_user("bob", "acme");
    update_manager_set_upgrade_mode(AUTOMATIC_UPGRADE_SILENT, "acme", true);
    // The manager has found an update and fetches it, slowly: the update is needed.
    const std::string package = "/pkg/v.deb";
    service.answer(200, R"({"version": "9.0.0.0", "url": ")" + service.url(package) + R"("})");
    vesk::test::HttpResponse slow = vesk::test::http_answer(404, "");
    slow.delay_ms = 1500;
    service.server().route(package + ".sig", slow);
    const auto queries = [&service] { return service.requests("/getClientVersion").size(); };

    for (const bool disconnect : {false, true}) {
      SCOPED_TRACE(disconnect ? "disconnected while it waits" : "the run after the update");
      update_manager_reset_state();
      std::jthread manager([] {
        update_schedule schedule;
        update_manager_set_check_delay(0);
        update_manager_pass(&schedule);
      });
      ASSERT_TRUE(vesk::test::eventually(
          [] { return update_manager_get_state() == UPDATE__STATUS__Update_needed; }));
      const size_t asked_before = queries();
      Request connect(IPC__COMMAND__ID__Connect, "acme", "bob");
      connect.cfg.has_check_update = true;
      connect.cfg.check_update = true;
      auto began = std::chrono::steady_clock::now();
      EXPECT_FALSE(ask(channel, connect));  // answered by the run, after the update
      EXPECT_LT(std::chrono::steady_clock::now() - began, milliseconds(800));
      Request status(IPC__COMMAND__ID__Status, nullptr, nullptr);
      began = std::chrono::steady_clock::now();
      std::optional<Reply> reply = ask(channel, status);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->request_id, status.cmd.request_id);
      EXPECT_LT(std::chrono::steady_clock::now() - began, milliseconds(500));
      Request again(IPC__COMMAND__ID__Connect, "acme", "bob");
      reply = ask(channel, again);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->payload, "A connection is already in progress");
      if (disconnect) {
        Request stop(IPC__COMMAND__ID__Disconnect, nullptr, nullptr);
        reply = ask(channel, stop);
        if (!reply) reply = channel.wait(5000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->request_id, stop.cmd.request_id);
        EXPECT_EQ(reply->payload, "Disconnected");
      }
      EXPECT_EQ(fake.runs, 0);
      // The service thread's turn comes after the update's try: that is when the Connect goes
      // on, in its own reply context.
      ASSERT_TRUE(vesk::test::eventually(
          [&] {
            service_server_run_posted();
            return fake.runs == 1 || !service_client_cfg()->user[0];
          },
          milliseconds(15000)));
      EXPECT_GT(queries(), asked_before);
      if (disconnect) {
        EXPECT_EQ(fake.runs, 0);
        reply = channel.wait(5000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->request_id, connect.cmd.request_id);
        EXPECT_EQ(reply->payload, "Disconnected");
      } else {
        EXPECT_EQ(fake.runs, 1);
        EXPECT_STREQ(fake.started.cred.token, kToken);
        EXPECT_TRUE(fake.started.requested_start);
        fake.runs = 0;
        fake.running = false;
      }
    }
    uninstall();
  });
}

TEST(SessionCommands, SmsAndAddUserStartRuns) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    FakeSession fake;
    install(&fake);
    Request sms(IPC__COMMAND__ID__SMS_needed, nullptr, nullptr);
    EXPECT_FALSE(ask(channel, sms));
    EXPECT_TRUE(fake.started.send_sms_code);

    fake.running = false;
    make_dirs(kWorking, 0770);
    Request add(IPC__COMMAND__ID__add_user, "acme", "carol");
    EXPECT_FALSE(ask(channel, add));
    EXPECT_EQ(fake.runs, 2);
    EXPECT_EQ(fake.started.adding_user, 1);
    EXPECT_STREQ(fake.started.user, "carol");

    // While connected a user cannot be added.
    fake.context = true;
    fake.state = 3;
    auto refused = ask(channel, add);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 16);
    EXPECT_EQ(fake.runs, 2);
    uninstall();
  });
}

cJSON* item(const cJSON* object, const char* key) {
  return cJSON_GetObjectItemCaseSensitive(object, key);
}

TEST(SessionCommands, StatusTextAndDocument) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    Channel channel;
    FakeSession fake;
    install(&fake);
    store_user("acme", "bob", true);

    Request text(IPC__COMMAND__ID__Status, nullptr, nullptr);
    auto reply = ask(channel, text);
    ASSERT_TRUE(reply);
    EXPECT_EQ(
        reply->payload,
        "Vesk Client: 6.0.1.9678\nVesk client is disconnected\n"
        "------------------------------------\nUA identity [OFF]\nAccount: acme\nUser: bob\n");

    fake.context = true;
    fake.state = 3;
    reply = ask(channel, text);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.rfind("pop name    = \"pop-a\"\n", 0), 0u) << reply->payload;

    fake.state = 1;
    service_server_send_cmd(IPC__COMMAND__ID__Verbose, 0, "resolving address...");
    ASSERT_TRUE(channel.next());
    reply = ask(channel, text);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->payload.find("resolving address...\nstate = STATE_CONNECTING\n"),
              std::string::npos)
        << reply->payload;

    fake.state = 3;
    Request json(IPC__COMMAND__ID__Statistics, nullptr, nullptr, IPC__RESPONSE__FORMAT__Json);
    reply = ask(channel, json);
    ASSERT_TRUE(reply);
    vesk::cjson_ptr doc(cJSON_Parse(reply->payload.c_str()));
    ASSERT_TRUE(doc) << reply->payload;
    const cJSON* d = doc.get();
    EXPECT_STREQ(item(d, "state")->valuestring, "STATE_AUTHENTICATED");
    EXPECT_STREQ(item(d, "message")->valuestring, "");
    const cJSON* connection = item(d, "connection");
    ASSERT_TRUE(cJSON_IsObject(connection));
    EXPECT_EQ(item(connection, "pop_id")->valueint, 12);
    EXPECT_STREQ(item(connection, "pop_address")->valuestring, "192.0.2.7");
    EXPECT_STREQ(item(connection, "access_level")->valuestring, "internetAndWAN");
    const cJSON* stats = item(d, "stats");
    ASSERT_TRUE(cJSON_IsObject(stats));
    EXPECT_STREQ(item(stats, "duration")->valuestring, "01:02:05");
    EXPECT_STREQ(item(stats, "bio_rx_bytes_human")->valuestring, "3.0Mb");
    EXPECT_STREQ(item(stats, "rtt")->valuestring, "4/0/0/0/0");
    EXPECT_TRUE(cJSON_IsObject(item(d, "network")));
    EXPECT_EQ(item(item(d, "software_update"), "status")->valueint, 0);
    EXPECT_STREQ(item(item(d, "user"), "account_name")->valuestring, "acme");
    EXPECT_TRUE(cJSON_IsNull(item(d, "sso_url")));

    // A long sign-in URL and progress text are cut, and the document still fits the pipe.
    fake.state = 2;
    const std::string url = "https://signin.test/" + std::string(3000, 'a');
    service_server_send_cmd(IPC__COMMAND__ID__ExternalBrowser, 0, url.c_str());
    ASSERT_TRUE(channel.next());
    service_server_send_cmd(IPC__COMMAND__ID__Verbose, 0, std::string(2000, 'p').c_str());
    ASSERT_TRUE(channel.next());
    reply = ask(channel, json);
    ASSERT_TRUE(reply);
    doc.reset(cJSON_Parse(reply->payload.c_str()));
    ASSERT_TRUE(doc) << reply->payload.size();
    EXPECT_EQ(std::string(item(doc.get(), "sso_url")->valuestring), url.substr(0, 512));
    EXPECT_EQ(std::string(item(doc.get(), "message")->valuestring), std::string(512, 'p'));
    service_kept_texts_clear();

    fake.context = false;
    reply = ask(channel, json);
    ASSERT_TRUE(reply);
    doc.reset(cJSON_Parse(reply->payload.c_str()));
    ASSERT_TRUE(doc);
    EXPECT_STREQ(item(doc.get(), "state")->valuestring, "STATE_DISCONNECTED");
    EXPECT_STREQ(item(doc.get(), "message")->valuestring, "Vesk client is disconnected");
    uninstall();
  });
}

}  // namespace

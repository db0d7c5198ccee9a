// The update manager in the sandbox against the HTTPS stand-in as the update service: its
// schedule on a clock that stands still until the test moves it, the re-check of a pending
// update, the upgrade mode and whose it is, the update command and a connect's update check
// through the dispatcher, and its thread (the first delay, a mode that wakes it, a stop that
// cuts a request short).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "answer-later.h"
#include "common/ipc.pb-c.h"
#include "ipc-dispatch.h"
#include "platform/posix/vesk_os_thread.h"
#include "reply_channel.h"
#include "sandbox.h"
#include "service-replies.h"
#include "service-session.h"
#include "session-commands.h"
#include "test_support.h"
#include "update-manager.h"
#include "update_service.h"
#include "vesk-unique.h"

namespace {

using namespace std::chrono_literals;
using vesk::service_test::in_sandbox;
using vesk::service_test::kRunning;
using vesk::service_test::place_package;
using vesk::service_test::recording_tool;
using vesk::service_test::Reply;
using vesk::service_test::store_signed_in_user;
using vesk::service_test::UpdateService;
using vesk::test::eventually;
using vesk::test::http_answer;
using vesk::test::LogCapture;
using Channel = vesk::service_test::ReplyChannel;

// Check delays are kept in milliseconds, so these are 60000 and 43200000.
constexpr int64_t kMinute = int64_t{60} * 1000;
constexpr int64_t kTwelveHours = kMinute * 60 * 12;
constexpr char kAccount[] = "Acme & Co";

// The texts go into the JSON unescaped, so neither may contain a quote or a backslash. The empty
// url suits answers whose download is never reached, such as one that names the running version.
std::string answer(const std::string& version, const std::string& url = "") {
  return R"({"version": ")" + version + R"(", "url": ")" + url + R"("})";
}

// The statuses of the update messages that reached the command-line socket.
std::vector<int> update_statuses(Channel& channel, std::vector<Reply>* others = nullptr) {
  // Reading takes the messages off the socket, so a call also serves to clear it before the next
  // step, and a second call sees just what came since. Replies of other kinds go to others when it
  // is given.
  std::vector<int> statuses;
  for (const vesk::service_test::Update& u : vesk::service_test::updates(channel, others)) {
    statuses.push_back(u.status);
  }
  return statuses;
}

// The test calls update_manager_pass itself, with no manager thread running, so a check or
// download can happen at no other moment than the passes below. The counts of requests are running
// totals over the whole test.
TEST(UpdateManager, ChecksAndDownloadsFollowTheSchedule) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    UpdateService service;
    store_signed_in_user();
    Channel channel;
    vesk::test::ManualClock clock;
    update_schedule s;
    // The first delay is counted from the manual clock's present time, so this has to come after
    // the clock is set up.
    s.last_check_ms = monotonic_ms();
    // With no delay left a check is due at once, which makes the mode the one thing that holds the
    // first pass back.
    update_manager_set_check_delay(0);
    const auto pass_after = [&](std::chrono::milliseconds by) {
      clock.advance(by);
      update_manager_pass(&s);
    };
    const auto queries = [&] { return service.requests("/getClientVersion").size(); };
    // Downloads are counted by the requests for the signature, since each attempt asks for it
    // once, also while the package cannot be had.
    const auto downloads = [&] { return service.requests("/pkg/p.deb.sig").size(); };

    service.answer(200, answer("6.0.1.9678"));
    pass_after(1h);
    EXPECT_EQ(queries(), 0u) << "no check under mode 0";
    update_manager_set_upgrade_mode(AUTOMATIC_UPGRADE_SILENT, kAccount, true);
    // No time passes here: setting a mode that allows updates brings the delay to 0, so the hour
    // that went by under mode 0 plays no part.
    update_manager_pass(&s);
    EXPECT_EQ(queries(), 1u);
    EXPECT_EQ(update_manager_get_state(), UPDATE__STATUS__Already_updated);
    EXPECT_EQ(update_manager_get_check_delay(), kTwelveHours);
    // Each wait is tested on both sides: one second short of it nothing is asked, and the last
    // second brings the request.
    pass_after(12h - 1s);
    EXPECT_EQ(queries(), 1u);
    pass_after(1s);
    EXPECT_EQ(queries(), 2u);

    // A check that fails is tried again a minute later.
    service.answer(500, "");
    // A failed check replaces the twelve hours with one minute. The fourth query fails as well, so
    // the minute applies again to the fifth.
    pass_after(12h);
    EXPECT_EQ(queries(), 3u);
    EXPECT_EQ(update_manager_get_state(), UPDATE__STATUS__Check_failed);
    EXPECT_EQ(update_manager_get_check_delay(), kMinute);
    pass_after(59s);
    EXPECT_EQ(queries(), 3u);
    pass_after(1s);
    EXPECT_EQ(queries(), 4u);

    // A package that cannot be had: five downloads ten minutes apart, then twelve hours.
    service.offer("6.1", "p.deb", "package bytes");
    service.server().route("/pkg/p.deb.sig", http_answer(404, ""));
    // One pass both learns of the new version and tries to fetch it, hence a fifth query and the
    // first download together.
    pass_after(1min);
    EXPECT_EQ(queries(), 5u);
    EXPECT_EQ(downloads(), 1u);
    // The attempts fall at 10, 20, 30 and 40 minutes after the first. They work from the answer
    // already received: the number of queries is still 5 after the loop.
    for (size_t attempt = 2; attempt <= 5; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_EQ(update_manager_get_state(), UPDATE__STATUS__Download_failed);
      pass_after(10min - 1s);
      EXPECT_EQ(downloads(), attempt - 1);
      pass_after(1s);
      EXPECT_EQ(downloads(), attempt);
    }
    EXPECT_EQ(queries(), 5u);
    // The fifth failure gives the update up: the state goes from Download_failed to Idle, and the
    // next thing due is a check, not a download.
    EXPECT_EQ(update_manager_get_state(), UPDATE__STATUS__Idle);
    EXPECT_EQ(update_manager_get_check_delay(), kTwelveHours);
    // This is the first read of the socket in the test, so it covers everything so far: five
    // failed downloads give one message, and the earlier checks, successful or not, gave none.
    EXPECT_EQ(update_statuses(channel), std::vector<int>{UPDATE__STATUS__Download_failed});

    // Once the package can be had it is announced as ready, and checked again in twelve hours.
    service.offer("6.1", "p.deb", "package bytes");
    // Offering the package again replaces the 404 on its signature. The count of failed attempts
    // does not stand in the way of a new download after the twelve hours.
    pass_after(12h);
    EXPECT_EQ(queries(), 6u);
    EXPECT_EQ(update_manager_get_state(), UPDATE__STATUS__Ready_to_install);
    EXPECT_EQ(update_manager_get_check_delay(), kTwelveHours);
    EXPECT_EQ(update_statuses(channel), std::vector<int>{UPDATE__STATUS__Ready_to_install});
    char pending[kUpdateVersionTextSize];
    ASSERT_TRUE(update_manager_get_pending_version(pending, sizeof(pending)));
    EXPECT_STREQ(pending, "6.1");
  });
}

TEST(UpdateManager, RecheckKeepsOnlyAPendingUpdateThatIsStillTheLatest) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    UpdateService service;
    store_signed_in_user();
    Channel channel;
    vesk::test::ManualClock clock;
    update_manager_set_upgrade_mode(AUTOMATIC_UPGRADE_SILENT, kAccount, true);
    const std::string package = "/opt/vesk/update/p.deb";
    struct Case {
      // Here present says whether the package file is on disk, kept whether the update is still
      // pending after the pass, and delay the milliseconds until the next check.
      const char* what;
      int status;
      std::string body;
      bool present;
      bool kept;
      int64_t delay;
    };
    const std::string url = service.url("/pkg/p.deb");
    // A pending update survives if its file is there and the service does not name another
    // version; a failed check alone does not drop it. Where the service has a version to fetch,
    // the delay becomes 0 so that the next pass gets it. With a failed check it is one minute
    // whether or not the update was kept.
    const Case cases[] = {
        {"still the latest", 200, answer("7.0", url), true, true, kTwelveHours},
        {"still the latest, package deleted", 200, answer("7.0", url), false, false, 0},
        {"a newer one", 200, answer("7.1", url), true, false, 0},
        {"installed meanwhile", 200, answer("6.0.1.9678"), true, false, kTwelveHours},
        {"check fails, package present", 500, "", true, true, kMinute},
        {"check fails, package deleted", 500, "", false, false, kMinute},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::filesystem::remove_all("/opt/vesk/update");
      vesk::service_test::make_dirs("/opt/vesk/update", 0700);
      if (c.present) vesk::test::write_file(package, "package");
      update_manager_mark_ready_to_install("7.0", package.c_str());
      // A new schedule that starts at the clock's present time puts the check exactly at the end
      // of the twelve hours below, whatever the row before did.
      update_schedule s;
      s.last_check_ms = monotonic_ms();
      update_manager_set_check_delay(kTwelveHours);
      service.answer(c.status, c.body);
      clock.advance(12h);
      // A single pass rechecks and, if need be, drops the update, but does not fetch the
      // replacement: after the row with 7.1 the state is Idle, not Ready_to_install.
      update_manager_pass(&s);
      EXPECT_EQ(update_manager_get_state(),
                c.kept ? UPDATE__STATUS__Ready_to_install : UPDATE__STATUS__Idle);
      char pending[kUpdateVersionTextSize] = "";
      EXPECT_EQ(update_manager_get_pending_version(pending, sizeof(pending)), c.kept);
      EXPECT_EQ(update_manager_get_check_delay(), c.delay);
    }
    // The status document shows a pending update only while the mode allows updates.
    vesk::test::write_file(package, "package");
    // The last row has dropped the update and had no file, so both are put back before the status
    // document is built.
    update_manager_mark_ready_to_install("7.0", package.c_str());
    std::string document;
    ASSERT_TRUE(build_full_status_json(false, &document));
    EXPECT_NE(document.find(R"("software_update":{"status":2,"version":"7.0"})"), std::string::npos)
        << document;
    // The change of mode hides the update from the document: the status falls from 2 to 0 and the
    // version is left out.
    update_manager_set_upgrade_mode(NO_AUTOMATIC_UPGRADE, kAccount, true);
    ASSERT_TRUE(build_full_status_json(false, &document));
    EXPECT_NE(document.find(R"("software_update":{"status":0})"), std::string::npos) << document;
  });
}

TEST(UpdateManager, ModeIsTakenOnlyFromTheRunningClientsAccountUnlessForced) {
  // Static, so that the hook below can read it without a capture while the loop changes it.
  static bool running = false;
  dispatch_hooks hooks;
  hooks.is_running = [] { return running; };
  ipc_dispatch_set_hooks(hooks);
  // Without a manager's entry installed a mode changes nothing.
  set_upgrade_mode(AUTOMATIC_UPGRADE_SILENT, kAccount, true);
  EXPECT_EQ(update_manager_get_mode(), NO_AUTOMATIC_UPGRADE);
  // From here on set_upgrade_mode reaches the manager; the call before this line was forced and
  // still had no effect.
  update_manager_set_calls(update_manager_calls{update_manager_set_upgrade_mode});
  struct Case {
    int mode;
    const char* account;
    bool forced;
    bool client_running;
    const char* client_account;
    int expected;
    const char* logged;
  };
  // The order of the rows matters, since each starts from the mode the one before it left: the
  // logged previous modes run 0, 1, 2. Unforced, a mode needs a running client whose account is
  // the same, and an empty client account matches nothing here. Forced, neither is asked for, but
  // an empty account is still turned away, so the fifth row stays at mode 1.
  const Case cases[] = {
      {1, "Acme", false, false, "Acme", 0, "client not started yet..."},
      {1, "Acme", false, true, "Other", 0, "Different account name (socket): [Acme]"},
      {1, "Acme", false, true, "", 0, "Different account name (socket): [Acme]"},
      {1, "Acme", false, true, "Acme", 1, "set_upgrade_mode: (1), previous mode: 0, account: Acme"},
      {2, "", true, false, "", 1, nullptr},
      {2, "Anyone", true, false, "", 2, "set_upgrade_mode: (2), previous mode: 1, account: Anyone"},
      {0, "Anyone", true, false, "", 0, "set_upgrade_mode: (0), previous mode: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.account << " forced " << c.forced);
    running = c.client_running;
    std::snprintf(service_client_cfg()->account, sizeof(service_client_cfg()->account), "%s",
                  c.client_account);
    // A value that is neither 0 nor one of the manager's own delays, so it shows whether the call
    // touched it. It stays at 5000 for each refused mode and for the accepted change to mode 0.
    update_manager_set_check_delay(5000);
    LogCapture log;
    set_upgrade_mode(c.mode, c.account, c.forced);
    EXPECT_EQ(update_manager_get_mode(), c.expected);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    // A mode that allows updates makes the next pass check at once.
    EXPECT_EQ(update_manager_get_check_delay(),
              c.expected != 0 && log.contains("set_upgrade_mode:") ? 0 : 5000);
  }
  // The hooks and the manager's entry outlive this test unless they are cleared, and the hook
  // reads a variable that belongs to it.
  update_manager_set_calls(update_manager_calls{});
  ipc_dispatch_set_hooks(dispatch_hooks{});
}

// The update command's answers: the update message with the result, then the Status text.
TEST(UpdateManager, UpdateCommandAnswersWithTheResult) {
  VESK_NEED_ROOT();
  // An empty body stands for an offer of 9.0 whose package does not exist. Its address can be
  // written only once the service is up inside the sandbox, so it is filled in there. For the row
  // with status 500 the body makes no difference.
  struct Case {
    const char* what;
    bool igel;
    int mode;
    int service_status;
    std::string body;
    int result;
    const char* text;
  };
  const std::string failed =
      "Failed to install new client version, please contact your administrator";
  // The first two rows offer 9.0 as well, so their results come from the mode and from the system,
  // not from the lack of a newer version.
  const Case cases[] = {
      {"no automatic upgrade", false, 0, 200, answer("9.0"), UPDATE__STATUS__Not_allowed,
       failed.c_str()},
      {"IGEL OS", true, 1, 200, answer("9.0"), UPDATE__STATUS__Already_updated,
       "Vesk client is already updated"},
      {"nothing newer", false, 1, 200, answer("6.0.1.9678"), UPDATE__STATUS__Already_updated,
       "Vesk client is already updated"},
      {"no answer", false, 1, 500, "", UPDATE__STATUS__Check_failed, failed.c_str()},
      {"no package", false, 2, 200, "", UPDATE__STATUS__Download_failed, failed.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a sandbox of its own, because the IGEL marker is chosen when the sandbox is
    // set up.
    const auto body = [&] {
      UpdateService service;
      store_signed_in_user();
      Channel channel;
      service.answer(c.service_status,
                     c.body.empty() ? answer("9.0", service.url("/pkg/gone.deb")) : c.body);
      // Mode 0 is what a fresh manager starts with, so that row leaves it unset.
      if (c.mode != 0) update_manager_set_upgrade_mode(c.mode, kAccount, true);
      // The command runs twice per row and has to give the same answer the second time, so one
      // failure or refusal does not alter the next result.
      for (const bool on_boot : {false, true}) {
        // Written anew each round, since the first round, with connect_on_boot off, deletes it.
        vesk::test::write_file(connect_args_path(), "saved");
        service_client_cfg()->cred.connect_on_boot = on_boot;
        IPCCommand cmd = IPC__COMMAND__INIT;
        cmd.command_id = IPC__COMMAND__ID__update_cmd;
        EXPECT_EQ(channel.parse(&cmd), 0);
        // As the answer comes from the update lane, the lane has to finish before the socket is
        // read.
        service_answer_later_stop();  // the update lane's answer
        std::vector<Reply> others;
        EXPECT_EQ(update_statuses(channel, &others), std::vector<int>{c.result});
        ASSERT_EQ(others.size(), 1u);
        EXPECT_EQ(others[0].id, IPC__COMMAND__ID__Status);
        EXPECT_EQ(others[0].code, 0);
        EXPECT_EQ(others[0].payload, c.text);
        // The saved connection is kept only for a credential that connects on boot.
        EXPECT_EQ(std::filesystem::exists(connect_args_path()), on_boot);
      }
    };
    in_sandbox(body, c.igel ? vesk::service_test::IgelMarker::directory
                            : vesk::service_test::IgelMarker::none);
  }
}

TEST(UpdateManager, ConnectsUpdateCheckOffersOrInstallsAReadyUpdate) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    Channel channel;
    vesk::service_test::make_dirs("/run/systemd/system");
    recording_tool("/usr/bin/systemd-run", "/run/systemd-run.args");
    // step is what the check returns to the Connect; updates and offered are what the clients see
    // on the socket by the end of the row.
    struct Case {
      const char* what;
      bool ready;
      int mode;
      connect_update step;
      std::vector<int> updates;  // update messages after the check (and the installation)
      bool offered;              // update_start sent
    };
    // The three rows with a ready update differ in the mode alone: 2 asks the user by way of
    // update_start, 1 goes straight to the installation, 0 does neither.
    const Case cases[] = {
        {"nothing ready", false, 1, connect_update::none, {}, false},
        {"mode 2 offers it", true, 2, connect_update::offered, {}, true},
        {"mode 1 installs it",
         true,
         1,
         connect_update::install,
         {UPDATE__STATUS__Installing},
         false},
        {"mode 0 leaves it", true, 0, connect_update::none, {}, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Otherwise a ready update, or the Installing state of the mode 1 row, would carry over into
      // the next row.
      update_manager_reset_state();
      update_manager_set_upgrade_mode(c.mode, kAccount, true);
      if (c.ready) {
        std::filesystem::remove_all("/opt/vesk/update");
        const std::string package = vesk::service_test::probe_package("2.0", "7.0.0.0");
        const std::string path = place_package("p.deb", package, package);
        update_manager_mark_ready_to_install("7.0.0.0", path.c_str());
        // Puts an update message among the kept texts, so that the check after the Connect has
        // something to keep or to clear; with no such message the rows that expect it gone would
        // prove nothing.
        service_server_send_update_message(UPDATE__STATUS__Ready_to_install, "7.0.0.0",
                                           path.c_str());
      }
      // Clears the socket of the messages that the preparation caused, so the later reads hold
      // just those of the check and the installation.
      update_statuses(channel);
      const connect_update step = service_connect_check_update();
      EXPECT_EQ(step, c.step);
      // The installation is the update lane's; an installer handed the package ends the Connect.
      if (step == connect_update::install) {
        // The check itself only decides; this second call does the installing, and true means that
        // an installer has taken the package.
        EXPECT_TRUE(service_connect_install_update());
      }
      std::vector<Reply> others;
      EXPECT_EQ(update_statuses(channel, &others), c.updates);
      ASSERT_EQ(others.size(), c.offered ? 1u : 0u);
      if (c.offered) {
        EXPECT_EQ(others[0].id, IPC__COMMAND__ID__update_start);
      }
      // A kept update message stays only where the update is offered.
      EXPECT_EQ(service_kept_texts_get().update_message.empty(), !c.offered);
      // The next row deletes the update directory, so an installer still at work has to end first.
      EXPECT_TRUE(eventually([] { return !update_install_running(); }));
    }
    // The record can only stem from the mode 1 row, the one that installs, and it shows that the
    // ready package was the one handed over.
    EXPECT_NE(vesk::test::read_file("/run/systemd-run.args").find("/opt/vesk/update/p.deb"),
              std::string::npos);
    update_install_watch_stop();
  });
}

TEST(UpdateManager, ThreadWaitsItsFirstDelayChecksOnAModeAndStopsAtOnce) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    UpdateService service;
    store_signed_in_user();
    LogCapture log;
    ASSERT_TRUE(update_manager_start(kRunning));
    // One manager at a time: a second start is refused and leaves the first running.
    EXPECT_FALSE(update_manager_start(kRunning));
    const std::string marker = "Update manager - initial delay: ";
    ASSERT_TRUE(eventually([&] { return log.contains(marker); }));
    // Stays at -1 if no line holds the marker, which the lower bound below then catches.
    long first = -1;
    // The drawn delay is known to the test only through the log, where it stands in seconds behind
    // the marker. The manager keeps it in milliseconds, so a logged 42 has to show up as a check
    // delay of 42000.
    for (const std::string& line : log.lines()) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) first = std::atol(line.c_str() + at + marker.size());
    }
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 300);
    EXPECT_EQ(update_manager_get_check_delay(), first * 1000);

    // The service answers late: the stop cuts the request short.
    vesk::test::HttpResponse late = http_answer(200, answer("6.0.1.9678"));
    // Far longer than the three seconds allowed for the stop, so a stop that waited for the answer
    // could not pass.
    late.delay_ms = 60000;
    service.server().route("/getClientVersion", late);
    set_upgrade_mode(AUTOMATIC_UPGRADE_SILENT, kAccount, true);
    // This proves the wake-up, as the first delay may be nearly five minutes. It also makes sure
    // the request is under way when the stop comes; an earlier stop would have nothing to cut
    // short.
    EXPECT_TRUE(eventually([&] { return service.requests("/getClientVersion").size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(update_manager_stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // A check cut off by the stop does not count as failed: the state is Idle, not Check_failed.
    EXPECT_EQ(update_manager_get_state(), UPDATE__STATUS__Idle);
    EXPECT_TRUE(log.contains("update_manager_thread: Done"));
    EXPECT_TRUE(log.contains("update_manager_stop: DONE"));
    // With nothing running the stop returns false and says so in the log, so a repeated call does
    // no harm.
    EXPECT_FALSE(update_manager_stop());
    EXPECT_TRUE(log.contains("update_manager not running"));
  });
}

// The names of a directory's entries.
std::set<std::string> names_in(const std::string& dir) {
  // A set, because a directory is listed in no particular order and the tests compare whole
  // contents. The directory has to exist: the iterator throws if it does not.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename());
  }
  return names;
}

}  // namespace

// The update directory holds only what a pending update needs: a failed download takes what
// it fetched and what was left before, and the clients' message names the package that
// failed; the start takes what an earlier run left. The installers' logs stay.
TEST(UpdateManager, UpdateDirectoryIsSweptAtStartAndAfterAFailedDownload) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    const std::string dir = "/opt/vesk/update/";
    const auto entries = [&dir] { return names_in(dir); };
    vesk::service_test::make_dirs(dir, 0700);
    // The name has the form of the installers' logs, and that is what spares the file from the
    // sweep; its content plays no part.
    const std::string log_name = "vesk_install_6.0.1.9000_1700000000_err.log";
    vesk::test::write_file(dir + log_name, "left");
    UpdateService service;
    store_signed_in_user();
    Channel channel;
    update_manager_set_upgrade_mode(AUTOMATIC_UPGRADE_WITH_NOTIFICATION, kAccount, true);
    // Left over from before and unrelated to the offer, so its removal shows that the sweep goes
    // beyond what the failed download itself wrote.
    vesk::test::write_file(dir + "stale.deb", "left");
    // The signature is there, the package is not.
    service.offer("9.0.0.0", "gone.deb", "package bytes");
    // Has to follow the offer, which sets up both files; this replaces the package's answer and
    // leaves that of the signature.
    service.server().route("/pkg/gone.deb", http_answer(404, ""));
    EXPECT_EQ(update_install_command(false), UPDATE__STATUS__Download_failed);
    // The message gives the full path the package would have had, although no such file remains.
    EXPECT_EQ(vesk::service_test::updates(channel),
              (std::vector<vesk::service_test::Update>{
                  {UPDATE__STATUS__Download_failed, "9.0.0.0", dir + "gone.deb"}}));
    // Gone are the stale package and the signature that was fetched for the missing one; the log
    // alone is left.
    EXPECT_EQ(entries(), (std::set<std::string>{log_name}));

    // The third name ends in neither .deb nor .sig, so the sweep cannot be going by those endings.
    for (const char* name : {"old.deb", "old.deb.sig", "next.deb.Ab12Cd"}) {
      vesk::test::write_file(dir + name, "left");
    }
    ASSERT_TRUE(update_manager_start(kRunning));
    // The stop may follow at once: the sweep is done by the time it returns, without waiting for
    // the first delay.
    EXPECT_TRUE(update_manager_stop());
    EXPECT_EQ(entries(), (std::set<std::string>{log_name}));
  });
}

// Every update command that installs nothing sweeps the update directory as well, a refused one
// too: what lies there beside the pending update goes, while the pending package, its signature
// and the installers' logs stay.
TEST(UpdateManager, UpdateDirectoryIsSweptWhenAnUpdateCommandInstallsNothing) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    const std::string dir = "/opt/vesk/update/";
    const auto entries = [&dir] { return names_in(dir); };
    vesk::service_test::make_dirs(dir, 0700);
    const std::string log_name = "vesk_install_6.0.1.9000_1700000000_out.log";
    vesk::test::write_file(dir + log_name, "left");
    UpdateService service;
    store_signed_in_user();
    Channel channel;
    struct Case {
      const char* what;
      int mode;
      int service_status;
      std::string body;
      bool pending;
      UpdateStatus result;
    };
    // The first row is refused for its mode before any update is installed, and it is the one with
    // an update pending, so it shows what the sweep has to spare. The other two have nothing
    // pending and keep the log alone.
    const Case cases[] = {
        {"not allowed, an update pending", NO_AUTOMATIC_UPGRADE, 200, answer("9.0"), true,
         UPDATE__STATUS__Not_allowed},
        {"nothing newer", AUTOMATIC_UPGRADE_SILENT, 200, answer("6.0.1.9678"), false,
         UPDATE__STATUS__Already_updated},
        {"no answer", AUTOMATIC_UPGRADE_SILENT, 500, "", false, UPDATE__STATUS__Check_failed},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Makes the manager forget the pending update of the first row. Its p.deb and p.deb.sig
      // still lie in the directory then, and the second row expects them gone: a package is spared
      // for being pending, not for its name.
      update_manager_reset_state();
      update_manager_set_upgrade_mode(c.mode, kAccount, true);
      service.answer(c.service_status, c.body);
      std::set<std::string> kept = {log_name};
      if (c.pending) {
        // The signature is kept along with the package although only the package's path is given
        // to the manager below.
        for (const char* name : {"p.deb", "p.deb.sig"}) {
          vesk::test::write_file(dir + name, "pending");
          kept.insert(name);
        }
        update_manager_mark_ready_to_install("7.0.0.0", (dir + "p.deb").c_str());
      }
      // Put there after the update was refused before, say.
      for (const char* name : {"stray.deb", "stray.deb.sig", "next.deb.Ab12Cd"}) {
        vesk::test::write_file(dir + name, "left");
      }
      EXPECT_EQ(update_install_command(false), c.result);
      EXPECT_EQ(entries(), kept);
      // Empties the socket for the next row; the messages themselves are checked in the tests
      // above.
      update_statuses(channel);
    }
  });
}

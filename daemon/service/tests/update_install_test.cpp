// Installing a downloaded package, in the sandbox, with the messages the clients get on the
// command-line socket: dpkg itself installs a package of the test's own into the sandbox's root; a
// recording dpkg shows that a package that does not verify starts nothing; and a recording
// systemd-run stands in for the service manager's, since none runs here (Packaging.SystemdUnit
// hands the installer to a real one and stops the daemon under it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "answer-later.h"
#include "common/ipc.pb-c.h"
#include "ipc-dispatch.h"
#include "reply_channel.h"
#include "sandbox.h"
#include "test_support.h"
#include "update-client.h"
#include "update-manager.h"
#include "update_service.h"

namespace {

using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::service_test::Reply;
using vesk::service_test::sign_package;
using vesk::service_test::store_signed_in_user;
using vesk::service_test::UpdateService;
using vesk::test::eventually;
using vesk::test::LogCapture;
using vesk::test::read_file;
using vesk::test::write_file;
using Channel = vesk::service_test::ReplyChannel;
using vesk::service_test::kRunning;
using vesk::service_test::place_package;
using vesk::service_test::probe_package;
using vesk::service_test::recording_tool;
using vesk::service_test::Update;
using vesk::service_test::updates;

constexpr char kUpdateDir[] = "/opt/vesk/update";

// With this directory gone the installer is started as dpkg itself; with it present, as the
// transient unit test below sets it up, the same call goes through systemd-run. A test has to
// settle this before it installs anything.
void without_service_manager() { std::filesystem::remove_all("/run/systemd/system"); }

TEST(UpdateInstall, SignedPackageInstallsThroughDpkgWhileTheDaemonServesOn) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    without_service_manager();
    UpdateService service;
    store_signed_in_user();
    Channel channel;
    const std::string name = "vesk-update-probe_2.0_all.deb";
    service.offer("6.1.0.0", name, probe_package("2.0", "6.1.0.0"));
    update_manager_set_upgrade_mode(AUTOMATIC_UPGRADE_SILENT, "Acme & Co", true);

    IPCCommand cmd = IPC__COMMAND__INIT;
    cmd.command_id = IPC__COMMAND__ID__update_cmd;
    EXPECT_EQ(channel.parse(&cmd), 0);
    // The answer is produced on the update lane, not inside parse. Stopping the lane here lets it
    // finish, so the messages are on the socket before they are read; without it the read below
    // could come too early.
    service_answer_later_stop();  // the update lane's answer
    std::vector<Reply> replies;
    const std::string package = std::string(kUpdateDir) + "/" + name;
    // The first message, with the package's path, announces the start of the installer; the
    // second, with an empty package, is the command's own result. A direct install_pkg call, as in
    // the next test, gives just the first.
    EXPECT_EQ(updates(channel, &replies),
              (std::vector<Update>{{UPDATE__STATUS__Installing, "6.1.0.0", package},
                                   {UPDATE__STATUS__Installing, "6.1.0.0", ""}}));
    // Whatever is not an update message lands in replies. An assertion rather than an expectation,
    // since the next lines index the first element.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, IPC__COMMAND__ID__Status);
    EXPECT_EQ(replies[0].payload, "");

    // Both conditions count: dpkg-query fails for a package it does not know, and the version
    // shows that this package was configured, not merely that the query ran.
    const auto installed = [] {
      std::string version;
      return vesk::test::run_command("dpkg-query -W -f='${Version}' vesk-update-probe", &version) ==
                 0 &&
             version == "2.0";
    };
    // The command has answered while dpkg may still be at work, so the result has to be polled
    // for. The longer limit leaves room for a real dpkg run.
    EXPECT_TRUE(eventually(installed, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([] { return !update_install_running(); }));
    EXPECT_EQ(read_file("/usr/share/vesk-update-probe/version"), "2.0\n");
    std::string logs;
    // The shell pattern stands for the part of the log's name between the version and the stream,
    // which the test cannot know beforehand.
    vesk::test::run_command("cat /opt/vesk/update/vesk_install_6.1.0.0_*_out.log", &logs);
    EXPECT_NE(logs.find("Setting up vesk-update-probe (2.0)"), std::string::npos) << logs;
    // An installer that succeeds changes nothing further: the state stays at Installing and no
    // message follows the two read above. Only a failing one is reported, as the transient unit
    // test shows.
    EXPECT_EQ(update_manager_get_state(), UPDATE__STATUS__Installing);
    EXPECT_TRUE(updates(channel).empty());
    update_install_watch_stop();
  });
}

TEST(UpdateInstall, PackageThatDoesNotVerifyIsNeitherAnnouncedNorStarted) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    without_service_manager();
    Channel channel;
    recording_tool("/usr/bin/dpkg", "/run/dpkg.args");
    const std::string bytes = probe_package("2.0", "7.0.0.0");
    struct Case {
      const char* what;
      std::string signed_bytes;  // "" for no signature
      bool key;
      bool tool;
      const char* logged;
    };
    // Each row spoils one thing about a package that would otherwise install. In the first, the
    // file holds one text and the signature was made over another, so both files exist and still
    // do not match.
    const Case cases[] = {
        {"tampered", "other bytes", true, true, "does not verify"},
        {"unsigned", "", true, true, "No signature for the package p.deb"},
        {"no key", bytes, false, true, "No package-signing key configured: not installing p.deb"},
        {"no tool", bytes, true, false, "cannot find dpkg/rpm installation tool"},
    };
    // One row clears the signing key in the process's settings; this copy is the starting point of
    // every row and is put back after the loop.
    const update_client_settings configured = update_client_get_settings();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::filesystem::remove_all(kUpdateDir);
      const std::string path =
          place_package("p.deb", bytes, c.signed_bytes.empty() ? bytes : c.signed_bytes);
      // The signature is first made over the right bytes and then deleted. Signing the empty text
      // instead would leave a signature that does not match, which is the tampered case again and
      // not the missing one.
      if (c.signed_bytes.empty()) std::filesystem::remove(path + ".sig");
      update_client_settings settings = configured;
      if (!c.key) settings.signing_key.clear();
      update_client_set_settings(settings);
      // This takes away the recording tool itself, which is harmless to the other rows because
      // this one is last; it is created again below.
      if (!c.tool) std::filesystem::remove("/usr/bin/dpkg");
      LogCapture log;
      EXPECT_FALSE(install_pkg(path.c_str(), "7.0.0.0", kRunning, nullptr));
      EXPECT_TRUE(log.contains(c.logged));
      EXPECT_TRUE(updates(channel).empty());
      EXPECT_FALSE(std::filesystem::exists("/run/dpkg.args"));
    }
    update_client_set_settings(configured);
    // The counterpart to the loop: the same bytes with key, signature and tool in place do
    // install. Without it, the refusals could come from a package that never installs at all.
    recording_tool("/usr/bin/dpkg", "/run/dpkg.args");
    std::filesystem::remove_all(kUpdateDir);
    const std::string path = place_package("p.deb", bytes, bytes);
    EXPECT_TRUE(install_pkg(path.c_str(), "7.0.0.0", kRunning, nullptr));
    EXPECT_TRUE(eventually([] { return !update_install_running(); }));
    EXPECT_EQ(read_file("/run/dpkg.args"), "-i\n--force-overwrite\n" + path + "\n");
    EXPECT_EQ(updates(channel),
              (std::vector<Update>{{UPDATE__STATUS__Installing, "7.0.0.0", path}}));
    update_install_watch_stop();
  });
}

TEST(UpdateInstall, InstallerIsATransientUnitWhereAServiceManagerRuns) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    make_dirs("/run/systemd/system");
    recording_tool("/usr/bin/systemd-run", "/run/systemd-run.args");
    Channel channel;
    update_manager_set_upgrade_mode(AUTOMATIC_UPGRADE_WITH_NOTIFICATION, "Acme & Co", true);
    // The second round lets the installer fail, to show that the command's answer is the same and
    // the failure arrives afterwards.
    for (const int status : {0, 1}) {
      SCOPED_TRACE(status);
      std::filesystem::remove("/run/systemd-run.args");
      write_file("/run/systemd-run.args.status", std::to_string(status) + "\n");
      std::filesystem::remove_all(kUpdateDir);
      const std::string package = probe_package("2.0", "7.0.1.2");
      const std::string path = place_package("p.deb", package, package);
      update_manager_mark_ready_to_install("7.0.1.2", path.c_str());
      // Installing means that the installer was started, not that it succeeded, so it is expected
      // for exit status 1 too.
      EXPECT_EQ(update_install_command(false), UPDATE__STATUS__Installing);
      EXPECT_TRUE(eventually([] { return !update_install_running(); }));
      const std::string args = read_file("/run/systemd-run.args");
      const std::string logs = std::string(kUpdateDir) + "/vesk_install_7.0.1.2_";
      // rfind with position 0 asks whether the text starts with this prefix. It ends after the
      // version because the rest of the log's name varies; the two searches below pick up behind
      // that part. --wait keeps systemd-run there until the unit ends, so its exit status can tell
      // the daemon how the installation went, and --collect frees the fixed unit name even after a
      // failure.
      EXPECT_EQ(args.rfind("--unit=vesk-client-update\n--collect\n--wait\n"
                           "--description=Vesk client update\n-p\nStandardOutput=append:" +
                               logs,
                           0),
                0u)
          << args;
      EXPECT_NE(args.find("_out.log\n-p\nStandardError=append:" + logs), std::string::npos);
      EXPECT_NE(args.find("_err.log\n/usr/bin/dpkg\n-i\n--force-overwrite\n" + path + "\n"),
                std::string::npos)
          << args;
      // Marking the package ready sends the first message, install_pkg the second, and the
      // command's result is the third. With exit status 1 a fourth follows once the installer has
      // ended.
      std::vector<Update> expected = {{UPDATE__STATUS__Ready_to_install, "7.0.1.2", path},
                                      {UPDATE__STATUS__Installing, "7.0.1.2", path},
                                      {UPDATE__STATUS__Installing, "7.0.1.2", ""}};
      if (status != 0) expected.push_back({UPDATE__STATUS__Install_failed, "7.0.1.2", ""});
      EXPECT_EQ(updates(channel), expected);
      EXPECT_EQ(update_manager_get_state(),
                status == 0 ? UPDATE__STATUS__Installing : UPDATE__STATUS__Install_failed);
    }
    update_install_watch_stop();
  });
}

// Only forward: a signed package is installed only when it carries the offered client, newer
// than the running one; anything else is refused with its reason in the log and in the
// clients' message, starts nothing, and leaves nothing in the update directory.
TEST(UpdateInstall, OnlyAPackageOfTheOfferedNewerClientInstalls) {
  VESK_NEED_ROOT();
  VESK_NEED_TEST_SIGNING_KEY();
  in_sandbox([] {
    without_service_manager();
    recording_tool("/usr/bin/dpkg", "/run/dpkg.args");
    Channel channel;
    update_manager_set_upgrade_mode(AUTOMATIC_UPGRADE_WITH_NOTIFICATION, "Acme & Co", true);
    struct Case {
      const char* offered;
      std::string carried;  // "" for no field
      const char* refusal;  // "" when it installs
    };
    // A field as long as a version text holds, and one byte longer: neither is read in part.
    const std::string padded = "7.0.0.0" + std::string(119, ' ') + "x";
    const Case cases[] = {
        {"7.0.0.0", padded, "the package's client version \"7.0.0.0"},
        {"7.0.0.0", "7.0.0.0 " + padded.substr(7),
         "the package's client version field is longer than 127 bytes"},
        {"6.0.1.9000", "6.0.1.9000", "not newer than the running 6.0.1.9678"},
        {"6.0.1.9678", "6.0.1.9678", "not newer than the running 6.0.1.9678"},
        {"7.0.0.0", "6.0.1.9000", "carries client 6.0.1.9000, not the offered 7.0.0.0"},
        {"7.0.0.0", "7.0.0.1", "carries client 7.0.0.1, not the offered 7.0.0.0"},
        {"7.0.0.0", "", "the package carries no client version"},
        {"7.0.0.0", "7.0", "the package's client version \"7.0\" is not a version"},
        // The revision alone makes a client newer.
        {"6.0.1.9679", "6.0.1.9679", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.offered) + " carrying " + c.carried);
      std::filesystem::remove_all(kUpdateDir);
      // A record left by an earlier row would make a refused one look as if dpkg had run.
      std::filesystem::remove("/run/dpkg.args");
      const std::string package = probe_package("2.0", c.carried);
      const std::string path = place_package("p.deb", package, package);
      update_manager_mark_ready_to_install(c.offered, path.c_str());
      // Takes the Ready_to_install message off the socket, so that the count below covers the
      // command alone.
      updates(channel);
      LogCapture log;
      const UpdateStatus result = update_install_command(false);
      EXPECT_TRUE(eventually([] { return !update_install_running(); }));
      if (c.refusal[0] == '\0') {
        EXPECT_EQ(result, UPDATE__STATUS__Installing);
        EXPECT_EQ(read_file("/run/dpkg.args"), "-i\n--force-overwrite\n" + path + "\n");
        continue;
      }
      EXPECT_EQ(result, UPDATE__STATUS__Install_failed);
      EXPECT_TRUE(log.contains("Refusing the package " + path + ": "));
      EXPECT_TRUE(log.contains(c.refusal));
      const std::vector<Update> seen = updates(channel);
      // A refusal gives one message and no Installing before it, because the version is checked
      // ahead of the announcement.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].status, UPDATE__STATUS__Install_failed);
      EXPECT_EQ(seen[0].version, c.offered);
      // The package field of a refusal holds more than the path: the reason follows in the form
      // "path (refused: reason". Whoever reads this field cannot take it as a bare file name.
      EXPECT_EQ(seen[0].package.rfind(path + " (refused: ", 0), 0u) << seen[0].package;
      EXPECT_NE(seen[0].package.find(c.refusal), std::string::npos) << seen[0].package;
      EXPECT_FALSE(std::filesystem::exists("/run/dpkg.args"));
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_FALSE(std::filesystem::exists(path + ".sig"));
    }
    update_install_watch_stop();
  });
}

}  // namespace

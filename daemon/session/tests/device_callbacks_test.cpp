// The library's calls for the device and the end of a session, through the slots of the table
// the session fills: session length, logout, re-authentication, domain membership, the mock
// posture file, and the device certificate with its challenge (a PKCS#12 file made with the
// openssl tool, a challenge encrypted with it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VeskContext.h"
#include "common/ipc.pb-c.h"
#include "posture-messages.h"
#include "session-callbacks.h"
#include "session-state.h"
#include "session_fixture.h"
#include "test_support.h"
#include "unauth-login.h"
#include "vesk-callbacks.h"
#include "vesk-errors.h"
#include "vesk-posture-state.h"

namespace {

using vesk::session_test::LibraryScript;
using vesk::session_test::ScriptedLibrary;
using vesk::session_test::ServiceRecorder;
using vesk::session_test::SessionContext;
using vesk::test::run_command;
using vesk::test::TempDir;

// Binary mode keeps DER and ciphertext bytes as they are. A file that cannot be opened gives an
// empty string, not an error.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The table starts zeroed, so a slot the session does not fill stays null and the ASSERT_NE checks
// of the tests stop before calling it.
callbacks table_for(const client_cfg* cfg) {
  callbacks table{};
  fill_client_callbacks(&table, cfg);
  return table;
}

TEST(SessionEnd, TheLengthAndTheReasonAreShown) {
  ServiceRecorder service;
  SessionContext context;
  auto* ctx = static_cast<VeskContext*>(context.get());
  ctx->session_start_time = 1000;
  // 3725 seconds are 1 * 3600 + 2 * 60 + 5, shown as 01:02:05.
  ctx->session_end_time = 1000 + 3725;
  on_session_ended_cb(context.get(), ERR_USER_INTERRUPTED);
  const auto sent = service.commands(IPC__COMMAND__ID__Verbose);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, std::string("session ended, duration: 01:02:05 (") +
                              error_to_str(ERR_USER_INTERRUPTED) + ")");
}

TEST(SessionEnd, ALogoutEndsTheRunWithTheNegatedCode) {
  SessionContext context;
  auto* ctx = static_cast<VeskContext*>(context.get());
  // The reason code goes in positive and is stored negated, 84 as -84. The stop request on the
  // context's own tunnel is checked apart from the code, since both have to be set.
  auth_tun_logout(context.get(), 84);
  EXPECT_EQ(session_run_state().stop_code.load(), -84);
  EXPECT_TRUE(ctx->tunnel.is_interrupted.isStopRequested());
}

TEST(Reauthentication, AHeadlessRunIgnoresItAnOtherStartsTheLoginThread) {
  ServiceRecorder service;
  ScriptedLibrary library{LibraryScript{}};
  SessionContext context;
  const callbacks table = table_for(&context.cfg());
  ASSERT_NE(table.ut_connected_reauthentication, nullptr);
  // The query carries a recognisable token so that the log can be searched for it. The calls pass
  // sizeof(url) - 1, the length without the terminating zero.
  const char url[] = "https://login.idp.test/reauth?state=secret-token";

  // The table was filled before this switch is set, and the same slot is called again after it
  // changes, so the callback has to look at the setting at the time of each call.
  context.cfg().headless = 1;
  EXPECT_EQ(table.ut_connected_reauthentication(context.get(), 1, url, sizeof(url) - 1), 0);
  EXPECT_FALSE(session_run_state().reauthentication.load());

  context.cfg().headless = 0;
  // Set beforehand so that the false expected below can only come from the call clearing it.
  context.cfg().login_restart = true;
  session_set_in_office_mode(true);  // no routes to set up in this process
  vesk::test::LogCapture log;
  EXPECT_EQ(table.ut_connected_reauthentication(context.get(), 1, url, sizeof(url) - 1), 1);
  EXPECT_TRUE(session_run_state().reauthentication.load());
  EXPECT_FALSE(context.cfg().login_restart);
  EXPECT_TRUE(log.contains("reauthenticate: 1 - url:https://login.idp.test/reauth"));
  // Every captured line is searched, not just the one that names the URL, as any other message
  // could repeat the query.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << "the query stays out of the log";
  }
  // The login thread runs beside the test, so its line may come after the callback has returned
  // and is waited for.
  EXPECT_TRUE(vesk::test::eventually([&] { return log.contains("unauth login thread is started"); }));
  // The stop is requested before the threads are closed, and both happen while the context, the
  // scripted library and the recorder still exist. The office mode outlives this test's objects
  // and is put back by hand.
  stop_with_error(nullptr, -ERR_USER_INTERRUPTED, nullptr);
  close_threads();
  session_set_in_office_mode(false);
}

// In a namespace of its own, so the name lookup stays on the device.
TEST(DomainJoined, HostNameAndUserIdAreFilled) {
  vesk::test::Netns ns("domain");
  if (!ns.ok()) GTEST_SKIP() << "needs network namespaces (root)";
  const std::string result = vesk::session_test::in_private_system(ns.name(), [] {
    const callbacks table = table_for(nullptr);
    ASSERT_NE(table.get_device_domain_joined, nullptr);
    // Zeroed and filled to one byte less than its size, so the name is terminated even if
    // gethostname cuts it.
    char host[512] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    vesk::test::write_file("/etc/hosts", std::string("127.0.1.1 ") + host + ".corp.test " +
                                             host + "\n");
    posture_joined_domain domain{};
    table.get_device_domain_joined(&domain);
    // The bare host name is expected in full_domain and the looked-up name in flat_domain; guid
    // holds the numeric user id as decimal text.
    EXPECT_STREQ(domain.full_domain, host);
    EXPECT_EQ(std::string(domain.flat_domain), std::string(host) + ".corp.test");
    EXPECT_EQ(std::string(domain.guid), std::to_string(getuid()));
  });
  EXPECT_EQ(result, "ok");
}

// The mock posture file is honoured only as a regular file of root that no one else may write
// (or in debug mode); the client hears why another one is ignored.
TEST(MockPostureFile, OnlyARootFileNoOneElseWritesIsHonoured) {
  if (!vesk::test::is_root()) GTEST_SKIP() << "needs root to own and give away files";
  TempDir dir;
  const std::string good = dir.file("mock-good.json");
  const std::string loose = dir.file("mock-loose.json");
  const std::string foreign = dir.file("mock-foreign.json");
  const std::string link = dir.file("mock-link.json");
  for (const std::string& path : {good, loose, foreign}) vesk::test::write_file(path, "{}");
  // Modes are set explicitly, since those of new files depend on the umask. Each refused file
  // breaks one rule: loose is writable by everyone, foreign has the right mode but another owner,
  // and link points to the good file, so its refusal shows that the link itself is judged and not
  // its target.
  ASSERT_EQ(chmod(good.c_str(), 0644), 0);
  ASSERT_EQ(chmod(loose.c_str(), 0666), 0);
  ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  const callbacks table = table_for(nullptr);
  ASSERT_NE(table.get_posture_data, nullptr);

  struct Case {
    // A reference is enough here, as the path strings live until the end of the test.
    const std::string& path;
    bool debug;
    bool honoured;
  };
  // The loose file stands twice: refused in normal mode, honoured in debug mode, so only the mode
  // decides between the two results.
  for (const Case& c : {Case{good, false, true}, Case{loose, false, false},
                        Case{foreign, false, false}, Case{link, false, false},
                        Case{loose, true, true}}) {
    SCOPED_TRACE(c.path + (c.debug ? " (debug)" : ""));
    // A new recorder for each case, so the message count below starts at zero.
    ServiceRecorder service;
    session_run_state().debug_mode.store(c.debug);
    session_set_mock_posture_file(c.path.c_str());
    // Filled beforehand so that a refusal has to write an empty path; leaving the buffer alone
    // would fail the comparison.
    char out[VESK_POSTURE_TEST_PATH_SIZE] = "stale";
    table.get_posture_data(out, sizeof(out));
    EXPECT_EQ(std::string(out), c.honoured ? c.path : "");
    // An honoured file is accepted silently, a refused one gives exactly one message to the
    // client.
    EXPECT_EQ(service.commands(IPC__COMMAND__ID__Verbose).size(), c.honoured ? 0u : 1u);
  }
  // The last case leaves debug mode on. Both settings belong to the process, not to this test, and
  // would otherwise carry over to later ones.
  session_run_state().debug_mode.store(false);
  session_set_mock_posture_file(nullptr);
  char out[16] = "stale";
  table.get_posture_data(out, sizeof(out));
  EXPECT_STREQ(out, "") << "no file, no path";
}

// Each test gets its own key, certificate and challenge from the openssl tool, so the library's
// results are compared with output it had no part in.
class DeviceCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    // The steps are chained with &&, so the first failure fails the whole command and SetUp stops
    // there. printf writes no newline, which makes the plaintext exactly the 10 bytes the log line
    // reports later.
    const std::string make =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
        "-subj /CN=device >/dev/null 2>&1"
        " && openssl pkcs12 -export -in cert.pem -inkey key.pem -out device.p12 -passout pass: "
        ">/dev/null 2>&1"
        " && openssl x509 -in cert.pem -outform DER -out cert.der"
        " && printf 'nonce-4711' > plain.txt"
        " && openssl pkeyutl -encrypt -inkey cert.pem -certin -pkeyopt rsa_padding_mode:pkcs1 "
        "-in plain.txt -out challenge.bin";
    ASSERT_EQ(run_command(make), 0);
    ASSERT_EQ(chmod(dir_.file("device.p12").c_str(), 0400), 0);
    table_ = table_for(nullptr);
    ASSERT_NE(table_.get_device_certificate, nullptr);
    ASSERT_NE(table_.get_certificate_challenge, nullptr);
  }

  TempDir dir_;
  callbacks table_{};
};

TEST_F(DeviceCertificate, TheCertificateIsReadAndTheChallengeDecryptedWithItsKey) {
  if (!vesk::test::is_root()) GTEST_SKIP() << "the certificate must be a file of root";
  SessionContext context;
  std::snprintf(context.cfg().certificate_path, sizeof(context.cfg().certificate_path), "%s",
                dir_.file("device.p12").c_str());
  std::vector<uint8_t> der(VESK_DEV_CERT_SIZE);
  // Length and status start at -1, a value the checks do not accept, so the call has to write
  // both.
  int32_t length = -1;
  int32_t status = -1;
  table_.get_device_certificate(nullptr, der.data(), &length, &status, 0, nullptr);
  ASSERT_EQ(status, 0);
  const std::string expected = read_bytes(dir_.file("cert.der"));
  // This has to stop the test on a mismatch, because the next comparison takes expected.size()
  // bytes from the buffer whatever length was reported.
  ASSERT_EQ(static_cast<size_t>(length), expected.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(der.data()), expected.size()), expected);

  const std::string challenge = read_bytes(dir_.file("challenge.bin"));
  char answer[VESK_DEV_CERT_CHALLENGE_SIZE];
  vesk::test::LogCapture log;
  table_.get_certificate_challenge(reinterpret_cast<const uint8_t*>(challenge.data()),
                                   challenge.size(), answer, &status, nullptr);
  EXPECT_EQ(status, 0);
  // The comparison also needs the answer to be terminated by the callback, as the buffer is not
  // initialised.
  EXPECT_STREQ(answer, "nonce-4711");
  EXPECT_TRUE(log.contains("decrypted (10)"));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("nonce-4711"), std::string::npos) << "the plaintext is never logged";
  }

  // As long as the real challenge, so it is the content that is refused and not the size. The
  // status is still 0 from the call before, so the 5 must be newly written.
  const std::string garbage(challenge.size(), '\x5a');
  table_.get_certificate_challenge(reinterpret_cast<const uint8_t*>(garbage.data()),
                                   garbage.size(), answer, &status, nullptr);
  EXPECT_EQ(status, 5);
}

TEST_F(DeviceCertificate, WithoutAUsableFileThereIsNoCertificateAndNoKey) {
  SessionContext context;
  // A file the client names that root does not own is refused before it is read.
  const std::string foreign = dir_.file("foreign.p12");
  // The copy has the same content as the usable file, which leaves the owner as the reason for the
  // refusal.
  ASSERT_EQ(run_command("cp " + dir_.file("device.p12") + " " + foreign), 0);
  // Only root can give the file away, and only root needs to: for any other user the copy already
  // belongs to someone who is not root.
  if (vesk::test::is_root()) {
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  std::snprintf(context.cfg().certificate_path, sizeof(context.cfg().certificate_path), "%s",
                foreign.c_str());
  std::vector<uint8_t> der(VESK_DEV_CERT_SIZE);
  int32_t length = -1;
  int32_t status = -1;
  table_.get_device_certificate(nullptr, der.data(), &length, &status, 0, nullptr);
  EXPECT_EQ(status, 1);
  // A refusal also resets the length, so a caller that looks only at it sees no certificate.
  EXPECT_EQ(length, 0);

  {
    // The path is shared session state and is changed under its lock. Clearing it makes sure that
    // no path from an earlier call or test is left for the challenge to use.
    std::lock_guard<std::mutex> lock(session_run_state().values_lock);
    session_run_state().certificate_path[0] = '\0';
  }
  const uint8_t challenge[256] = {1};
  char answer[VESK_DEV_CERT_CHALLENGE_SIZE];
  table_.get_certificate_challenge(challenge, sizeof(challenge), answer, &status, nullptr);
  // Having no certificate file gives 4, distinct from the 5 for a challenge that does not decrypt.
  EXPECT_EQ(status, 4);
}

TEST(PostureFromCache, TheSlotSetsTheFlag) {
  const callbacks table = table_for(nullptr);
  ASSERT_NE(table.get_cached_posture_data, nullptr);
  // Cleared first so that the true below is the slot's doing, and again at the end because the
  // flag is shared with the other tests of the process.
  session_run_state().posture_from_cache.store(false);
  table.get_cached_posture_data();
  EXPECT_TRUE(session_run_state().posture_from_cache.load());
  session_run_state().posture_from_cache.store(false);
}

}  // namespace

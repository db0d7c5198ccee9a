/*
 * Runs the settings setters and getters against a real JSON file, then the code that fills, syncs
 * and dumps a client_cfg. Tests that touch files ask for root first and work inside in_sandbox,
 * where they create the folders they need; the two that work only in memory need neither. Within a
 * test the steps build on each other, since the file one call leaves is the input of the next
 * check, so their order matters. Log lines are checked through LogCapture, cleared or made anew
 * where an earlier step's line could satisfy a later check.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client-cfg.h"
#include "daemon-settings.h"
#include "sandbox.h"
#include "store-log-modules.h"
#include "test_support.h"
#include "vesk-cred.h"

namespace {

using vesk::service_test::file_info;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::test::read_file;
using vesk::test::write_file;

// The expected log lines below spell this path out as literals, so a change here must be made
// there too.
const char kSettings[] = "/opt/vesk/settings.json";

TEST(DaemonSettings, SettersWriteThePrivateFileAndKeepOtherKeys) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    // The blank in [1, 2] is gone after the first setter, which shows that the whole file is
    // parsed and written out again. The exact comparisons also pin the key order: existing keys
    // stay in place and a new one goes to the end.
    write_file(kSettings, R"({"kept": [1, 2]})");
    ASSERT_TRUE(set_initial_pop_addr("pop1.example.net"));
    EXPECT_EQ(read_file(kSettings), R"({"kept":[1,2],"initial_pop_addr":"pop1.example.net"})");
    EXPECT_EQ(file_info(kSettings).mode, 0600);
    ASSERT_TRUE(set_office_mode_detection(false));
    EXPECT_EQ(
        read_file(kSettings),
        R"({"kept":[1,2],"initial_pop_addr":"pop1.example.net","office_mode_detection":false})");

    char address[64] = {};
    ASSERT_TRUE(settings_get_string(address, sizeof(address)));
    EXPECT_STREQ(address, "pop1.example.net");
    // Starts as the opposite of the stored value, so a getter that left it untouched would fail
    // the check.
    bool detection = true;
    ASSERT_TRUE(settings_get_bool(&detection));
    EXPECT_FALSE(detection);

    vesk::test::LogCapture log;
    // An empty address removes the key instead of storing an empty string, so the getter then
    // returns false just as if no address had been set.
    ASSERT_TRUE(set_initial_pop_addr(""));
    EXPECT_TRUE(log.contains("Cleared initial PoP address "));
    EXPECT_EQ(read_file(kSettings), R"({"kept":[1,2],"office_mode_detection":false})");
    EXPECT_FALSE(settings_get_string(address, sizeof(address)));
  });
}

TEST(DaemonSettings, BadInputIsRefusedOrIgnored) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    // A valid address gives the file a known content, so that a refused setter can be shown to
    // leave every byte alone.
    ASSERT_TRUE(set_initial_pop_addr("10.1.2.3"));
    const std::string before = read_file(kSettings);
    // One value for each rule: a space, 64 characters where 63 is the limit, and the control
    // characters tab, 0x7f and 0x01.
    for (const std::string& bad : {std::string("pop 1"), std::string(64, 'a'), std::string("a\tb"),
                                   std::string("a\x7f"), std::string("\x01")}) {
      vesk::test::LogCapture log;
      EXPECT_FALSE(set_initial_pop_addr(bad.c_str())) << bad;
      EXPECT_TRUE(log.contains("Rejecting invalid initial PoP address"));
      EXPECT_EQ(read_file(kSettings), before);
    }
    // The other side of the length limit: 63 characters are still taken.
    EXPECT_TRUE(set_initial_pop_addr(std::string(63, 'a').c_str()));

    // The word true as a string is no preference.
    write_file(kSettings, R"({"office_mode_detection": "true", "Office_Mode_Detection": true})");
    vesk::test::LogCapture log;
    bool detection = false;
    // The second key in the file differs only in case and holds a real true, so a false return
    // also shows that key names match by exact case.
    EXPECT_FALSE(settings_get_bool(&detection));
    EXPECT_TRUE(
        log.contains("Ignoring non-boolean office_mode_detection in /opt/vesk/settings.json"));

    // A malformed file reads as nothing, said once: it is kept beside as settings.json.bad, the
    // defaults apply, and the next setter writes a sound file.
    for (const char* malformed : {"{\"initial_pop_addr\": ", "[\"initial_pop_addr\"]", "7", ""}) {
      SCOPED_TRACE(malformed);
      // The four contents are a cut-off object, an array, a bare number and an empty file: only a
      // complete object at the top level counts as settings.
      write_file(kSettings, malformed);
      log.clear();
      char address[64] = {};
      EXPECT_FALSE(settings_get_string(address, sizeof(address)));
      EXPECT_TRUE(log.contains("Ignoring malformed /opt/vesk/settings.json"));
      EXPECT_TRUE(
          log.contains("Kept the damaged /opt/vesk/settings.json as "
                       "/opt/vesk/settings.json.bad; the defaults apply"));
      // The damaged bytes are kept unchanged. Each round expects its own content here, so a later
      // damaged file takes the place of an earlier .bad file.
      EXPECT_EQ(read_file(kSettings + std::string(".bad")), malformed);
      // The damaged file was moved, not copied. With settings.json gone, the next getter finds no
      // file and has nothing to log.
      EXPECT_NE(access(kSettings, F_OK), 0);
      log.clear();
      EXPECT_FALSE(settings_get_bool(&detection));
      // The streamed part is evaluated only when the check fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(log.lines().empty()) << log.lines().front();
      ASSERT_TRUE(set_office_mode_detection(true));
      EXPECT_EQ(read_file(kSettings), R"({"office_mode_detection":true})");
    }
  });
}

// The connect defaults: files in the working directory and the stored initial PoP address,
// taken only when valid and only when the request names no address.
TEST(ConnectionRecord, DefaultsAndTheStoredInitialPop) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    client_cfg cfg{};
    // The default credential and telemetry paths are built from this folder, as the two path
    // checks below show.
    std::strcpy(cfg.working_path, "/home/u/.vesk");
    ASSERT_TRUE(set_initial_pop_addr("pop9.example"));
    load_initial_pop_addr(&cfg);
    EXPECT_STREQ(cfg.cred_file_path, "/home/u/.vesk/vesk_cred.cfg");
    EXPECT_STREQ(cfg.telemetry_file_path, "/home/u/.vesk/vesk_telemetry.cfg");
    EXPECT_STREQ(cfg.server_addr, "pop9.example");
    EXPECT_EQ(cfg.g_log_level, 5);

    // A request that names its own server and credential file keeps both, although pop9.example is
    // still stored at this point.
    client_cfg named{};
    std::strcpy(named.server_addr, "explicit");
    std::strcpy(named.cred_file_path, "/x.cfg");
    load_initial_pop_addr(&named);
    EXPECT_STREQ(named.server_addr, "explicit");
    EXPECT_STREQ(named.cred_file_path, "/x.cfg");

    struct Case {
      std::string stored;
      const char* log_line;
    };
    // These values are written straight into the file because set_initial_pop_addr would refuse
    // them. They stand for a file edited by other means, so the loader has to check again: 64
    // characters is one over the limit, and a space is not allowed.
    const Case cases[] = {
        {std::string(64, 'p'), "Stored initial_pop_addr exceeds 63 chars"},
        {"pop with space", "Ignoring invalid initial PoP address from settings file"},
    };
    for (const Case& c : cases) {
      write_file(kSettings, "{\"initial_pop_addr\": \"" + c.stored + "\"}");
      vesk::test::LogCapture log;
      client_cfg fresh{};
      load_initial_pop_addr(&fresh);
      // A refused stored value leaves the address empty; the 64 characters are not cut down to 63.
      EXPECT_STREQ(fresh.server_addr, "");
      EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
    }
  });
}

TEST(ConnectionRecord, TelemetryFile) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/w");
    struct Case {
      std::string content;
      int state;  // -1: nothing taken
      std::string url;
    };
    const Case cases[] = {
        {"1\n0\n", 1, ""},
        {"1\nhttps://telemetry.example/pub\n", 1, "https://telemetry.example/pub"},
        {"0\nhttps://t.example", 0, "https://t.example"},
        {"12\nhttps://t.example\n", -1, ""},
        {"x\nhttps://t.example\n", -1, ""},
        {"1\n", -1, ""},
        {"1", -1, ""},
        {"", -1, ""},
        {"1\n" + std::string(2047, 'u'), 1, std::string(2047, 'u')},
        {"1\n" + std::string(2048, 'u'), -1, ""},
        {std::string(2051, '1'), -1, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.content.substr(0, 30));
      write_file("/w/tel.cfg", c.content);
      client_cfg cfg{};
      // A value no file can yield, so a refused file shows as a state that is still -1.
      cfg.telemetry_state = -1;
      std::strcpy(cfg.telemetry_file_path, "/w/tel.cfg");
      int taken = get_telemetry_config(&cfg);
      EXPECT_EQ(taken > 0, c.state >= 0);
      EXPECT_EQ(cfg.telemetry_state, c.state);
      EXPECT_EQ(cfg.telemetry_url, c.url);
    }
    // A file that is no telemetry file never shows its content in the log.
    write_file("/w/secret", "root:$6$hash-of-a-secret:19000:0:99999:7:::\n");
    client_cfg cfg{};
    std::strcpy(cfg.telemetry_file_path, "/w/secret");
    vesk::test::LogCapture log;
    // A file with the wrong content and a missing file both return 0; only the log tells them
    // apart.
    EXPECT_EQ(get_telemetry_config(&cfg), 0);
    EXPECT_FALSE(log.contains("hash-of-a-secret"));
    std::strcpy(cfg.telemetry_file_path, "/w/none");
    log.clear();
    EXPECT_EQ(get_telemetry_config(&cfg), 0);
    EXPECT_TRUE(log.contains("telemetry file \"/w/none\" doesn't exist"));
  });
}

TEST(ConnectionRecord, UserConfigFlagAndPopAddress) {
  struct Case {
    int32_t override_value, stored;
    bool fallback, result;
  };
  // An override of -1 means unset and passes the choice to the stored value, whose -1 passes it on
  // to the fallback. So {0, 1, true} gives false, because an explicit 0 beats both others, and {2,
  // 1, true} gives false too: an override of 2 neither counts as true nor falls through. A stored
  // 7 is no flag, so the fallback decides.
  const Case cases[] = {
      {1, 0, false, true},  {0, 1, true, false},  {2, 1, true, false},   {-1, 1, false, true},
      {-1, 0, true, false}, {-1, -1, true, true}, {-1, 7, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_user_config_flag(c.override_value, c.stored, c.fallback), c.result)
        << c.override_value << " " << c.stored;
  }
  vesk::test::LogCapture log;
  // The table has the same stored 7 with a false fallback; here true comes back, so the result
  // follows the fallback. The bad value is logged exactly once.
  EXPECT_TRUE(get_user_config_flag(-1, 7, true));
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("Bad stored config flag value (7), using default"));

  client_cfg cfg{};
  std::strcpy(cfg.cred.pop_address, "stored");
  // 49 characters is the longest address the credential takes; the 50 below are refused whole, and
  // the stored address stays rather than being replaced by a shortened one.
  std::string fits(49, 'a');
  std::strcpy(cfg.server_addr, fits.c_str());
  sync_cred_pop_address(&cfg);
  EXPECT_EQ(cfg.cred.pop_address, fits);
  std::strcpy(cfg.cred.pop_address, "stored");
  std::strcpy(cfg.server_addr, std::string(50, 'a').c_str());
  log.clear();
  sync_cred_pop_address(&cfg);
  EXPECT_STREQ(cfg.cred.pop_address, "stored");
  EXPECT_TRUE(log.contains("Requested PoP address exceeds 49 chars, keeping stored PoP address"));
}

// The dumps show the record but never its secrets, and the registration code only masked.
TEST(ConnectionRecord, DumpsNeverShowSecrets) {
  client_cfg cfg{};
  std::strcpy(cfg.user, "alice");
  std::strcpy(cfg.account, "acme");
  // Each secret has its own text, so a failure names the field that leaked.
  std::strcpy(cfg.password, "PW-secret-1");
  std::strcpy(cfg.mfa_pincode, "918273");
  std::strcpy(cfg.certificate_pass, "CP-secret-2");
  std::strcpy(cfg.cred.token, "TK-secret-3");
  std::strcpy(cfg.reg_code, "RC-secret-4");
  std::strcpy(cfg.certificate_path, "/w/dev.p12");
  std::strcpy(cfg.working_path, "/w");
  cfg.to_tun_prefix = 0x0100000a;  // 10.0.0.1 in memory order
  cfg.to_tun_prefix_len = 8;
  vesk::test::LogCapture log;
  // All three dumps go into one capture, so the loop below checks every secret against each of
  // them.
  log_cfg(&cfg);
  print_cfg(&cfg);
  vesk_cred_log(&cfg.cred);
  for (const char* secret :
       {"PW-secret-1", "918273", "CP-secret-2", "TK-secret-3", "RC-secret-4"}) {
    EXPECT_FALSE(log.contains(secret)) << secret;
  }
  // The same mask is expected in two spellings, with a colon and with an equals sign, because the
  // dumps format their lines differently.
  EXPECT_TRUE(log.contains("  reg_code: ********"));
  EXPECT_TRUE(log.contains("reg_code             = ********"));
  EXPECT_TRUE(log.contains("mfa_pincode          = ********"));
  EXPECT_TRUE(log.contains("  certificate_path: /w/dev.p12"));
  // On a little-endian host the prefix set above lies in memory as the bytes 0a 00 00 01, printed
  // in that order.
  EXPECT_TRUE(log.contains("tunnel route         = [10.0.0.1/8]"));
  EXPECT_TRUE(log.contains("device id            = <system's device id>"));
  EXPECT_FALSE(log.contains("user                 = [alice]"));  // reg_code shown instead
}

}  // namespace

namespace {

// A full data folder: the write is refused with its cause in the log, and the file as it was
// stays.
TEST(DaemonSettings, AFullFolderKeepsTheFileAndSaysWhy) {
  VESK_NEED_ROOT();
  struct Case {
    const char* mode;
    const char* logged;
  };
  // A tmpfs comes writable by everyone unless told otherwise: the writer refuses such a folder
  // before it fills, and says so.
  const Case cases[] = {
      {"755",
       "Failed writing /opt/vesk/settings.json: no space left on device (No space left on "
       "device)"},
      {"1777",
       "Failed writing /opt/vesk/settings.json: directory security check failed: /opt/vesk is "
       "writable by others, mode 1777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    in_sandbox([&c] {
      make_dirs("/opt/vesk");
      // A small tmpfs over the data folder can be filled without touching the real disk, and its
      // mode option picks which of the two refusals is tested.
      ASSERT_EQ(
          std::system((std::string("mount -t tmpfs -o size=64k,mode=") + c.mode + " full /opt/vesk")
                          .c_str()),
          0);
      // With mode 755 the first write must succeed, so that there is a file to lose. With 1777
      // even that write is refused, and there is no earlier content to compare.
      const bool private_folder = std::strcmp(c.mode, "755") == 0;
      EXPECT_EQ(set_initial_pop_addr("pop1.example.net"), private_folder);
      const std::string before = private_folder ? read_file(kSettings) : "";
      // dd asks for 32 blocks of 4k, 128k in all, which is twice what the mount holds, so it stops
      // with an error once the space is used up. The closing true turns that expected failure into
      // exit status 0.
      ASSERT_EQ(std::system("dd if=/dev/zero of=/opt/vesk/fill bs=4k count=32 2>/dev/null; true"),
                0);
      vesk::test::LogCapture log;
      EXPECT_FALSE(set_initial_pop_addr("pop2.example.net"));
      EXPECT_TRUE(log.contains(c.logged));
      if (private_folder) {
        // The old address must still be there in full: a write that fails halfway may not truncate
        // or replace the file.
        EXPECT_EQ(read_file(kSettings), before);
      }
    });
  }
}

}  // namespace

// The platform storage over the service's real stores, in a forked child whose data directory
// (/opt/vesk), /etc and /run are private overlays: credential files written by the service's
// own writer, encrypted token files, settings.json, the regional file and telemetry files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "LinuxPlatformStorage.h"
#include "caller-path.h"
#include "common/ipc.pb-c.h"
#include "platform-paths.h"
#include "platform_fixture.h"
#include "test_support.h"
#include "token-crypt.h"
#include "vesk-cred.h"

namespace {

using vesk::LastProfile;
using vesk::LinuxPlatformStorage;
using vesk::OfficeModeDetection;
using vesk::RegionalConfiguration;
using vesk::Secret;
using vesk::StorageLoadResult;
using vesk::TelemetryState;
using vesk::UserProfile;
using vesk::test::read_file;
using vesk::test::write_file;

std::error_code errc(int value) { return {value, std::generic_category()}; }

// The span points into the string, so it must not outlive it. A temporary passed in a call is
// fine, as it lives until the end of the full expression.
std::span<const uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Absent and empty are different results here: a stored empty value gives "", a missing one gives
// "(absent)".
std::string text(const StorageLoadResult& result) {
  return result.value ? std::string(result.value->begin(), result.value->end()) : "(absent)";
}

// A credential record as a sign-in leaves it, stored with the service's writer.
void store_credential(const char* path, const char* account, const char* user) {
  user_cred record{};
  std::snprintf(record.workspace, sizeof(record.workspace), "ws-%s", account);
  std::snprintf(record.account_name, sizeof(record.account_name), "%s", account);
  std::snprintf(record.user_name, sizeof(record.user_name), "%s", user);
  std::snprintf(record.pop_address, sizeof(record.pop_address), "203.0.113.5");
  std::snprintf(record.steering_url, sizeof(record.steering_url), "https://steer.example/a");
  // Above the largest signed 32-bit number, so a conversion through a signed type would show up as
  // a changed value in the profile text.
  record.account_id = 4000000000u;
  record.user_id = 77;
  record.pop_formation = 3;
  // A negative value, which has to come back as -1 and not as a large unsigned number.
  record.disable_tcp = -1;
  record.force_tcp = 1;
  // A failed assertion returns from this helper alone; the calling test records the failure and
  // carries on.
  ASSERT_TRUE(vesk_cred_store_to_file(&record, path));
}

// Builds a request from the fields that fill sets. Strings are stored as pointers, so they must
// stay valid until the message is packed; fields left unset do not appear in the message.
std::string packed(const std::function<void(IPCCfg*)>& fill) {
  IPCCfg cfg = IPC__CFG__INIT;
  fill(&cfg);
  std::string out(ipc__cfg__get_packed_size(&cfg), '\0');
  ipc__cfg__pack(&cfg, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// The exact text expected for the record that store_credential writes for acme and ann. Order of
// the keys and the lack of spaces matter, because tests compare the whole string.
constexpr char kProfile[] =
    "{\"account\":\"acme\",\"user\":\"ann\",\"workspace\":\"ws-acme\",\"popAddress\":"
    "\"203.0.113.5\",\"steeringUrl\":\"https://steer.example/a\",\"accountId\":4000000000,"
    "\"userId\":77,\"formation\":3,\"disableTcp\":-1,\"forceTcp\":1}";

// Runs each body as root in a forked child with an empty data directory. Values changed in the
// body stay in the child, so everything has to be checked there.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override { VESK_NEED_ROOT(); }
  void run(const std::function<void()>& body) {
    ASSERT_TRUE(netns_.ok());
    EXPECT_EQ(vesk::platform_test::in_private_system(netns_.name(),
                                                     [&] {
                                                       std::string dir = platform_opt_dir();
                                                       // Removes whatever the overlay shows of the host's
                                                       // data directory, so that a test starts without
                                                       // credentials, tokens or settings.
                                                       vesk::test::run_command("rm -rf " + dir);
                                                       mkdir(dir.c_str(), 0775);
                                                       body();
                                                     }),
              "ok");
  }
  vesk::test::Netns netns_{"store"};
};

TEST_F(Storage, ProfileRoundTripsAsCompactJsonAndKeepsTheToken) {
  run([] {
    LinuxPlatformStorage storage([] {});
    // A missing item is not an error: the load succeeds and the value is left empty.
    StorageLoadResult none = storage.loadStandard(LastProfile{}, {});
    EXPECT_FALSE(none.error);
    EXPECT_FALSE(none.value.has_value());
    EXPECT_EQ(storage.storeStandard(LastProfile{}, bytes(kProfile)), errc(ENOENT))
        << "a profile needs a credential file to go into";

    store_credential(vesk_cred_latest_path(), "acme", "ann");
    EXPECT_EQ(text(storage.loadStandard(LastProfile{}, {})), kProfile);

    // Stored before the profile is changed, so that the last check can tell whether rewriting the
    // profile disturbs the token.
    ASSERT_FALSE(storage.storeStandard(Secret{}, bytes("token-1")));
    std::string changed = kProfile;
    // The 13 characters are the quoted key, the colon and one digit. 23 is the highest formation
    // accepted; the limits test has 24 refused.
    changed.replace(changed.find("\"formation\":3"), 13, "\"formation\":23");
    changed.replace(changed.find("203.0.113.5"), 11, "198.51.100.7");
    ASSERT_FALSE(storage.storeStandard(LastProfile{}, bytes(changed)));
    EXPECT_EQ(text(storage.loadStandard(LastProfile{}, {})), changed);
    EXPECT_EQ(text(storage.loadStandard(Secret{}, {})), "token-1") << "the token file stays";
  });
}

TEST_F(Storage, ProfileLimitsAreEnforcedAndLeaveTheFileUnchanged) {
  run([] {
    LinuxPlatformStorage storage([] {});
    store_credential(vesk_cred_latest_path(), "acme", "ann");
    const std::string before = read_file(vesk_cred_latest_path());
    // Replaces the first match, and the text to replace must occur in the profile. Including the
    // quotes matters: "acme" in quotes matches the account and not the end of ws-acme.
    auto with = [](const std::string& from, const std::string& to) {
      std::string profile = kProfile;
      profile.replace(profile.find(from), from.size(), to);
      return profile;
    };
    // Each entry breaks one rule: a number outside its range, such as 4294967296, which is one
    // more than 32 bits can hold, a fraction, a text that is too long or contains a NUL, a wrong
    // type, a missing key, or input that is not an object, not JSON, empty or over 4096 bytes.
    const std::string cases[] = {
        with("\"formation\":3", "\"formation\":24"),
        with("\"disableTcp\":-1", "\"disableTcp\":2"),
        with("\"accountId\":4000000000", "\"accountId\":-1"),
        with("\"accountId\":4000000000", "\"accountId\":4294967296"),
        with("\"userId\":77", "\"userId\":1.5"),
        with("\"acme\"", "\"" + std::string(64, 'a') + "\""),
        with("\"203.0.113.5\"", "\"" + std::string(50, '1') + "\""),
        with("\"ann\"", "\"a\\u0000b\""),
        with("\"ann\"", "7"),
        with(",\"forceTcp\":1", ""),
        "[1,2]",
        "{not json",
        "",
        std::string(4097, ' '),
    };
    for (const std::string& profile : cases) {
      EXPECT_EQ(storage.storeStandard(LastProfile{}, bytes(profile)), errc(EINVAL))
          << profile.substr(0, 200);
      // Compared as whole file content, so even a partial update before the refusal would be
      // noticed.
      EXPECT_EQ(read_file(vesk_cred_latest_path()), before);
    }
  });
}

TEST_F(Storage, TokenIsStoredEncryptedLoadedAndErased) {
  run([] {
    LinuxPlatformStorage storage([] {});
    store_credential(vesk_cred_latest_path(), "acme", "ann");
    // The token lives beside the credential file, under the same name with .tk added, which is why
    // replacing one can leave the other alone.
    const std::string token_file = std::string(vesk_cred_latest_path()) + ".tk";
    ASSERT_FALSE(storage.storeStandard(Secret{}, bytes("secret-token-value")));
    EXPECT_EQ(read_file(token_file).find("secret-token-value"), std::string::npos);
    EXPECT_EQ(text(storage.loadStandard(Secret{}, {})), "secret-token-value");

    // The longest token that is accepted; the same text with one more character is refused below.
    std::string longest(kTokenTextMax, 't');
    EXPECT_FALSE(storage.storeStandard(Secret{}, bytes(longest)));
    EXPECT_EQ(text(storage.loadStandard(Secret{}, {})), longest);
    vesk::test::LogCapture log;
    EXPECT_EQ(storage.storeStandard(Secret{}, bytes(longest + "t")), errc(EINVAL));
    // The length is given explicitly because a plain literal would stop at the NUL and test the
    // valid token "a".
    EXPECT_EQ(storage.storeStandard(Secret{}, bytes(std::string("a\0b", 3))), errc(EINVAL));
    EXPECT_TRUE(log.contains("Secret storage store failed: value is not representable"));

    // Storing an empty token means erasing it. The regional item differs: there an empty value is
    // kept as an empty file.
    ASSERT_FALSE(storage.storeStandard(Secret{}, bytes("")));
    EXPECT_NE(access(token_file.c_str(), F_OK), 0) << "an empty value erases";
    EXPECT_FALSE(storage.loadStandard(Secret{}, {}).value.has_value());
    EXPECT_FALSE(storage.eraseStandard(Secret{})) << "no token file to erase is fine";

    // A credential file of the earlier two-line form still carries its token.
    write_file(vesk_cred_latest_path(), "older-token\nws-acme\n");
    EXPECT_EQ(text(storage.loadStandard(Secret{}, {})), "older-token");
  });
}

TEST_F(Storage, FilesOfAnotherGroupOrKindAreRefused) {
  run([] {
    LinuxPlatformStorage storage([] {});
    const char* latest = vesk_cred_latest_path();
    const std::string token_file = std::string(latest) + ".tk";
    store_credential(latest, "acme", "ann");
    ASSERT_FALSE(storage.storeStandard(Secret{}, bytes("t")));

    // Changes the group alone; the owner is still root and the content is still valid, so the
    // refusals below come from the group.
    ASSERT_EQ(chown(latest, 0, 1), 0);
    EXPECT_EQ(storage.loadStandard(LastProfile{}, {}).error, errc(EINVAL));
    // Loading reports EINVAL but erasing reports EACCES, and the file must survive the refused
    // erase.
    EXPECT_EQ(storage.eraseStandard(LastProfile{}), errc(EACCES));
    EXPECT_EQ(access(latest, F_OK), 0) << "not removed";
    // The group is put back because the profile is erased successfully at the end of the test.
    ASSERT_EQ(chown(latest, 0, 0), 0);

    // A link put where the token file belongs is never followed.
    std::string elsewhere = std::string(platform_opt_dir()) + "/elsewhere";
    // The real token file is moved and then linked to, so the target is a valid token and the
    // refusal must come from the link itself.
    ASSERT_EQ(rename(token_file.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), token_file.c_str()), 0);
    vesk::test::LogCapture log;
    EXPECT_EQ(storage.loadStandard(Secret{}, {}).error, errc(EINVAL));
    EXPECT_TRUE(
        log.contains("Secret storage load failed: token record is not a managed regular file"));
    // Erasing checks the file as loading does, so the link is not removed either; the test has to
    // unlink it by hand.
    EXPECT_EQ(storage.eraseStandard(Secret{}), errc(EACCES));
    ASSERT_EQ(unlink(token_file.c_str()), 0);
    ASSERT_EQ(mkdir(token_file.c_str(), 0770), 0);
    EXPECT_EQ(storage.loadStandard(Secret{}, {}).error, errc(EINVAL)) << "a directory";

    ASSERT_FALSE(storage.eraseStandard(LastProfile{}));
    EXPECT_NE(access(latest, F_OK), 0);
    // Erasing is repeatable: a file that does not exist counts as success, so callers need not
    // check first.
    EXPECT_FALSE(storage.eraseStandard(LastProfile{})) << "already gone";
  });
}

TEST_F(Storage, SettingsRegionalAndTelemetryItems) {
  run([] {
    LinuxPlatformStorage storage([] {});
    EXPECT_FALSE(storage.loadStandard(OfficeModeDetection{}, {}).value.has_value());
    std::string settings = std::string(platform_opt_dir()) + "/settings.json";
    // The setting is a JSON boolean, and the load hands it back as the text "true" or "false".
    write_file(settings, "{\"office_mode_detection\":true}");
    EXPECT_EQ(text(storage.loadStandard(OfficeModeDetection{}, {})), "true");
    write_file(settings, "{\"office_mode_detection\":false}");
    EXPECT_EQ(text(storage.loadStandard(OfficeModeDetection{}, {})), "false");

    std::string regional = std::string(platform_opt_dir()) + "/vesk_regional.cfg";
    EXPECT_FALSE(storage.loadStandard(RegionalConfiguration{}, {}).value.has_value());
    ASSERT_FALSE(storage.storeStandard(RegionalConfiguration{}, bytes("{\"a\":1}")));
    struct stat st {};
    ASSERT_EQ(stat(regional.c_str(), &st), 0);
    // Masked to the permission bits, as st_mode also carries the file type. Owner and group may
    // read and write, others have no access.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(text(storage.loadStandard(RegionalConfiguration{}, {})), "{\"a\":1}");
    ASSERT_FALSE(storage.storeStandard(RegionalConfiguration{}, bytes("")));
    StorageLoadResult empty = storage.loadStandard(RegionalConfiguration{}, {});
    ASSERT_TRUE(empty.value.has_value()) << "an empty file is an empty value";
    EXPECT_TRUE(empty.value->empty());
    EXPECT_FALSE(storage.eraseStandard(RegionalConfiguration{}));
    // The second erase finds no file and must succeed like the first.
    EXPECT_FALSE(storage.eraseStandard(RegionalConfiguration{}));
    EXPECT_FALSE(storage.loadStandard(RegionalConfiguration{}, {}).value.has_value());

    // The telemetry file is the one of the caller's working folder, whatever the request names.
    const caller_identity root_ui{true, 0, 0};
    caller_set_current(&root_ui);
    std::string working = platform_opt_dir();
    // The two files start with different numbers, so the result shows which one was read: 2 comes
    // from the working folder, 3 would come from the path named in the request.
    write_file(working + "/vesk_telemetry.cfg", "2\nhttps://telemetry.example/pub/update\n");
    std::string telemetry = std::string(platform_opt_dir()) + "/telemetry.cfg";
    write_file(telemetry, "3\nhttps://telemetry.example/pub/other\n");
    std::string configuration = packed([&](IPCCfg* cfg) {
      cfg->telemetry_file_path = telemetry.data();
      cfg->working_path = working.data();
    });
    EXPECT_EQ(text(storage.loadStandard(TelemetryState{}, configuration)), "2");
    // With an empty request there is no working folder to look in, so the item is absent and no
    // error is reported.
    EXPECT_FALSE(storage.loadStandard(TelemetryState{}, {}).value.has_value());
    // Nor is a folder of another user read.
    const caller_identity other_ui{true, 4321, 0};
    caller_set_current(&other_ui);
    // The same request that gave 2 for root now finds nothing, and this too is reported as
    // absence.
    EXPECT_FALSE(storage.loadStandard(TelemetryState{}, configuration).value.has_value());
    caller_set_current(nullptr);
    // Five characters and 123 more make a path of 128, which is refused as malformed instead of
    // being cut short.
    std::string long_path = "/opt/" + std::string(123, 'x');
    EXPECT_EQ(storage
                  .loadStandard(TelemetryState{}, packed([&](IPCCfg* cfg) {
                                  cfg->telemetry_file_path = long_path.data();
                                }))
                  .error,
              errc(EINVAL));
    EXPECT_EQ(storage.loadStandard(TelemetryState{}, "\xff\xff").error, errc(EINVAL));

    // Office mode and telemetry can be loaded but not written or erased through this interface,
    // and the user profile key cannot even be loaded.
    for (const vesk::StorageKey& key :
         {vesk::StorageKey{OfficeModeDetection{}}, vesk::StorageKey{TelemetryState{}},
          vesk::StorageKey{UserProfile{}}}) {
      EXPECT_EQ(storage.storeStandard(key, bytes("x")), errc(EOPNOTSUPP));
      EXPECT_EQ(storage.eraseStandard(key), errc(EOPNOTSUPP));
    }
    EXPECT_EQ(storage.loadStandard(UserProfile{}, {}).error, errc(EOPNOTSUPP));
  });
}

TEST_F(Storage, SavedUsersAreListedAndErased) {
  run([] {
    int erased = 0;
    // Counts the calls of the callback given to the constructor, which the end of the test uses to
    // tell the current user's erase from any other.
    LinuxPlatformStorage storage([&] { ++erased; });
    std::string working = std::string(platform_opt_dir()) + "/work";
    ASSERT_TRUE(vesk_cred_prepare_user_store(working.c_str()));
    // Twelve stored users and the current one make 13, more than the ten that a listing returns,
    // so the truncated flag has to be set.
    for (int i = 0; i < 12; ++i) {
      char path[256];
      std::string user = "user" + std::to_string(i);
      ASSERT_TRUE(
          vesk_cred_user_store_path(working.c_str(), "acme", user.c_str(), path, sizeof(path)));
      store_credential(path, "acme", user.c_str());
    }
    store_credential(vesk_cred_latest_path(), "acme", "ann");
    // The current user, stored for root, is root's to list.
    std::string latest = read_file(vesk_cred_latest_path());
    // Cuts the record at its last closing brace and writes that brace back after one more key, so
    // {...} becomes {...,"owner_uid":0} and stays valid JSON.
    write_file(vesk_cred_latest_path(), latest.substr(0, latest.rfind('}')) + ",\"owner_uid\":0}");
    const caller_identity root_ui{true, 0, 0};
    caller_set_current(&root_ui);
    std::string configuration = packed([&](IPCCfg* cfg) { cfg->working_path = working.data(); });
    vesk::SavedUsersResult listed = storage.loadSavedUsers(configuration);
    ASSERT_FALSE(listed.error);
    ASSERT_EQ(listed.users.size(), 10u);
    EXPECT_TRUE(listed.truncated);
    // The current user comes first and is the selected one, so the limit of ten cuts stored users
    // and not the current one.
    EXPECT_EQ(listed.users[0].userName, "ann");
    EXPECT_TRUE(listed.users[0].selected);
    EXPECT_EQ(listed.users[0].accountName, "acme");
    EXPECT_EQ(listed.users[0].workspace, "ws-acme");
    EXPECT_EQ(listed.users[0].popAddress, "203.0.113.5");
    EXPECT_FALSE(listed.users[1].selected);

    // Without a working folder no user is anyone's to list; another user's folder is refused.
    EXPECT_TRUE(storage.loadSavedUsers({}).users.empty());
    EXPECT_EQ(storage.loadSavedUsers("\xff\xff").error, errc(EINVAL));
    {
      const caller_identity other_ui{true, 4321, 0};
      caller_set_current(&other_ui);
      EXPECT_EQ(storage.loadSavedUsers(configuration).error, errc(EACCES));
      EXPECT_EQ(storage.eraseSavedUser(packed([&](IPCCfg* cfg) {
        // The generated struct takes char pointers that are not const, but packing just reads
        // them, so casting a literal is fine here.
        cfg->user = const_cast<char*>("user3");
        cfg->account = const_cast<char*>("acme");
        cfg->working_path = working.data();
      })),
                errc(EACCES));
      // Root becomes the caller again before other_ui goes out of scope, and the erases below
      // depend on it.
      caller_set_current(&root_ui);
    }

    vesk::test::LogCapture log;
    // A name of 64 characters is refused as oversized before any file is looked for, in line with
    // the 64-character account that the profile limits refuse.
    std::string long_user(64, 'u');
    EXPECT_EQ(storage.eraseSavedUser(packed([&](IPCCfg* cfg) {
      cfg->user = long_user.data();
      cfg->account = const_cast<char*>("acme");
    })),
              errc(EINVAL));
    EXPECT_TRUE(log.contains("User erase refused: malformed or oversized request"));

    // Ann is the current user, so this erase has to remove the latest credential file as well as
    // call the callback.
    ASSERT_FALSE(storage.eraseSavedUser(packed([&](IPCCfg* cfg) {
      cfg->user = const_cast<char*>("ann");
      cfg->account = const_cast<char*>("acme");
      cfg->working_path = working.data();
    })));
    EXPECT_EQ(erased, 1) << "the current user went";
    EXPECT_NE(access(vesk_cred_latest_path(), F_OK), 0);
    // The same request that was refused for the other caller succeeds for root. The current
    // credential is already gone, so the count must stay at 1.
    ASSERT_FALSE(storage.eraseSavedUser(packed([&](IPCCfg* cfg) {
      cfg->user = const_cast<char*>("user3");
      cfg->account = const_cast<char*>("acme");
      cfg->working_path = working.data();
    })));
    EXPECT_EQ(erased, 1) << "another user is not the current one";
    caller_set_current(nullptr);
  });
}

}  // namespace

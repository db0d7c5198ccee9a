#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "caller-cred.h"
#include "caller-path.h"
#include "sandbox.h"
#include "test_support.h"
#include "token-crypt.h"
#include "vesk-cred.h"
#include "vesk-unique.h"

namespace {

using vesk::service_test::file_info;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::test::read_file;
using vesk::test::write_file;

user_cred sample() {
  user_cred c{};
  std::strcpy(c.workspace, "acme");
  c.account_id = 42;
  c.user_id = 7;
  std::strcpy(c.user_name, "bob");
  std::strcpy(c.account_name, "Acme Inc");
  std::strcpy(c.steering_url, "https://steer.example/x");
  std::strcpy(c.pop_address, "10.0.0.1");
  c.pop_formation = 3;
  c.disable_tcp = -1;
  c.force_tcp = 0;
  c.connect_on_boot = true;
  c.site_blacklist_enabled = true;
  c.support_type = 2;
  std::strcpy(c.support_message, "call us");
  std::strcpy(c.token, "TOKEN-never-in-the-file");
  return c;
}

std::vector<std::string> keys_in_order(const std::string& text) {
  vesk::cjson_ptr root(cJSON_Parse(text.c_str()));
  std::vector<std::string> keys;
  for (const cJSON* item = root ? root->child : nullptr; item != nullptr; item = item->next) {
    keys.push_back(item->string);
  }
  return keys;
}

std::string sha1sum_prefix(const std::string& input) {
  vesk::test::TempDir dir;
  write_file(dir.file("in"), input);
  std::string out;
  EXPECT_EQ(vesk::test::run_command("sha1sum " + dir.file("in"), &out), 0);
  std::string hex = out.substr(0, 20);
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  return hex;
}

// The stored file: fixed key order, no token, disable_tcp omitted while unset; mode 0660, and
// latest_cred.cfg refreshed with the same text at 0640.
TEST(CredStore, StoredFileHasTheFixedShape) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/work/user");
    user_cred c = sample();
    ASSERT_TRUE(vesk_cred_store_to_file(&c, "/work/user/vesk_cred.cfg"));
    std::string text = read_file("/work/user/vesk_cred.cfg");
    EXPECT_EQ(
        keys_in_order(text),
        (std::vector<std::string>{
            "workspace", "account_id", "user_id", "user_name", "account_name", "steering_url",
            "pop_address", "pop_formation", "force_tcp", "telemetry_failure_chains_enabled",
            "connect_on_boot", "device_posture_cache_enabled", "site_blacklist_enabled",
            "disable_preflight_network_change", "support_type", "support_message", "always_on"}));
    EXPECT_EQ(text.find("TOKEN"), std::string::npos);
    EXPECT_NE(text.find("\"connect_on_boot\":\ttrue"), std::string::npos);
    EXPECT_NE(text.find("\"account_id\":\t42"), std::string::npos);
    EXPECT_EQ(file_info("/work/user/vesk_cred.cfg").mode, 0660);
    EXPECT_EQ(read_file("/opt/vesk/latest_cred.cfg"), text);
    EXPECT_EQ(file_info("/opt/vesk/latest_cred.cfg").mode, 0640);

    uint32_t user_id = 0;
    ASSERT_TRUE(vesk_cred_load_user_id_from_file("/work/user/vesk_cred.cfg", &user_id));
    EXPECT_EQ(user_id, 7u);

    user_cred back{};
    ASSERT_TRUE(vesk_cred_load_from_file(&back, "/work/user/vesk_cred.cfg"));
    user_cred want = c;
    std::memset(want.token, 0, sizeof(want.token));
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): both start zero-filled ({})
    EXPECT_EQ(std::memcmp(&back, &want, sizeof(want)), 0);
  });
}

TEST(CredStore, ReaderIsLenientAsDocumented) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/w");
    write_file("/w/c.cfg", R"({"WorkSpace": "acme", "ACCOUNT_ID": "42", "user_id": 7.0,
      "token": "T1", "pop_address": ")" +
                               std::string(50, 'p') + R"(",
      "telemetry_failure_chains_enabled": 1, "connect_on_boot": 1,
      "device_posture_cache_enabled": "True", "always_on": "1x",
      "disable_preflight_network_change": "false", "support_type": "x", "force_tcp": "1"})");
    user_cred c{};
    ASSERT_TRUE(vesk_cred_load_from_file(&c, "/w/c.cfg"));
    EXPECT_STREQ(c.workspace, "acme");
    EXPECT_EQ(c.account_id, 42u);
    EXPECT_EQ(c.user_id, 7u);
    EXPECT_STREQ(c.token, "T1");
    EXPECT_STREQ(c.pop_address, "");                  // 50 characters do not fit
    EXPECT_TRUE(c.telemetry_failure_chains_enabled);  // lenient: the number 1
    EXPECT_FALSE(c.connect_on_boot);                  // strict: a number is no boolean
    EXPECT_TRUE(c.device_posture_cache_enabled);
    EXPECT_TRUE(c.always_on);  // a text that begins with "1"
    EXPECT_FALSE(c.disable_preflight_network_change);
    EXPECT_TRUE(c.site_blacklist_enabled);  // absent: on
    EXPECT_EQ(c.disable_tcp, -1);
    EXPECT_EQ(c.force_tcp, 1);
    EXPECT_EQ(c.support_type, 0);

    // Storing it leaves disable_tcp out.
    ASSERT_TRUE(vesk_cred_store_to_file(&c, "/w/c.cfg"));
    EXPECT_EQ(read_file("/w/c.cfg").find("disable_tcp"), std::string::npos);
  });
}

// The files of a folder whose names begin with prefix, with their contents.
std::vector<std::pair<std::string, std::string>> files_named(const std::string& dir,
                                                             const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.rfind(prefix, 0) == 0) found.emplace_back(name, read_file(entry.path()));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Bytes of no writer's: 100 of them from a fixed seed, control characters among them, with a
// line break where asked (the two-line form's reader took any such bytes for a token and a
// workspace, whose user then matched no one).
std::string noise(size_t newline_at = std::string::npos) {
  std::mt19937 generator(75);
  std::string bytes(100, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(generator() % 255 + 1);
    if (c == '\n') c = '\x01';
  }
  bytes[90] = '\x02';
  if (newline_at != std::string::npos) bytes[newline_at] = '\n';
  return bytes;
}

// A credential file is a JSON record with a workspace, or the two-line form (a token line, then
// a printable workspace of at most 64 bytes with its line break). Anything else is read as no
// file and left as it is; when it is damaged (neither an empty file nor a JSON record of no
// one), the store that takes its place first moves it aside with its token file, and the log
// names both places.
TEST(CredStore, FilesThatAreNeitherFormReadAsAbsent) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    enum Read { record, absent, damaged };
    struct Case {
      std::string content;
      Read read;
      std::string token, workspace;
    };
    const Case cases[] = {
        {"T\nW", record, "T", "W"},
        {"tok\nws\n", record, "tok", "ws"},
        {"tok\nws\r\n", record, "tok", "ws"},
        {"\nW", record, "", "W"},
        {"T\n" + std::string(64, 'w'), record, "T", std::string(63, 'w')},
        {std::string(4095, 't') + "\nW", record, std::string(4095, 't'), "W"},
        {std::string("tok\0en\nws", 9), record, "tok", "ws"},  // a NUL ends the token
        {"{\"workspace\": \"\"}\nW2", record, "{\"workspace\": \"\"}", "W2"},
        {"{\"workspace\": \"acme\", \"user_name\": \"bob\"}", record, "", "acme"},
        {"", absent, "", ""},
        {" \n\t", absent, "", ""},
        {R"({"user_name": "x"})", absent, "", ""},  // a record of no one
        {noise(), damaged, "", ""},
        {noise(60), damaged, "", ""},
        {noise(99), damaged, "", ""},                       // the workspace a control byte
        {"T\n" + std::string(65, 'w'), damaged, "", ""},    // a workspace line too long
        {std::string(4096, 't') + "\nW", damaged, "", ""},  // a token line too long
        {std::string(4161, 'x'), damaged, "", ""},
        {"tok\nw\x01s", damaged, "", ""},
        {std::string("tok\nws\0xx", 9), damaged, "", ""},
        {"tok\nacm\xc3\xa9", damaged, "", ""},
        {"T\n\n", damaged, "", ""},              // no workspace
        {"T", damaged, "", ""},                  // no line break
        {"{\n\"workspace\":", damaged, "", ""},  // JSON cut short
        {"{\n\t\"workspace\":\t\"acme\",\n\t\"acc", damaged, "", ""},
    };
    const std::string token_file = "sealed token bytes";
    const user_cred stored = sample();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.content.substr(0, 40));
      std::filesystem::remove_all("/w");
      make_dirs("/w");
      write_file("/w/old.cfg", c.content);
      write_file("/w/old.cfg.tk", token_file);
      vesk::test::LogCapture log;
      user_cred cred{};
      EXPECT_EQ(vesk_cred_load_from_file(&cred, "/w/old.cfg"), c.read == record);
      EXPECT_EQ(cred.token, c.token);
      EXPECT_EQ(cred.workspace, c.workspace);
      // The file's content (which holds the token) never reaches the log.
      if (c.token.size() > 2) {
        EXPECT_FALSE(log.contains(c.token));
      }
      EXPECT_EQ(read_file("/w/old.cfg"), c.content);
      EXPECT_EQ(log.contains("Credential file \"/w/old.cfg\" is damaged: it is read as absent, "
                             "and moved aside before anything is stored in its place"),
                c.read == damaged);

      ASSERT_TRUE(vesk_cred_store_to_file(&stored, "/w/old.cfg"));
      user_cred back{};
      ASSERT_TRUE(vesk_cred_load_from_file(&back, "/w/old.cfg"));
      EXPECT_STREQ(back.workspace, stored.workspace);
      const auto aside = files_named("/w", "old.cfg.damaged-");
      if (c.read != damaged) {
        EXPECT_TRUE(aside.empty());
        EXPECT_EQ(read_file("/w/old.cfg.tk"), token_file);
        continue;
      }
      EXPECT_FALSE(std::filesystem::exists("/w/old.cfg.tk"));
      ASSERT_EQ(aside.size(), 2u);
      EXPECT_EQ(aside[0].second, c.content);
      EXPECT_EQ(aside[1].first, aside[0].first + ".tk");
      EXPECT_EQ(aside[1].second, token_file);
      EXPECT_TRUE(log.contains("Kept the damaged credential file \"/w/old.cfg\" as \"/w/" +
                               aside[0].first + "\", its token file as \"/w/" + aside[1].first +
                               "\""));
    }

    // In a caller's folder, a damaged file goes aside before a token file, a credential or a
    // removal takes its place, and a copy kept before is never replaced: each takes a name of
    // its own, also within the same second.
    std::filesystem::remove_all("/w");
    make_dirs("/opt/vesk");
    make_dirs("/w/users");
    CallerFolder folder;
    ASSERT_EQ(CallerFolder::open("/w", &folder), 0);
    const std::string first = noise(60), second = "T\n" + std::string(65, 'w'), third = "T";
    write_file("/w/users/a.cfg", first);
    write_file("/w/users/a.cfg.tk", token_file);
    ASSERT_TRUE(caller_token_save(folder, "users/a.cfg", "a-token"));
    ASSERT_TRUE(caller_cred_store(folder, "users/a.cfg", &stored));
    char token[kCredTokenSize] = "";
    ASSERT_TRUE(caller_token_load(&folder, cred_place{false, "users/a.cfg"}, token, sizeof(token)));
    EXPECT_STREQ(token, "a-token");
    write_file("/w/users/a.cfg", second);
    ASSERT_TRUE(caller_cred_store(folder, "users/a.cfg", &stored));
    write_file("/w/users/a.cfg", third);
    ASSERT_TRUE(caller_cred_remove(&folder, cred_place{false, "users/a.cfg"}));
    EXPECT_FALSE(std::filesystem::exists("/w/users/a.cfg"));
    const auto aside = files_named("/w/users", "a.cfg.damaged-");
    std::vector<std::string> kept;
    for (const auto& [name, bytes] : aside) {
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".tk") == 0) continue;
      kept.push_back(bytes);
      // The first one's token file beside it.
      if (bytes == first) {
        EXPECT_TRUE(
            std::count(aside.begin(), aside.end(), std::make_pair(name + ".tk", token_file)));
      }
    }
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> all = {first, second, third};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(kept, all);
    // Files kept aside are no user's: the user store lists ".cfg" files only.
    EXPECT_TRUE(caller_cred_user_store(&folder).empty());

    user_cred cred{};
    vesk::test::LogCapture log;
    EXPECT_FALSE(vesk_cred_load_from_file(&cred, "/w/missing.cfg"));
    EXPECT_TRUE(log.contains("Config file doesn't exists: /w/missing.cfg"));
  });
}

TEST(CredStore, PerUserFileNameIsTheDigestOfAccountAndUser) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    char path[256];
    ASSERT_TRUE(vesk_cred_user_store_path("/w", "acme", "bob", path, sizeof(path)));
    EXPECT_EQ(std::string(path),
              "/w/users/" + sha1sum_prefix(std::string("acme\0bob", 8)) + ".cfg");

    // Texts longer than 64 characters count with their first 64.
    std::string account(70, 'a'), user(80, 'u');
    ASSERT_TRUE(vesk_cred_user_store_path("/w", account.c_str(), user.c_str(), path, sizeof(path)));
    std::string input = account.substr(0, 64) + std::string(1, '\0') + user.substr(0, 64);
    EXPECT_EQ(std::string(path), "/w/users/" + sha1sum_prefix(input) + ".cfg");

    EXPECT_FALSE(vesk_cred_user_store_path("/w", "", "bob", path, sizeof(path)));
    EXPECT_FALSE(vesk_cred_user_store_path("/w", "acme", "", path, sizeof(path)));
    vesk::test::LogCapture log;
    EXPECT_FALSE(vesk_cred_user_store_path("/w", "acme", "bob", path, 33));
    EXPECT_TRUE(
        log.contains("User credential store path does not fit caller buffer (need 34, have 33)"));
    ASSERT_TRUE(vesk_cred_user_store_path("/w", "acme", "bob", path, 34));
  });
}

TEST(CredStore, PathAllowRule) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    struct Case {
      const char* dir;
      std::string path;
      bool allowed;
    };
    const std::string long_dir = "/" + std::string(121, 'd');  // dir/users is 128 characters
    const Case cases[] = {
        {"/w", "/opt/vesk/latest_cred.cfg", true},
        {"", "/opt/vesk/latest_cred.cfg", true},
        {"/w", "/w/vesk_cred.cfg", true},
        {"/w", "/w/users/x.cfg", true},
        {"/w", "/w/users/ABCDEF.cfg", true},
        {"/w", "/w/users/sub/x.cfg", false},
        {"/w", "/w/users/x.json", false},
        {"/w", "/w/users/.cfg", false},
        {"/w", "/w/users/", false},
        {"/w", "/w/users/../x.cfg", false},
        {"/w", "/w/other.cfg", false},
        {"/w", "/etc/shadow", false},
        {"", "/vesk_cred.cfg", false},
        {"", "/users/x.cfg", false},
        {long_dir.c_str(), long_dir + "/users/x.cfg", false},
        {long_dir.c_str(), long_dir + "/vesk_cred.cfg", false},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(vesk_cred_path_allowed(c.dir, c.path.c_str()), c.allowed) << c.dir << " " << c.path;
    }
  });
}

// A record without a token removes the token files it would leave stale; a missing one is no
// error.
TEST(CredStore, StoreWithoutTokenClearsStaleTokenFiles) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    make_dirs("/w");
    write_file("/w/vesk_cred.cfg.tk", "old");
    write_file("/opt/vesk/latest_cred.cfg.tk", "old");
    user_cred c = sample();
    c.token[0] = '\0';
    ASSERT_TRUE(vesk_cred_store_to_file(&c, "/w/vesk_cred.cfg"));
    EXPECT_EQ(file_info("/w/vesk_cred.cfg.tk").mode, -1);
    EXPECT_EQ(file_info("/opt/vesk/latest_cred.cfg.tk").mode, -1);
    ASSERT_TRUE(vesk_cred_store_to_file(&c, "/w/vesk_cred.cfg"));

    // With a token nothing is removed.
    write_file("/w/vesk_cred.cfg.tk", "kept");
    c = sample();
    ASSERT_TRUE(vesk_cred_store_to_file(&c, "/w/vesk_cred.cfg"));
    EXPECT_EQ(read_file("/w/vesk_cred.cfg.tk"), "kept");

    // A token file that cannot be removed stops the store before anything is written.
    c.token[0] = '\0';
    make_dirs("/w2");
    make_dirs("/w2/vesk_cred.cfg.tk");
    write_file("/w2/vesk_cred.cfg.tk/x", "");
    vesk::test::LogCapture log;
    EXPECT_FALSE(vesk_cred_store_to_file(&c, "/w2/vesk_cred.cfg"));
    EXPECT_TRUE(log.contains("Failed clearing stale credential token files"));
    EXPECT_EQ(file_info("/w2/vesk_cred.cfg").mode, -1);
  });
}

TEST(CredStore, GroupCheckedDeletionTakesBothFilesOrNone) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/w");
    auto pair = [](gid_t file_group, gid_t token_group) {
      write_file("/w/c.cfg", "{}");
      write_file("/w/c.cfg.tk", "tk");
      EXPECT_EQ(::chown("/w/c.cfg", 0, file_group), 0);
      EXPECT_EQ(::chown("/w/c.cfg.tk", 0, token_group), 0);
    };
    pair(0, 4321);
    EXPECT_FALSE(vesk_cred_remove_file_and_token_for_group("/w/c.cfg", 0, ::lstat));
    EXPECT_NE(file_info("/w/c.cfg").mode, -1);
    EXPECT_NE(file_info("/w/c.cfg.tk").mode, -1);

    pair(4321, 0);
    vesk::test::LogCapture log;
    EXPECT_FALSE(vesk_cred_remove_file_and_token_for_group("/w/c.cfg", 0, ::lstat));
    EXPECT_TRUE(
        log.contains("Credential deletion refused: file does not belong to the required group"));
    EXPECT_NE(file_info("/w/c.cfg").mode, -1);
    EXPECT_NE(file_info("/w/c.cfg.tk").mode, -1);

    pair(4321, 4321);
    EXPECT_TRUE(vesk_cred_remove_file_and_token_for_group("/w/c.cfg", 4321, ::lstat));
    EXPECT_EQ(file_info("/w/c.cfg").mode, -1);
    EXPECT_EQ(file_info("/w/c.cfg.tk").mode, -1);

    EXPECT_TRUE(
        vesk_cred_remove_file_and_token_for_group("/w/c.cfg", 0, ::lstat));  // nothing there
    // Without a token file the credential file alone goes.
    write_file("/w/c.cfg", "{}");
    EXPECT_TRUE(vesk_cred_remove_file_and_token_for_group("/w/c.cfg", 0, ::lstat));
    EXPECT_EQ(file_info("/w/c.cfg").mode, -1);
  });
}

TEST(CredStore, UserStoreDirectories) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    ::umask(0);
    ASSERT_TRUE(vesk_cred_prepare_user_store("/w"));
    EXPECT_EQ(file_info("/w").mode, 0770);
    EXPECT_EQ(file_info("/w/users").mode, 0750);
    EXPECT_FALSE(vesk_cred_prepare_user_store(""));
    write_file("/f", "");
    EXPECT_FALSE(vesk_cred_prepare_user_store("/f"));

    EXPECT_FALSE(vesk_cred_user_store_is_symlink("/w"));
    make_dirs("/v");
    ASSERT_EQ(::symlink("/w/users", "/v/users"), 0);
    EXPECT_TRUE(vesk_cred_user_store_is_symlink("/v"));
    EXPECT_FALSE(vesk_cred_user_store_is_symlink("/nowhere"));
  });
}

TEST(CredIdentity, SameUserAndMatches) {
  auto cred = [](const char* workspace, const char* account, const char* user) {
    user_cred c{};
    std::strcpy(c.workspace, workspace);
    std::strcpy(c.account_name, account);
    std::strcpy(c.user_name, user);
    return c;
  };
  user_cred a = cred("ws", "acct", "bob");
  struct Case {
    user_cred b;
    bool same;
  };
  const Case cases[] = {
      {cred("ws", "", "bob"), true},        {cred("", "acct", "bob"), true},
      {cred("acct", "", "bob"), true},      {cred("", "ws", "bob"), true},
      {cred("ws", "acct", "alice"), false}, {cred("other", "x", "bob"), false},
      {cred("", "", "bob"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vesk_cred_same_identity(&a, &c.b), c.same)
        << c.b.workspace << "/" << c.b.account_name;
    EXPECT_EQ(vesk_cred_same_identity(&c.b, &a), c.same);
  }
  user_cred nameless = cred("ws", "acct", "");
  EXPECT_FALSE(vesk_cred_same_identity(&nameless, &nameless));

  EXPECT_TRUE(vesk_cred_matches_identity(&a, "acct", "bob"));
  EXPECT_TRUE(vesk_cred_matches_identity(&a, "ws", "bob"));
  EXPECT_FALSE(vesk_cred_matches_identity(&a, "ws", "alice"));
  EXPECT_FALSE(vesk_cred_matches_identity(&a, "", "bob"));
  EXPECT_FALSE(vesk_cred_matches_identity(&nameless, "ws", ""));
  EXPECT_STREQ(vesk_cred_account_text(&a), "acct");
  user_cred workspace_only = cred("ws", "", "bob");
  EXPECT_STREQ(vesk_cred_account_text(&workspace_only), "ws");
}

// A damaged or empty store is told once per state of the file, naming the file and what it
// counts as; the next read of the same bytes says nothing, a file written anew is told again.
TEST(CredStore, DamagedOrEmptyFilesAreToldOnce) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/opt/vesk");
    make_dirs("/w/users");
    vesk_cred_init_paths();
    const std::string latest = vesk_cred_latest_path();
    ASSERT_TRUE(vesk_encrypt_token("a-token", "/w/sealed.cfg"));
    const std::string sealed = read_file("/w/sealed.cfg.tk");
    CallerFolder folder;
    ASSERT_EQ(CallerFolder::open("/w", &folder), 0);
    auto read_cred = [&](const char* name) {
      user_cred cred{};
      caller_cred_load(&folder, cred_place{false, name}, &cred);
      return std::string(cred.workspace);
    };
    auto read_token = [&](const char* name) {
      char token[kCredTokenSize] = "";
      caller_token_load(&folder, cred_place{false, name}, token, sizeof(token));
      return std::string(token);
    };
    const struct Case {
      std::string file;
      std::string content;
      std::string told;
      std::function<std::string()> read;
      std::string changed = "x";  // appended for a new state told again; "" for none
    } cases[] = {
        {latest, "", "Credential file \"" + latest + "\" is empty: it names no one",
         [&] {
           user_cred cred{};
           vesk_cred_load_from_file(&cred, latest.c_str());
           return std::string(cred.workspace);
         },
         "  "},
        {"/w/vesk_cred.cfg", "\n", "Credential file \"/w/vesk_cred.cfg\" is empty: it names no one",
         [&] { return read_cred("vesk_cred.cfg"); }, "\n"},
        {"/w/users/a.cfg", "{\"workspace\": \"acme\",",
         "Credential file \"/w/users/a.cfg\" is damaged: it is read as absent, and moved aside "
         "before anything is stored in its place",
         [&] { return read_cred("users/a.cfg"); }},
        {latest + ".tk", sealed.substr(0, sealed.size() - 1),
         "Token file \"" + latest +
             ".tk\" is damaged, or sealed under a token key that was "
             "replaced: its credential has no stored token",
         [&] {
           char token[kCredTokenSize] = "";
           vesk_decrypt_token(latest.c_str(), token, sizeof(token));
           return std::string(token);
         },
         // In place of the last byte one that differs from it: an "x" would be that byte again
         // in one sealing of 256, and the whole sealed file would open.
         std::string(1, static_cast<char>(sealed.back() ^ 0x01))},
        {"/w/users/a.cfg.tk", "", "Token file \"/w/users/a.cfg.tk\" is empty",
         [&] { return read_token("users/a.cfg"); }, ""},
        {"/w/users/a.cfg.tk", sealed.substr(1), "Token file \"/w/users/a.cfg.tk\" is damaged",
         [&] { return read_token("users/a.cfg"); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file + ": " + c.told);
      write_file(c.file, c.content);
      vesk::test::LogCapture log;
      auto told = [&log, &c] {
        size_t n = 0;
        for (const std::string& line : log.lines()) n += line.find(c.told) != std::string::npos;
        return n;
      };
      EXPECT_EQ(c.read(), "");
      EXPECT_EQ(c.read(), "");
      EXPECT_EQ(told(), 1u);
      if (c.changed.empty()) continue;
      write_file(c.file, c.content + c.changed);
      EXPECT_EQ(c.read(), "");
      EXPECT_EQ(told(), 2u);
    }
  });
}

}  // namespace

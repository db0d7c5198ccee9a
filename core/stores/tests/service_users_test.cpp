#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "caller-cred.h"
#include "ipc-cmd.h"
#include "sandbox.h"
#include "service-users.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace {

using vesk::service_test::file_info;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::service_test::TestCaller;
using vesk::test::read_file;
using vesk::test::write_file;

const char kLatest[] = "/opt/vesk/latest_cred.cfg";
const char kWork[] = "/w";

std::string cred_json(const std::string& workspace, const std::string& user,
                      const std::string& account = "", const std::string& pop = "") {
  return "{\"workspace\": \"" + workspace + "\", \"user_name\": \"" + user +
         "\", \"account_name\": \"" + account + "\", \"pop_address\": \"" + pop + "\"}";
}

std::string per_user_path(const std::string& account, const std::string& user) {
  char path[256];
  EXPECT_TRUE(vesk_cred_user_store_path(kWork, account.c_str(), user.c_str(), path, sizeof(path)));
  return path;
}

// latest_cred.cfg as the store writes it: the credential and the owner it was stored for.
void write_latest(const std::string& json, unsigned owner = 0) {
  write_file(kLatest,
             json.substr(0, json.rfind('}')) + ", \"owner_uid\": " + std::to_string(owner) + "}");
}

// The working folder /w as a caller that owns it (root, as the UI's user) opens it.
CallerFolder work_folder() {
  CallerFolder folder;
  EXPECT_EQ(CallerFolder::open(kWork, &folder), 0);
  return folder;
}

// A record whose working folder is /w, opened for the request.
client_cfg record_in_work() {
  client_cfg cfg{};
  std::strcpy(cfg.working_path, kWork);
  cfg.working_folder = work_folder().id();
  return cfg;
}

// A per-user file as the store writes it.
std::string store_user(const std::string& account, const std::string& user,
                       const std::string& pop = "") {
  std::string path = per_user_path(account, user);
  write_file(path, cred_json(account, user, "", pop));
  return path;
}

void prepare() {
  make_dirs("/opt/vesk");
  make_dirs("/w/users");
}

struct Listing {
  std::vector<std::string> users;  // "workspace/user selected path"
  bool truncated = false;
};

Listing list(const char* named = nullptr, size_t size = kUsersReplySize) {
  std::vector<char> out(size);
  Listing l;
  const CallerFolder folder = work_folder();
  EXPECT_TRUE(service_users_list_json(named, &folder, out.data(), out.size()));
  vesk::cjson_ptr root(cJSON_Parse(out.data()));
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(root.get(), "type")), "users");
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(root.get(), "code")), 0);
  const cJSON* users = cJSON_GetObjectItem(root.get(), "users");
  for (const cJSON* u = users != nullptr ? users->child : nullptr; u != nullptr; u = u->next) {
    std::vector<std::string> keys;
    for (const cJSON* k = u->child; k != nullptr; k = k->next) keys.push_back(k->string);
    EXPECT_EQ(keys, (std::vector<std::string>{"account_name", "user_name", "workspace",
                                              "pop_address", "cred_file_path", "selected"}));
    l.users.push_back(std::string(cJSON_GetStringValue(cJSON_GetObjectItem(u, "workspace"))) + "/" +
                      cJSON_GetStringValue(cJSON_GetObjectItem(u, "user_name")) +
                      (cJSON_IsTrue(cJSON_GetObjectItem(u, "selected")) ? " selected " : " ") +
                      cJSON_GetStringValue(cJSON_GetObjectItem(u, "cred_file_path")));
  }
  const cJSON* truncated = cJSON_GetObjectItem(root.get(), "truncated");
  l.truncated = cJSON_IsTrue(truncated);
  EXPECT_TRUE(truncated == nullptr || l.truncated);  // only ever written as true
  return l;
}

TEST(ServiceUsers, ListingKeepsTenDistinctUsers) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    // The current user is also in its per-user file: listed once, with that file, selected.
    write_latest(cred_json("acme", "bob"));
    std::string bob = store_user("acme", "bob", "10.0.0.9");
    for (int i = 0; i < 10; ++i) store_user("acme", "user" + std::to_string(i));
    write_file("/w/users/copy-of-bob.cfg", cred_json("ws2", "bob", "acme"));  // the same user
    write_file("/w/users/nobody.cfg", "T\n" + std::string(70, 'w'));          // loads, names no one
    write_file("/w/users/broken.cfg", "");
    write_file("/w/users/other.json", cred_json("acme", "json"));

    Listing l = list();
    ASSERT_EQ(l.users.size(), 10u);
    EXPECT_TRUE(l.truncated);
    EXPECT_EQ(l.users[0], "acme/bob selected " + bob);
    for (size_t i = 1; i < l.users.size(); ++i) {
      EXPECT_EQ(l.users[i].find(" selected "), std::string::npos) << l.users[i];
      EXPECT_EQ(l.users[i].find("bob"), std::string::npos) << l.users[i];
    }

    // Ten in all are not truncated.
    ::unlink(per_user_path("acme", "user9").c_str());
    l = list();
    EXPECT_EQ(l.users.size(), 10u);
    EXPECT_FALSE(l.truncated);
  });
}

TEST(ServiceUsers, SelectedUserAndNamedFile) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    write_file("/w/vesk_cred.cfg", cred_json("acme", "named"));
    // Without a current file the named one is the selected user.
    Listing l = list("/w/vesk_cred.cfg");
    ASSERT_EQ(l.users.size(), 1u);
    EXPECT_EQ(l.users[0], "acme/named selected /w/vesk_cred.cfg");

    // With one, the current user is selected and reported with latest_cred.cfg when it has no
    // per-user file.
    write_latest(cred_json("acme", "current"));
    l = list("/w/vesk_cred.cfg");
    ASSERT_EQ(l.users.size(), 2u);
    EXPECT_EQ(l.users[0], std::string("acme/current selected ") + kLatest);
    EXPECT_EQ(l.users[1], "acme/named /w/vesk_cred.cfg");

    // Stored for another owner, the current user is not shown, nor taken by its path.
    write_latest(cred_json("acme", "current"), 1234);
    l = list("/w/vesk_cred.cfg");
    EXPECT_EQ(l.users, std::vector<std::string>{"acme/named selected /w/vesk_cred.cfg"});
    l = list(kLatest);
    EXPECT_TRUE(l.users.empty());
  });
}

// A listing that does not fit loses users from its end and says it is truncated.
TEST(ServiceUsers, ListingShrinksToTheReplyBuffer) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    // Quotes print escaped, so ten such users take more than the reply buffer.
    const std::string quotes = std::string(63, '"');
    std::string escaped;
    for (char c : quotes) escaped += std::string("\\") + c;
    for (int i = 0; i < 10; ++i) {
      std::string user = std::string(62, static_cast<char>('a' + i)) + "1";
      // NOLINTBEGIN(performance-inefficient-string-concatenation): one record per user
      write_file(per_user_path(quotes, user),
                 "{\"workspace\": \"" + escaped + "\", \"account_name\": \"" + escaped +
                     "\", \"user_name\": \"" + user + "\", \"pop_address\": \"" +
                     std::string(49, 'p') + "\"}");
      // NOLINTEND(performance-inefficient-string-concatenation)
    }
    Listing all = list(nullptr, 65536);
    ASSERT_EQ(all.users.size(), 10u);
    EXPECT_FALSE(all.truncated);
    Listing l = list();
    EXPECT_GE(l.users.size(), 5u);
    EXPECT_LT(l.users.size(), 10u);
    EXPECT_TRUE(l.truncated);
    for (size_t i = 0; i < l.users.size(); ++i) EXPECT_EQ(l.users[i], all.users[i]);
    std::vector<char> tiny(40);
    const CallerFolder folder = work_folder();
    EXPECT_FALSE(service_users_list_json(nullptr, &folder, tiny.data(), tiny.size()));
  });
}

TEST(ServiceUsers, CredentialSelectionAndValidation) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    write_latest(cred_json("acme", "current"));
    std::string alice = store_user("acme", "alice");
    write_file("/w/users/renamed.cfg", cred_json("ws", "carol", "globex"));

    client_cfg cfg = record_in_work();
    std::strcpy(cfg.account, "acme");
    std::strcpy(cfg.user, "alice");
    ASSERT_TRUE(service_users_select_credential(&cfg));
    EXPECT_STREQ(cfg.cred.user_name, "alice");
    EXPECT_EQ(cfg.cred_file_path, alice);
    EXPECT_TRUE(service_users_validate_previous_credentials(&cfg));

    // Found by a scan of the store when its file has another name.
    cfg = record_in_work();
    std::strcpy(cfg.account, "globex");
    std::strcpy(cfg.user, "carol");
    ASSERT_TRUE(service_users_select_credential(&cfg));
    EXPECT_STREQ(cfg.cred_file_path, "/w/users/renamed.cfg");

    // Otherwise the current file, which here is another user.
    cfg = record_in_work();
    std::strcpy(cfg.account, "acme");
    std::strcpy(cfg.user, "dave");
    vesk::test::LogCapture log;
    EXPECT_FALSE(service_users_validate_previous_credentials(&cfg));
    EXPECT_STREQ(cfg.cred_file_path, kLatest);
    EXPECT_TRUE(log.contains("Selected credential user does not match requested user"));

    // The right user under another account fails on the account.
    write_latest(cred_json("ws", "dave", "initech"));
    cfg = record_in_work();
    std::strcpy(cfg.account, "acme");
    std::strcpy(cfg.user, "dave");
    log.clear();
    EXPECT_FALSE(service_users_validate_previous_credentials(&cfg));
    EXPECT_TRUE(log.contains("Selected credential account does not match requested account"));

    // The current file of another owner is not this caller's to use.
    write_latest(cred_json("acme", "dave"), 1234);
    cfg = record_in_work();
    std::strcpy(cfg.account, "acme");
    std::strcpy(cfg.user, "dave");
    EXPECT_FALSE(service_users_select_credential(&cfg));
    EXPECT_STREQ(cfg.cred_file_path, "");
    EXPECT_TRUE(service_users_validate_previous_credentials(&cfg));

    // A credential already in the record is kept; nothing stored at all is valid.
    cfg = client_cfg{};
    std::strcpy(cfg.cred.workspace, "kept");
    ASSERT_TRUE(service_users_select_credential(&cfg));
    EXPECT_STREQ(cfg.cred.workspace, "kept");
    ::unlink(kLatest);
    cfg = client_cfg{};
    std::strcpy(cfg.user, "nobody");
    EXPECT_TRUE(service_users_validate_previous_credentials(&cfg));
  });
}

// A delete or add-user request as the channel delivers it.
struct Request {
  std::string account, user, named, dir;
  IPCCfg cfg;
  Request(std::string a, std::string u, std::string n = "", std::string d = kWork)
      : account(std::move(a)), user(std::move(u)), named(std::move(n)), dir(std::move(d)) {
    ipc__cfg__init(&cfg);
    cfg.account = account.empty() ? nullptr : account.data();
    cfg.user = user.empty() ? nullptr : user.data();
    cfg.cred_file_path = named.empty() ? nullptr : named.data();
    cfg.working_path = dir.empty() ? nullptr : dir.data();
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

// Every file below /w and /opt/vesk with its content, to show that a refusal touched nothing.
std::string tree() {
  std::string out;
  vesk::test::run_command("find /w /opt/vesk -type f -o -type l | sort | xargs -r md5sum", &out);
  return out;
}

TEST(UserDeletion, RefusalsLeaveEveryFileInPlace) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    std::string alice = store_user("acme", "alice");
    write_file(alice + ".tk", "token");
    write_latest(cred_json("acme", "alice"));
    std::string carol_named_alice = per_user_path("acme", "mallory");
    write_file(carol_named_alice, cred_json("acme", "carol"));
    struct Case {
      std::string account, user, named;
      bool disconnected;
      int code;
      const char* message;
    };
    const Case cases[] = {
        {"", "alice", "", true, -14, "Missing user identity for delete"},
        {"", "alice", "/w/vesk_cred.cfg", true, -14, "Missing user identity for delete"},
        {"acme", "", "", true, -14, "Missing user identity for delete"},
        {"acme", "alice", "/etc/passwd", true, -14, "Credential path is not allowed for delete"},
        {"acme", "alice", "/w/users/../vesk_cred.cfg", true, -14,
         "Credential path is not allowed for delete"},
        {"acme", "mallory", "", true, -7, "Credential file does not match the requested user"},
        {"", "mallory", carol_named_alice, true, -7,
         "Credential file does not match the requested user"},
        {"acme", "alice", "", false, -16, "Disconnect before you remove a user."},
    };
    const std::string before = tree();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.account + "/" + c.user + " " + c.named);
      Request r(c.account, c.user, c.named);
      const CallerFolder folder = work_folder();
      user_delete_result res = service_user_delete(&r.cfg, &folder, c.disconnected);
      EXPECT_EQ(res.code, c.code);
      EXPECT_STREQ(res.message, c.message);
      EXPECT_FALSE(res.current_deleted);
      EXPECT_EQ(tree(), before);
    }

    // A token file of another user: the plan stops at its first file, before any deletion.
    ASSERT_EQ(::chown((alice + ".tk").c_str(), 4321, 0), 0);
    Request r("acme", "alice");
    const CallerFolder folder = work_folder();
    user_delete_result res = service_user_delete(&r.cfg, &folder, true);
    EXPECT_EQ(res.code, -7);
    EXPECT_STREQ(res.message, "Failed to delete user credential file");
    EXPECT_EQ(tree(), before);
    ASSERT_EQ(::chown((alice + ".tk").c_str(), 0, 0), 0);

    // The current file stored for another owner is neither a target nor cleared.
    write_latest(cred_json("acme", "alice"), 1234);
    const std::string foreign_latest = tree();
    Request by_current("acme", "alice", kLatest);
    res = service_user_delete(&by_current.cfg, &folder, true);
    EXPECT_EQ(res.code, -14);
    EXPECT_STREQ(res.message, "Credential path is not allowed for delete");
    EXPECT_EQ(tree(), foreign_latest);
    write_latest(cred_json("acme", "alice"));

    // A users directory that is a link is never walked into.
    ASSERT_EQ(::rename("/w/users", "/w/real-users"), 0);
    ASSERT_EQ(::symlink("/w/real-users", "/w/users"), 0);
    const std::string linked = tree();
    res = service_user_delete(&r.cfg, &folder, true);
    EXPECT_EQ(res.code, -14);
    EXPECT_STREQ(res.message, "Credential user store directory is a symlink; refusing delete");
    EXPECT_EQ(tree(), linked);
  });
}

TEST(UserDeletion, RemovesEveryFileOfTheUserOnly) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    std::string alice = store_user("acme", "alice");
    write_file(alice + ".tk", "token");
    std::string bob = store_user("acme", "bob");
    write_latest(cred_json("other", "alice", "acme"));
    write_file(std::string(kLatest) + ".tk", "token");
    write_file("/w/vesk_cred.cfg", cred_json("acme", "alice"));

    Request r("acme", "alice");
    const CallerFolder folder = work_folder();
    user_delete_result res = service_user_delete(&r.cfg, &folder, true);
    EXPECT_EQ(res.code, 0);
    EXPECT_STREQ(res.message, "User deleted");
    EXPECT_TRUE(res.current_deleted);
    for (const std::string& gone :
         {alice, alice + ".tk", std::string(kLatest), std::string(kLatest) + ".tk",
          std::string("/w/vesk_cred.cfg")}) {
      EXPECT_EQ(file_info(gone).mode, -1) << gone;
    }
    EXPECT_NE(file_info(bob).mode, -1);

    // By its per-user path alone; the current file of another user stays.
    write_latest(cred_json("acme", "carol"));
    Request by_path("", "bob", bob);
    res = service_user_delete(&by_path.cfg, &folder, true);
    EXPECT_EQ(res.code, 0);
    EXPECT_FALSE(res.current_deleted);
    EXPECT_EQ(file_info(bob).mode, -1);
    EXPECT_NE(file_info(kLatest).mode, -1);
  });
}

std::vector<std::string> g_events;

ssize_t record_send(IPCCommandId id, int code, const char* text, bool json) {
  g_events.push_back("send " + std::to_string(id) + " " + std::to_string(code) + " " +
                     (json ? "json " : "text ") + text);
  return 1;
}

void record_clear() { g_events.push_back("clear"); }

TEST(UserDeletion, Replies) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    const TestCaller caller = TestCaller::ui(0);
    Request r("acme", "alice");
    g_events.clear();
    service_user_delete_send_response(&r.cfg, true, false, record_send, record_clear);
    EXPECT_EQ(g_events,
              (std::vector<std::string>{"send 17 -16 json {\"type\":\"delete_user\",\"code\":16,"
                                        "\"message\":\"Disconnect before you remove a user.\"}"}));

    // The saved connect arguments go before the answer when the current user was deleted.
    store_user("acme", "alice");
    write_latest(cred_json("acme", "alice"));
    g_events.clear();
    service_user_delete_send_response(&r.cfg, false, true, record_send, record_clear);
    EXPECT_EQ(g_events, (std::vector<std::string>{"clear", "send 17 0 text User deleted"}));

    // Deleting a user who has no files is no error.
    g_events.clear();
    service_user_delete_send_response(&r.cfg, false, true, record_send, record_clear);
    EXPECT_EQ(g_events, (std::vector<std::string>{"send 17 0 text User deleted"}));

    // A folder that is not the caller's is refused before anything is looked at.
    store_user("acme", "alice");
    const std::string before = tree();
    const TestCaller other = TestCaller::ui(4321);
    g_events.clear();
    service_user_delete_send_response(&r.cfg, false, true, record_send, record_clear);
    EXPECT_EQ(g_events,
              (std::vector<std::string>{std::string("send 17 -84 text ") + kFolderRefusedText}));
    EXPECT_EQ(tree(), before);
  });
}

TEST(ServiceUsers, PrepareAddUser) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    const TestCaller caller = TestCaller::ui(0);
    client_cfg cfg{};
    std::strcpy(cfg.cred.workspace, "previous");
    cfg.server_port = 1;
    char message[128];
    Request r("globex", "eve");
    EXPECT_EQ(service_users_prepare_add_user(false, &r.cfg, &cfg, message, sizeof(message)), -16);
    EXPECT_STREQ(message, "Please disconnect before adding a new user");
    EXPECT_STREQ(cfg.cred.workspace, "previous");  // untouched while connected

    vesk::test::LogCapture log;
    EXPECT_EQ(service_users_prepare_add_user(true, nullptr, &cfg, message, sizeof(message)), -14);
    EXPECT_STREQ(message, "Add user: invalid configuration");
    EXPECT_TRUE(log.contains("Add user: failed to load cfg, res=-1"));

    write_file("/w/vesk_cred.cfg", cred_json("acme", "stored"));
    cfg.server_port = 1;
    ASSERT_EQ(service_users_prepare_add_user(true, &r.cfg, &cfg, message, sizeof(message)), 0);
    EXPECT_EQ(cfg.adding_user, 1);
    EXPECT_STREQ(cfg.user, "eve");
    EXPECT_STREQ(cfg.account, "globex");
    EXPECT_EQ(cfg.server_port, 0);
    EXPECT_STREQ(cfg.cred_file_path, "/w/vesk_cred.cfg");
    EXPECT_STREQ(cfg.cred.workspace, "");  // the credential starts empty
    EXPECT_EQ(cfg.g_log_level, 5);
    EXPECT_EQ(cfg.working_folder.inode, work_folder().id().inode);

    // A caller nobody knows has no folder; a folder of another user is refused.
    {
      const caller_identity unknown{false, 0, 41};
      caller_set_current(&unknown);
      EXPECT_EQ(service_users_prepare_add_user(true, &r.cfg, &cfg, message, sizeof(message)), -84);
      EXPECT_STREQ(message, kFolderRefusedText);
      EXPECT_EQ(cfg.working_folder.set, false);
      caller_set_current(nullptr);
    }
    const TestCaller other = TestCaller::cli(4321);
    EXPECT_EQ(service_users_prepare_add_user(true, &r.cfg, &cfg, message, sizeof(message)), -84);
  });
}

}  // namespace

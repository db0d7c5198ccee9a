// Deleting a stored user: a plan of the files that hold the user is made and checked first,
// and only a plan that passes every check is carried out.
#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "caller-cred.h"
#include "service-users.h"
#include "store-log-modules.h"
#include "utils/base/vesk_text.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_user_del;

namespace {

constexpr size_t kRequestTextSize = 64;   // account and user: 63 characters
constexpr size_t kRequestPathSize = 128;  // named credential path: 127
constexpr size_t kRequestDirSize = 96;    // working directory: 95
constexpr size_t kLegacyPathMax = 127;
constexpr size_t kReplySize = 4096;

struct PlanEntry {
  cred_place place;
  const char* failure;
};

std::string request_text(const char* text, size_t size) {
  char field[kRequestPathSize] = {};
  if (text != nullptr) copy_bounded(field, size, text, std::strlen(text));
  return field;
}

user_delete_result result(int code, const char* message, bool current_deleted = false) {
  user_delete_result r{};
  r.code = code;
  copy_bounded(r.message, sizeof(r.message), message, std::strlen(message));
  r.current_deleted = current_deleted;
  return r;
}

user_delete_result refuse(int code, const char* message) {
  VLOG_E(ld, "%s", message);
  return result(code, message);
}

bool same_place(const cred_place& a, const cred_place& b) {
  return a.latest == b.latest && a.name == b.name;
}

bool planned(const std::vector<PlanEntry>& plan, const cred_place& place) {
  for (const PlanEntry& e : plan) {
    if (same_place(e.place, place)) return true;
  }
  return false;
}

const char* default_message(int code) {
  switch (code) {
    case 0:
      return "User deleted";
    case -14:
      return "Can't remove this user.";
    case -16:
      return "Disconnect before you remove a user.";
    default:
      return "Couldn't remove the user.";
  }
}

}  // namespace

bool vesk_cred_file_matches_request(const CallerFolder* folder, const cred_place& place,
                                    const char* account, const char* user,
                                    const user_cred* reference, user_cred* loaded) {
  user_cred cred{};
  if (user == nullptr || !caller_cred_load(folder, place, &cred)) return false;
  if (cred.user_name[0] == '\0' || std::strncmp(cred.user_name, user, kCredNameSize) != 0) {
    return false;
  }
  bool match = account != nullptr && account[0] != '\0'
                   ? vesk_cred_matches_identity(&cred, account, user)
                   : reference == nullptr || vesk_cred_same_identity(&cred, reference);
  if (match && loaded != nullptr) *loaded = cred;
  return match;
}

user_delete_result service_user_delete(const IPCCfg* request, const CallerFolder* folder,
                                       bool disconnected) {
  VLOG_I(ld, "Delete user...");
  if (!disconnected) {
    VLOG_I(ld, "Disconnect before you remove a user.");
    return result(-16, "Disconnect before you remove a user.");
  }
  if (request == nullptr) return refuse(-14, "Missing user identity for delete");

  std::string account = request_text(request->account, kRequestTextSize);
  std::string user = request_text(request->user, kRequestTextSize);
  std::string named = request_text(request->cred_file_path, kRequestPathSize);
  std::string dir = folder != nullptr ? folder->path() : "";
  std::string legacy;
  if (!dir.empty() && dir.size() + std::strlen("/vesk_cred.cfg") <= kLegacyPathMax) {
    legacy = dir + "/vesk_cred.cfg";
  }
  const std::string latest = vesk_cred_latest_path();

  cred_place named_place;
  bool allowed = !named.empty() && caller_cred_place(folder, named.c_str(), &named_place);
  bool is_current = !named.empty() && named == latest;
  bool is_per_user = allowed && !is_current && named != legacy;

  if (user.empty() || (account.empty() && !is_per_user)) {
    return refuse(-14, "Missing user identity for delete");
  }
  if (!named.empty() && !allowed) return refuse(-14, "Credential path is not allowed for delete");
  struct stat st {};
  if (folder != nullptr && folder->stat("users", &st) == 0 && S_ISLNK(st.st_mode)) {
    return refuse(-14, "Credential user store directory is a symlink; refusing delete");
  }

  const char* acct = account.empty() ? nullptr : account.c_str();
  cred_place per_user;
  const bool have_per_user = acct != nullptr && folder != nullptr &&
                             caller_cred_user_place(*folder, acct, user.c_str(), &per_user);
  cred_place target = named.empty() ? per_user : named_place;
  if (named.empty() && !have_per_user) return refuse(-7, "Failed to resolve user credential file");

  user_cred reference{};
  bool have_reference = false;
  bool target_exists = caller_cred_exists(folder, target);
  if (target_exists) {
    if (!vesk_cred_file_matches_request(folder, target, acct, user.c_str(), nullptr, &reference)) {
      return refuse(-7, "Credential file does not match the requested user");
    }
    have_reference = acct == nullptr;
  }
  const user_cred* ref = have_reference ? &reference : nullptr;
  auto holds_user = [&](const cred_place& place) {
    return vesk_cred_file_matches_request(folder, place, acct, user.c_str(), ref, nullptr);
  };

  std::vector<PlanEntry> plan;
  bool current_deleted = false;
  if (is_per_user || named.empty() || target_exists) {
    plan.push_back({target, is_per_user || named.empty() ? "Failed to delete user credential file"
                                                         : "Failed to delete credential file"});
    current_deleted = target.latest;
  }
  if (have_per_user && !planned(plan, per_user)) {
    // A missing file is planned too: a token file may still stand beside it.
    if (caller_cred_exists(folder, per_user) && !holds_user(per_user)) {
      return refuse(-7, "Credential file does not match the requested user");
    }
    plan.push_back({per_user, "Failed to delete user credential file"});
  }
  cred_place legacy_place;
  if (!legacy.empty() && caller_cred_place(folder, legacy.c_str(), &legacy_place) &&
      !planned(plan, legacy_place) && caller_cred_exists(folder, legacy_place) &&
      holds_user(legacy_place)) {
    plan.push_back({legacy_place, "Failed to delete legacy user credential file"});
  }
  // The current file goes only for the owner it was stored for.
  cred_place latest_place;
  latest_place.latest = true;
  if ((acct != nullptr || target_exists) && latest_cred_is_for(folder) &&
      !planned(plan, latest_place) && caller_cred_exists(folder, latest_place) &&
      holds_user(latest_place)) {
    plan.push_back({latest_place, "Failed to clear current user credential file"});
    current_deleted = true;
  }

  for (const PlanEntry& entry : plan) {
    if (!caller_cred_remove(folder, entry.place)) return refuse(-7, entry.failure);
  }
  VLOG_I(ld, "User deleted");
  return result(0, "User deleted", current_deleted);
}

void service_user_delete_send_response(const IPCCfg* request, bool json, bool disconnected,
                                       user_delete_send_fn send,
                                       user_delete_after_clear_fn after_clear) {
  CallerFolder folder;
  const std::string dir =
      request != nullptr ? request_text(request->working_path, kRequestDirSize) : "";
  user_delete_result r{};
  if (disconnected && !dir.empty() && caller_folder_open(dir.c_str(), &folder) != 0) {
    r = refuse(kFolderRefusedCode, kFolderRefusedText);
  } else {
    r = service_user_delete(request, folder.valid() ? &folder : nullptr, disconnected);
  }
  if (r.code == 0 && r.current_deleted && after_clear != nullptr) after_clear();
  const char* message = r.message[0] != '\0' ? r.message : default_message(r.code);
  if (send == nullptr) return;

  int code = r.code;
  bool as_json = false;
  char reply[kReplySize];
  const char* text = message;
  if (json) {
    vesk::cjson_ptr root(cJSON_CreateObject());
    bool ok = root && cJSON_AddStringToObject(root.get(), "type", "delete_user") != nullptr &&
              cJSON_AddNumberToObject(root.get(), "code", std::abs(code)) != nullptr &&
              cJSON_AddStringToObject(root.get(), "message", message) != nullptr &&
              cJSON_PrintPreallocated(root.get(), reply, sizeof(reply), 0) != 0;
    if (ok) {
      text = reply;
      as_json = true;
    } else {
      VLOG_E(ld, "Failed to build delete user JSON payload");
      code = -18;
      text = "Failed to build delete user JSON";
    }
  }
  ssize_t sent = send(IPC__COMMAND__ID__delete_user, code, text, as_json);
  if (sent <= 0) VLOG_E(ld, "Failed sending delete user response, result=%zd", sent);
}

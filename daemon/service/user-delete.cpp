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

#include "service-log-modules.h"
#include "service-users.h"
#include "utils/base/vesk_hash.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_user_del;

namespace {

constexpr size_t kRequestTextSize = 64;   // account and user: 63 characters
constexpr size_t kRequestPathSize = 128;  // named credential path: 127
constexpr size_t kRequestDirSize = 96;    // working directory: 95
constexpr size_t kLegacyPathMax = 127;
constexpr size_t kReplySize = 4096;

struct PlanEntry {
  std::string path;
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

bool exists(const std::string& path, cred_stat_fn status) {
  struct stat st {};
  return status(path.c_str(), &st) == 0;
}

bool planned(const std::vector<PlanEntry>& plan, const std::string& path) {
  for (const PlanEntry& e : plan) {
    if (e.path == path) return true;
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

bool vesk_cred_file_matches_request(const char* path, const char* account, const char* user,
                                    const user_cred* reference, user_cred* loaded) {
  user_cred cred{};
  if (path == nullptr || user == nullptr || !vesk_cred_load_from_file(&cred, path)) return false;
  if (cred.user_name[0] == '\0' || std::strncmp(cred.user_name, user, kCredNameSize) != 0) {
    return false;
  }
  bool match = account != nullptr && account[0] != '\0'
                   ? vesk_cred_matches_identity(&cred, account, user)
                   : reference == nullptr || vesk_cred_same_identity(&cred, reference);
  if (match && loaded != nullptr) *loaded = cred;
  return match;
}

user_delete_result service_user_delete_for_group(const IPCCfg* request, bool disconnected,
                                                 gid_t group, cred_stat_fn status) {
  VLOG_I(ld, "Delete user...");
  if (status == nullptr) return refuse(-7, "Credential file metadata check is unavailable");
  if (!disconnected) {
    VLOG_I(ld, "Disconnect before you remove a user.");
    return result(-16, "Disconnect before you remove a user.");
  }
  if (request == nullptr) return refuse(-14, "Missing user identity for delete");

  std::string account = request_text(request->account, kRequestTextSize);
  std::string user = request_text(request->user, kRequestTextSize);
  std::string named = request_text(request->cred_file_path, kRequestPathSize);
  std::string dir = request_text(request->working_path, kRequestDirSize);
  std::string legacy;
  if (!dir.empty() && dir.size() + std::strlen("/vesk_cred.cfg") <= kLegacyPathMax) {
    legacy = dir + "/vesk_cred.cfg";
  }
  const std::string latest = vesk_cred_latest_path();

  bool allowed = !named.empty() && vesk_cred_path_allowed(dir.c_str(), named.c_str());
  bool is_current = !named.empty() && named == latest;
  bool is_per_user = allowed && !is_current && named != legacy;

  if (user.empty() || (account.empty() && !is_per_user)) {
    return refuse(-14, "Missing user identity for delete");
  }
  if (!named.empty() && !allowed) return refuse(-14, "Credential path is not allowed for delete");
  if (vesk_cred_user_store_is_symlink(dir.c_str())) {
    return refuse(-14, "Credential user store directory is a symlink; refusing delete");
  }

  const char* acct = account.empty() ? nullptr : account.c_str();
  std::string per_user;
  char buffer[kRequestPathSize];
  if (acct != nullptr &&
      vesk_cred_user_store_path(dir.c_str(), acct, user.c_str(), buffer, sizeof(buffer))) {
    per_user = buffer;
  }
  std::string target = named.empty() ? per_user : named;
  if (target.empty()) return refuse(-7, "Failed to resolve user credential file");

  user_cred reference{};
  bool have_reference = false;
  bool target_exists = exists(target, status);
  if (target_exists) {
    if (!vesk_cred_file_matches_request(target.c_str(), acct, user.c_str(), nullptr, &reference)) {
      return refuse(-7, "Credential file does not match the requested user");
    }
    have_reference = acct == nullptr;
  }
  const user_cred* ref = have_reference ? &reference : nullptr;
  auto holds_user = [&](const std::string& path) {
    return vesk_cred_file_matches_request(path.c_str(), acct, user.c_str(), ref, nullptr);
  };

  std::vector<PlanEntry> plan;
  bool current_deleted = false;
  if (is_per_user || named.empty() || target_exists) {
    plan.push_back({target, is_per_user || named.empty() ? "Failed to delete user credential file"
                                                         : "Failed to delete credential file"});
    current_deleted = target == latest;
  }
  if (acct != nullptr && !per_user.empty() && !planned(plan, per_user)) {
    // A missing file is planned too: a token file may still stand beside it.
    if (exists(per_user, status) && !holds_user(per_user)) {
      return refuse(-7, "Credential file does not match the requested user");
    }
    plan.push_back({per_user, "Failed to delete user credential file"});
  }
  if (!legacy.empty() && !planned(plan, legacy) && exists(legacy, status) && holds_user(legacy)) {
    plan.push_back({legacy, "Failed to delete legacy user credential file"});
  }
  if ((acct != nullptr || target_exists) && !planned(plan, latest) && exists(latest, status) &&
      holds_user(latest)) {
    plan.push_back({latest, "Failed to clear current user credential file"});
    current_deleted = true;
  }

  for (const PlanEntry& entry : plan) {
    if (!vesk_cred_remove_file_and_token_for_group(entry.path.c_str(), group, status)) {
      return refuse(-7, entry.failure);
    }
  }
  VLOG_I(ld, "User deleted");
  return result(0, "User deleted", current_deleted);
}

user_delete_result service_user_delete_for_own_group(const IPCCfg* request, bool disconnected) {
  return service_user_delete_for_group(request, disconnected, ::getegid(), ::lstat);
}

void service_user_delete_send_response(const IPCCfg* request, bool json, bool disconnected,
                                       user_delete_send_fn send,
                                       user_delete_after_clear_fn after_clear) {
  user_delete_result r = service_user_delete_for_own_group(request, disconnected);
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

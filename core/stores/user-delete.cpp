// Deleting a stored user: a plan of the files that hold the user is made and checked first,
// and only a plan that passes every check is carried out.
#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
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
    case kUserDeleted:
      return "User deleted";
    case kUserDeleteInvalidRequest:
      return "Can't remove this user.";
    case kUserDeleteConnected:
      return "Disconnect before you remove a user.";
    default:
      return "Couldn't remove the user.";
  }
}

// The file a delete request names.
enum class named_file {
  none,       // no file: the user store's file of the account and user is the target
  per_user,   // a file of the user store
  other,      // the folder's legacy file or the current credential file
  forbidden,  // a path a delete may not touch
};

// What a delete request names, read once: the identity, and the file it names with where that
// file lies.
struct DeleteRequest {
  std::string account;
  std::string user;
  std::string named;
  std::string legacy;  // the folder's legacy file, when its path fits
  cred_place named_place;
  named_file kind = named_file::none;
};

DeleteRequest read_delete_request(const IPCCfg* request, const CallerFolder* folder) {
  DeleteRequest r;
  r.account = request_text(request->account, kRequestTextSize);
  r.user = request_text(request->user, kRequestTextSize);
  r.named = request_text(request->cred_file_path, kRequestPathSize);
  const std::string dir = folder != nullptr ? folder->path() : "";
  if (!dir.empty() && dir.size() + std::strlen("/vesk_cred.cfg") <= kLegacyPathMax) {
    r.legacy = dir + "/vesk_cred.cfg";
  }
  if (r.named.empty()) return r;
  if (!caller_cred_place(folder, r.named.c_str(), &r.named_place)) {
    r.kind = named_file::forbidden;
  } else if (r.named == vesk_cred_latest_path() || r.named == r.legacy) {
    r.kind = named_file::other;
  } else {
    r.kind = named_file::per_user;
  }
  return r;
}

// Why a request cannot be carried out as it stands, or nullptr.
const char* request_refusal(const DeleteRequest& r, const CallerFolder* folder) {
  if (r.user.empty() || (r.account.empty() && r.kind != named_file::per_user)) {
    return "Missing user identity for delete";
  }
  if (r.kind == named_file::forbidden) return "Credential path is not allowed for delete";
  struct stat st {};
  if (folder != nullptr && folder->stat("users", &st) == 0 && S_ISLNK(st.st_mode)) {
    return "Credential user store directory is a symlink; refusing delete";
  }
  return nullptr;
}

// The files a delete removes, each planned once, with what the user is told when its removal
// fails. account is null when the request names its user by a file alone; reference is then
// that file's identity, which the other files must hold.
struct DeletePlan {
  const CallerFolder* folder;
  const char* account;
  const char* user;
  const user_cred* reference;
  std::vector<PlanEntry> entries;
  bool current_deleted;

  bool holds_user(const cred_place& place) const {
    return vesk_cred_file_matches_request(folder, place, account, user, reference, nullptr);
  }
  bool has(const cred_place& place) const { return planned(entries, place); }
};

// The user's file in the user store; false when one stands there for another user. A missing
// file is planned too: a token file may still stand beside it.
bool plan_per_user_file(DeletePlan* plan, const cred_place& per_user) {
  if (plan->has(per_user)) return true;
  if (caller_cred_exists(plan->folder, per_user) && !plan->holds_user(per_user)) return false;
  plan->entries.push_back({per_user, "Failed to delete user credential file"});
  return true;
}

// The folder's legacy file, when it holds the user.
void plan_legacy_file(DeletePlan* plan, const std::string& legacy) {
  cred_place legacy_place;
  if (!legacy.empty() && caller_cred_place(plan->folder, legacy.c_str(), &legacy_place) &&
      !plan->has(legacy_place) && caller_cred_exists(plan->folder, legacy_place) &&
      plan->holds_user(legacy_place)) {
    plan->entries.push_back({legacy_place, "Failed to delete legacy user credential file"});
  }
}

// The current user's file, when it holds the user and was stored for the folder's owner.
void plan_current_file(DeletePlan* plan) {
  cred_place latest_place;
  latest_place.latest = true;
  if (latest_cred_is_for(plan->folder) && !plan->has(latest_place) &&
      caller_cred_exists(plan->folder, latest_place) && plan->holds_user(latest_place)) {
    plan->entries.push_back({latest_place, "Failed to clear current user credential file"});
    plan->current_deleted = true;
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
    return result(kUserDeleteConnected, "Disconnect before you remove a user.");
  }
  if (request == nullptr) {
    return refuse(kUserDeleteInvalidRequest, "Missing user identity for delete");
  }

  const DeleteRequest r = read_delete_request(request, folder);
  if (const char* refusal = request_refusal(r, folder)) {
    return refuse(kUserDeleteInvalidRequest, refusal);
  }

  // The user store's file of the account and user, when an account is given.
  const char* acct = r.account.empty() ? nullptr : r.account.c_str();
  std::optional<cred_place> per_user;
  cred_place place;
  if (acct != nullptr && folder != nullptr &&
      caller_cred_user_place(*folder, acct, r.user.c_str(), &place)) {
    per_user = std::move(place);
  }
  if (r.kind == named_file::none && !per_user) {
    return refuse(kUserDeleteRefused, "Failed to resolve user credential file");
  }
  const cred_place target = r.kind == named_file::none ? *per_user : r.named_place;

  // Without an account, the target's identity is the one the other files must hold.
  user_cred target_cred{};
  const user_cred* reference = nullptr;
  const bool target_exists = caller_cred_exists(folder, target);
  if (target_exists) {
    if (!vesk_cred_file_matches_request(folder, target, acct, r.user.c_str(), nullptr,
                                        &target_cred)) {
      return refuse(kUserDeleteRefused, "Credential file does not match the requested user");
    }
    if (acct == nullptr) reference = &target_cred;
  }

  DeletePlan plan{folder, acct, r.user.c_str(), reference, {}, false};
  // A file of the user store is planned also when it is missing: its token file may stand.
  const bool store_target = r.kind != named_file::other;
  if (store_target || target_exists) {
    plan.entries.push_back({target, store_target ? "Failed to delete user credential file"
                                                 : "Failed to delete credential file"});
    plan.current_deleted = target.latest;
  }
  if (per_user && !plan_per_user_file(&plan, *per_user)) {
    return refuse(kUserDeleteRefused, "Credential file does not match the requested user");
  }
  plan_legacy_file(&plan, r.legacy);
  // The current file goes only for the owner it was stored for.
  if (acct != nullptr || target_exists) plan_current_file(&plan);

  for (const PlanEntry& entry : plan.entries) {
    if (!caller_cred_remove(folder, entry.place)) return refuse(kUserDeleteRefused, entry.failure);
  }
  VLOG_I(ld, "User deleted");
  return result(kUserDeleted, "User deleted", plan.current_deleted);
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
      code = kUserDeleteReplyFailed;
      text = "Failed to build delete user JSON";
    }
  }
  ssize_t sent = send(IPC__COMMAND__ID__delete_user, code, text, as_json);
  if (sent <= 0) VLOG_E(ld, "Failed sending delete user response, result=%zd", sent);
}

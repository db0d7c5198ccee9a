#include "service-users.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "caller-cred.h"
#include "ipc-cmd.h"
#include "store-log-modules.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_text.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_svc_users;

namespace {

constexpr size_t kScanPathMax = 128;  // paths of the user store are shorter than this

std::string text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

bool has_identity(const user_cred& cred) {
  return cred.user_name[0] != '\0' || cred.workspace[0] != '\0' || cred.account_name[0] != '\0';
}

bool names_equal(const char* a, const char* b) { return std::strncmp(a, b, kCredNameSize) == 0; }

void set_cred_path(client_cfg* cfg, const std::string& path) {
  copy_bounded(cfg->cred_file_path, sizeof(cfg->cred_file_path), path.data(), path.size());
}

// Users reported by the walk, with the duplicate and limit rules.
struct Walk {
  std::vector<user_cred> reported;
  bool truncated = false;
  service_users_fn callback;
  void* context;

  // false when the callback ended the walk. A file that loads but names no one (a two-line
  // file whose lines were refused) is no user to list.
  bool offer(const user_cred& cred, const char* path, bool selected) {
    if (!has_identity(cred)) return true;
    for (const user_cred& seen : reported) {
      if (vesk_cred_same_identity(&seen, &cred)) return true;
    }
    if (reported.size() >= kUsersListMax) {
      truncated = true;
      return true;
    }
    reported.push_back(cred);
    return callback(context, &cred, path, selected);
  }
};

bool append_user(void* context, const user_cred* cred, const char* path, bool selected) {
  cJSON* users = static_cast<cJSON*>(context);
  cJSON* user = cJSON_CreateObject();
  if (user == nullptr || !cJSON_AddItemToArray(users, user)) {
    cJSON_Delete(user);
    return false;
  }
  return cJSON_AddStringToObject(user, "account_name",
                                 text(cred->account_name, kCredNameSize).c_str()) != nullptr &&
         cJSON_AddStringToObject(user, "user_name", text(cred->user_name, kCredNameSize).c_str()) !=
             nullptr &&
         cJSON_AddStringToObject(user, "workspace", text(cred->workspace, kCredNameSize).c_str()) !=
             nullptr &&
         cJSON_AddStringToObject(user, "pop_address",
                                 text(cred->pop_address, kCredPopAddressSize).c_str()) != nullptr &&
         cJSON_AddStringToObject(user, "cred_file_path", path != nullptr ? path : "") != nullptr &&
         cJSON_AddBoolToObject(user, "selected", selected) != nullptr;
}

// The current user, as its own file in the user store has it when there is one: that file's
// path and, when it is the same identity, its fields.
bool offer_current_user(Walk* walk, const CallerFolder& folder, const user_cred& current,
                        const char* latest) {
  user_cred reported = current;
  std::string path = latest;
  cred_place per_user;
  if (caller_cred_user_place(folder, vesk_cred_account_text(&current), current.user_name,
                             &per_user) &&
      caller_cred_exists(&folder, per_user)) {
    path = caller_cred_path(&folder, per_user);
    user_cred stored{};
    if (caller_cred_load(&folder, per_user, &stored) &&
        vesk_cred_same_identity(&stored, &current)) {
      reported = stored;
    }
  }
  return walk->offer(reported, path.c_str(), true);
}

// The file the request names, if it names one that loads.
bool offer_named_user(Walk* walk, const CallerFolder* folder, const char* named_cred_path,
                      bool selected) {
  cred_place named_place;
  if (!caller_cred_place(folder, named_cred_path, &named_place)) return true;
  user_cred named{};
  if (!caller_cred_load(folder, named_place, &named)) return true;
  return walk->offer(named, named_cred_path, selected);
}

// Every file of the user store, but the current user's (already offered).
bool offer_user_store(Walk* walk, const CallerFolder* folder, const user_cred* current) {
  for (const cred_place& place : caller_cred_user_store(folder)) {
    user_cred stored{};
    if (!caller_cred_load(folder, place, &stored)) continue;
    if (current != nullptr && vesk_cred_same_identity(&stored, current)) continue;
    if (!walk->offer(stored, caller_cred_path(folder, place).c_str(), false)) return false;
  }
  return true;
}

}  // namespace

bool service_users_select_credential(client_cfg* cfg) {
  if (cfg == nullptr) return false;
  if (has_identity(cfg->cred)) return true;
  CallerFolder folder;
  const CallerFolder* known = caller_folder_of(cfg, &folder) == 0 ? &folder : nullptr;
  cred_place place;
  if (caller_cred_place(known, cfg->cred_file_path, &place) &&
      caller_cred_load(known, place, &cfg->cred)) {
    return true;
  }
  if (cfg->account[0] != '\0' && cfg->user[0] != '\0' && known != nullptr) {
    if (caller_cred_user_place(folder, cfg->account, cfg->user, &place) &&
        caller_cred_load(known, place, &cfg->cred)) {
      set_cred_path(cfg, caller_cred_path(known, place));
      return true;
    }
    for (const cred_place& candidate : caller_cred_user_store(known)) {
      user_cred loaded{};
      if (caller_cred_load(known, candidate, &loaded) &&
          vesk_cred_matches_identity(&loaded, cfg->account, cfg->user)) {
        cfg->cred = loaded;
        set_cred_path(cfg, caller_cred_path(known, candidate));
        return true;
      }
    }
    std::memset(&cfg->cred, 0, sizeof(cfg->cred));
  }
  // The current user's file serves only the user it was stored for.
  std::string latest = vesk_cred_latest_path();
  if (latest.size() >= kScanPathMax || !latest_cred_is_for(known)) return false;
  set_cred_path(cfg, latest);
  return vesk_cred_load_from_file(&cfg->cred, latest.c_str());
}

bool service_users_validate_previous_credentials(client_cfg* cfg) {
  if (!service_users_select_credential(cfg)) {
    // Nothing stored counts as no previous credential, which is valid.
    if (!has_identity(cfg->cred)) return true;
  }
  const user_cred& cred = cfg->cred;
  if (!has_identity(cred)) return true;
  bool ok = true;
  if (cred.user_name[0] != '\0' && cfg->user[0] != '\0' &&
      !names_equal(cred.user_name, cfg->user)) {
    VLOG_E(ld, "Selected credential user does not match requested user");
    ok = false;
  }
  if (cfg->account[0] == '\0' ||
      (cred.workspace[0] != '\0' && names_equal(cred.workspace, cfg->account))) {
    return ok;
  }
  if (cred.account_name[0] == '\0' && cred.workspace[0] == '\0') return ok;
  if (cred.account_name[0] == '\0' || !names_equal(cred.account_name, cfg->account)) {
    VLOG_E(ld, "Selected credential account does not match requested account");
    return false;
  }
  return ok;
}

bool service_users_for_each(const char* named_cred_path, const CallerFolder* folder,
                            service_users_fn callback, void* context, bool* truncated) {
  if (callback == nullptr) return false;
  Walk walk{{}, false, callback, context};
  bool result = true;
  const char* latest = vesk_cred_latest_path();

  // The current user counts only for the owner it was stored for.
  user_cred current{};
  const bool have_current =
      latest_cred_is_for(folder) && vesk_cred_load_from_file(&current, latest);
  if (have_current) result = offer_current_user(&walk, *folder, current, latest);
  if (result) result = offer_named_user(&walk, folder, named_cred_path, !have_current);
  if (result) result = offer_user_store(&walk, folder, have_current ? &current : nullptr);
  if (truncated != nullptr) *truncated = walk.truncated;
  return result;
}

bool service_users_list_json(const char* named_cred_path, const CallerFolder* folder, char* out,
                             size_t size) {
  if (out == nullptr || size == 0) return false;
  vesk::cjson_ptr root(cJSON_CreateObject());
  cJSON* users = nullptr;
  if (!root || cJSON_AddStringToObject(root.get(), "type", "users") == nullptr ||
      cJSON_AddNumberToObject(root.get(), "code", 0) == nullptr ||
      (users = cJSON_AddArrayToObject(root.get(), "users")) == nullptr) {
    VLOG_E(ld, "Failed building the users listing");
    return false;
  }
  bool truncated = false;
  if (!service_users_for_each(named_cred_path, folder, append_user, users, &truncated)) {
    VLOG_E(ld, "Failed collecting the stored users");
    return false;
  }
  if (truncated) cJSON_AddBoolToObject(root.get(), "truncated", true);
  for (;;) {
    vesk::malloc_ptr<char> printed(cJSON_PrintUnformatted(root.get()));
    if (!printed) {
      VLOG_E(ld, "Failed printing the users listing");
      return false;
    }
    size_t len = std::strlen(printed.get());
    if (len < size) {
      std::memcpy(out, printed.get(), len + 1);
      return true;
    }
    int count = cJSON_GetArraySize(users);
    if (count == 0) {
      VLOG_E(ld, "Users listing does not fit %zu bytes", size);
      return false;
    }
    cJSON_DeleteItemFromArray(users, count - 1);
    if (cJSON_GetObjectItemCaseSensitive(root.get(), "truncated") == nullptr) {
      cJSON_AddBoolToObject(root.get(), "truncated", true);
    }
  }
}

int service_users_prepare_add_user(bool disconnected, const IPCCfg* request, client_cfg* cfg,
                                   char* message, size_t message_size) {
  auto say = [&](const char* text) {
    if (message != nullptr && message_size > 0) {
      copy_bounded(message, message_size, text, std::strlen(text));
    }
  };
  if (!disconnected) {
    say("Please disconnect before adding a new user");
    return -16;
  }
  if (cfg == nullptr) return -14;
  std::memset(cfg, 0, sizeof(*cfg));
  const request_cfg_result res =
      request != nullptr ? service_cfg_from_request(request, cfg) : REQUEST_CFG_UNUSABLE;
  if (res == REQUEST_CFG_FOLDER_REFUSED) {
    std::memset(cfg, 0, sizeof(*cfg));
    say(kFolderRefusedText);
    return kFolderRefusedCode;
  }
  if (res != REQUEST_CFG_OK) {
    VLOG_E(ld, "Add user: failed to load cfg, res=%d", -1);
    std::memset(cfg, 0, sizeof(*cfg));
    say("Add user: invalid configuration");
    return -14;
  }
  load_initial_pop_addr(cfg);
  std::memset(&cfg->cred, 0, sizeof(cfg->cred));
  cfg->adding_user = 1;
  say("");
  return 0;
}

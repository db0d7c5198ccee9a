#include "caller-cred.h"

#include <cjson/cJSON.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "ipc-cmd.h"
#include "store-log-modules.h"
#include "token-crypt.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_text.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_cred;

namespace {

// A credential file holds its JSON (below kCredJsonMax) or the two-line form (4160 bytes).
constexpr size_t kCredFileMax = kCredJsonMax;
constexpr size_t kTokenFileRead = kTokenFileMax > 4096 ? kTokenFileMax : 4096;
constexpr char kOwnerKey[] = "owner_uid";

std::string token_name(const std::string& name) { return name + ".tk"; }

// The owner latest_cred.cfg was stored for; false when it names none.
bool latest_owner(uid_t* owner) {
  char* raw = nullptr;
  size_t length = 0;
  if (read_whole_file(vesk_cred_latest_path(), &raw, &length) != 0) {
    std::free(raw);
    return false;
  }
  const vesk::malloc_ptr<char> text(raw);
  const vesk::cjson_ptr root(cJSON_Parse(raw));
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(root.get(), kOwnerKey);
  if (!cJSON_IsNumber(value) || value->valuedouble < 0 || value->valuedouble > 4294967294.0 ||
      std::floor(value->valuedouble) != value->valuedouble) {
    return false;
  }
  *owner = static_cast<uid_t>(value->valuedouble);
  return true;
}

// latest_cred.cfg with the credential's JSON and the owner it was stored for.
bool save_latest_for(const char* json_text, uid_t owner) {
  const vesk::cjson_ptr root(cJSON_Parse(json_text));
  if (!root || cJSON_AddNumberToObject(root.get(), kOwnerKey, owner) == nullptr) return false;
  const vesk::malloc_ptr<char> text(cJSON_Print(root.get()));
  return text && save_latest_credential(text.get());
}

int rename_in_caller_folder(const void* folder, const char* from, const char* to_leaf) {
  return static_cast<const CallerFolder*>(folder)->rename_beside(from, to_leaf);
}

// 0 when no damaged credential file stands at name (any more): none was there, or it was moved
// aside. A file too large for a credential is no writer's either.
int keep_aside_if_damaged(const CallerFolder& folder, const std::string& name) {
  std::string text;
  const int rc = folder.read(name.c_str(), kCredFileMax, &text);
  const bool damaged =
      rc == -EFBIG || (rc == 0 && vesk_cred_content_is_damaged(text.data(), text.size()));
  OPENSSL_cleanse(text.data(), text.size());
  if (!damaged) return 0;
  cred_place place;
  place.name = name;
  const std::string path = caller_cred_path(&folder, place);
  return vesk_cred_keep_aside(rename_in_caller_folder, &folder, name.c_str(), path.c_str());
}

}  // namespace

bool caller_cred_place(const CallerFolder* folder, const char* path, cred_place* out) {
  *out = cred_place();
  if (path == nullptr || path[0] == '\0') return false;
  if (std::strcmp(path, vesk_cred_latest_path()) == 0) {
    out->latest = true;
    return latest_cred_is_for(folder);
  }
  if (folder == nullptr || !vesk_cred_path_allowed(folder->path().c_str(), path)) return false;
  out->name = folder->relative(path);
  return !out->name.empty();
}

std::string caller_cred_path(const CallerFolder* folder, const cred_place& place) {
  if (place.latest) return vesk_cred_latest_path();
  if (folder == nullptr || place.name.empty()) return "";
  return (folder->path() == "/" ? "/" : folder->path() + "/") + place.name;
}

bool caller_cred_user_place(const CallerFolder& folder, const char* account, const char* user,
                            cred_place* out) {
  char path[kCfgPathSize];
  if (!vesk_cred_user_store_path(folder.path().c_str(), account, user, path, sizeof(path))) {
    return false;
  }
  return caller_cred_place(&folder, path, out);
}

bool latest_cred_is_for(const CallerFolder* folder) {
  uid_t owner = 0;
  return folder != nullptr && latest_owner(&owner) && owner == folder->owner();
}

bool caller_cred_load(const CallerFolder* folder, const cred_place& place, user_cred* out) {
  if (place.latest) {
    return latest_cred_is_for(folder) && vesk_cred_load_from_file(out, vesk_cred_latest_path());
  }
  if (folder == nullptr || place.name.empty()) return false;
  const std::string path = caller_cred_path(folder, place);
  VLOG_V(ld, "Loading credential file: %s", path.c_str());
  std::string text;
  const int rc = folder->read(place.name.c_str(), kCredFileMax, &text);
  if (rc == -ENOENT) {
    VLOG_W(ld, "Config file doesn't exists: %s", path.c_str());
    return false;
  }
  if (rc != 0) {
    VLOG_E(ld, "Failed reading cred file from path= \"%s\", errno=%s", path.c_str(),
           std::strerror(-rc));
    return false;
  }
  const bool loaded = vesk_cred_from_file_content(out, path.c_str(), text.data(), text.size());
  OPENSSL_cleanse(text.data(), text.size());
  return loaded;
}

bool caller_cred_exists(const CallerFolder* folder, const cred_place& place) {
  if (place.latest) return latest_cred_is_for(folder) && file_exists(vesk_cred_latest_path());
  struct stat st {};
  return folder != nullptr && !place.name.empty() && folder->stat(place.name.c_str(), &st) == 0;
}

bool caller_token_exists(const CallerFolder* folder, const cred_place& place) {
  if (place.latest) {
    char token_path[kCredTokenPathSize];
    return latest_cred_is_for(folder) &&
           vesk_cred_token_path(vesk_cred_latest_path(), token_path, sizeof(token_path)) &&
           file_exists(token_path);
  }
  struct stat st {};
  return folder != nullptr && !place.name.empty() &&
         folder->stat(token_name(place.name).c_str(), &st) == 0;
}

bool caller_token_load(const CallerFolder* folder, const cred_place& place, char* out,
                       size_t out_size) {
  if (place.latest) {
    return latest_cred_is_for(folder) && vesk_decrypt_token(vesk_cred_latest_path(), out, out_size);
  }
  if (folder == nullptr || place.name.empty()) return false;
  const std::string name = token_name(place.name);
  std::string file;
  const int rc = folder->read(name.c_str(), kTokenFileRead, &file);
  if (rc != 0) {
    if (rc != -ENOENT) {
      VLOG_E(ld, "Failed reading file from path= \"%s/%s\", errno=%s", folder->path().c_str(),
             name.c_str(), std::strerror(-rc));
    }
    VLOG_E(ld, "Failed reading token ");
    return false;
  }
  const std::string path = folder->path() + "/" + name;
  return vesk_open_token(path.c_str(), reinterpret_cast<const uint8_t*>(file.data()), file.size(),
                         out, out_size);
}

bool caller_token_save(const CallerFolder& folder, const char* name, const char* token) {
  uint8_t file[kTokenFileMax];
  size_t file_len = 0;
  // The token file of a damaged credential goes aside with it before a new one takes its name.
  if (name == nullptr || keep_aside_if_damaged(folder, name) != 0 ||
      !vesk_seal_token(token, file, &file_len)) {
    return false;
  }
  const std::string token_file = token_name(name);
  const int rc = folder.write(token_file.c_str(), file, file_len, 0660);
  if (rc != 0) {
    VLOG_E(ld, "Failed writing secret file to '%s/%s': %s", folder.path().c_str(),
           token_file.c_str(), std::strerror(-rc));
    return false;
  }
  if (!vesk_save_token(vesk_cred_latest_path(), file, file_len)) {
    VLOG_E(ld, "Failed saving token to latest cred file");
    return false;
  }
  return true;
}

bool caller_cred_store(const CallerFolder& folder, const char* name, const user_cred* cred) {
  if (cred == nullptr || name == nullptr || keep_aside_if_damaged(folder, name) != 0) return false;
  char text[kCredJsonMax];
  if (!vesk_cred_to_json_buffer(cred, text, sizeof(text))) {
    VLOG_E(ld, "Failed converting credentials into JSON");
    return false;
  }
  if (cred->token[0] == '\0') {
    const int removed = folder.remove(token_name(name).c_str());
    if (removed != 0) {
      VLOG_E(ld, "Failed clearing the stale token file of '%s/%s': %s", folder.path().c_str(), name,
             std::strerror(-removed));
      return false;
    }
    if (!vesk_cred_remove_token_file(vesk_cred_latest_path())) {
      VLOG_E(ld, "Failed clearing stale credential token files");
      return false;
    }
  }
  const int rc = folder.write(name, text, std::strlen(text), 0660);
  if (rc != 0) {
    VLOG_E(ld, "Failed writing credential file to '%s/%s': %s", folder.path().c_str(), name,
           std::strerror(-rc));
    return false;
  }
  if (!save_latest_for(text, folder.owner())) VLOG_E(ld, "Failed refreshing the current user");
  return true;
}

bool caller_cred_remove(const CallerFolder* folder, const cred_place& place) {
  if (place.latest) {
    return latest_cred_is_for(folder) &&
           vesk_cred_keep_aside_if_damaged(vesk_cred_latest_path()) == 0 &&
           vesk_cred_remove_file_and_token_for_group(vesk_cred_latest_path(), ::getegid(), ::lstat);
  }
  if (folder == nullptr || place.name.empty()) return false;
  // A damaged file is moved aside with its token file, which leaves nothing to remove.
  if (keep_aside_if_damaged(*folder, place.name) != 0) return false;
  const std::string token = token_name(place.name);
  // Both files are checked before either goes.
  for (const std::string& name : {place.name, token}) {
    struct stat st {};
    const int rc = folder->stat(name.c_str(), &st);
    if (rc == -ENOENT) continue;
    if (rc != 0 || S_ISDIR(st.st_mode) || (st.st_uid != folder->owner() && st.st_uid != 0)) {
      VLOG_E(ld, "Credential deletion refused: %s is not a file of the folder's owner",
             name.c_str());
      return false;
    }
  }
  bool ok = true;
  for (const std::string& name : {place.name, token}) {
    const int rc = folder->remove(name.c_str());
    if (rc != 0) {
      VLOG_E(ld, "Failed deleting credential file, errno=%d", -rc);
      ok = false;
    }
  }
  return ok;
}

bool caller_cred_prepare_user_store(const CallerFolder& folder) {
  const int rc = folder.make_folder("users", 0750);
  if (rc != 0) VLOG_E(ld, "Failed preparing credential user directory, errno=%d", -rc);
  return rc == 0;
}

std::vector<cred_place> caller_cred_user_store(const CallerFolder* folder) {
  std::vector<cred_place> places;
  std::vector<std::string> names;
  if (folder == nullptr || folder->list("users", ".cfg", &names) != 0) return places;
  for (const std::string& name : names) {
    cred_place place;
    place.name = "users/" + name;
    // Paths of the user store stay shorter than the record's credential path.
    if (caller_cred_path(folder, place).size() < kCfgPathSize) places.push_back(std::move(place));
  }
  return places;
}

int caller_folder_of(const client_cfg* cfg, CallerFolder* out) {
  if (cfg == nullptr || !cfg->working_folder.set || cfg->working_path[0] == '\0') return -ENOENT;
  const std::string path(cfg->working_path, strnlen(cfg->working_path, sizeof(cfg->working_path)));
  return CallerFolder::reopen(path.c_str(), cfg->working_folder, out);
}

namespace {

// A request's files are read on the service module, beside the lines of the command that took
// the request.
log_desc* const kRequestLd = &ld_service;

std::string field_text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// The telemetry file a request names is always the one of its working folder.
void read_request_telemetry(client_cfg* cfg, const CallerFolder* folder) {
  if (cfg->telemetry_file_path[0] == '\0') return;
  if (folder == nullptr) {
    VLOG_W(kRequestLd, "Ignoring the telemetry file of a request without a working folder");
    cfg->telemetry_file_path[0] = '\0';
    return;
  }
  const std::string fixed = folder->path() + "/" + kTelemetryFileName;
  if (field_text(cfg->telemetry_file_path, sizeof(cfg->telemetry_file_path)) != fixed) {
    VLOG_W(kRequestLd,
           "Using the telemetry file of the working folder, not the one the request named");
    copy_bounded(cfg->telemetry_file_path, sizeof(cfg->telemetry_file_path), fixed.data(),
                 fixed.size());
  }
  VLOG_D(kRequestLd, "getting telemetry variables from file: \"%s\"", fixed.c_str());
  std::string content;
  const int rc = folder->read(kTelemetryFileName, kTelemetryFileMax, &content);
  if (rc == -ENOENT) {
    VLOG_D(kRequestLd, "telemetry file \"%s\" doesn't exist", fixed.c_str());
  } else if (rc != 0) {
    VLOG_E(kRequestLd, "cannot open file \"%s\" for reading (errno %d)", fixed.c_str(), -rc);
  } else {
    telemetry_config_from_content(cfg, fixed.c_str(), content.data(), content.size());
  }
}

}  // namespace

request_cfg_result service_read_request_files(client_cfg* cfg, const CallerFolder* folder) {
  if (cfg->cred_file_path[0] != '\0') {
    cred_place place;
    if (!caller_cred_place(folder, cfg->cred_file_path, &place)) {
      VLOG_E(kRequestLd, "Credential path is not allowed");
      return REQUEST_CFG_CRED_PATH_REFUSED;
    }
    caller_cred_load(folder, place, &cfg->cred);
  }
  read_request_telemetry(cfg, folder);
  return REQUEST_CFG_OK;
}

request_cfg_result service_cfg_from_request(const IPCCfg* request, client_cfg* cfg) {
  if (deserialize_cfg(request, cfg) != 0) return REQUEST_CFG_UNUSABLE;
  CallerFolder folder;
  if (cfg->working_path[0] != '\0') {
    if (caller_folder_open(cfg->working_path, &folder) != 0) return REQUEST_CFG_FOLDER_REFUSED;
    cfg->working_folder = folder.id();
  }
  return service_read_request_files(cfg, folder.valid() ? &folder : nullptr);
}

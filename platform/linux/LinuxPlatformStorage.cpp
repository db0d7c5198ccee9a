#include "LinuxPlatformStorage.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "caller-cred.h"
#include "client-cfg.h"
#include "common/ipc.pb-c.h"
#include "daemon-settings.h"
#include "platform-log-modules.h"
#include "platform-paths.h"
#include "service-users.h"
#include "token-crypt.h"
#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-cred.h"
#include "vesk-unique.h"

namespace vesk {

namespace {

constexpr size_t kConfigurationMax = 4096;
constexpr size_t kProfileMax = 4096;
// A token is kept NUL-terminated in the record's 4096-byte field and must fit the token file.
constexpr size_t kTokenMax =
    kCredTokenSize - 1 < kTokenTextMax ? kCredTokenSize - 1 : kTokenTextMax;
constexpr size_t kCredentialFileMax = 65536;
constexpr size_t kRegionalFileMax = 65536;
constexpr size_t kTelemetryPathMax = 127;
constexpr mode_t kDataDirectoryMode = 0775;
constexpr mode_t kRegionalFileMode = 0660;

std::error_code error(int value) { return {value, std::generic_category()}; }

#define STORE_LOG(...) VLOG_E(&ld_platform_store, __VA_ARGS__)
#define STORE_LOG_IN(function, ...) \
  VLOG_IN(function, &ld_platform_store, LOG_LEVEL_ERROR, __VA_ARGS__)

// Bytes wiped before they are released. The size is fixed at construction, so no copy of the
// content is left behind by a reallocation.
struct WipedBytes {
  explicit WipedBytes(size_t size) : bytes(size) {}
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  std::vector<uint8_t> bytes;
  size_t length = 0;
};

// A credential record in zeroed memory, wiped on every way out.
struct WipedRecord {
  WipedRecord() : record(new user_cred()) {}
  ~WipedRecord() { OPENSSL_cleanse(record.get(), sizeof(user_cred)); }
  WipedRecord(const WipedRecord&) = delete;
  WipedRecord& operator=(const WipedRecord&) = delete;
  std::unique_ptr<user_cred> record;
};

enum class Opened { ok, missing, foreign, failed };

// A stored file opened without following a link and checked on the descriptor itself, so
// nothing can be swapped in between the check and the read: a regular file, of the daemon's
// group where managed. A link or any other kind of file is foreign.
struct StoredFile {
  Opened state = Opened::failed;
  int error = 0;
  UniqueFd fd;
};

StoredFile open_stored(const char* path, bool managed) {
  StoredFile file;
  file.fd.reset(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) {
    file.error = errno;
    file.state = errno == ENOENT  ? Opened::missing
                 : errno == ELOOP ? Opened::foreign
                                  : Opened::failed;
    return file;
  }
  struct stat st {};
  if (fstat(file.fd.get(), &st) != 0) {
    file.error = errno;
    return file;
  }
  bool regular = S_ISREG(st.st_mode);
  file.state = regular && (!managed || st.st_gid == getegid()) ? Opened::ok : Opened::foreign;
  return file;
}

// Reads the whole file into out; false (with errno) on a read error or when it holds more than
// limit bytes. out holds limit + 1 bytes.
bool read_all(int fd, WipedBytes* out) {
  out->length = 0;
  for (;;) {
    if (out->length == out->bytes.size()) {
      errno = EFBIG;
      return false;
    }
    ssize_t n = read(fd, out->bytes.data() + out->length, out->bytes.size() - out->length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->length += static_cast<size_t>(n);
  }
}

using cfg_ptr = pbc_ptr<IPCCfg>;

cfg_ptr unpack_configuration(std::string_view packed) {
  return cfg_ptr(
      ipc__cfg__unpack(nullptr, packed.size(), reinterpret_cast<const uint8_t*>(packed.data())));
}

bool text_field(const char* field, size_t size, std::string* out) {
  size_t length = strnlen(field, size);
  if (length == size) return false;
  out->assign(field, length);
  return true;
}

std::string regional_path() { return std::string(platform_opt_dir()) + "/vesk_regional.cfg"; }

// Copies one text member of the profile into its record field (size bytes with the NUL).
bool copy_text(const nlohmann::json& profile, const char* key, char* field, size_t size) {
  auto member = profile.find(key);
  if (member == profile.end() || !member->is_string()) return false;
  const std::string& text = member->get_ref<const std::string&>();
  if (text.size() > size - 1 || text.find('\0') != std::string::npos) return false;
  std::memset(field, 0, size);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): size checked above; memset ends it
  std::memcpy(field, text.data(), text.size());
  return true;
}

// One integer member of the profile within [low, high]; floating-point numbers are refused.
bool integer(const nlohmann::json& profile, const char* key, int64_t low, int64_t high,
             int64_t* out) {
  auto member = profile.find(key);
  if (member == profile.end() || !member->is_number_integer()) return false;
  if (member->is_number_unsigned()) {
    uint64_t value = member->get<uint64_t>();
    if (value > static_cast<uint64_t>(high)) return false;
    *out = static_cast<int64_t>(value);
  } else {
    *out = member->get<int64_t>();
  }
  return *out >= low && *out <= high;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

bool storage_profile_json(const user_cred& record, std::string* out) {
  std::string account, user, workspace, pop, steering;
  if (!text_field(record.account_name, sizeof(record.account_name), &account) ||
      !text_field(record.user_name, sizeof(record.user_name), &user) ||
      !text_field(record.workspace, sizeof(record.workspace), &workspace) ||
      !text_field(record.pop_address, sizeof(record.pop_address), &pop) ||
      !text_field(record.steering_url, sizeof(record.steering_url), &steering)) {
    return false;
  }
  nlohmann::ordered_json profile;
  profile["account"] = account;
  profile["user"] = user;
  profile["workspace"] = workspace;
  profile["popAddress"] = pop;
  profile["steeringUrl"] = steering;
  profile["accountId"] = record.account_id;
  profile["userId"] = record.user_id;
  profile["formation"] = record.pop_formation;
  profile["disableTcp"] = record.disable_tcp;
  profile["forceTcp"] = record.force_tcp;
  *out = profile.dump();
  return true;
}

bool storage_profile_apply(const nlohmann::json& profile, user_cred* record) {
  int64_t account_id = 0, user_id = 0, formation = 0, disable_tcp = 0, force_tcp = 0;
  if (!profile.is_object() ||
      !copy_text(profile, "account", record->account_name, sizeof(record->account_name)) ||
      !copy_text(profile, "user", record->user_name, sizeof(record->user_name)) ||
      !copy_text(profile, "workspace", record->workspace, sizeof(record->workspace)) ||
      !copy_text(profile, "popAddress", record->pop_address, sizeof(record->pop_address)) ||
      !copy_text(profile, "steeringUrl", record->steering_url, sizeof(record->steering_url)) ||
      !integer(profile, "accountId", 0, UINT32_MAX, &account_id) ||
      !integer(profile, "userId", 0, UINT32_MAX, &user_id) ||
      !integer(profile, "formation", 0, 23, &formation) ||
      !integer(profile, "disableTcp", -1, 1, &disable_tcp) ||
      !integer(profile, "forceTcp", -1, 1, &force_tcp)) {
    return false;
  }
  record->account_id = static_cast<uint32_t>(account_id);
  record->user_id = static_cast<uint32_t>(user_id);
  record->pop_formation = static_cast<uint32_t>(formation);
  record->disable_tcp = static_cast<int32_t>(disable_tcp);
  record->force_tcp = static_cast<int32_t>(force_tcp);
  return true;
}

LinuxPlatformStorage::LinuxPlatformStorage(std::function<void()> callback)
    : currentUserErasedCallback(std::move(callback)) {}

std::error_code LinuxPlatformStorage::loadLastProfile(user_cred* record, bool* found) {
  *found = false;
  const char* path = vesk_cred_latest_path();
  StoredFile file = open_stored(path, true);
  if (file.state == Opened::missing) return {};
  if (file.state == Opened::foreign) return error(EINVAL);
  if (file.state == Opened::failed) return error(file.error);
  WipedBytes content(kCredentialFileMax + 1);
  if (!read_all(file.fd.get(), &content)) return error(EIO);
  // A file that holds no record is no last profile (the log tells what it holds).
  *found = vesk_cred_from_file_content(
      record, path, reinterpret_cast<const char*>(content.bytes.data()), content.length);
  return {};
}

std::error_code LinuxPlatformStorage::loadSecret(char* token, size_t* length, bool* found) {
  *found = false;
  *length = 0;
  char path[kCredTokenPathSize];
  if (!vesk_cred_token_path(vesk_cred_latest_path(), path, sizeof(path))) {
    STORE_LOG("Secret storage load failed: token path is too long");
    return error(ENAMETOOLONG);
  }
  StoredFile file = open_stored(path, true);
  if (file.state == Opened::missing) {
    // The credential file itself may still carry the token.
    WipedRecord record;
    bool have_record = false;
    std::error_code failure = loadLastProfile(record.record.get(), &have_record);
    if (failure) return failure;
    if (!have_record || record.record->token[0] == '\0') return {};
    size_t n = strnlen(record.record->token, kCredTokenSize);
    if (n == kCredTokenSize) return error(EINVAL);
    std::memcpy(token, record.record->token, n);
    token[n] = '\0';
    *length = n;
    *found = true;
    return {};
  }
  if (file.state == Opened::failed) {
    STORE_LOG("Secret storage load failed: stat error=%d", file.error);
    return error(file.error);
  }
  if (file.state == Opened::foreign) {
    STORE_LOG("Secret storage load failed: token record is not a managed regular file");
    return error(EINVAL);
  }
  WipedBytes content(kTokenFileMax + 1);
  std::memset(token, 0, kCredTokenSize);
  if (!read_all(file.fd.get(), &content) ||
      !vesk_decrypt_token_content(vesk_cred_latest_path(), content.bytes.data(), content.length,
                                  token, kCredTokenSize)) {
    STORE_LOG("Secret storage load failed: token decryption failed");
    return error(EIO);
  }
  size_t n = strnlen(token, kCredTokenSize);
  if (n == kCredTokenSize) {
    STORE_LOG("Secret storage load failed: decrypted token is not terminated");
    return error(EOVERFLOW);
  }
  *length = n;
  *found = true;
  return {};
}

std::error_code LinuxPlatformStorage::ensureConfigDirectory() {
  int rc = ensure_dir(vesk_cred_data_dir(), kDataDirectoryMode);
  if (rc != 0) {
    STORE_LOG("Storage directory preparation failed: error=%d", -rc);
    return error(-rc);
  }
  return {};
}

StorageLoadResult LinuxPlatformStorage::loadTelemetryState(std::string_view packed) {
  StorageLoadResult result;
  if (packed.empty()) return result;
  cfg_ptr configuration;
  if (packed.size() > kConfigurationMax || !(configuration = unpack_configuration(packed))) {
    result.error = error(EINVAL);
    return result;
  }
  const char* path = configuration->telemetry_file_path;
  if (path == nullptr || path[0] == '\0') return result;
  if (std::strlen(path) > kTelemetryPathMax) {
    result.error = error(EINVAL);
    return result;
  }
  // The telemetry file is the one of the caller's working folder, whatever the path says.
  const char* working = configuration->working_path;
  CallerFolder folder;
  if (working == nullptr || working[0] == '\0' || caller_folder_open(working, &folder) != 0) {
    return result;
  }
  std::string content;
  if (folder.read(kTelemetryFileName, kTelemetryFileMax, &content) != 0) return result;
  auto cfg = std::make_unique<client_cfg>();
  std::snprintf(cfg->telemetry_file_path, sizeof(cfg->telemetry_file_path), "%s", path);
  const int taken = telemetry_config_from_content(cfg.get(), path, content.data(), content.size());
  OPENSSL_cleanse(content.data(), content.size());
  if (taken <= 0) return result;
  result.value = bytes_of(std::to_string(cfg->telemetry_state));
  return result;
}

StorageLoadResult LinuxPlatformStorage::loadRegionalConfiguration() {
  StorageLoadResult result;
  std::string path = regional_path();
  StoredFile file = open_stored(path.c_str(), false);
  if (file.state == Opened::missing) return result;
  int failure = file.state == Opened::foreign ? EINVAL : file.error;
  WipedBytes content(kRegionalFileMax + 1);
  if (file.state == Opened::ok) {
    if (read_all(file.fd.get(), &content)) {
      result.value.emplace(content.bytes.begin(),
                           content.bytes.begin() + static_cast<std::ptrdiff_t>(content.length));
      return result;
    }
    failure = errno;
  }
  STORE_LOG("Standard storage load failed: error=%d", failure);
  result.error = error(failure);
  return result;
}

StorageLoadResult LinuxPlatformStorage::loadStandard(const StorageKey& key,
                                                     std::string_view packedConfiguration) {
  StorageLoadResult result;
  try {
    if (std::holds_alternative<LastProfile>(key)) {
      WipedRecord record;
      bool found = false;
      result.error = loadLastProfile(record.record.get(), &found);
      if (result.error || !found) return result;
      std::string profile;
      if (!storage_profile_json(*record.record, &profile)) {
        result.error = error(EINVAL);
        return result;
      }
      result.value = bytes_of(profile);
      return result;
    }
    if (std::holds_alternative<OfficeModeDetection>(key)) {
      bool enabled = false;
      if (settings_get_bool(&enabled)) result.value = bytes_of(enabled ? "true" : "false");
      return result;
    }
    if (std::holds_alternative<TelemetryState>(key)) return loadTelemetryState(packedConfiguration);
    if (std::holds_alternative<Secret>(key)) {
      WipedBytes token(kCredTokenSize);
      size_t length = 0;
      bool found = false;
      result.error = loadSecret(reinterpret_cast<char*>(token.bytes.data()), &length, &found);
      if (!result.error && found) {
        result.value.emplace(token.bytes.begin(),
                             token.bytes.begin() + static_cast<std::ptrdiff_t>(length));
      }
      return result;
    }
    if (std::holds_alternative<RegionalConfiguration>(key)) return loadRegionalConfiguration();
    result.error = error(EOPNOTSUPP);
  } catch (const std::bad_alloc&) {
    result = StorageLoadResult{std::nullopt, error(ENOMEM)};
  } catch (...) {
    result = StorageLoadResult{std::nullopt, error(EINVAL)};
  }
  return result;
}

std::error_code LinuxPlatformStorage::storeLastProfile(std::span<const uint8_t> value) {
  if (value.empty() || value.size() > kProfileMax) return error(EINVAL);
  nlohmann::json profile = nlohmann::json::parse(value.begin(), value.end(), nullptr, false);
  if (profile.is_discarded() || !profile.is_object()) return error(EINVAL);
  WipedRecord holder;
  user_cred& record = *holder.record;
  bool found = false;
  if (std::error_code failure = loadLastProfile(&record, &found)) return failure;
  if (!found) return error(ENOENT);

  if (!storage_profile_apply(profile, &record)) return error(EINVAL);

  // The token goes back into the record, so that the writer keeps the token file instead of
  // removing it as stale.
  WipedBytes token(kCredTokenSize);
  size_t length = 0;
  bool have_token = false;
  if (std::error_code failure =
          loadSecret(reinterpret_cast<char*>(token.bytes.data()), &length, &have_token)) {
    return failure;
  }
  OPENSSL_cleanse(record.token, sizeof(record.token));
  if (have_token) {
    if (length >= kCredTokenSize) return error(EINVAL);
    std::memcpy(record.token, token.bytes.data(), length);
  }
  if (!vesk_cred_store_to_file(&record, vesk_cred_latest_path())) return error(EIO);
  return {};
}

std::error_code LinuxPlatformStorage::eraseSecret() {
  if (!vesk_cred_remove_token_file(vesk_cred_latest_path())) {
    STORE_LOG("Secret storage erase failed");
    return error(EIO);
  }
  return {};
}

std::error_code LinuxPlatformStorage::storeSecret(std::span<const uint8_t> value) {
  if (value.empty()) return eraseSecret();
  if (value.size() > kTokenMax || std::memchr(value.data(), '\0', value.size()) != nullptr) {
    STORE_LOG("Secret storage store failed: value is not representable");
    return error(EINVAL);
  }
  if (std::error_code failure = ensureConfigDirectory()) return failure;
  WipedBytes token(kCredTokenSize);
  std::memcpy(token.bytes.data(), value.data(), value.size());
  if (!vesk_encrypt_token(reinterpret_cast<const char*>(token.bytes.data()),
                          vesk_cred_latest_path())) {
    STORE_LOG("Secret storage store failed: token encryption failed");
    return error(EIO);
  }
  return {};
}

std::error_code LinuxPlatformStorage::storeStandard(const StorageKey& key,
                                                    std::span<const uint8_t> value) {
  try {
    if (std::holds_alternative<LastProfile>(key)) return storeLastProfile(value);
    if (std::holds_alternative<Secret>(key)) return storeSecret(value);
    if (std::holds_alternative<RegionalConfiguration>(key)) {
      if (std::error_code failure = ensureConfigDirectory()) return failure;
      static const uint8_t kEmpty = 0;
      int rc = atomic_write_file(regional_path().c_str(), value.empty() ? &kEmpty : value.data(),
                                 value.size(), kRegionalFileMode);
      if (rc != 0) {
        STORE_LOG("Standard storage store failed: error=%d", rc);
        return error(rc);
      }
      return {};
    }
    return error(EOPNOTSUPP);
  } catch (const std::bad_alloc&) {
    return error(ENOMEM);
  } catch (...) {
    return error(EINVAL);
  }
}

std::error_code LinuxPlatformStorage::eraseStandard(const StorageKey& key) {
  try {
    std::string path;
    bool managed = true;
    if (std::holds_alternative<RegionalConfiguration>(key)) {
      path = regional_path();
      managed = false;
    } else if (std::holds_alternative<LastProfile>(key)) {
      path = vesk_cred_latest_path();
    } else if (std::holds_alternative<Secret>(key)) {
      char token_path[kCredTokenPathSize];
      if (!vesk_cred_token_path(vesk_cred_latest_path(), token_path, sizeof(token_path))) {
        return error(ENAMETOOLONG);
      }
      path = token_path;
    } else {
      return error(EOPNOTSUPP);
    }
    if (managed) {
      StoredFile file = open_stored(path.c_str(), true);
      if (file.state == Opened::foreign) return error(EACCES);
      if (file.state == Opened::failed) return error(file.error);
    }
    if (remove(path.c_str()) != 0 && errno != ENOENT) {
      int failure = errno;
      STORE_LOG("Standard storage erase failed: error=%d", failure);
      return error(failure);
    }
    return {};
  } catch (const std::bad_alloc&) {
    return error(ENOMEM);
  } catch (...) {
    return error(EINVAL);
  }
}

SavedUsersResult LinuxPlatformStorage::loadSavedUsers(std::string_view packedConfiguration) {
  SavedUsersResult result;
  try {
    cfg_ptr configuration;
    if (!packedConfiguration.empty()) {
      if (packedConfiguration.size() > kConfigurationMax ||
          !(configuration = unpack_configuration(packedConfiguration))) {
        result.error = error(EINVAL);
        return result;
      }
    }
    struct Listing {
      std::vector<SavedUser> users;
    } listing;
    auto add = [](void* context, const user_cred* cred, const char* path, bool selected) {
      try {
        SavedUser user;
        text_field(cred->account_name, sizeof(cred->account_name), &user.accountName);
        text_field(cred->user_name, sizeof(cred->user_name), &user.userName);
        text_field(cred->workspace, sizeof(cred->workspace), &user.workspace);
        text_field(cred->pop_address, sizeof(cred->pop_address), &user.popAddress);
        user.credentialFilePath = path != nullptr ? path : "";
        user.selected = selected;
        static_cast<Listing*>(context)->users.push_back(std::move(user));
        return true;
      } catch (const std::exception& e) {
        STORE_LOG_IN("loadSavedUsers", "Saved-user metadata conversion failed: %s", e.what());
      } catch (...) {
        STORE_LOG_IN("loadSavedUsers", "Saved-user metadata conversion failed: unknown exception");
      }
      return false;
    };
    bool truncated = false;
    const char* named = configuration ? configuration->cred_file_path : nullptr;
    const char* working = configuration ? configuration->working_path : nullptr;
    // The folder must be the caller's, as the thread's caller (caller-path.h) says.
    CallerFolder folder;
    if (working != nullptr && working[0] != '\0' && caller_folder_open(working, &folder) != 0) {
      result.error = error(EACCES);
      return result;
    }
    if (!service_users_for_each(named, folder.valid() ? &folder : nullptr, add, &listing,
                                &truncated)) {
      result.error = error(ENOMEM);
      return result;
    }
    result.users = std::move(listing.users);
    result.truncated = truncated;
  } catch (const std::bad_alloc&) {
    result = SavedUsersResult{{}, error(ENOMEM), false};
  } catch (...) {
    result = SavedUsersResult{{}, error(EINVAL), false};
  }
  return result;
}

std::error_code LinuxPlatformStorage::eraseSavedUser(std::string_view packedConfiguration) {
  try {
    cfg_ptr configuration;
    auto longer = [](const char* text, size_t max) {
      return text != nullptr && std::strlen(text) > max;
    };
    if (packedConfiguration.empty() || packedConfiguration.size() > kConfigurationMax ||
        !(configuration = unpack_configuration(packedConfiguration)) ||
        longer(configuration->user, 63) || longer(configuration->account, 63) ||
        longer(configuration->cred_file_path, 127) || longer(configuration->working_path, 95)) {
      STORE_LOG("User erase refused: malformed or oversized request");
      return error(EINVAL);
    }
    // The client core checks that the client is disconnected before it calls.
    CallerFolder folder;
    const char* working = configuration->working_path;
    if (working != nullptr && working[0] != '\0' && caller_folder_open(working, &folder) != 0) {
      STORE_LOG("User erase refused: the working folder is not the caller's");
      return error(EACCES);
    }
    user_delete_result deleted =
        service_user_delete(configuration.get(), folder.valid() ? &folder : nullptr, true);
    if (deleted.code == kUserDeleteInvalidRequest) return error(EINVAL);
    if (deleted.code != kUserDeleted) return error(EIO);
    if (deleted.current_deleted && currentUserErasedCallback) currentUserErasedCallback();
    return {};
  } catch (const std::bad_alloc&) {
    return error(ENOMEM);
  } catch (...) {
    return error(EINVAL);
  }
}

}  // namespace vesk

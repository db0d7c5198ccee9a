// The daemon's platform storage: keyed items mapped onto the service's credential, token,
// settings, regional and telemetry files. It adds no file of its own; it converts the profile
// between the credential record and JSON, enforces the record's field limits, refuses files
// that are not regular files of the daemon's group (opened without following links, checked
// on the open descriptor), and wipes every buffer that held a credential record or a token.
// No lock and no thread of its own; calls must not overlap.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "IPlatformStorage.h"

struct user_cred;

namespace vesk {

// The profile of a credential record as compact JSON, its ten members in a fixed order; false
// when a text field of the record holds no NUL within its width.
bool storage_profile_json(const user_cred& record, std::string* out);
// Copies a profile's ten members into the record within the record's limits (every member
// required; texts without NUL; numbers integers in range); false otherwise, with the record
// then partly changed.
bool storage_profile_apply(const nlohmann::json& profile, user_cred* record);

class LinuxPlatformStorage final : public IPlatformStorage {
 public:
  // Called when eraseSavedUser removed the current user's credentials.
  explicit LinuxPlatformStorage(std::function<void()> currentUserErasedCallback);

  SavedUsersResult loadSavedUsers(std::string_view packedConfiguration) override;
  std::error_code eraseSavedUser(std::string_view packedConfiguration) override;
  StorageLoadResult loadStandard(const StorageKey& key,
                                 std::string_view packedConfiguration) override;
  std::error_code storeStandard(const StorageKey& key, std::span<const uint8_t> value) override;
  std::error_code eraseStandard(const StorageKey& key) override;

 private:
  // The latest credential record; *found false (and no error) when there is none.
  std::error_code loadLastProfile(user_cred* record, bool* found);
  // The token; *found false when there is none. token holds at least 4096 bytes.
  std::error_code loadSecret(char* token, size_t* length, bool* found);
  std::error_code storeLastProfile(std::span<const uint8_t> value);
  std::error_code storeSecret(std::span<const uint8_t> value);
  std::error_code eraseSecret();
  std::error_code ensureConfigDirectory();
  StorageLoadResult loadTelemetryState(std::string_view packedConfiguration);
  StorageLoadResult loadRegionalConfiguration();

  std::function<void()> currentUserErasedCallback;
};

}  // namespace vesk

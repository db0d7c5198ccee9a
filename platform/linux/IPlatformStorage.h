// What the class-based client code keeps on disk between runs, by key: the current user's
// profile and token, the regional service URLs, two read-only values, and the users whose
// credentials the device holds. Failures are errno values in the generic category.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace vesk {

struct RegionalConfiguration {};
struct Secret {};
struct LastProfile {};
struct UserProfile {
  std::string account;
  std::string user;
  std::string workspace;
};
struct OfficeModeDetection {};
struct TelemetryState {};

// The alternative's index names the stored item.
using StorageKey = std::variant<RegionalConfiguration, Secret, LastProfile, UserProfile,
                                OfficeModeDetection, TelemetryState>;

// An absent value is not an error.
struct StorageLoadResult {
  std::optional<std::vector<uint8_t>> value;
  std::error_code error;
};

struct SavedUser {
  std::string accountName;
  std::string userName;
  std::string workspace;
  std::string popAddress;
  std::string credentialFilePath;
  bool selected = false;  // the current user (or the named file's when there is none)
};

struct SavedUsersResult {
  std::vector<SavedUser> users;
  std::error_code error;
  bool truncated = false;  // more users exist than are listed
};

class IPlatformStorage {
 public:
  virtual ~IPlatformStorage() = default;

  // packedConfiguration: a packed connection configuration (possibly empty).
  virtual SavedUsersResult loadSavedUsers(std::string_view packedConfiguration) = 0;
  virtual std::error_code eraseSavedUser(std::string_view packedConfiguration) = 0;
  // packedConfiguration is read only for TelemetryState.
  virtual StorageLoadResult loadStandard(const StorageKey& key,
                                         std::string_view packedConfiguration) = 0;
  virtual std::error_code storeStandard(const StorageKey& key, std::span<const uint8_t> value) = 0;
  virtual std::error_code eraseStandard(const StorageKey& key) = 0;
};

}  // namespace vesk

// Remote parameters: one property may be given in variants qualified by operating system,
// client version and a percentage of users (vpn_client_x.linux-5.4, vpn_client_x.25p); the
// parser picks the most specific variant that applies to this client and converts its text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ILogger.h"

class GPValueParser {
 public:
  using PropertyMap = std::map<std::string, std::string>;

  // Operating-system indexes and their qualifier tokens.
  enum Os : uint32_t { OS_WIN = 0, OS_MAC = 1, OS_IOS = 2, OS_ANDROID = 3, OS_LINUX = 4 };

  struct Version {
    uint32_t components[4] = {0, 0, 0, 0};
    uint32_t count = 0;
    bool valid = false;
  };

  // Without OS context: OS-qualified variants never apply.
  GPValueParser(std::optional<uint32_t> user_id, std::unique_ptr<vesk::rt::ILogger> logger);
  // Throws std::invalid_argument when `version` is given and does not parse.
  GPValueParser(uint32_t os, const char* version, std::optional<uint32_t> user_id,
                std::unique_ptr<vesk::rt::ILogger> logger);
  GPValueParser(GPValueParser&&) noexcept = default;
  GPValueParser& operator=(GPValueParser&&) noexcept = default;
  ~GPValueParser() = default;

  std::optional<std::string> getValue(const std::string& base_name,
                                      const PropertyMap& properties) const;
  std::optional<bool> getValueAsBool(const std::string& base_name,
                                     const PropertyMap& properties) const;
  // Instantiated for int32_t and uint32_t: the whole text must be a number of the type.
  template <typename T>
  std::optional<T> getValueAsNumeric(const std::string& base_name,
                                     const PropertyMap& properties) const;

  // Reads up to four dot-separated components; valid with at least two.
  static Version parseVersion(const char* text);
  // The bucket (0-99) of a user for a base name, as the percentage qualifier uses it.
  static uint32_t percentageBucket(const std::string& base_name, uint32_t user_id);

 private:
  struct Suffix {
    bool has_os = false;
    uint32_t os = 0;
    bool has_version = false;
    Version version;
    bool has_pct = false;
    uint32_t pct = 0;
  };

  bool parse_gp_suffix(const std::string& key, const std::string& list, Suffix* out) const;
  // One qualifier of a key into the suffix; false (logged) for a bad or repeated one.
  bool takeQualifier(const std::string& key, const std::string& token, Suffix* out) const;
  bool applies(const std::string& base_name, const Suffix& suffix) const;
  // Whether key is base_name or a variant of it that applies to this client; its suffix in
  // *suffix.
  bool variantApplies(const std::string& base_name, const std::string& key, Suffix* suffix) const;
  // > 0 when a is the more specific variant: an OS first, then a version, then the later
  // version; 0 when neither is.
  static int compareSpecificity(const Suffix& a, const Suffix& b);

  bool has_os_ = false;
  uint32_t os_ = 0;
  Version version_;
  std::optional<uint32_t> user_id_;
  std::unique_ptr<vesk::rt::ILogger> logger_;
};

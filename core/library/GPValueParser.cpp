/*
 * Picks the value of one property out of a sorted map in which it may appear under its bare name
 * and under qualified variants. The typed getters call getValue, which walks the keys that start
 * with the base name, turns each key's tail into a Suffix, drops those that do not fit this client
 * and keeps the most specific of the rest. The client's system, version and user id are fixed at
 * construction, and the lookups only read them. Malformed keys are logged and skipped, and a value
 * that cannot be converted reads as absent.
 */
#include "GPValueParser.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

// The index of a token is the number stored as the system, so the order has to match the Os enum.
// The tokens stay lower case because equals_ignore_case folds only its first argument.
const char* const kOsTokens[] = {"win", "mac", "ios", "android", "linux"};
constexpr uint32_t kOsCount = 5;
// The seed of the platform's standard string hash, so buckets agree with std::hash.
constexpr uint64_t kHashSeed = 0xc70f6907ULL;

uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

// MurmurHash64A as the platform's string hash computes it (little-endian tail load).
uint64_t murmur_hash64a(const uint8_t* data, size_t length, uint64_t seed) {
  const uint64_t mul = (0xc6a4a793ULL << 32) + 0x5bd1e995ULL;
  const size_t aligned = length & ~static_cast<size_t>(7);
  uint64_t hash = seed ^ (length * mul);
  for (size_t i = 0; i < aligned; i += 8) {
    uint64_t word = 0;
    // Taking the bytes from the highest index down leaves byte 0 lowest whatever the host's byte
    // order, and needs no aligned load.
    for (int b = 7; b >= 0; --b) word = (word << 8) | data[i + static_cast<size_t>(b)];
    hash ^= shift_mix(word * mul) * mul;
    hash *= mul;
  }
  // The last 1 to 7 bytes are mixed in as one short word, without the shift_mix step of the full
  // words. An 11-byte text has one full word and a tail of 3.
  const size_t tail = length & 7;
  if (tail != 0) {
    uint64_t word = 0;
    for (size_t b = tail; b > 0; --b) word = (word << 8) | data[aligned + b - 1];
    hash ^= word;
    hash *= mul;
  }
  hash = shift_mix(hash) * mul;
  return shift_mix(hash);
}

bool equals_ignore_case(const std::string& a, const char* b) {
  const size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool os_from_token(const std::string& token, uint32_t* os) {
  for (uint32_t i = 0; i < kOsCount; ++i) {
    if (equals_ignore_case(token, kOsTokens[i])) {
      *os = i;
      return true;
    }
  }
  return false;
}

// Digits followed by one "p" or "P", 0 to 100.
bool parse_percentage(const std::string& token, uint32_t* pct) {
  if (token.size() < 2) return false;
  const char last = token.back();
  if (last != 'p' && last != 'P') return false;
  uint32_t value = 0;
  for (size_t i = 0; i + 1 < token.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(token[i]))) return false;
    value = value * 10 + static_cast<uint32_t>(token[i] - '0');
    // Tested after each digit, so a long run of digits is refused before the value can wrap;
    // "250p" fails at its third digit.
    if (value > 100) return false;
  }
  *pct = value;
  return true;
}

// Compares over all four components, missing ones counting as 0.
int compare_versions(const GPValueParser::Version& a, const GPValueParser::Version& b) {
  for (int i = 0; i < 4; ++i) {
    if (a.components[i] != b.components[i]) return a.components[i] < b.components[i] ? -1 : 1;
  }
  return 0;
}

std::string user_id_text(const std::optional<uint32_t>& user_id) {
  return user_id ? std::to_string(*user_id) : std::string("none");
}

}  // namespace

// Names logger_, so it works only inside non-static members. Without a logger the arguments are
// not evaluated.
#define GP_LOG(level, ...)                                                 \
  do {                                                                     \
    if (logger_) RT_LOG(*logger_, vesk::rt::LogLevel::level, __VA_ARGS__); \
  } while (0)

GPValueParser::GPValueParser(std::optional<uint32_t> user_id,
                             std::unique_ptr<vesk::rt::ILogger> logger)
    : user_id_(user_id), logger_(std::move(logger)) {
  const std::string id = user_id_text(user_id_);
  if (logger_) {
    RT_LOG(*logger_, vesk::rt::LogLevel::Debug,
           "GPValueParser: initialized without OS context, user_id=%s", id.c_str());
  }
}

// A null version leaves version_ invalid, and applies() then skips the version test. "5" throws,
// since a valid version needs two components.
GPValueParser::GPValueParser(uint32_t os, const char* version, std::optional<uint32_t> user_id,
                             std::unique_ptr<vesk::rt::ILogger> logger)
    : has_os_(true), os_(os), user_id_(user_id), logger_(std::move(logger)) {
  if (version != nullptr) {
    version_ = parseVersion(version);
    if (!version_.valid) {
      throw std::invalid_argument(std::string("GPValueParser: invalid version string '") + version +
                                  "'");
    }
  }
  const std::string id = user_id_text(user_id_);
  if (logger_) {
    // An os beyond the table is accepted and logged as unknown. It matches no OS qualifier,
    // because os_from_token yields 0 to 4.
    RT_LOG(*logger_, vesk::rt::LogLevel::Debug,
           "GPValueParser: initialized with os=%s, version=%s, user_id=%s",
           os < kOsCount ? kOsTokens[os] : "unknown", version != nullptr ? version : "none",
           id.c_str());
  }
}

// Stops at the first character that does not fit and keeps what it has read: "5.4-rc1" and "5.4."
// both give 5.4, and a fifth component is ignored. Null gives an invalid version.
GPValueParser::Version GPValueParser::parseVersion(const char* text) {
  Version version;
  const char* p = text;
  while (p != nullptr && version.count < 4) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) break;  // empty or non-numeric component
    uint64_t value = 0;
    bool overflow = false;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      if (value > std::numeric_limits<uint32_t>::max()) overflow = true;
      // The clamp keeps a long run of digits from wrapping the 64-bit value. The oversized
      // component is then dropped, so "5.4.4294967296" reads as 5.4.
      if (overflow) value = std::numeric_limits<uint32_t>::max();
      ++p;
    }
    if (overflow) break;
    version.components[version.count++] = static_cast<uint32_t>(value);
    if (*p != '.') break;
    ++p;
  }
  version.valid = version.count >= 2;
  return version;
}

// The base name is part of the hashed text ("vpn_client_x:42" for user 42), so one user can fall
// into different buckets for different properties, while the same pair gives the same bucket on
// each call.
uint32_t GPValueParser::percentageBucket(const std::string& base_name, uint32_t user_id) {
  const std::string text = base_name + ":" + std::to_string(user_id);
  return static_cast<uint32_t>(
      murmur_hash64a(reinterpret_cast<const uint8_t*>(text.data()), text.size(), kHashSeed) % 100);
}

namespace {

// The qualifiers after the base name, split at each dash; one trailing dash is dropped, so
// "linux-" reads as "linux".
std::vector<std::string> qualifier_tokens(const std::string& list) {
  // Empty tokens between dashes are kept for takeQualifier to reject: "linux--5.4" gives "linux",
  // "" and "5.4". A lone "-" gives no tokens.
  std::string qualifiers = list;
  if (!qualifiers.empty() && qualifiers.back() == '-') qualifiers.pop_back();
  std::vector<std::string> tokens;
  if (qualifiers.empty()) return tokens;
  size_t start = 0;
  for (;;) {
    const size_t dash = qualifiers.find('-', start);
    tokens.push_back(qualifiers.substr(start, dash == std::string::npos ? dash : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return tokens;
}

}  // namespace

bool GPValueParser::takeQualifier(const std::string& key, const std::string& token,
                                  Suffix* out) const {
  if (token.empty()) {
    GP_LOG(Warning, "GPValueParser: empty token in key '%s'; key will be ignored", key.c_str());
    return false;
  }
  uint32_t pct = 0;
  if (parse_percentage(token, &pct)) {
    if (out->has_pct) {
      GP_LOG(Warning, "GPValueParser: duplicate pct token in key '%s'; key will be ignored",
             key.c_str());
      return false;
    }
    out->has_pct = true;
    out->pct = pct;
    return true;
  }
  // This only warns. "5.4p" is then accepted as version 5.4, because parseVersion stops at the
  // letter; "150p" has a single component and ends as unrecognised.
  if (token.size() >= 2 && (token.back() == 'p' || token.back() == 'P')) {
    GP_LOG(Warning,
           "GPValueParser: token '%s' in key '%s' ends with 'p' but is not a valid "
           "percentage; treating as OS/version token",
           token.c_str(), key.c_str());
  }
  uint32_t os = 0;
  if (os_from_token(token, &os)) {
    if (out->has_os) {
      GP_LOG(Warning, "GPValueParser: duplicate OS token in key '%s'; key will be ignored",
             key.c_str());
      return false;
    }
    out->has_os = true;
    out->os = os;
    return true;
  }
  const Version version = parseVersion(token.c_str());
  if (version.valid) {
    if (out->has_version) {
      GP_LOG(Warning, "GPValueParser: duplicate version token in key '%s'; key will be ignored",
             key.c_str());
      return false;
    }
    out->has_version = true;
    out->version = version;
    return true;
  }
  GP_LOG(Warning, "GPValueParser: unrecognised token '%s' in key '%s'; key will be ignored",
         token.c_str(), key.c_str());
  return false;
}

bool GPValueParser::parse_gp_suffix(const std::string& key, const std::string& list,
                                    Suffix* out) const {
  for (const std::string& token : qualifier_tokens(list)) {
    if (!takeQualifier(key, token, out)) return false;
  }
  // Tested after the last token so that the qualifiers may come in any order: "5.4-linux" is as
  // good as "linux-5.4".
  if (out->has_version && !out->has_os) {
    GP_LOG(Warning, "GPValueParser: version without OS in key '%s'; key will be ignored",
           key.c_str());
    return false;
  }
  return true;
}

bool GPValueParser::applies(const std::string& base_name, const Suffix& suffix) const {
  if (suffix.has_os && (!has_os_ || suffix.os != os_)) return false;
  if (suffix.has_version && version_.valid) {
    // The qualifier's version is a minimum, compared over the components both sides give, and the
    // first difference decides. For client 5.10, 5.4 applies and 5.12 does not; 5.4.2 applies to
    // client 5.4, as the shared part is equal.
    const uint32_t common = std::min(suffix.version.count, version_.count);
    for (uint32_t i = 0; i < common; ++i) {
      if (suffix.version.components[i] != version_.components[i]) {
        if (suffix.version.components[i] > version_.components[i]) return false;
        break;
      }
    }
  }
  // 25p admits buckets 0 to 24, 0p none and 100p all of them. Without a user id the percentage is
  // not tested.
  if (suffix.has_pct && user_id_) {
    if (percentageBucket(base_name, *user_id_) >= suffix.pct) return false;
  }
  return true;
}

// The caller passes a fresh Suffix, since takeQualifier takes a flag that is already set for a
// duplicate. The bare key leaves it empty, which applies to any client.
bool GPValueParser::variantApplies(const std::string& base_name, const std::string& key,
                                   Suffix* suffix) const {
  if (key.size() > base_name.size()) {
    // "vpn_client_xy" starts with "vpn_client_x" but is another property.
    if (key[base_name.size()] != '.') return false;
    if (!parse_gp_suffix(key, key.substr(base_name.size() + 1), suffix)) return false;
  }
  return applies(base_name, *suffix);
}

// Percentages do not count here, so "linux-25p" and "linux-50p" tie, and getValue keeps the one
// that comes first in key order.
int GPValueParser::compareSpecificity(const Suffix& a, const Suffix& b) {
  if (a.has_os != b.has_os) return a.has_os ? 1 : -1;
  if (a.has_version != b.has_version) return a.has_version ? 1 : -1;
  if (a.has_version) return compare_versions(a.version, b.version);
  return 0;
}

std::optional<std::string> GPValueParser::getValue(const std::string& base_name,
                                                   const PropertyMap& properties) const {
  const std::string* best_key = nullptr;
  const std::string* best_value = nullptr;
  Suffix best;
  for (auto it = properties.lower_bound(base_name);
       it != properties.end() && it->first.compare(0, base_name.size(), base_name) == 0; ++it) {
    const std::string& key = it->first;
    Suffix suffix;
    // Goes on instead of stopping, because keys of other properties can lie between the variants:
    // "vpn_client_x-old" sorts after the bare name but before "vpn_client_x.linux".
    if (!variantApplies(base_name, key, &suffix)) continue;
    // The first variant that applies is the best so far whatever it qualifies.
    const int order = best_key == nullptr ? 1 : compareSpecificity(suffix, best);
    if (order > 0) {
      // Pointers into the map hold for the whole walk, as the map is not changed; only the winning
      // value is copied, on return.
      best_key = &key;
      best_value = &it->second;
      best = suffix;
    } else if (order == 0) {
      GP_LOG(Warning,
             "GPValueParser: tie between equally-specific GP keys '%s' and '%s' for base name "
             "'%s'; keeping '%s'",
             best_key->c_str(), key.c_str(), base_name.c_str(), best_key->c_str());
    }
  }
  if (best_value == nullptr) return std::nullopt;
  return *best_value;
}

std::optional<bool> GPValueParser::getValueAsBool(const std::string& base_name,
                                                  const PropertyMap& properties) const {
  const std::optional<std::string> value = getValue(base_name, properties);
  if (!value) return std::nullopt;
  // The match is exact: "TRUE" is logged and gives no value, which the caller sees just as it sees
  // an absent property.
  if (*value == "1" || *value == "true" || *value == "True") return true;
  if (*value == "0" || *value == "false" || *value == "False") return false;
  GP_LOG(Warning, "GPValueParser: cannot convert value '%s' to bool for GP '%s'", value->c_str(),
         base_name.c_str());
  return std::nullopt;
}

template <typename T>
std::optional<T> GPValueParser::getValueAsNumeric(const std::string& base_name,
                                                  const PropertyMap& properties) const {
  static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, uint32_t>);
  const std::optional<std::string> value = getValue(base_name, properties);
  if (!value) return std::nullopt;
  const std::string& text = *value;
  size_t i = 0;
  bool negative = false;
  if constexpr (std::is_same_v<T, int32_t>) {
    if (!text.empty() && text[0] == '-') {
      negative = true;
      i = 1;
    }
  }
  bool ok = i < text.size();
  uint64_t magnitude = 0;
  // The negative side of int32_t reaches one further, so "-2147483648" passes and "2147483648"
  // does not. A magnitude over the limit ends the loop long before 64 bits could wrap.
  const uint64_t limit = std::is_same_v<T, int32_t>
                             ? (negative ? 2147483648ULL : 2147483647ULL)
                             : static_cast<uint64_t>(std::numeric_limits<uint32_t>::max());
  for (; ok && i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ok = false;
      break;
    }
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    if (magnitude > limit) ok = false;
  }
  if (!ok) {
    GP_LOG(Warning, "GPValueParser: cannot convert value '%s' to numeric for GP '%s'", text.c_str(),
           base_name.c_str());
    return std::nullopt;
  }
  // Negated in 64 bits, because 2147483648 does not fit int32_t before it gets its sign.
  if (negative) return static_cast<T>(-static_cast<int64_t>(magnitude));
  return static_cast<T>(magnitude);
}

// The template's body is in this source file, so other units can link only against the types
// instantiated here.
template std::optional<int32_t> GPValueParser::getValueAsNumeric<int32_t>(const std::string&,
                                                                          const PropertyMap&) const;
template std::optional<uint32_t> GPValueParser::getValueAsNumeric<uint32_t>(
    const std::string&, const PropertyMap&) const;

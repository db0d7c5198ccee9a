// The client version text of the device information ("major.minor.patch.build") as the two
// collectors split it into the report's four build numbers. The text comes from the platform's
// device description, so neither parser trusts it: any bytes give a result and never more than
// four numbers.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::vesklib {

// The manager's split: pieces between dots (empty ones dropped); with exactly four pieces each
// is read in order as a leading base-10 number (leading white space allowed, what follows
// ignored). A piece without a number, or with one outside the signed 32-bit range, stops the
// reading: the numbers read so far stay and `error` names the failure.
struct ClientVersionNumbers {
  size_t pieces = 0;
  size_t converted = 0;  // how many of `values` hold a number
  uint32_t values[4] = {};
  std::string error;  // empty when every piece was read
};
ClientVersionNumbers parseClientVersionStrict(const std::string& text);

// The legacy split: at most the first 19 characters, pieces between dots (empty ones skipped),
// each read as with strtol in base 10 (0 when it holds no number, truncated to 32 bits); the
// numbers without a piece read 0.
void parseClientVersionLegacy(const char* text, uint32_t out[4]);

}  // namespace vesk::vesklib

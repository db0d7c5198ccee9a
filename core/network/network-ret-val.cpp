#include "network-ret-val.h"

#include <cstddef>
#include <cstdlib>

#include "vesk-errors.h"

namespace {

const char* const kNames[] = {
    "NETWORK__RET_VAL__SUCCESS",          "NETWORK__RET_VAL__FAILURE",
    "NETWORK__RET_VAL__ERR_UNKNOWN",      "NETWORK__RET_VAL__USER_INTERRUPTED",
    "NETWORK__RET_VAL__HAS_CONNECTIVITY", "NETWORK__RET_VAL__NO_CONNECTIVITY",
    "NETWORK__RET_VAL__CAPTIVE_PORTAL",   "NETWORK__RET_VAL__ERR_DNS",
    "NETWORK__RET_VAL__ERR_GENERAL",
};
constexpr size_t kValues = NETWORK__RET_VAL__ERR_GENERAL + 1;
static_assert(sizeof(kNames) / sizeof(kNames[0]) == kValues, "a name per value");

// ERR_GENERAL has no entry: it converts like every value past the table.
const int kErrors[] = {
    ERR_OK, ERR_UNKNOWN,         ERR_UNKNOWN,        ERR_USER_INTERRUPTED,
    ERR_OK, ERR_NO_CONNECTIVITY, ERR_CAPTIVE_PORTAL, ERR_ADDR_RESOLVE,
};
constexpr size_t kErrorEntries = sizeof(kErrors) / sizeof(kErrors[0]);

// The absolute amount, computed without overflowing for INT_MIN.
unsigned magnitude(int value) {
  return value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
}

}  // namespace

const char* network_ret_val_to_str(int value) {
  unsigned index = magnitude(value);
  return index < kValues ? kNames[index] : "BAD_NETWORK__RET_VAL";
}

int network_ret_val_to_error(int value) {
  unsigned index = magnitude(value);
  return index < kErrorEntries ? kErrors[index] : ERR_UNKNOWN;
}

bool network_verify_total_return_value_strings() {
  for (const char* name : kNames) {
    if (name == nullptr || *name == '\0') return false;
  }
  return true;
}

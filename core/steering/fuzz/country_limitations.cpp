// The country-limitation document as the steering service (or the cache file) gives it: a list
// is either refused or holds only well-formed rules, and the restrictions made from it answer
// for any country.
#include <strings.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "steering-country-limitations.h"
#include "vesk-errors.h"

namespace {

// Every rule of a loaded list is well formed.
void check_rules(const country_limitation_list& list) {
  for (const country_limitation& rule : list) {
    if (rule.action != COUNTRY_LIMITATION_ALLOW && rule.action != COUNTRY_LIMITATION_BLOCK) abort();
    for (const auto* codes : {&rule.from, &rule.to}) {
      if (codes->size() > COUNTRY_LIMITATIONS_MAX_CODES) abort();
      for (const std::string& code : *codes) {
        if (code != "*" && code.size() != 2) abort();
      }
    }
  }
}

// A valid list always holds the all-block-china rule, so every client gets restrictions.
void check_restrictions(const country_limitation_list& list) {
  for (const char* country : {"CN", "de", "", "!!", "US"}) {
    LocationRestrictions restrictions;
    if (country_limitations_to_location_restrictions(country, list, &restrictions) != 0) abort();
    if (strcasecmp(restrictions.clientCountry(), country) != 0) abort();
    for (const char* location : {"CN", "DE", "*", ""}) {
      bool allowed = false;
      if (restrictions.isLocationAllowed(location, &allowed) != 0) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read past the document is caught.
  std::string text(reinterpret_cast<const char*>(data), size);
  country_limitation_list list;
  int rc = country_limitations_load_from_string(text.data(), size, &list);
  if (rc != 0) {
    if (rc != ERR_BAD_STEERING_FILE || !list.empty()) abort();
    return 0;
  }
  if (list.empty()) abort();
  check_rules(list);
  check_restrictions(list);
  return 0;
}

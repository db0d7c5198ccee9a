// Country limitations: the provider's rules on which PoP countries a client in a given country
// may be steered to. The rule list comes from the steering service, is cached in the work folder
// with a backup copy, and falls back to a built-in list; from the list and the client's country
// steering derives one allow list or one deny list of countries (LocationRestrictions), which
// candidate building asks for every segment location. A fixed rule about China applies to every
// probe answer on its own. Results are 0 or a positive ERR_* code. Logs on the module "steering".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ICancellation.h"
#include "client_notifications.pb-c.h"
#include "formation.h"

constexpr char COUNTRY_LIMITATIONS_FILE_NAME[] = "country-limitations.json";
constexpr char COUNTRY_LIMITATIONS_BACKUP_FILE_NAME[] = "country-limitations-backup.json";
// A rule's "from" or "to" list holds at most this many codes.
constexpr size_t COUNTRY_LIMITATIONS_MAX_CODES = 300;

enum country_limitation_action : int {
  COUNTRY_LIMITATION_ALLOW = 1,
  COUNTRY_LIMITATION_BLOCK = 2,
};

// One rule, in the order of the list. Codes are two letters as written (compared without
// regard to case) or "*" for any country.
struct country_limitation {
  int action = 0;
  std::vector<std::string> from;  // client countries the rule is for
  std::vector<std::string> to;    // PoP countries the rule is about
};
using country_limitation_list = std::vector<country_limitation>;

// The list in a JSON text (length bytes, NUL bytes included): 0, or ERR_BAD_STEERING_FILE for
// anything but a valid list (an array of well-formed rules holding both the china-allow-china
// and the all-block-china rule). out changes only on success.
int country_limitations_load_from_string(const char* text, size_t length,
                                         country_limitation_list* out);
int country_limitations_load_file(const std::string& path, country_limitation_list* out);

// The service's file for a formation; empty (with the error logged) for a formation without one.
std::string country_limitations_default_url(formation_t formation);

// The China rule: a client in China may use only Chinese PoPs, and a client elsewhere
// (or whose country is unknown) none. Country codes are compared without regard to case.
bool steering_location_restrictions_hardcoded_is_candidate_allowed(const char* client_country,
                                                                   const char* candidate_country);

// The restrictions' sender of the load report (ClientCountryLimitationsReport): it may take the
// record's url text, clearing the field; whatever is left in the record is released after it
// returns. Steering hands in its telemetry sender; null sends nothing.
using country_limitations_report_sink =
    void (*)(Proto__ClientNotifications__ClientCountryLimitationsReport* report);

struct country_limitations_request {
  const char* work_folder = nullptr;
  formation_t formation = FORMATION_PRODUCTION;
  const char* url = nullptr;             // null or empty: the formation's default
  const char* client_country = nullptr;  // may be empty (then only wildcard rules apply)
  uint32_t update_interval_minutes = 0;
  const ICancellation* stop = nullptr;
  const char* ca_path = nullptr;
  bool send_report = true;
  country_limitations_report_sink report_sink = nullptr;
};

class LocationRestrictions {
 public:
  // Loads the list (fresh cache, else a download, else the outdated copy, else the built-in
  // list) and makes the restrictions for the client's country. out changes only on success.
  // A download lands beside the cache and replaces the current copy only once it loaded.
  static int get(const country_limitations_request& request, LocationRestrictions* out);

  int isLocationAllowed(const char* country, bool* allowed) const;

  const char* clientCountry() const { return client_country_; }
  int action() const { return action_; }
  const std::vector<std::string>& countries() const { return countries_; }

 private:
  friend int country_limitations_to_location_restrictions(const char* client_country,
                                                          const country_limitation_list& list,
                                                          LocationRestrictions* out);

  char client_country_[3] = {};
  int action_ = 0;
  std::vector<std::string> countries_;
};

// The restrictions of the rule that applies to the client's country: a specific rule over a
// wildcard one, "allow" over "block" among rules of one kind, else the first. 0, 77 for bad
// arguments or an empty list, 74 when no rule applies.
int country_limitations_to_location_restrictions(const char* client_country,
                                                 const country_limitation_list& list,
                                                 LocationRestrictions* out);

/*
 * Maps formations between row number, name and one-character code, and on to an environment class.
 * The row number is the formation value and indexes the parallel tables, so a new row has to be
 * placed in all of them alike. Parsing a server name tries the code character first and falls back
 * to the separate formation name.
 */
#include "formation.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <iterator>

namespace {

const char* const kFormationNames[] = {
    "production",  "canary",     "vpnscale", "canary2", "autosec",  "preprod",   "ci",
    "nft",         "nft2",       "veskdci",  "dev",     "serverci", "sta",       "wvpn",
    "performance", "esx",        "esxr",     "edgebox", "autodev",  "stability", "office",
    "simulation",  "server_dev", "int",      "unknown",
};

// One code character per row; "?" marks a row without a code and is never matched.
const char kFormationChars[] = "\?$\?\?\?\?^\?\?\?!\?@&\?\?\?\?%*/\?\?\?\?";

// Shorter than the name table: rows 20 and up have no entry and yield ENVIRONMENT_UNKNOWN.
const int kFormationEnvironment[] = {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4, 5, 5};

const char* const kEnvironmentNames[] = {"prod", "canary", "ci", "dev", "sta", "test", "unknown"};

constexpr int kNamedRows = 24;  // row 24, "unknown", is never matched by name or code

}  // namespace

// Unsigned, so a negative formation turns into a large number and prints as "unknown".
const char* formation_to_str(uint32_t formation) {
  return formation < kNamedRows ? kFormationNames[formation] : "unknown";
}

formation_t formation_from_char(char code) {
  // The filler would otherwise match the first row without a code.
  if (code == '?') return FORMATION_UNKNOWN;
  for (int row = 1; row < kNamedRows; row++) {
    if (kFormationChars[row] == code) return row;
  }
  return FORMATION_UNKNOWN;
}

namespace {

// Ignores case. The text "unknown" lies outside the searched rows and gives the fallback as well.
formation_t match_name(const char* name, formation_t fallback) {
  if (name == nullptr || name[0] == '\0') return fallback;
  for (int row = 0; row < kNamedRows; row++) {
    if (strcasecmp(kFormationNames[row], name) == 0) return row;
  }
  return fallback;
}

}  // namespace

formation_t formation_from_str(const char* name) { return match_name(name, FORMATION_PRODUCTION); }

// "#&x" has code "&", row 13. "#7" has no known code but is alphanumeric after the hash, so it is
// production. "abc" is decided by formation_name, and is unknown if that does not match.
formation_t formation_from_server_name(const char* server, const char* formation_name) {
  if (server == nullptr || server[0] == '\0') return FORMATION_PRODUCTION;
  bool hashed = server[0] == '#';
  char code = hashed ? server[1] : server[0];
  formation_t by_code = formation_from_char(code);
  if (by_code != FORMATION_UNKNOWN) return by_code;
  if (hashed && std::isalnum(static_cast<unsigned char>(code))) return FORMATION_PRODUCTION;
  return match_name(formation_name, FORMATION_UNKNOWN);
}

formation_t formation_from_server(const connect_arg* target, const char* formation_name) {
  // The server name is the record's first member, so the record's address is the text's.
  const char* server = target != nullptr ? reinterpret_cast<const char*>(target) : nullptr;
  return formation_from_server_name(server, formation_name);
}

// Row 6, "ci", gives 2, which environment_to_str() shows as "ci".
int formation_to_environment(formation_t formation) {
  if (formation < 0 || formation >= static_cast<int>(std::size(kFormationEnvironment))) {
    return ENVIRONMENT_UNKNOWN;
  }
  return kFormationEnvironment[formation];
}

const char* environment_to_str(int environment) {
  if (environment < 0 || environment >= static_cast<int>(std::size(kEnvironmentNames))) {
    return kEnvironmentNames[ENVIRONMENT_UNKNOWN];
  }
  return kEnvironmentNames[environment];
}

bool formation_verify_total_formation_strs_and_chars() {
  return std::strlen(kFormationChars) == 25 && std::size(kFormationNames) == 25;
}

bool formation_verify_total_environment_strs() { return std::size(kEnvironmentNames) == 7; }

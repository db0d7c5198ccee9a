// The captive-portal API of RFC 8908: ask the network's API whether the device is held, and
// read its JSON answer. Logs on the "capport" module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ICancellation.h"

// What the API said.
enum capport_api_result {
  CAPPORT_API_UNAVAILABLE = 0,  // no URL, no answer, or an answer that could not be taken
  CAPPORT_API_NOT_CAPTIVE = 1,
  CAPPORT_API_CAPTIVE = 2,
  CAPPORT_API_UNRESTRICTED = 3,
};

// Given as the API URL, this name says the network never holds anyone.
constexpr char CAPPORT_UNRESTRICTED_URN[] = "urn:ietf:params:capport:unrestricted";

// The API URL for one detection run: fetched from the context's provider once, on first need,
// and kept for the re-tests of that run (an empty text counts as fetched).
using CapportUrlState = std::optional<std::string>;

// Queries the state's URL: the answer's portal URL goes into out (capacity bytes) when the
// answer says captive. Never throws.
int capport_query_api(const CapportUrlState& state, char* out, size_t capacity,
                      const ICancellation* cancel);

// Reads one API answer (the whole text one JSON object): CAPPORT_API_NOT_CAPTIVE for
// "captive": false; CAPPORT_API_CAPTIVE with "user-portal-url" copied into out when it is an
// https URL (RFC 8908 allows no other) that fits; CAPPORT_API_UNAVAILABLE for anything else.
// out is emptied first.
int capport_parse_api_response(const char* text, char* out, size_t capacity);

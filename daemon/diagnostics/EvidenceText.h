// The texts checks put into their evidence: lists of values cut to a count, one-line summaries of
// geolocation answers, and the constants the probe-check families share. Pure functions and
// constants, safe on any thread.
#pragma once

#include <array>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::diag {

// Phrases of a failed TLS exchange's error text that name a server's request for a client
// certificate, matched in this order as case-insensitive substrings. Several of them name
// almost any failed handshake, so a request is told only by
// HttpProbeResponse::clientCertificateRequested, which records what the server really sent.
inline constexpr std::array<std::string_view, 4> clientCertificateAlertPhrases = {
    "certificate required", "alert certificate", "alert handshake failure", "handshake failure"};

// The JSON endpoint of an outside IP-geolocation service, probed beside the geolocation URL in
// use (the setting VESK_STEERING_EXTERNAL_GEOINFO_URL of steering). Without a destructor: a
// check abandoned at its run's deadline may still read it while the process exits.
extern const std::string_view geolocationFallbackUrl;

// What a geolocation probe reports when its request ended with an exception that is no standard
// exception.
inline constexpr std::string_view kUnknownGeolocationProbeError = "Unknown geolocation probe error";

// The first maxCount texts joined by ", ", then " (+N more)" for the N left out; "no addresses"
// for an empty list.
std::string joinEvidenceList(const std::vector<std::string>& texts, size_t maxCount);

// The first key whose value is a non-empty string; "" when none is.
std::string firstStringField(const nlohmann::json& object, std::initializer_list<const char*> keys);

// The first of the two keys with a numeric value, in the shortest decimal form that reads back
// as the same double; "" when neither has one (strings are not numbers here).
std::string firstNumberField(const nlohmann::json& object, const char* key1, const char* key2);

// "country C, region R, city X, loc L, ip I" with only the parts the answer holds, or "" for text
// that is no JSON object or holds none of them.
std::string summarizeLocationJson(std::string_view text);

}  // namespace vesk::diag

/*
 * Asks a network's captive-portal API for its state and boils the exchange down to one
 * capport_api_result. capport_query_api first settles the cases that need no request, then has
 * vesk_curl_capport_get fetch the text and passes it to capport_parse_api_response, which fills
 * the caller's buffer. Failures along the way become CAPPORT_API_UNAVAILABLE, so callers can't
 * tell a network error from a malformed answer by the result. No state is kept between calls.
 */
#include "capport-api.h"

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vesk-curl.h"
#include "vesk-log-modules.h"

namespace {

// A URL of more characters than is_valid_https_url accepts is measured no further.
constexpr size_t kUrlMeasureLimit = 2049;

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

int reject(const char* why) {
  VLOG_D(&ld_capport, "Response rejected: %s", why);
  return CAPPORT_API_UNAVAILABLE;
}

const char* result_name(int result) {
  switch (result) {
    case CAPPORT_API_CAPTIVE:
      return "captive";
    case CAPPORT_API_NOT_CAPTIVE:
      return "not_captive";
    default:
      return "unavailable";
  }
}

}  // namespace

int capport_query_api(const CapportUrlState& state, char* out, size_t capacity,
                      const ICancellation* cancel) {
  if (out == nullptr || capacity == 0) {
    VLOG_W(&ld_capport, "API query skipped: invalid output buffer");
    return CAPPORT_API_UNAVAILABLE;
  }
  if (!state.has_value() || state->empty()) {
    VLOG_D(&ld_capport, "API query skipped: no API URI");
    return CAPPORT_API_UNAVAILABLE;
  }
  if (cancel != nullptr && cancel->isStopRequested()) {
    VLOG_D(&ld_capport, "API query skipped: cancelled");
    return CAPPORT_API_UNAVAILABLE;
  }
  const auto start = std::chrono::steady_clock::now();
  // The URN is a marker rather than an address to fetch, so it has to be caught before the
  // request. The match is exact.
  if (*state == CAPPORT_UNRESTRICTED_URN) {
    VLOG_I(&ld_capport, "API query skipped: result=unrestricted duration_ms=%lld",
           elapsed_ms(start));
    return CAPPORT_API_UNRESTRICTED;
  }
  VLOG_D(&ld_capport, "API query started");
  std::string answer;
  int curl = vesk_curl_capport_get(state->c_str(), &answer, cancel);
  // A stop can arrive while the transfer still ends with 0, so the request is read again and a
  // finished answer is dropped too.
  bool cancelled = cancel != nullptr && cancel->isStopRequested();
  if (curl != 0 || cancelled) {
    VLOG_I(&ld_capport,
           "API query completed: result=unavailable curl=%d cancelled=%d duration_ms=%lld", curl,
           cancelled ? 1 : 0, elapsed_ms(start));
    return CAPPORT_API_UNAVAILABLE;
  }
  int result = capport_parse_api_response(answer.c_str(), out, capacity);
  VLOG_I(&ld_capport, "API query completed: result=%s duration_ms=%lld", result_name(result),
         elapsed_ms(start));
  return result;
}

int capport_parse_api_response(const char* text, char* out, size_t capacity) {
  if (text == nullptr || out == nullptr || capacity == 0) return CAPPORT_API_UNAVAILABLE;
  out[0] = '\0';
  // The false turns exceptions off: bad JSON yields a discarded value, which the next line tests.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return reject("invalid JSON");
  if (!document.is_object()) return reject("JSON root is not an object");

  auto captive = document.find("captive");
  if (captive == document.end() || !captive->is_boolean()) {
    return reject("missing or invalid captive field");
  }
  // This returns before the portal URL is looked at, so out stays empty.
  if (!captive->get<bool>()) return CAPPORT_API_NOT_CAPTIVE;

  auto portal = document.find("user-portal-url");
  if (portal == document.end() || !portal->is_string()) {
    return reject("missing or invalid user-portal-url");
  }
  const std::string& url = portal->get_ref<const std::string&>();
  size_t length = strnlen(url.c_str(), kUrlMeasureLimit);
  if (!is_valid_https_url(length, url.c_str())) {
    return reject("missing or invalid user-portal-url");
  }
  // Equality is refused as well, to leave room for the terminator: a capacity of 2048 takes at
  // most 2047 characters.
  if (length >= capacity) return reject("user-portal-url does not fit output buffer");
  std::memcpy(out, url.c_str(), length);
  out[length] = '\0';
  return CAPPORT_API_CAPTIVE;
}

// What an upload to the telemetry service is, for both collectors: the POST of one packed
// report to "<base URL>/pub/update" with its Authorization line, and the batch that waits for
// the service's acknowledgement. The service signs nothing back; a 2xx answer is the only sign
// that it took the report.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::vesklib {

// The path every upload goes to, appended to the base URL.
inline constexpr char kTelemetryUploadPath[] = "/pub/update";

// "Authorization: Client <S>_<token>": token is the standard base64 (with padding) of the
// SHA-256 digest of "<S>:<secret>", S the wall-clock seconds in decimal. The secret itself is
// never sent.
std::string telemetryAuthorizationLine(uint32_t seconds, std::string_view secret);
// The same with the secret the build was configured with.
std::string telemetryAuthorizationLine(uint32_t seconds);

struct TelemetryPostResult {
  CURLcode code = CURLE_FAILED_INIT;
  long status = 0;            // the answer's HTTP status, 0 without an answer
  std::string effective_url;  // "(unknown)" when libcurl has none
  std::string detail;         // libcurl's extra text, "(no extra detail)" when it has none
  // Only a 2xx answer says that the service took the report.
  bool delivered() const { return code == CURLE_OK && status >= 200 && status <= 299; }
  // A 4xx answer says that the service will not take this report however often it comes:
  // except 408 and 429, which ask for it later.
  bool refused() const { return status >= 400 && status <= 499 && status != 408 && status != 429; }
};

// One POST of the packed report as application/octet-stream, signed for `seconds`, on the
// caller's handle (a handle kept between uploads keeps its connection to the service). The
// server is verified (against ca_file when it is not empty); the total time-out is 15 seconds,
// the connect time-out 10.
TelemetryPostResult telemetryPostReport(CURL* handle, const std::string& url,
                                        const std::vector<uint8_t>& body,
                                        const std::string& ca_file, uint32_t seconds);

// A packed report that the service has not acknowledged, and when it is offered again: the
// first retry kFirstRetrySeconds after the failure, each further one after twice the previous
// wait, never more than kLongestRetrySeconds. A report the service refused kRefusedOffers times
// is given up, so that it does not hold back every later one. Times are the
// owner's clock in seconds.
class PendingBatch {
 public:
  static constexpr uint32_t kFirstRetrySeconds = 10;
  static constexpr uint32_t kLongestRetrySeconds = 600;
  static constexpr uint32_t kRefusedOffers = 3;

  bool empty() const { return bytes_.empty(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint32_t failures() const { return failures_; }

  // A freshly packed report, not yet offered.
  void hold(std::vector<uint8_t> bytes);
  // The service did not take it at `now` (`refused`: it said it never will, a
  // TelemetryPostResult::refused answer): schedules the next offer. True when that was the
  // kRefusedOffers-th refusal: the report is given up and the batch is empty.
  bool failed(uint32_t now, bool refused = false);
  // Whether the next offer may go out at `now`.
  bool due(uint32_t now) const;
  // Seconds until the next offer, 0 when due.
  uint32_t secondsLeft(uint32_t now) const;
  // The service took it.
  void clear();

 private:
  std::vector<uint8_t> bytes_;
  uint32_t failures_ = 0;
  uint32_t refusals_ = 0;
  uint32_t retry_at_ = 0;
};

}  // namespace vesk::vesklib

/*
 * Signs and sends one report, and keeps the retry state of a report that is still waiting.
 * telemetryPostReport makes a single attempt and hands back code, status and texts for its caller
 * to judge. PendingBatch does no I/O and reads no clock: its owner calls hold, asks due before an
 * offer, and reports the outcome through clear or failed. It takes no lock either, so the owner
 * has to serialize the calls.
 */
#include "TelemetryUpload.h"

#include <algorithm>
#include <string>

#include "rt_utils.h"
#include "telemetry-build-config.h"
#include "vesk-crypto.h"
#include "vesk-curl.h"
#include "vesk-unique.h"

namespace vesk::vesklib {

namespace {

constexpr long kTotalTimeoutMs = 15000;
constexpr long kConnectTimeoutS = 10;

}  // namespace

std::string telemetryAuthorizationLine(uint32_t seconds, std::string_view secret) {
  const std::string stamp = std::to_string(seconds);
  std::string text = stamp;
  text += ':';
  text.append(secret);
  uint8_t digest[VESK_SHA256_LEN];
  crypto_sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return "Authorization: Client " + stamp + "_" + rt::base64Encode(digest, sizeof(digest));
}

std::string telemetryAuthorizationLine(uint32_t seconds) {
  return telemetryAuthorizationLine(seconds, telemetry_config::kSharedSecret);
}

TelemetryPostResult telemetryPostReport(CURL* handle, const std::string& url,
                                        const std::vector<uint8_t>& body,
                                        const std::string& ca_file, uint32_t seconds) {
  TelemetryPostResult result;
  curl_slist_ptr headers;
  const std::string authorization = telemetryAuthorizationLine(seconds);
  for (const char* line : {"Content-Type: application/octet-stream", authorization.c_str()}) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown == nullptr) {
      result.code = CURLE_OUT_OF_MEMORY;
      return result;
    }
    (void)headers.release();
    // Appending to a list that has entries returns the same head, so the old pointer is released
    // first; a plain reset would free the list just grown. When the append fails, headers still
    // owns the earlier lines and frees them.
    headers.reset(grown);
  }
  vesk_curl_post_args args{};
  args.url = url.c_str();
  args.body = body.data();
  args.body_len = body.size();
  args.headers = headers.get();
  args.ca_file = ca_file.c_str();
  args.timeout_ms = kTotalTimeoutMs;
  args.connect_timeout_s = kConnectTimeoutS;
  char detail[CURL_ERROR_SIZE] = "";
  crypto().clearErrors();
  result.code = vesk_curl_post_on(handle, args, &result.status, detail);
  char* effective = nullptr;
  if (handle != nullptr) curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  result.effective_url = effective != nullptr ? effective : "(unknown)";
  result.detail = detail[0] != '\0' ? detail : "(no extra detail)";
  return result;
}

void PendingBatch::hold(std::vector<uint8_t> bytes) {
  bytes_ = std::move(bytes);
  failures_ = 0;
  refusals_ = 0;
  retry_at_ = 0;
}

bool PendingBatch::failed(uint32_t now, bool refused) {
  // Refusals need not follow each other: a plain failure in between leaves the count alone.
  if (refused && ++refusals_ >= kRefusedOffers) {
    clear();
    return true;
  }
  ++failures_;
  uint32_t wait = kFirstRetrySeconds;
  // Failures 1, 2 and 3 wait 10, 20 and 40 seconds. The seventh reaches 640, where doubling stops,
  // and is cut to 600; the bound also keeps a long outage from overflowing the product.
  for (uint32_t i = 1; i < failures_ && wait < kLongestRetrySeconds; ++i) wait *= 2;
  retry_at_ = now + std::min(wait, kLongestRetrySeconds);
  return false;
}

bool PendingBatch::due(uint32_t now) const { return failures_ == 0 || now >= retry_at_; }

uint32_t PendingBatch::secondsLeft(uint32_t now) const {
  return due(now) ? 0 : retry_at_ - now;
}

void PendingBatch::clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  failures_ = 0;
  refusals_ = 0;
  retry_at_ = 0;
}

}  // namespace vesk::vesklib

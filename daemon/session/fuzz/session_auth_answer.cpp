// The identity service's answer to a sign-in: a read answer holds only fields within the ranges
// of the places they go to, and a refused one holds nothing.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "auth-answer-reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vesk::fuzz::as_text(data, size);
  auth_answer answer;
  if (!auth_answer_parse(text.data(), text.size(), &answer)) {
    if (!answer.token.empty() || !answer.user.empty() || answer.reg_result != kAuthResultFailure) {
      std::abort();
    }
    return 0;
  }
  if (answer.token.size() > kAuthTokenMax || answer.user.size() > kAuthNameMax ||
      answer.account.size() > kAuthNameMax || answer.workspace.size() > kAuthNameMax ||
      answer.ip.size() > kAuthAddressMax || answer.location.size() > kAuthLocationMax ||
      answer.country_code.size() > kAuthCountryCodeMax ||
      answer.error_description.size() > kAuthDisplayTextMax ||
      answer.authorization_message.size() > kAuthDisplayTextMax) {
    std::abort();
  }
  for (unsigned char c : answer.token) {
    if (c <= 0x20 || c >= 0x7f) std::abort();
  }
  if (!std::isfinite(answer.latitude) || std::fabs(answer.latitude) > 90 ||
      !std::isfinite(answer.longitude) || std::fabs(answer.longitude) > 180) {
    std::abort();
  }
  auth_answer_wipe(&answer);
  return 0;
}

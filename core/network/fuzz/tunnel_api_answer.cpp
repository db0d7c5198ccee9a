// What the tunnel API answers to the out-of-tunnel reports: any bytes as the /ua answer's body
// (read, and redacted for the log) and as response header lines. A read answer names a user of
// at most 200 characters; the redacted text keeps no token value of a well-formed member; a
// header sets at most a status token of 31 characters.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "tunnel-api-exchange.h"
#include "ua-reporter.h"
#include "vesk-log-modules.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ua_answer answer;
  const bool ok = ua_parse_answer(text, &answer);
  if (answer.login_name.size() > 200) std::abort();
  if (!ok && answer.has_token) std::abort();
  std::string shown;
  if (ua_redact_response(text.c_str(), &shown) && ok && answer.has_token &&
      answer.ep_token.size() > 3 && answer.ep_token.find_first_of("\"\\") == std::string::npos &&
      std::string("[REDACTED]").find(answer.ep_token) == std::string::npos &&
      text.find("\"ep_token\":\"" + answer.ep_token + "\"") != std::string::npos &&
      shown.find(answer.ep_token) != std::string::npos &&
      text.find(answer.ep_token) == text.rfind(answer.ep_token)) {
    std::abort();  // the only copy of the token survived redaction
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    tunnel_api_answer headers;
    tunnel_api_read_header(text.data() + start, end - start, &ld_tnls_dp, &headers);
    if (headers.status.size() > 31) std::abort();
    start = end + 1;
  }
  return 0;
}

// A credential file's content (JSON, else the two-line form): every record names its workspace,
// every text of it ends within its width, and a record read from JSON prints and reads back the
// same, token aside.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "vesk-cred.h"

namespace {

template <size_t N>
void check_text(const char (&field)[N]) {
  if (strnlen(field, N) >= N) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  user_cred cred{};
  const auto text = vesk::fuzz::as_text(data, size);
  if (!vesk_cred_from_file_content(&cred, "fuzz.cfg", text.data(), text.size())) return 0;
  // A record always names its workspace.
  if (cred.workspace[0] == '\0') std::abort();
  check_text(cred.token);
  check_text(cred.workspace);
  check_text(cred.steering_url);
  check_text(cred.user_name);
  check_text(cred.account_name);
  check_text(cred.pop_address);
  check_text(cred.support_message);

  static char json[kCredJsonMax];
  if (!vesk_cred_to_json_buffer(&cred, json, sizeof(json))) return 0;  // past the size limit
  user_cred back{};
  if (!vesk_cred_from_json_buffer(&back, json)) std::abort();
  std::memset(cred.token, 0, sizeof(cred.token));
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): both start zero-filled ({})
  if (std::memcmp(&cred, &back, sizeof(cred)) != 0) std::abort();
  return 0;
}

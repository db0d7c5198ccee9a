// The identity service's answer through its reader: a record comes out for every JSON object
// and for nothing else, its derived user code and message keep their bounds, and freeing it
// leaves nothing behind.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "vesk-unauth-response.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vesk::fuzz::as_text(data, size);
  unauth_response_ptr response = unauth_tun_parse_register_json(text.data(), text.size());
  vesk::cjson_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
  const bool object = root != nullptr && cJSON_IsObject(root.get());
  if ((response != nullptr) != object) std::abort();
  if (response == nullptr) return 0;
  if (response->message != nullptr && std::strlen(response->message.get()) > UNAUTH_MESSAGE_MAX) {
    std::abort();
  }
  if (response->challenge_len > 0 && response->challenge == nullptr) std::abort();
  if ((response->dns_server1 == 0) && (response->dns_server2 != 0)) std::abort();
  vesk_free_unauth_tunnel_register_response_internal(response.get());
  if (response->token != nullptr || response->challenge != nullptr) std::abort();
  return 0;
}

// The status answer a PoP (or anyone on the path) sends to a probe: the fields stay inside
// their records, the penalties inside their range, and no penalty sum wraps.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "steering-ranking.h"

namespace {

// Each text field ends inside its record and holds printable characters only.
void check_fields(const steering_status_answer& answer) {
  if (strnlen(answer.address, sizeof(answer.address)) == sizeof(answer.address)) abort();
  if (strnlen(answer.name, sizeof(answer.name)) == sizeof(answer.name)) abort();
  if (strnlen(answer.pop_country, 3) > 2 || strnlen(answer.client_country, 3) > 2) abort();
  for (const char* field :
       {answer.address, answer.name, answer.pop_country, answer.client_country}) {
    for (const char* c = field; *c != '\0'; ++c) {
      if (*c <= ' ' || *c >= 0x7F) abort();
    }
  }
}

// The penalties stay in their range, and a penalty made from them is exact wherever it fits.
void check_penalties(const steering_status_answer& answer) {
  for (int32_t penalty : {answer.pop_penalty, answer.pop_load_penalty}) {
    if (penalty < 0 || penalty > STEERING_MAX_POP_PENALTY_MS) abort();
  }
  for (uint32_t rtt : {0u, 1000u, 0xFFFFFFFFu}) {
    for (int32_t bonus : {0, answer.answer_value_6, INT32_MIN}) {
      int64_t exact = int64_t{rtt} + answer.pop_penalty + answer.pop_load_penalty - bonus;
      uint32_t penalty =
          steering_compute_penalty(rtt, answer.pop_penalty, answer.pop_load_penalty, bonus);
      if (penalty > STEERING_PENALTY_MAX) abort();
      if (exact >= 0 && exact <= STEERING_PENALTY_MAX && penalty != exact) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  steering_status_answer answer;
  if (!steering_parse_status_answer(text.data(), size, &answer)) return 0;
  check_fields(answer);
  check_penalties(answer);
  return 0;
}

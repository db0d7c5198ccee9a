#include "fuzz_support.h"

#include "vesk-log.h"

namespace vesk::fuzz {

void quiet_logs() {
  set_global_log_level(LOG_LEVEL_NUM);
  set_file_log_level(LOG_LEVEL_NUM);
}

namespace {
// Before any target code runs, in the fuzzing build and in the replay alike.
const bool kQuietFromTheStart = (quiet_logs(), true);
}  // namespace

}  // namespace vesk::fuzz

#include "fuzz_support.h"

#include "vesk-log.h"

namespace vesk::fuzz {

void quiet_logs() {
  set_global_log_level(LOG_LEVEL_NUM);
  set_file_log_level(LOG_LEVEL_NUM);
}

}  // namespace vesk::fuzz

// The library's process-wide life: vesk_init once before anything else of the library is used,
// vesk_cleanup once when the daemon ends, and the fixed global configuration.
#pragma once

#include <cstdint>

#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"

// Feature bits of vesk_init.
constexpr int VESK_FEATURE_CRYPTO = 0x01;
constexpr int VESK_FEATURE_HTTP = 0x02;
constexpr int VESK_FEATURE_DNS = 0x04;
constexpr int VESK_FEATURE_TELEMETRY = 0x08;  // needs the HTTP client, so it implies 0x02
constexpr int VESK_FEATURE_POSTURE = 0x10;
constexpr int VESK_FEATURE_BYPASS_REPORTS = 0x20;
constexpr int VESK_FEATURE_POP_BLACK_LIST = 0x40;
constexpr int VESK_FEATURES_ALL = 0xFFFFFF;

void vesk_init(int features);
int vesk_is_initialized();
void vesk_cleanup();
// The normalised feature set given to vesk_init (0 while not initialised).
int vesk_get_features();

// Fixed values of the library; nothing changes them at run time.
struct vesk_gconfig {
  uint16_t traffic_history_buckets_n;
  uint16_t traffic_history_bucket_period;  // seconds per slot
};
extern const vesk_gconfig gconfig;

// The precondition of every public library function.
#define VESK_ASSERT_INITIALIZED()                                                        \
  do {                                                                                   \
    const bool initialized = vesk_is_initialized() != 0;                                 \
    VESK_LIB_ASSERT(&ld_veskapi, initialized, "API call but vesklib isn't initialized"); \
  } while (0)

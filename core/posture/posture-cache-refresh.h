// The periodic cache refresh: while the posture cache is enabled, one background collection
// thread ("DpCacheRefresh") collects a full report at once and then every interval (1 to 10
// minutes) into the posture cache, a watchdog ("DpCacheCollectTimeout") warns when one
// collection runs longer than 45 seconds, and the last-configuration file ("dp_cache_config",
// a verified record) lets a newly started daemon collect with its previous posture
// configuration. Works on the posture block of the daemon's background context. Logs on
// "dpCache".
#pragma once

#include <chrono>
#include <cstdint>

struct VeskContext;

// Binds the context (when given) and its posture block, loads the last configuration and
// starts the collection thread when the cache is enabled and none runs.
void dp_cache_refresh_initiate(VeskContext* context, bool owns_context, bool cache_enabled);
// Stops the collection thread and disables the cache on the bound block.
void dp_cache_refresh_stop();
// The posture configuration of the latest PoP configuration; an interval below 60 seconds is
// ignored, a shorter one restarts the thread (which collects at once).
void dp_cache_refresh_set_collection_params(uint64_t products, uint32_t version,
                                            const char* custom_checks, uint32_t interval_sec,
                                            bool spawn_process);

// Stops every thread of the refresher and forgets the binding (process clean-up, tests).
void dp_cache_refresh_shutdown();

// What the refresher is doing, for the status and the tests.
struct dp_cache_refresh_state {
  int64_t interval_minutes;
  uint32_t version;
  uint64_t products;
  bool owns_context;
  bool running;     // a collection thread exists
  bool collecting;  // inside one collection
  uint64_t collections;  // collections started since the process began
};
dp_cache_refresh_state dp_cache_refresh_get_state();

// The length of the refresher's "second" (tests shorten it; minutes are 60 of them).
void dp_cache_refresh_set_pace(std::chrono::milliseconds second);

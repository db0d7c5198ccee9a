// One collection of a posture report, as the periodic posture thread and an on-demand report
// (a sign-in's, the cache refresher's) make it, in one order: the mock document of a
// non-production context; without one, the posture cache, then the collection callbacks; then
// the posture layer's own run. Each caller fills one request and keeps what it does with the
// report; the steps and their order are written here once. Nothing here logs: each caller
// tells what the step that ended its collection means to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "posture-report.h"
#include "posture-run.h"
#include "posture-status.h"
#include "vesk-posture-state.h"

struct VeskContext;

enum class posture_purpose {
  // The periodic thread's: the posture layer's run becomes the last periodic report (none
  // while one of the same configuration is younger than the interval, unless forced), and a
  // collection callback that gives nothing usable fails the attempt.
  periodic,
  // A report for its caller: a collection callback that gives nothing usable leaves the
  // collection to the posture layer, whose report and status the caller judges.
  on_demand,
};

// What the steps ended with.
enum class posture_found {
  cache,          // the cache's report, in `report`
  callbacks,      // the collection callbacks' report, in `report` (and the cache's memory copy)
  posture_layer,  // the posture layer ran: `code` (periodic), `collected` and `status` (on demand)
  failed,         // periodic: a collection callback gave nothing usable
  aborted,        // periodic: the run was asked to give up while it collected
};

struct posture_collection {
  // Set by the caller.
  posture_purpose purpose = posture_purpose::on_demand;
  vesk_devposture_t* devposture = nullptr;  // the posture settings the run collects with
  VeskContext* context =
      nullptr;                   // the caller's: its production flag and mock document; may be null
  VeskContext* owner = nullptr;  // the posture state's: its collection callbacks; may be null
  const vesk_dev_posture_config_t* config = nullptr;
  posture_collect_initiator initiator = COLLECT_POSTURE_INITIATOR_ON_DEMAND;
  size_t capacity = VESK_POSTURE_PB_CAPACITY;  // the longest report the caller takes
  // Whether the cache may answer, and the configuration version and products its report must
  // be for.
  bool use_cache = false;
  uint32_t cache_version = 0;
  uint64_t cache_products = 0;
  // Periodic: the interval and whether the run was forced.
  uint32_t interval = 0;
  bool force = false;
  // Periodic: the posture mutex, held on entry and released while the callbacks and the
  // posture layer collect, and the run's abort request, read each time it is taken again.
  std::unique_lock<std::mutex>* held = nullptr;
  const std::atomic<bool>* aborted = nullptr;

  // What the steps found.
  bool production = true;
  char mock_path[VESK_POSTURE_TEST_PATH_SIZE] = {};
  std::vector<uint8_t> report = std::vector<uint8_t>(VESK_POSTURE_PB_CAPACITY);
  int code = 0;                               // periodic: the posture layer's result
  std::unique_ptr<posture_report> collected;  // on demand: the posture layer's report
  uint32_t status = POSTURE_RESULT_UNKNOWN;   // and its status
};

// Runs the steps in their order and says which one ended the collection.
posture_found posture_collection_run(posture_collection& c);

// The samples of the periodic PoP selection: one per run (when it ran, how long it took, how it
// ended and the probed candidates), the last ten kept in one process-wide store and served by
// the local HTTP server as "vesklib/steering/samples.json". The worker thread writes; the
// server's handler reads without a lock, which is safe because a sample that leaves its slot is
// freed no sooner than ten seconds later. Logs on the module "steering".
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "steering-candidate.h"

struct SAPopSelectionCandidate {
  std::string name;
  std::string country;
  uint32_t ip = 0;  // network order
  uint32_t rtt_ms = 0;
  uint32_t penalty = 0;
  double weighted_normalized_penalty = 0;
  int32_t pop_status = 0;
  int32_t pop_penalty = 0;
  int32_t pop_load = 0;
  int32_t pop_load_penalty = 0;
  int32_t probe_status = 0;  // steering_probe_status

  static SAPopSelectionCandidate fromSteeringCandidate(const steering_candidate& candidate);
};

// How a run ended.
enum sa_pop_selection_result : int32_t {
  SA_POP_SELECTION_SKIPPED = 0,
  SA_POP_SELECTION_CANCELLED = 1,
  SA_POP_SELECTION_SUCCESS = 2,
  SA_POP_SELECTION_FAILURE = 3,
};

struct SAPopSelectionSample {
  uint64_t run = 0;           // numbered by the store, from 1 for the first of the process
  uint64_t timestamp_ms = 0;  // wall clock at the start of the run
  uint64_t duration_ms = 0;
  int32_t result = SA_POP_SELECTION_SKIPPED;
  int32_t error_code = 0;  // ERR_*
  bool probe_success = false;
  std::string geo_country;
  std::vector<SAPopSelectionCandidate> candidates;  // in steering's order; only on success
};

class SAPopSelectionResults {
 public:
  static constexpr size_t kCapacity = 10;

  static SAPopSelectionResults& instance();

  // Takes the sample, numbers it and stores it in the next slot; null is ignored.
  void record(std::unique_ptr<SAPopSelectionSample> sample);
  // The samples report: "total_runs", "returned", "capacity", "samples" (oldest first).
  void report(nlohmann::ordered_json& out) const;

  ~SAPopSelectionResults();

 private:
  SAPopSelectionResults() = default;

  struct Retired {
    std::unique_ptr<SAPopSelectionSample> sample;
    uint64_t retired_at_ns;  // monotonic
  };

  std::atomic<SAPopSelectionSample*> view_[kCapacity] = {};  // what readers see
  std::mutex write_lock_;  // one writer at a time; readers never take it
  std::unique_ptr<SAPopSelectionSample> owned_[kCapacity];  // guarded by write_lock_
  std::list<Retired> retired_;                              // guarded by write_lock_
  uint64_t count_ = 0;                                      // guarded by write_lock_
};

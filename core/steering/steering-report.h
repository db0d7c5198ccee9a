// What steering leaves behind of its decisions besides logs and telemetry reports: the steering
// report file (the candidates before and after probing and the locations the country
// limitations refused, written when a report path is configured), and the connect result of
// the candidate the tunnel connected to. Logs on the module "steering".
//
// A report collection belongs to one steering run: runs of the context and of the standalone
// PoP selection may go on at the same time, each with a collection of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ExtraDataUtils.h"
#include "steering-candidate.h"

struct VeskContext;

constexpr size_t STEERING_REPORT_MAX_CANDIDATES = 100;
constexpr size_t STEERING_REPORT_MAX_PROHIBITED = 200;
constexpr size_t STEERING_REPORT_ADDRESS_MAX = 49;
constexpr size_t STEERING_REPORT_NAME_MAX = 199;

struct steering_report_entry {
  std::string address;  // dotted IPv4
  std::string name;     // the PoP's name
  uint32_t penalty;
};

struct steering_report {
  bool collecting = false;
  std::vector<steering_report_entry> candidates_pre_probing;
  std::vector<steering_report_entry> candidates_post_probing;
  std::vector<std::string> prohibited_locations;
};

// Starts a collection (clearing one still open, with a warning).
void steering_report_init(steering_report* report);
// Replace the list by the first candidates of the array; outside a collection, a warning.
void steering_report_set_candidates_pre_probing(steering_report* report,
                                                const steering_candidate* candidates,
                                                uint32_t count);
void steering_report_set_candidates_post_probing(steering_report* report,
                                                 const steering_candidate* candidates,
                                                 uint32_t count);
// Appends a location refused by the country limitations while a collection runs.
void steering_report_add_prohibited_location(steering_report* report, const char* name);
// Writes the file (replacing it in one step) and ends the collection, also when writing fails.
void steering_report_write(steering_report* report, const char* path);

// The candidate a tunnel connected to, kept by the context for telemetry after the steering run
// is gone: a copy without the references into the run's segment, its index in the ranked list
// and the number of candidates of the run.
struct ConnectedSteeringCandidate {
  steering_candidate candidate;
  int32_t index;
  int32_t total_candidates;

  static ConnectedSteeringCandidate from(const steering_candidate& candidate, int32_t index,
                                         int32_t total_candidates);
  // A new record, or empty after an allocation failure (nothing leaks).
  vesk::vesklib::pbs::SteeringConnectResultPtr buildConnectResultProto() const;
};

// The context's pending connected candidate, kept here for the telemetry manager until the
// tunnel is authenticated. Steering connect drops it when a connect starts and stashes the
// candidate it connected to (each replaces the one before); stashing installs
// `steering_take_connect_result` as the manager's taker. Whoever destroys a context drops its
// candidate first. All three are safe from any thread.
void steering_stash_pending_connected_candidate(VeskContext* context,
                                                const ConnectedSteeringCandidate& connected);
void steering_drop_pending_connected_candidate(VeskContext* context);
// Removes the context's candidate and, when `build` is set, returns its connect result (owned by
// the caller); null without a candidate, without `build`, or when allocation fails.
Proto__ClientNotifications__ClientSteeringConnectResult* steering_take_connect_result(
    VeskContext* context, bool build);

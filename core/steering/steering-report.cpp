/*
 * Keeps two separate records of a steering run. One is a report the caller owns: it is
 * initialised, filled with the candidates before and after probing and with prohibited locations,
 * then written as JSON, which ends collecting. The other is the connected candidate, stashed per
 * context in a process-wide map under a lock and removed when taken, to be either dropped or
 * turned into a record for telemetry. Stashing also registers the telemetry taker and the
 * context's cleanup hook.
 */
#include "steering-report.h"

#include <arpa/inet.h>
#include <cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "HeapRecords.h"
#include "SAPopSelectionWorker.h"
#include "TelemetryMgr.h"
#include "utils/base/vesk_atomic_file.h"
#include "vesk-context.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"

namespace {

const log_desc* const ld = &ld_steering;

using vesk::vesklib::pbs::heapAllocArray;
using vesk::vesklib::pbs::heapCopyText;
using vesk::vesklib::pbs::heapNewRecord;

// The ipv4 bytes are in network order, as inet_ntop expects. The buffer starts empty, so a failed
// conversion yields an empty string.
std::string address_text(const steering_candidate& c) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, c.ipv4, text, sizeof(text));
  return text;
}

// Reads no further than limit, so a fixed-size field without a closing NUL can be passed. The text
// must not be null.
std::string bounded(const char* text, size_t limit) {
  return std::string(text, strnlen(text, limit));
}

void record_candidates(steering_report* report, std::vector<steering_report_entry>* list,
                       const steering_candidate* candidates, uint32_t count) {
  if (report == nullptr || !report->collecting) {
    VLOG_W(ld, "No report to collect");
    return;
  }
  // Each call replaces the list. A null candidates pointer leaves it empty, and entries beyond
  // STEERING_REPORT_MAX_CANDIDATES are left out.
  list->clear();
  size_t n = candidates == nullptr ? 0 : std::min<size_t>(count, STEERING_REPORT_MAX_CANDIDATES);
  for (size_t i = 0; i < n; ++i) {
    const steering_candidate& c = candidates[i];
    list->push_back({bounded(address_text(c).c_str(), STEERING_REPORT_ADDRESS_MAX),
                     bounded(c.name, STEERING_REPORT_NAME_MAX), c.final_penalty});
  }
}

cJSON* candidates_json(const std::vector<steering_report_entry>& list) {
  cJSON* array = cJSON_CreateArray();
  for (const steering_report_entry& entry : list) {
    if (entry.address.empty()) break;
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "ip", entry.address.c_str());
    cJSON_AddStringToObject(object, "name", entry.name.c_str());
    // A candidate without a computed penalty appears as 4294967295, the value of
    // STEERING_PENALTY_NONE.
    cJSON_AddNumberToObject(object, "penalty", entry.penalty);
    cJSON_AddItemToArray(array, object);
  }
  return array;
}

// The pending connected candidates, one per context.
struct PendingCandidates {
  std::mutex lock;
  // The key is the bare address of a context, so an entry must go before its context is freed; a
  // later context at the same address would otherwise take it.
  std::unordered_map<const VeskContext*, ConnectedSteeringCandidate> by_context;  // guarded
};

PendingCandidates& pending_candidates() {
  static PendingCandidates* pending = new PendingCandidates;  // outlives every context
  return *pending;
}

// Finds, copies and erases under one lock, so two callers cannot both get the same candidate.
std::optional<ConnectedSteeringCandidate> take_pending(const VeskContext* context) {
  PendingCandidates& pending = pending_candidates();
  std::lock_guard<std::mutex> guard(pending.lock);
  auto found = pending.by_context.find(context);
  if (found == pending.by_context.end()) return std::nullopt;
  ConnectedSteeringCandidate connected = found->second;
  pending.by_context.erase(found);
  return connected;
}

}  // namespace

// The report must be non-null and already constructed, because its collecting flag is read first.
// Starting again while collecting only warns, and what was gathered is discarded.
void steering_report_init(steering_report* report) {
  if (report->collecting) {
    VLOG_W(ld, "Asked to collect a steering report, but the client is already collecting one");
  }
  *report = steering_report{};
  report->collecting = true;
}

void steering_report_set_candidates_pre_probing(steering_report* report,
                                                const steering_candidate* candidates,
                                                uint32_t count) {
  record_candidates(report, &report->candidates_pre_probing, candidates, count);
}

void steering_report_set_candidates_post_probing(steering_report* report,
                                                 const steering_candidate* candidates,
                                                 uint32_t count) {
  record_candidates(report, &report->candidates_post_probing, candidates, count);
}

void steering_report_add_prohibited_location(steering_report* report, const char* name) {
  if (report == nullptr || !report->collecting || name == nullptr) return;
  // Once the list is full, later names are dropped and the first ones kept.
  if (report->prohibited_locations.size() >= STEERING_REPORT_MAX_PROHIBITED) return;
  report->prohibited_locations.push_back(bounded(name, STEERING_REPORT_NAME_MAX));
}

static void steering_report_store(steering_report* report, const char* path) {
  if (path == nullptr) {
    VLOG_W(ld, "NULL path");
    return;
  }
  if (!report->collecting) {
    VLOG_W(ld, "No report to collect");
    return;
  }
  vesk::cjson_ptr root(cJSON_CreateObject());
  // Adding an array hands it over to root, so freeing root frees the whole tree.
  cJSON_AddItemToObject(root.get(), "candidates_pre_probing",
                        candidates_json(report->candidates_pre_probing));
  cJSON_AddItemToObject(root.get(), "candidates_post_probing",
                        candidates_json(report->candidates_post_probing));
  cJSON* prohibited = cJSON_AddArrayToObject(root.get(), "prohibited_locations");
  for (const std::string& name : report->prohibited_locations) {
    cJSON_AddItemToArray(prohibited, cJSON_CreateString(name.c_str()));
  }
  // The printed text is a separate allocation that root does not own, hence its own pointer.
  vesk::malloc_ptr<char> text(cJSON_Print(root.get()));
  if (!text) {
    VLOG_E(ld, "Failed parsing JSON object to string");
    return;
  }
  int rc = atomic_write_file(path, text.get(), strlen(text.get()), 0644);
  if (rc != 0) {
    VLOG_E(ld, "Failed writing steering report to path=<%s>, errno=%s", path,
           atomic_write_strerror(rc));
  }
}

void steering_report_write(steering_report* report, const char* path) {
  VLOG_V(ld, "steering_report_store");
  steering_report_store(report, path);
  // Collecting ends even if the store failed, so the setters refuse more data until
  // steering_report_init runs again.
  report->collecting = false;
}

ConnectedSteeringCandidate ConnectedSteeringCandidate::from(const steering_candidate& candidate,
                                                            int32_t index,
                                                            int32_t total_candidates) {
  ConnectedSteeringCandidate connected{candidate, index, total_candidates};
  // The copy can stay stashed after the candidate list is gone, so these pointers are cleared
  // rather than left to dangle.
  connected.candidate.location = nullptr;
  connected.candidate.target = nullptr;
  return connected;
}

// Gives an empty pointer if the record, the PoP or the address text cannot be allocated. A name,
// country or RTT list that cannot be allocated is left unset and the result still goes out.
vesk::vesklib::pbs::SteeringConnectResultPtr ConnectedSteeringCandidate::buildConnectResultProto()
    const {
  using ResultPtr = vesk::vesklib::pbs::SteeringConnectResultPtr;
  ResultPtr result(
      heapNewRecord(proto__client_notifications__client_steering_connect_result__init));
  if (!result) {
    VLOG_E(ld, "%s: failed to allocate connect result", "buildConnectResultProto");
    return {};
  }
  auto* pop = heapNewRecord(proto__client_notifications__steering_candidate_pop__init);
  if (pop == nullptr) {
    VLOG_E(ld, "%s: failed to allocate candidate pop", "buildConnectResultProto");
    return {};
  }
  // Attached before it is filled, so the early return below gives up the PoP together with the
  // result.
  result->candidate = pop;
  result->has_candidate_index = true;
  result->candidate_index = static_cast<uint32_t>(index);
  result->has_total_candidates = true;
  result->total_candidates = static_cast<uint32_t>(total_candidates);

  const steering_candidate& c = candidate;
  pop->address = heapCopyText(address_text(c).c_str());
  if (pop->address == nullptr) {
    VLOG_E(ld, "%s: failed to allocate candidate pop", "buildConnectResultProto");
    return {};
  }
  std::string name = bounded(c.name, sizeof(c.name));
  if (!name.empty()) pop->name = heapCopyText(name.c_str());
  std::string country = bounded(c.country_code, 2);
  if (!country.empty()) pop->country_code = heapCopyText(country.c_str());
  pop->has_rtt = true;
  pop->rtt = c.rtt;
  pop->has_pop_penalty = true;
  // Negative figures are raised to 0 before the cast; -5 would otherwise be sent as 4294967291.
  pop->pop_penalty = static_cast<uint32_t>(std::max(0, c.pop_penalty));
  pop->has_pop_load_penalty = true;
  pop->pop_load_penalty = static_cast<uint32_t>(std::max(0, c.pop_load_penalty));
  pop->has_final_penalty = true;
  pop->final_penalty = c.final_penalty;
  pop->has_weighted_penalty = true;
  pop->weighted_penalty = c.weighted_penalty;
  pop->has_pop_status = true;
  pop->pop_status = static_cast<uint32_t>(c.pop_status);
  pop->has_is_private = true;
  pop->is_private = c.is_private;
  if (c.probe_retry_count != 0) {
    pop->has_probe_retry_count = true;
    pop->probe_retry_count = c.probe_retry_count;
  }
  // Mirrors steering_probe_pass, which fills the list only after more than one pass and up to the
  // same cap. A pass without a valid RTT is -1 there and goes out as 4294967295.
  if (c.probe_retry_count > 1) {
    size_t n = std::min<size_t>(c.probe_retry_count, STEERING_MAX_PROBE_RETRIES);
    auto* rtts = static_cast<uint32_t*>(heapAllocArray(n, sizeof(uint32_t)));
    if (rtts != nullptr) {
      for (size_t i = 0; i < n; ++i) rtts[i] = static_cast<uint32_t>(c.probe_rtt_per_retry[i]);
      pop->probe_rtt_per_retry = rtts;
      pop->n_probe_rtt_per_retry = n;
    }
  }
  return result;
}

// A second stash for the same context replaces the first. The lock covers the map alone and is
// released before the hook and the taker are set.
void steering_stash_pending_connected_candidate(VeskContext* context,
                                                const ConnectedSteeringCandidate& connected) {
  if (context == nullptr) return;
  {
    PendingCandidates& pending = pending_candidates();
    std::lock_guard<std::mutex> guard(pending.lock);
    pending.by_context.insert_or_assign(context, connected);
  }
  context->drop_steering_state = &steering_release_context_state;
  vesk::vesklib::telemetrySetSteeringConnectResultTaker(&steering_take_connect_result);
}

// Does nothing when no candidate is stashed, so it can be called more than once.
void steering_drop_pending_connected_candidate(VeskContext* context) { take_pending(context); }

// The entry is removed even when build is false, so such a call discards it. A returned record
// belongs to the caller; null means nothing was stashed, build was false or an allocation failed.
Proto__ClientNotifications__ClientSteeringConnectResult* steering_take_connect_result(
    VeskContext* context, bool build) {
  std::optional<ConnectedSteeringCandidate> connected = take_pending(context);
  if (!connected || !build) return nullptr;
  return connected->buildConnectResultProto().release();
}

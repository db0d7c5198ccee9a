#include "SAPopSelectionResults.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include "rt_utils.h"
#include "vesk-errors.h"
#include "vesk-http-server.h"

namespace {

// A sample leaves the store this long after it left its slot, at a later record.
constexpr uint64_t kRetireNs = 10'000'000'000ull;

uint64_t monotonic_now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

const char* result_text(int32_t result) {
  switch (result) {
    case SA_POP_SELECTION_SKIPPED:
      return "skipped";
    case SA_POP_SELECTION_CANCELLED:
      return "cancelled";
    case SA_POP_SELECTION_SUCCESS:
      return "success";
    case SA_POP_SELECTION_FAILURE:
      return "failure";
    default:
      return "unknown";
  }
}

const char* probe_status_text(int32_t status) {
  static const char* const kNames[] = {"pending",   "ok",          "error",
                                       "malformed", "too-distant", "bad-pop-service-status"};
  if (status < 0 || status >= static_cast<int32_t>(std::size(kNames))) return "unknown";
  return kNames[status];
}

nlohmann::ordered_json candidate_json(const SAPopSelectionCandidate& c) {
  nlohmann::ordered_json out;
  out["ip"] = vesk::http::ipv4ToText(c.ip);
  out["name"] = c.name;
  out["country"] = c.country;
  out["rtt_ms"] = c.rtt_ms;
  out["status"] = probe_status_text(c.probe_status);
  out["pop_status"] = c.pop_status;
  out["pop_penalty"] = c.pop_penalty;
  out["pop_load"] = c.pop_load;
  out["pop_load_penalty"] = c.pop_load_penalty;
  out["penalty"] = c.penalty;
  out["weighted_normalized_penalty"] = c.weighted_normalized_penalty;
  return out;
}

nlohmann::ordered_json sample_json(const SAPopSelectionSample& s) {
  nlohmann::ordered_json out;
  out["run"] = s.run;
  out["time"] = vesk::rt::formatUtcTime(s.timestamp_ms, "%Y-%m-%d %H:%M:%S");
  out["timestamp_ms"] = s.timestamp_ms;
  out["duration_ms"] = s.duration_ms;
  out["result"] = result_text(s.result);
  out["error_code"] = s.error_code;
  out["error"] = error_to_str(s.error_code);
  out["probe_success"] = s.probe_success;
  out["geo_country"] = s.geo_country;
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const SAPopSelectionCandidate& c : s.candidates) candidates.push_back(candidate_json(c));
  out["candidates"] = std::move(candidates);
  return out;
}

// The page is registered with the rest of the store, so any program that records samples
// serves them.
const vesk::http::HandlerRegistrar kSamplesPage(
    "vesklib/steering",
    {vesk::http::HttpHandler{"samples.json", CONTENT_TYPE_APPLICATION_JSON,
                             vesk::http::jsonAdapter([](VeskContext*, nlohmann::ordered_json& out) {
                               SAPopSelectionResults::instance().report(out);
                             })}});

}  // namespace

SAPopSelectionCandidate SAPopSelectionCandidate::fromSteeringCandidate(
    const steering_candidate& candidate) {
  SAPopSelectionCandidate out;
  out.name.assign(candidate.name, strnlen(candidate.name, sizeof(candidate.name)));
  out.country.assign(candidate.country_code,
                     strnlen(candidate.country_code, sizeof(candidate.country_code)));
  std::memcpy(&out.ip, candidate.ipv4, sizeof(out.ip));
  out.rtt_ms = candidate.rtt;
  out.penalty = candidate.final_penalty;
  out.weighted_normalized_penalty = candidate.weighted_penalty;
  out.pop_status = candidate.pop_status;
  out.pop_penalty = candidate.pop_penalty;
  out.pop_load = candidate.pop_load;
  out.pop_load_penalty = candidate.pop_load_penalty;
  out.probe_status = candidate.probe_status;
  return out;
}

SAPopSelectionResults& SAPopSelectionResults::instance() {
  static SAPopSelectionResults results;
  return results;
}

SAPopSelectionResults::~SAPopSelectionResults() {
  for (auto& slot : view_) slot.store(nullptr);
}

void SAPopSelectionResults::record(std::unique_ptr<SAPopSelectionSample> sample) {
  if (!sample) return;
  std::lock_guard<std::mutex> lock(write_lock_);
  const uint64_t now = monotonic_now_ns();
  retired_.remove_if([now](const Retired& r) { return now - r.retired_at_ns >= kRetireNs; });
  const size_t slot = count_ % kCapacity;
  if (owned_[slot]) retired_.push_back({std::move(owned_[slot]), now});
  sample->run = ++count_;
  owned_[slot] = std::move(sample);
  view_[slot].store(owned_[slot].get(), std::memory_order_release);
}

void SAPopSelectionResults::report(nlohmann::ordered_json& out) const {
  std::vector<const SAPopSelectionSample*> samples;
  for (const auto& slot : view_) {
    const SAPopSelectionSample* sample = slot.load(std::memory_order_acquire);
    if (sample != nullptr) samples.push_back(sample);
  }
  std::sort(
      samples.begin(), samples.end(),
      [](const SAPopSelectionSample* a, const SAPopSelectionSample* b) { return a->run < b->run; });
  out["total_runs"] = samples.empty() ? 0 : samples.back()->run;
  out["returned"] = samples.size();
  out["capacity"] = kCapacity;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SAPopSelectionSample* sample : samples) list.push_back(sample_json(*sample));
  out["samples"] = std::move(list);
}

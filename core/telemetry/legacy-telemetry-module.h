// The legacy collector's process-wide state, shared by its recording unit and its upload
// thread; nothing outside the two includes it. One plain lock guards everything but the few
// atomics, which the setters without a lock write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "TelemetryUpload.h"
#include "client_notifications.pb-c.h"
#include "platform/posix/vesk_os_thread.h"
#include "register-messages.h"
#include "vesk-telemetry-legacy.h"

namespace vesk::vesklib::legacy {

constexpr size_t kDiscoveryPops = 10;

// One event of the queue with its own error record and its one-element extra-data list.
struct QueueSlot {
  Proto__ClientNotifications__ClientEvent event;
  Proto__ClientNotifications__ClientErrors error;
  Proto__ClientNotifications__ClientEventExtraData* extra[1];
};

struct DiscoverySlot {
  Proto__ClientNotifications__ClientDnsPopDiscoveryResult result;
  Proto__ClientNotifications__CandidatePop* pointers[kDiscoveryPops];
  Proto__ClientNotifications__CandidatePop pops[kDiscoveryPops];
};

struct Module {
  std::mutex lock;
  std::condition_variable wake;  // signalled only to stop the upload thread
  bool stop = false;
  std::atomic<bool> initialized{false};

  Proto__ClientNotifications__ClientNotifications report;
  Proto__ClientNotifications__ClientUserInfo user_info;
  Proto__ClientNotifications__ClientErrors latest_client_error;
  // The queue: order[0..count) in recording order, oldest first; event_ptrs mirrors it as the
  // report's event list. Every slot is allocated once, with the module.
  QueueSlot slots[TELEMETRY_QUEUE_SIZE];
  QueueSlot* order[TELEMETRY_QUEUE_SIZE];
  Proto__ClientNotifications__ClientEvent* event_ptrs[TELEMETRY_QUEUE_SIZE];
  size_t count = 0;
  size_t dropped = 0;  // oldest events dropped since the last upload
  DiscoverySlot ring[TELEMETRY_DISCOVERY_RING_SIZE];
  size_t ring_index = 0;
  // The module's own steering report (it goes out with the next upload), or null.
  Proto__ClientNotifications__ClientSteeringReport* steering_report = nullptr;
  PendingBatch pending;  // a packed report the service has not acknowledged
  uint64_t refused_reports = 0;  // given up because the service refused each offer

  device_info device{};
  bool device_info_taken = false;
  VeskContext* context = nullptr;
  uint32_t pop_override = 0;  // raw in_addr word
  std::string url;
  std::atomic<int> telemetry_state{3};
  std::atomic<bool> initiated_by_user{false};
  std::atomic<int> upload_interval{60};
  std::atomic<int> forced_upload_interval{1800};
  char pop_text[16] = {};
  char server_name[512] = {};

  // Timing, in seconds since the module epoch (fixed when timing is first needed).
  uint32_t epoch = 0;
  uint32_t previous_event_time = 0;
  uint32_t state_entered_time = 0;
  std::atomic<uint32_t (*)()> clock_source{nullptr};

  thread_handle thread{};
  std::atomic<uint64_t> upload_attempts{0};

  uint32_t nowSinceEpoch();
  // Releases the extra data a slot holds (not the ring's discovery results).
  void releaseSlot(QueueSlot& slot);
  void releaseQueue();
  void releaseSteeringReport();
  // Points the report's event list at the queue.
  void linkEvents();
  // The report with its queue, in a buffer of exactly its packed size.
  std::vector<uint8_t> pack();
};

Module& module();

}  // namespace vesk::vesklib::legacy

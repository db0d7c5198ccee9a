// What the collector tests share: the library started with this folder's telemetry installed
// (the manager or the legacy collector), contexts made through the library, the report read
// back, and a clock the tests move.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TelemetryMgr.h"
#include "VeskContext.h"
#include "https_server.h"
#include "telemetry_test_util.h"
#include "vesk-api.h"
#include "vesk-context.h"
#include "vesk-process-hooks.h"
#include "vesk-telemetry-hooks.h"
#include "vesk-telemetry-legacy.h"
#include "vesk-telemetry-mgr.h"
#include "vesk-unique.h"

namespace vesk_telemetry_test {

using ReportPtr = vesk::pbc_ptr<Proto__ClientNotifications__ClientNotifications>;

inline ReportPtr unpack_report(const std::vector<uint8_t>& bytes) {
  ReportPtr report(
      proto__client_notifications__client_notifications__unpack(nullptr, bytes.size(), bytes.data()));
  EXPECT_NE(report, nullptr);
  return report;
}

inline ReportPtr unpack_report(const std::string& bytes) {
  return unpack_report(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

enum class Collector { Manager, Legacy };

inline const char* collector_name(Collector collector) {
  return collector == Collector::Manager ? "manager" : "legacy";
}

// The library initialised with telemetry, as the daemon starts it; cleaned up on destruction.
// The manager's upload thread starts only when `upload_thread` is set.
class TelemetryLibrary {
 public:
  explicit TelemetryLibrary(Collector collector, bool upload_thread = false)
      : collector_(collector) {
    vesk_telemetry_hooks hooks{};
    vesk_telemetry_fill_hooks(&hooks);
    vesk_set_telemetry_hooks(&hooks);
    if (upload_thread) {
      telemetry_mgr_enable(collector == Collector::Manager);
    } else {
      telemetry_mgr_enable_without_thread(collector == Collector::Manager);
    }
    if (vesk_is_initialized()) vesk_cleanup();
    vesk_init(VESK_FEATURE_CRYPTO | VESK_FEATURE_TELEMETRY);
  }
  ~TelemetryLibrary() {
    for (void* context : contexts_) vesk_delete_context(context);
    vesk_cleanup();
    telemetry_mgr_enable_without_thread(false);
    vesk_set_telemetry_hooks(nullptr);
  }
  TelemetryLibrary(const TelemetryLibrary&) = delete;
  TelemetryLibrary& operator=(const TelemetryLibrary&) = delete;

  // A context as the client session makes it (telemetry state 3 unless given).
  VeskContext* context(int32_t telemetry_mode = 3, const char* url = nullptr) {
    create_context_args args{};
    args.telemetry_mode = telemetry_mode;
    args.telemetry_server_url = url;
    auto* made = static_cast<VeskContext*>(vesk_create_context(&args, nullptr, nullptr));
    EXPECT_NE(made, nullptr);
    contexts_.push_back(made);
    return made;
  }
  void drop(VeskContext* made) {
    std::erase(contexts_, static_cast<void*>(made));
    vesk_delete_context(made);
  }

  ReportPtr report() const {
    return unpack_report(collector_ == Collector::Manager
                             ? vesk::vesklib::testing::telemetryMgrPackReport()
                             : vesk::vesklib::testing::legacyTelemetryPackReport());
  }

 private:
  Collector collector_;
  std::vector<void*> contexts_;
};

// Answers every upload to the service with the status *status holds when it comes, which the
// test may change at any time.
inline void answer_uploads_with(vesk::test::HttpsServer& server, const std::atomic<int>* status) {
  server.route("/pub/update", [status](const vesk::test::HttpRequest&) {
    vesk::test::HttpResponse response;
    response.status = status->load();
    return response;
  });
}

// One recorded event as the tests compare it; error is the event's error_code, -1 without.
struct EventRow {
  int state;
  int event;
  int arg;
  int error;
  bool operator==(const EventRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const EventRow& row) {
  return out << "{" << row.state << ", " << row.event << ", " << row.arg << ", " << row.error
             << "}";
}

inline std::vector<EventRow> event_rows(const Proto__ClientNotifications__ClientNotifications& r) {
  std::vector<EventRow> rows;
  for (size_t i = 0; i < r.n_events; ++i) {
    const auto* e = r.events[i];
    rows.push_back({e->has_current_state ? static_cast<int>(e->current_state) : -1,
                    static_cast<int>(e->event_type), e->has_event_arg ? static_cast<int>(e->event_arg) : -1,
                    e->has_error_code ? static_cast<int>(e->error_code) : -1});
  }
  return rows;
}

// Connect-time measures on a clock the test moves, named as the library names them.
inline vesk::rt::TimeMeasure::TimePoint g_measure_now{};
inline vesk::rt::TimeMeasure::TimePoint measure_now() { return g_measure_now; }
using MeasurePtr = vesk::fn_unique_ptr<vesk::rt::TimeMeasure, time_measure_destroy_context>;

inline MeasurePtr measure() {
  MeasurePtr m(time_measure_create_context());
  m->setClock(measure_now);
  time_measure_set_id_names(m.get());
  return m;
}

// The manager's clock, moved by the test.
class ManualClock final : public vesk::vesklib::TelemetryClock {
 public:
  uint32_t uptimeSeconds() const override { return uptime.load(); }
  uint64_t wallMs() const override { return 1700000000123ull + uptime.load() * 1000ull; }
  uint32_t wallSeconds() const override { return 1700000000u + uptime.load(); }
  std::atomic<uint32_t> uptime{0};
};

}  // namespace vesk_telemetry_test

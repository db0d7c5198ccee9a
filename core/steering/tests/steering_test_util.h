// What the steering tests share: a telemetry sink that keeps every event steering sends, packed
// and read back through protoc; and steering arguments over a temporary work folder.
#pragma once

#include <protobuf-c/protobuf-c.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "ExtraDataUtils.h"
#include "SteeringArgs.h"
#include "client_notifications.pb-c.h"
#include "https_server.h"
#include "test_support.h"
#include "vesk-curl.h"
#include "vesk-log-modules.h"
#include "vesk-process-hooks.h"

namespace steering_test {

struct SentEvent {
  int type;
  std::string packed;  // the ClientEventExtraData as sent
  std::string text() const {
    return vesk::test::protoc_decode("proto.client_notifications.ClientEventExtraData",
                                     "client_notifications.proto", packed);
  }
};

inline std::string pack(const ProtobufCMessage* message) {
  std::string out(protobuf_c_message_get_packed_size(message), '\0');
  protobuf_c_message_pack(message, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Installs itself as the telemetry (the manager, or the legacy telemetry with its current
// steering report) for its lifetime; takes every record and releases it after packing.
class TelemetrySink {
 public:
  explicit TelemetrySink(bool manager = true) {
    instance() = this;
    vesk_telemetry_hooks hooks{};
    if (manager) {
      hooks.mgr_is_enabled = [] { return true; };
      hooks.mgr_on_client_event_with_extra_data = [](int type, void*, void* extra, bool) {
        return instance()->take(type, extra);
      };
    } else {
      hooks.on_client_event_with_extra_data = [](int type, void*, void* extra) {
        return instance()->take(type, extra);
      };
      hooks.set_steering_report = [](void* report) {
        return instance()->keep(
            static_cast<Proto__ClientNotifications__ClientSteeringReport*>(report));
      };
    }
    vesk_set_telemetry_hooks(&hooks);
  }
  ~TelemetrySink() {
    vesk_set_telemetry_hooks(nullptr);
    instance() = nullptr;
  }
  TelemetrySink(const TelemetrySink&) = delete;
  TelemetrySink& operator=(const TelemetrySink&) = delete;

  std::vector<SentEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // protoc's text of every event, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const SentEvent& e : events()) out.push_back(e.text());
    return out;
  }
  std::vector<std::string> kept_reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }
  // Telemetry refuses what it is given from now on (the sender keeps and releases it).
  void refuse() { refuse_ = true; }

 private:
  static TelemetrySink*& instance() {
    static TelemetrySink* sink = nullptr;
    return sink;
  }
  bool take(int type, void* extra) {
    if (refuse_) return false;
    auto* record = static_cast<vesk::vesklib::pbs::ExtraData*>(extra);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({type, pack(&record->base)});
    }
    vesk::vesklib::pbs::telemetryFreeExtraData(&ld_steering, record);
    return true;
  }
  bool keep(Proto__ClientNotifications__ClientSteeringReport* report) {
    if (refuse_) return false;
    // Released the way its owner would: as the steering report of an extra-data record.
    auto* holder = vesk::vesklib::pbs::telemetryNewExtraData(&ld_steering).release();
    holder->steering_report = report;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kept_.push_back(vesk::test::protoc_decode("proto.client_notifications.ClientSteeringReport",
                                                "client_notifications.proto", pack(&report->base)));
    }
    vesk::vesklib::pbs::telemetryFreeExtraData(&ld_steering, holder);
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
  std::vector<std::string> kept_;
  bool refuse_ = false;
};

// Starts the stand-in and makes HTTPS requests trust its test CA (and nothing else).
inline void start_https(vesk::test::HttpsServer& server) {
  static bool initialized = [] {
    vesk_curl_global_init();
    return true;
  }();
  static_cast<void>(initialized);
  ASSERT_TRUE(server.start());
  vesk_curl_set_ca_file(server.ca_file().c_str());
}

inline vesk::test::HttpResponse answer(int status, std::string body = "") {
  vesk::test::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// Sets the file's modification time minutes back from now (forward for a negative count).
inline void age_file(const std::string& path, int minutes) {
  timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= static_cast<time_t>(minutes) * 60;
  times[1] = times[0];
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Steering arguments for a run whose cache files live in folder.
inline SteeringArgs args_in(const vesk::test::TempDir& folder) {
  SteeringArgs args;
  args.work_folder = folder.path();
  return args;
}

}  // namespace steering_test

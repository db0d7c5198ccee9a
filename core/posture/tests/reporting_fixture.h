// What the tests of posture reporting share: the library started with device posture's hooks,
// a context whose callbacks record what reaches them, the posture cache in a temporary
// directory, a recording in-tunnel request transport, the digest checked with openssl, and the
// tunnel loop's timer list and pipe handler driven by the test thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ITunnelHttp.h"
#include "VeskContext.h"
#include "posture-cache.h"
#include "posture-hooks.h"
#include "posture-requests.h"
#include "posture-run.h"
#include "posture_fixture.h"
#include "test_support.h"
#include "tunnel-loop.h"
#include "vesk-api.h"
#include "vesk-process-hooks.h"
#include "vesk-worker-pipe.h"

namespace reporting_test {

constexpr const char* kDeviceId = "6f1c0d2e-8a4b-4c3d-9e2f-1a2b3c4d5e6f";

// Starts the library once per process with device posture's hooks.
inline void start_library() {
  if (vesk_is_initialized()) return;
  vesk_process_hooks hooks{};
  vesk_posture_fill_process_hooks(&hooks);
  vesk_set_process_hooks(&hooks);
  vesk_init(VESK_FEATURES_ALL);
}

// Everything the callbacks saw; one per process (the callbacks are plain functions).
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> errors;  // slot 16
  std::vector<std::string> failures;                // slot 47: reason and code
  std::vector<int> connect_fails;                   // slot 59
  std::atomic<int> cached_used{0};                  // slot 35
  std::atomic<int> posture_data_calls{0};           // slot 31
  std::atomic<int> mock_path_calls{0};              // slot 30
  std::string mock_path;                            // what slot 30 gives
  std::vector<uint8_t> posture_data;                // what slot 31 gives
  // Slot 31 waits here while blocked (a long collection of the client's own).
  bool block_posture_data = false;
  std::condition_variable unblock;
  std::atomic<bool> in_posture_data{false};
  // Set from the device-information callback, which runs inside a collection.
  VeskContext* suspend_during_run = nullptr;

  std::vector<std::vector<uint8_t>> sent_reports;  // the recording transport
  std::vector<std::vector<uint8_t>> sent_networks;
  std::thread::id sender_thread;  // of the last report sent

  // Forgets what earlier tests saw, so that a test reads only its own (make_context calls it).
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    errors.clear();
    failures.clear();
    connect_fails.clear();
    cached_used = 0;
    posture_data_calls = 0;
    mock_path_calls = 0;
    mock_path.clear();
    posture_data.clear();
    block_posture_data = false;
    suspend_during_run = nullptr;
    sent_reports.clear();
    sent_networks.clear();
    sender_thread = {};
  }

  std::thread::id last_sender() {
    std::lock_guard<std::mutex> lock(mutex);
    return sender_thread;
  }
  size_t sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent_reports.size();
  }
  std::vector<uint8_t> last_sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent_reports.empty() ? std::vector<uint8_t>{} : sent_reports.back();
  }
  std::vector<std::pair<int, std::string>> seen_errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }
};

inline Seen& seen() {
  static Seen s;
  return s;
}

inline int device_info_fill(void*, device_info* info) {
  info->os_type = 3;
  std::strcpy(info->os_version, "12");
  std::strcpy(info->client_version_name, "4.2.1");
  std::strcpy(info->os_info[OS_INFO_NAME], "Debian GNU/Linux");
  std::strcpy(info->os_info[OS_INFO_MAJOR], "12");
  if (seen().suspend_during_run != nullptr) seen().suspend_during_run->tunnel.suspended = true;
  return 0;
}

inline callbacks recording_callbacks() {
  callbacks cb{};
  cb.get_device_info = device_info_fill;
  cb.on_veskd_notification_message = [](int error, const char* text, void*) {
    std::lock_guard<std::mutex> lock(seen().mutex);
    seen().errors.emplace_back(error, text != nullptr ? text : "");
  };
  cb.on_failure = [](void*, const char*, const char*, const char* reason, int code) {
    std::lock_guard<std::mutex> lock(seen().mutex);
    seen().failures.push_back(std::string(reason) + " " + std::to_string(code));
  };
  cb.on_connect_fail = [](void*, int result) {
    std::lock_guard<std::mutex> lock(seen().mutex);
    seen().connect_fails.push_back(result);
  };
  cb.get_cached_posture_data = [] { seen().cached_used++; };
  cb.get_posture_data = [](char* path, int size) {
    seen().mock_path_calls++;
    std::snprintf(path, static_cast<size_t>(size), "%s", seen().mock_path.c_str());
  };
  return cb;
}

// Slot 31, for the tests that give the client's own report.
inline void posture_data_cb(uint8_t* buffer, int* length, const vesk_dev_posture_config_t*, int) {
  Seen& s = seen();
  s.posture_data_calls++;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.in_posture_data = true;
  s.unblock.wait(lock, [&] { return !s.block_posture_data; });
  s.in_posture_data = false;
  std::memcpy(buffer, s.posture_data.data(), s.posture_data.size());
  *length = static_cast<int>(s.posture_data.size());
}

inline void release_posture_data() {
  {
    std::lock_guard<std::mutex> lock(seen().mutex);
    seen().block_posture_data = false;
  }
  seen().unblock.notify_all();
}

struct ContextDeleter {
  void operator()(VeskContext* ctx) const { vesk_delete_context(ctx); }
};
using ContextPtr = std::unique_ptr<VeskContext, ContextDeleter>;

inline ContextPtr make_context(const callbacks& cb) {
  start_library();
  seen().reset();
  create_context_args args{};
  args.pcap_tunnel_id = -1;
  return ContextPtr(veskCreateContext(&args, &cb, nullptr));
}

// The context's in-tunnel request handler: keeps the body of every report it is given and the
// thread that sent it, and lets the request go without an answer.
class RecordingHandler final : public vesk::vesklib::ITunnelHttpRequestHandler {
 public:
  uint64_t sendRequestAsync(std::shared_ptr<vesk::vesklib::IHttpRequest> request) override {
    const uint8_t* body = request->body();
    std::vector<uint8_t> bytes(body, body + request->bodySize());
    std::lock_guard<std::mutex> lock(seen().mutex);
    if (request->path() == "/api_v1/device_posture_report.pb") {
      seen().sent_reports.push_back(std::move(bytes));
      seen().sender_thread = std::this_thread::get_id();
    } else if (request->path() == "/api_v1/detected_networks_report.pb") {
      seen().sent_networks.push_back(std::move(bytes));
    } else {
      ADD_FAILURE() << "unexpected request " << request->path();
    }
    return ++requests_;
  }
  int init() override { return 0; }
  void destroy() override {}

 private:
  uint64_t requests_ = 0;  // under seen().mutex
};

// Installs the recording handler for every context; the always-on answer of the tunnel
// engine's switches, when given.
inline void record_transport(bool (*always_on)(const VeskContext*) = nullptr) {
  static RecordingHandler handler;
  vesk_posture_requests requests{};
  requests.tunnel_http_handler = [](const VeskContext*) -> vesk::vesklib::ITunnelHttpRequestHandler* {
    return &handler;
  };
  requests.is_always_on_enabled = always_on;
  vesk_set_posture_requests(&requests);
}

// The local messages the context's pipe holds (read out).
inline std::vector<int32_t> pipe_locals(VeskContext* ctx) {
  std::vector<int32_t> out;
  while (worker_pipe_read_records(&ctx->pipe, [&](const internal_msg& msg) {
           out.push_back(internal_msg_kind(msg));
           return true;
         }) > 0) {
  }
  return out;
}

// The stand-in posture framework answering from the fixture document, its calls traced to
// `trace`, with the running guard's "second" shortened.
inline void use_stand_in_framework(const std::string& trace) {
  posture_test::use_trace(trace);
  posture_test::use_fixture_file(posture_test::fixture("framework-answers.json"));
  start_library();
  vesk_dev_posture_set_pace(std::chrono::milliseconds(10));
}

// A small packed report of `products` products (each adds about 40 bytes).
inline std::vector<uint8_t> packed_report(uint32_t version, int products = 1,
                                          const std::string& name = "Example Antivirus") {
  posture_report report;
  report.set_posture_config_version(version);
  for (int i = 0; i < products; ++i) {
    auto* p = report.add_products();
    p->set_type(proto::antimalware);
    p->set_product_name(name);
    p->set_vendor_name("Example AV Labs");
  }
  return posture_report_pack_protobuf(report);
}

inline std::string to_text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::string decode_report(const std::vector<uint8_t>& bytes) {
  return vesk::test::protoc_decode("proto.dtls_cmd_v2.DevicePostureReportReq",
                                   "dtls_commands_v2.proto", to_text(bytes));
}

// HMAC-SHA256 of the message with the hex key, by the openssl program.
inline std::string openssl_hmac(const std::string& key_hex, const std::string& message) {
  vesk::test::TempDir dir;
  vesk::test::write_file(dir.file("message"), message);
  std::string out;
  EXPECT_EQ(vesk::test::run_command("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key_hex +
                                        " -r " + dir.file("message"),
                                    &out),
            0)
      << out;
  return out.substr(0, out.find(' '));
}

// The tunnel loop as far as posture needs it: the context's timer list and worker pipe, served
// by the engine's own pipe handler on the calling thread.
class LoopDriver {
 public:
  explicit LoopDriver(VeskContext* ctx) : ctx_(ctx) {
    link_.pipe = &ctx->pipe;
    link_.timers = ctx->timer.get();
    link_.cb.user_data = this;
    link_.cb.report_failure = [](void* ud, const char*, const char*, const char* text, int code) {
      auto* self = static_cast<LoopDriver*>(ud);
      self->reports.push_back(std::string(text) + " " + std::to_string(code));
    };
  }
  // One pass: the timers that are due after `seconds`, then every message of the pipe. The
  // pipe handler's result (what would end the loop).
  int pass(int64_t seconds = 0) {
    timer_advance(ctx_->timer.get(), seconds, 0);
    bool data_for_remote = false;
    last_ = tunnel_loop_handle_pipe_messages(&link_, &data_for_remote);
    if (last_ != 0) ended = last_;
    return last_;
  }

  std::vector<std::string> reports;
  int ended = 0;

 private:
  VeskContext* ctx_;
  tunnel_link link_;
  int last_ = 0;
};

// The posture cache in a directory of the test.
class CacheDir {
 public:
  CacheDir() {
    set_dp_cache_device_id(kDeviceId);
    set_dp_cache_location(dir_.path().c_str(), DP_CACHE_LOCATION_SYSTEM);
  }
  const std::string& path() const { return dir_.path(); }
  std::string cache_file() const { return dir_.file("dp_cache"); }
  std::string config_file() const { return dir_.file("dp_cache_config"); }
  // What a read of the cache for this version and product set gives (empty: nothing usable).
  static std::vector<uint8_t> read(uint32_t version = 0, uint64_t products = 0) {
    std::vector<uint8_t> out(VESK_POSTURE_PB_CAPACITY);
    uint32_t length = 0;
    read_dp_from_cache(out.data(), static_cast<uint32_t>(out.size()), &length, version, products);
    out.resize(length);
    return out;
  }

 private:
  vesk::test::TempDir dir_;
};

}  // namespace reporting_test

// What the tunnel connect tests share: a library context with a recording callbacks record
// whose device-information slot fills a fixed description (the platform's part).
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VeskContext.h"
#include "test_device.h"
#include "register-messages.h"
#include "tunnel_test_util.h"

namespace vesk::tunnel_test {

// What the context's callbacks saw.
struct ConnectRecord {
  // Guards the four vectors below; the atomics are read and written without it. A test that reads
  // a vector directly while callbacks may still run must hold it.
  std::mutex mutex;
  std::vector<std::string> reports;  // "category|function|text|code"
  std::vector<int> connecting;       // progress codes of slot 1
  std::vector<std::string> notices;  // slot 16: "error|text"
  std::vector<std::string> servers;  // slot 57: "name|id|group"
  std::atomic<int> device_fills{0};
  std::atomic<int> region_notices{0};  // slot 26: a China PoP
  // Non-zero makes the device-information slot return this value and leave the description
  // unfilled.
  std::atomic<int> device_result{0};
  std::atomic<int> disconnected{0};
  std::atomic<int> disconnect_error{0};
  // Takes the mutex itself, and std::mutex is not recursive, so the caller must not already hold
  // it.
  int count_reports(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    // rfind with position 0 can match only at the start: "a|f" counts "a|f|x|1" but not "b|a|f|1".
    // An empty prefix counts every report.
    for (const std::string& r : reports) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

// The lambdas capture nothing, so each finds its record through its arguments: some slots receive
// the user data itself, others the context, whose user_data must then be a ConnectRecord.
inline callbacks recording_callbacks() {
  callbacks cb{};
  cb.get_device_info = [](void* context, device_info* info) {
    auto* r = static_cast<ConnectRecord*>(static_cast<VeskContext*>(context)->user_data);
    // Counted before the result is checked, so refused calls are included.
    r->device_fills++;
    if (r->device_result != 0) return r->device_result.load();
    fill_test_device(info);
    return 0;
  };
  cb.on_connecting = [](int code, int, void* ud) {
    auto* r = static_cast<ConnectRecord*>(ud);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->connecting.push_back(code);
  };
  cb.on_failure = [](void* ud, const char* category, const char* function, const char* text,
                     int code) {
    auto* r = static_cast<ConnectRecord*>(ud);
    std::lock_guard<std::mutex> lock(r->mutex);
    // The three strings must not be null, as they are joined into one std::string.
    r->reports.push_back(std::string(category) + "|" + function + "|" + text + "|" +
                         std::to_string(code));
  };
  cb.on_veskd_notification_message = [](int error, const char* text, void* ud) {
    auto* r = static_cast<ConnectRecord*>(ud);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->notices.push_back(std::to_string(error) + "|" + text);
  };
  cb.on_server_info = [](const char* name, uint32_t id, const char* group, void* ud) {
    auto* r = static_cast<ConnectRecord*>(ud);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->servers.push_back(std::string(name) + "|" + std::to_string(id) + "|" + group);
  };
  cb.on_region_notice = [](void* context) {
    static_cast<ConnectRecord*>(static_cast<VeskContext*>(context)->user_data)->region_notices++;
  };
  cb.on_disconnected = [](void* context, int error, int) {
    auto* r = static_cast<ConnectRecord*>(static_cast<VeskContext*>(context)->user_data);
    // Stored before the counter rises, so a test that waits for disconnected to change then reads
    // the error belonging to that disconnect.
    r->disconnect_error = error;
    r->disconnected++;
  };
  return cb;
}

// A context whose callbacks record into `record`.
inline std::unique_ptr<VeskContext> make_test_context(ConnectRecord* record,
                                                      const callbacks& cb = recording_callbacks()) {
  // The context gets only a raw pointer to the record, so the record must outlive it.
  create_context_args args{};
  args.user_data = record;
  return std::unique_ptr<VeskContext>(veskCreateContext(&args, &cb, nullptr));
}

}  // namespace vesk::tunnel_test

// What the tunnel connect tests share: a library context with a recording callbacks record
// whose device-information slot fills a fixed description (the platform's part), and a stand-in
// for the in-tunnel request transport that carries the registration through the test PoP.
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
#include "control_channel_transport.h"
#include "register-messages.h"
#include "tunnel_test_util.h"

namespace vesk::tunnel_test {

// What the context's callbacks saw.
struct ConnectRecord {
  std::mutex mutex;
  std::vector<std::string> reports;  // "category|function|text|code"
  std::vector<int> connecting;       // progress codes of slot 1
  std::vector<std::string> notices;  // slot 16: "error|text"
  std::vector<std::string> servers;  // slot 57: "name|id|group"
  std::atomic<int> device_fills{0};
  std::atomic<int> region_notices{0};  // slot 26: a China PoP
  std::atomic<int> device_result{0};
  std::atomic<int> disconnected{0};
  std::atomic<int> disconnect_error{0};
  int count_reports(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const std::string& r : reports) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

inline void fill_test_device(device_info* d) {
  d->device_id = 0x0000A1B2C3D4E5F6ULL;
  d->conn_type = 3;  // wired
  d->os_type = 3;    // Linux
  d->device_category = 2;
  d->client_version_number = 1234;
  d->device_uptime = 1700000000;
  std::snprintf(d->os_version, sizeof(d->os_version), "12");
  std::snprintf(d->device_type, sizeof(d->device_type), "Debian");
  std::snprintf(d->cpu_architecture, sizeof(d->cpu_architecture), "x86_64");
  std::snprintf(d->client_version_name, sizeof(d->client_version_name), "1.0.0.1234");
  register_visible_device_id(d->device_id, d->visible_device_id);
  std::snprintf(d->visible_device_name, sizeof(d->visible_device_name), "lab-host");
  std::snprintf(d->device_mac_address, sizeof(d->device_mac_address), "f6:e5:d4:c3:b2:a1");
  std::snprintf(d->device_uuid, sizeof(d->device_uuid), "4c4c4544-0000-1000-8000-000000000001");
  d->client_release_group = 1;
  d->num_all_mac_addresses = 2;
  std::snprintf(d->all_mac_addresses[0], 50, "f6:e5:d4:c3:b2:a1");
  std::snprintf(d->all_mac_addresses[1], 50, "02:00:00:00:00:02");
}

inline callbacks recording_callbacks() {
  callbacks cb{};
  cb.get_device_info = [](void* context, device_info* info) {
    auto* r = static_cast<ConnectRecord*>(static_cast<VeskContext*>(context)->user_data);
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
    r->disconnect_error = error;
    r->disconnected++;
  };
  return cb;
}

// A context whose callbacks record into `record`.
inline std::unique_ptr<VeskContext> make_test_context(ConnectRecord* record,
                                                      const callbacks& cb = recording_callbacks()) {
  create_context_args args{};
  args.user_data = record;
  return std::unique_ptr<VeskContext>(veskCreateContext(&args, &cb, nullptr));
}

// The registration's stand-in transport, through the PoP process's control FIFO.
inline std::unique_ptr<ControlChannelTransport> pop_control_transport(PopProcess* pop) {
  return std::make_unique<ControlChannelTransport>(
      [pop](const std::string& line) { return pop != nullptr && pop->control(line); });
}

inline sockaddr_storage ipv4_address(const char* text, uint16_t port = 0) {
  sockaddr_storage a{};
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, text, &in->sin_addr);
  return a;
}

}  // namespace vesk::tunnel_test

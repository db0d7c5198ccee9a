// A fixed device description, as the platform layer's device-information callback would fill
// it: for the tunnel connect tests and the benchmark client, which measure the tunnel rather
// than the platform's readers.
#pragma once

#include <cstdio>

#include "register-messages.h"

namespace vesk::tunnel_test {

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

}  // namespace vesk::tunnel_test

// The device description that registration sends and that the platform's device-information
// callback fills: a plain record of fixed-width texts, so that it can live in the library context
// and cross the callback boundary as it is.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t MAX_MAC_ADDRESSES_COUNT = 12;
constexpr size_t DEVICE_INFO_OS_INFO_COUNT = 11;

// Indexes of device_info::os_info, the OS details that the platform reads.
enum os_info_index {
  OS_INFO_FULL_VERSION = 0,
  OS_INFO_NAME = 1,
  OS_INFO_COMPUTER_TYPE = 2,
  OS_INFO_OS_ARCHITECTURE = 3,
  OS_INFO_HOST_NAME = 4,
  OS_INFO_BUILD_VERSION = 5,
  OS_INFO_BUILD = 6,
  OS_INFO_MAJOR = 7,
  OS_INFO_MINOR = 8,
  OS_INFO_PATCH = 9,
  OS_INFO_BUILD_NUM = 10,
};

// The device description that the platform's device-information callback fills (zeroed
// before each fill); every text is NUL-terminated within its width.
struct device_info {
  uint64_t device_id;
  int32_t conn_type;        // proto.client_conn_type numbering
  int32_t os_type;          // proto.ClientOsType numbering (3 Linux)
  int32_t device_category;  // proto.device_category numbering
  uint32_t client_version_number;
  uint64_t device_uptime;
  char os_version[20];
  char device_type[20];
  char cpu_architecture[20];
  char client_version_name[20];
  char visible_device_id[50];
  char visible_device_name[50];
  char device_mac_address[50];
  char device_uuid[50];
  int32_t client_release_group;
  uint32_t num_all_mac_addresses;
  char all_mac_addresses[MAX_MAC_ADDRESSES_COUNT][50];
  char os_info[DEVICE_INFO_OS_INFO_COUNT][50];
};

// What the device tells the PoP about itself at registration, read from the kernel's interface
// list, uname, sysinfo, the host name and the distribution's release files; and lookups of an
// interface's hardware and IPv4 address. Every getter returns a usable value; only the
// interface lookups report errors. No state; any thread may call them.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform-ops.h"
#include "register-messages.h"

// The eight little-endian bytes "UNKNOWN\0".
constexpr uint64_t kFallbackDeviceId = 0x004E574F4E4B4E55ULL;
constexpr size_t kOsInfoFieldSize = 50;

// Text getters leave a NUL-terminated text of at most size - 1 characters.
void vesk_get_linux_device_type(char* buffer, size_t size);
void vesk_get_linux_cpu_architecture(char* buffer, size_t size);
void vesk_get_linux_os_version(char* buffer, size_t size);
void vesk_get_linux_node_name(char* buffer, size_t size);
int vesk_get_linux_conn_type();
int vesk_get_linux_device_category();
// The boot time in seconds since the epoch; 0 when sysinfo fails.
uint64_t vesk_get_linux_device_uptime();
// The first link-layer interface's MAC (loopback skipped) as a little-endian number.
uint64_t vesk_get_linux_device_id();
// Fills the OS block of device_info (DEVICE_INFO_OS_INFO_COUNT texts); null does nothing.
void vesk_fill_linux_os_info(char (*block)[kOsInfoFieldSize]);

// The getters above as the platform callback table takes them.
DeviceInfoGetters vesk_linux_device_info_getters();

// "aa:bb:cc:dd:ee:ff" of the interface; 0, -22 (index below 1 or no buffer), -28 (size below
// 18), minus errno (the list cannot be read), -97 (not a 6-byte address), -5 (formatting), or
// -2 (no link-layer entry for the interface).
int vesk_get_interface_mac_address(int interface, char* buffer, size_t size);
// The interface's first IPv4 address with port 0; 0, -22, minus errno, or -2 (none).
int vesk_get_interface_ipv4_address(int interface, sockaddr_storage* address);
// The interface's first IPv4 address (network byte order), 0 when it has none.
uint32_t vesk_get_interface_ipv4(int interface);

// The release-file texts, without file access (null for a missing file).
// Copies the value of key from an os-release text into destination (kOsInfoFieldSize bytes);
// false and destination untouched when the key is missing.
bool os_release_value(const char* text, const char* key, char* destination);
void os_version_from_texts(const char* os_release, const char* redhat_release,
                           const char* fedora_release, char* buffer, size_t size);
// The os-release fields of the OS block (full version, name, major, minor and patch).
void os_info_from_os_release(const char* os_release, char (*block)[kOsInfoFieldSize]);

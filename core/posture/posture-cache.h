// The posture cache: the last packed posture report on disk ("dp_cache"), with the posture
// configuration version and the product set it was collected for, so that a sign-in or a PoP
// request is answered at once while it is fresh. The file is a verified record: a keyed digest
// over its body and the device id; a file that fails the check, has expired (7 days), lies in
// the future or does not fit the request is deleted. Files are written atomically with mode
// 0600, under a process mutex and an advisory record lock that other programs sharing the file
// take too. An in-memory copy of the last report handled is served as the status page
// "vesklib/device-posture/cache.json". One process-wide instance; every entry point may be
// called from any thread and none throws. Logs on "dpCache".
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vesk-log.h"

extern log_desc ld_dpcache;

constexpr uint32_t DP_CACHE_LOCATION_SYSTEM = 0;
constexpr uint32_t DP_CACHE_LOCATION_USER = 1;
constexpr int64_t DP_CACHE_VALIDITY_SEC = 604800;
constexpr size_t DP_CACHE_INTEGRITY_KEY_SIZE = 32;
constexpr size_t DP_CACHE_INTEGRITY_TEXT_SIZE = 23;

// The files live in `directory` ("dp_cache", and "dp_cache_config" for type 0); missing
// directories are made (0700). Writes and clears use type 0, reads the type set last.
void set_dp_cache_location(const char* directory, uint32_t type);
// An empty id changes nothing.
void set_dp_cache_device_id(const char* device_id);
// The digest's key (32 bytes) and text (23 characters), shared by every program that reads or
// writes the files; the build gives the defaults. False (nothing changed) for other sizes.
bool dp_cache_set_integrity_secret(const uint8_t* key, size_t key_length, const char* text);

// Reports of 9 bytes or less are not written.
void write_dp_to_cache(const uint8_t* data, int32_t length, uint32_t version, uint64_t products);
// *length stays 0 unless a usable entry was found: same version (0 = any), every requested
// product bit present, younger than 7 days, not in the future, and no larger than capacity.
// A file found unusable is deleted.
void read_dp_from_cache(uint8_t* out, uint32_t capacity, uint32_t* length, uint32_t version,
                        uint64_t products);
void clear_dp_cache();
std::vector<uint8_t> get_dp_cache_memory_copy();
void set_dp_cache_memory_copy(const uint8_t* data, size_t length);

// The verified record form, shared with the refresher's last-configuration file:
// {"body": body, "hash": 64 lower-case hex digits of HMAC-SHA256 over text, device id and the
// body's compact serialisation with sorted keys}.
std::string dp_record_digest(const nlohmann::json& body);
nlohmann::json wrap_dp_record(const nlohmann::json& body);
// The body when the stored digest matches; nothing when it differs. A missing member or one of
// the wrong type throws (the JSON library's errors).
std::optional<nlohmann::json> verify_dp_record(const nlohmann::json& record);
// Reads a record file of the cache's directory: its text, at most a few kilobytes more than
// any record the cache writes; throws when it cannot be read.
std::string dp_cache_read_record_file(const std::string& path);
// Writes the compact record atomically, mode 0600; throws on failure.
void dp_cache_write_record_file(const std::string& path, const nlohmann::json& record);
// The refresher's last-configuration file (empty before a type-0 location is set).
std::string dp_cache_last_config_path();

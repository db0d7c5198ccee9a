// The daemon's own small settings file, "settings.json" in the data directory: the user's
// initial PoP address and office-mode detection preference, set and read over the command
// channel. A different file from the client library's per-account settings. Called from the
// service thread only.
#pragma once

#include <cstddef>

#include "vesk-unique.h"

// <data dir>/settings.json, built once.
const char* settings_path();

// The stored object; none for a missing file, or (logged) for one that is not a JSON object,
// which is then moved aside to "settings.json.bad" (replacing an earlier one).
vesk::cjson_ptr settings_load();
// The object of a settings text; none (logged) when it is not a JSON object.
vesk::cjson_ptr settings_parse(const char* text, size_t len);
// Writes the object without indentation, atomically with mode 0600.
bool settings_store(const cJSON* object);

// Stores the address, or removes it for an empty or null text. Refuses an address that is
// longer than 63 characters or holds a space, a control character or DEL.
bool set_initial_pop_addr(const char* address);
// Copies the stored address when it is non-empty and shorter than the buffer.
bool settings_get_string(char* buffer, size_t size);
bool settings_object_get_string(const cJSON* object, char* buffer, size_t size);
bool set_office_mode_detection(bool enabled);
// True when the preference is stored as a JSON boolean; its value goes to *out.
bool settings_get_bool(bool* out);
bool settings_object_get_bool(const cJSON* object, bool* out);

// An initial PoP address as the setters and the connect defaults accept it.
bool initial_pop_addr_valid(const char* address);

// A stable text that identifies the machine: the DMI product UUID, or the systemd machine id
// when the firmware gives none. Read once per process and kept.
#pragma once

#include <cstddef>

#include "vesk-log.h"

// Room for the identity (at most 36 bytes) and its NUL.
constexpr size_t kMachineUuidSize = 37;

// Copies kMachineUuidSize bytes (the identity and NUL padding) into out. Returns 0, -22 for a
// null output or one smaller than kMachineUuidSize, or -1 when no source could be read (a
// later call tries again). Logs through the caller's descriptor.
int get_machine_uuid(const log_desc* ld, char* out, size_t out_size);

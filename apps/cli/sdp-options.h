// The start options of vesk-sdp: they fill the connection record that a connect sends, and can
// save it to a profile file, fill unset options from one, or show one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client-cfg.h"

constexpr int kOptionsDone = -4;            // a help screen, the version option or a shown profile
constexpr int kOptionsInvalid = -1;         // invalid usage
constexpr int kOptionsProfileFailed = -2;   // a profile could not be loaded or shown
constexpr int kOptionsResolvConflict = -3;  // systemd-resolved together with DNS append

// Fills sdp().cfg (and the client-side foreground and no-sso flags) from the arguments. A
// password given as an option value is wiped from the argument memory once copied; the bare
// option asks for it instead.
int populate_cfg_with_args(int argc, char** argv, client_cfg* cfg, const char* user_dir,
                           uint8_t headless);

// The callback of read_tagged_fields for profile records.
void load_cfg_field(void* record, uint16_t tag, uint64_t value, const void* bytes, size_t length);

// Whether an argument (as typed, "--name" or "--name=value") selects the option of that full
// name under the parser's prefix rule.
bool option_selects(const char* argument, const char* option_name);
// The argument line for the log: option values of the start options masked, whatever form the
// option takes; the password option always as "--password=****".
void format_args_for_log(int argc, char** argv, char* out, size_t size);

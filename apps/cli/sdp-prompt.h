// Answers typed on standard input (each read waits at most 300 seconds), headless detection,
// and the run's signals. The prompt text itself is logged by the caller just before the read.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kInputTimeoutSec = 300;

// True when at least one byte was read within the time limit; the buffer is zeroed first and
// not terminated.
bool fgetsTimeout(char* buffer, size_t size);
// One line without its line end, echo off when asked (and standard input is a terminal);
// empty lines are skipped. A line longer than the buffer is refused whole, and its rest is not
// left for the next prompt. The length of the text, 0 when none came.
size_t read_line(char* buffer, size_t size, bool echo_off);
// Asks until six digits and the line end are typed; the digits into pin (8 bytes) when given.
bool vesk_read_pin_from_user(char* pin, uint32_t* out, bool sms);
bool prompt_user_upload_support_file();
// One answer character of a yes/no question, within the time limit: 'y' or 'Y' means yes.
bool read_yes_no();

// Sets the connection record's headless flag: 0 when DISPLAY or WAYLAND_DISPLAY is set.
void check_headless();

// The daemon has a setup_signal of its own, so the command line's is in a namespace of its own.
namespace vesk::cli {
void setup_signal();
}  // namespace vesk::cli
// Acts on a signal that arrived since the last call: logs it and, during a connect, sends the
// disconnect. True when the run has been interrupted (now or earlier).
bool sdp_check_signal();

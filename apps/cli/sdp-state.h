// The process-wide state of one vesk-sdp run: the connection record that the start options,
// the prompts and the actions fill, and the flags that the action, the reply loop and the
// signal handler share. vesk-sdp is single-threaded; only the signal handler writes
// asynchronously, and only to the two signal fields.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "client-cfg.h"

constexpr size_t kUserDirSize = 256;

struct sdp_state {
  client_cfg cfg;
  // Kept in the client: they steer the reply loop and the credential prompts.
  bool foreground;
  bool no_sso;
  char user_dir[kUserDirSize];
  const char* program;  // argv[0]
  bool json_mode;
  bool connecting;
  bool json_printed;
  uint8_t location_retries;  // code-87 replies seen during this start
  bool awaiting_update;      // the update action: the daemon's update progress is an answer
  bool not_connected;        // the connect was given up (a browser needed, a code not read)
  bool request_unsent;       // a request of the dialogue could not be sent: the daemon is gone
  bool reply_unknown;        // the answer was a command this client does not know
  int last_status_code;      // the status code of the last Status reply the run acted on
  int update_failure;        // the status of an update the daemon refused or failed, 0 if none
  // Written by the signal handler.
  volatile sig_atomic_t interrupted;
  volatile sig_atomic_t caught_signal;
  // The last signal the main flow has acted on.
  int handled_signal;
};

sdp_state& sdp();
// Back to a fresh run (the tests run several in one process).
void sdp_reset();

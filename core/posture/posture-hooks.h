// How device posture plugs into the library, which sits below it: the posture entries of the
// library's process hooks (locks, stop, the report state and the threads' end) and the posture
// hooks the library, the tunnel engine and the sign-in code call (vesk-posture-state.h). The
// daemon calls vesk_posture_fill_process_hooks on its hook table before vesk_init.
#pragma once

struct vesk_process_hooks;

// Fills the posture entries of the table, installs the posture hooks and the configuration
// parser, and registers the "dpCache" log module.
void vesk_posture_fill_process_hooks(vesk_process_hooks* hooks);

// The process's last posture step: the posture thread and the cache refresher are stopped and
// waited for, then the report state is released.
void vesk_posture_process_stop();

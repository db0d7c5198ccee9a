// The client session driver: one connect request becomes one run of the client library on the
// "runclient_daemon" thread, kept going until the user disconnects, the run fails for good, or
// the daemon stops. The service's dispatcher and the daemon's start-up and signal handling call
// these; codes are ERR_* codes, negative on return.
//
// A run passes through preflight, tunnel creation, the unauthenticated tunnel and the tunnel
// loop, as often as the retry policy allows: connectivity errors are retried five times 5 s
// apart (a network change starts the count again), a network change during preflight retries
// at once, and a run started by the service at boot with connect-on-boot set retries every
// 10 s until a close; authentication and policy codes end it.
#pragma once

#include <cstdint>

struct client_cfg;
struct connect_arg;
struct tunnel_info;
struct tunnelless_config_t;

// Starts a run for the configuration: 0 started, -1 refused (a run is active), -7 the context
// could not be created. A repeated connect while a headless sign-in waits restarts the login
// thread on the running context and answers 0.
int run_client(client_cfg* cfg);
// Asks the running run to end (a user's disconnect, the daemon's shutdown).
void veskclient_close();
// Releases the thread of a run that has ended; a run still going is left alone. The next
// run_client does it too; call it when no run follows (the daemon's shutdown).
void veskclient_join();
// The network changed: the running context reconnects and the loop wakes up. Always 0.
int veskclient_wakeup();
// The experience-monitoring link: stopped, and destroyed at daemon shutdown. The daemon runs
// without it (no link is created), so both only log that there is none.
void veskclient_stop_dem();
void veskclient_shutdown_dem();
// Office mode from a tunnelless configuration a network change or the tunnelless handler
// fetched (null: none), for the stored account and formation, reported to the
// experience-monitoring link.
void office_detection_publish_config(const tunnelless_config_t* record);
// True when an active site black-list pin exists for the configuration's stored names.
bool site_blacklist_configure(const client_cfg* cfg);
// The site black list of "<data dir>/config/" under the session's policy (window 3600 s, retry
// 60 s plus up to 10 s), in the shapes of the library table's entries (session-neighbours.h)
// that the daemon installs.
int session_blacklist_handle_notice(void* context, const char* account, const char* user,
                                    bool enabled, void (*notice)(const char* text));
bool session_blacklist_next_retry_delay(const char* account, const char* user, bool enabled,
                                        int64_t* delay_ms);
void session_blacklist_clear();
// At service start: the UI's configuration frame from the latest stored credential.
void publish_stored_configuration();
// At service start: the posture cache refresher on a context of its own (0, or -18).
int initialize_background_device_posture_collection();
// At daemon shutdown, before the library is cleaned up: stops that refresher and deletes its
// context.
void release_background_device_posture_collection();
// The version block logged before every connect and at service start.
void log_client_version();

// The connect arguments of a run from the daemon's record of its request and the credential
// chosen for it; the one conversion between the two.
void build_connect_args(const client_cfg& cfg, connect_arg* args);

// Whether a code is one of the connectivity errors the loop retries (either sign).
bool session_is_connectivity_error(int code);
// How many times faster than real time the loop's retry waits pass (1 by default). Tests pace
// the 5 s and 10 s waits in milliseconds with it.
void session_driver_set_time_scale(unsigned scale);
unsigned session_driver_time_scale();

// The two steps of a pass that reach outside the device: the network preflight checks and the
// tunnel creation (the library's by default; an empty entry keeps the library's). Tests put a
// step of their own in front of the library's to reach the loop's rarer paths.
struct session_driver_steps {
  int (*preflight)(void* context, const connect_arg* args, tunnel_info* info);
  int (*tunnel_create)(void* context, const connect_arg* args, tunnel_info* info);
};
void session_driver_set_steps(const session_driver_steps* steps);
// The steps in force, the library's in the empty entries; the class-based connection session
// takes them too unless it was given its own.
session_driver_steps session_driver_current_steps();

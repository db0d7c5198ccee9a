// The client session driver: one connect request becomes one run of the client library on the
// "runclient_daemon" thread, kept going until the user disconnects, the run fails for good, or
// the daemon stops. The service's dispatcher and the daemon's start-up and signal handling call
// these; codes are ERR_* codes, negative on return.
#pragma once

struct client_cfg;

// Starts a run for the configuration: 0 started, -1 refused (a run is active), -7 the context
// could not be created.
int run_client(client_cfg* cfg);
// Asks the running run to end (a user's disconnect, the daemon's shutdown).
void veskclient_close();
// The network changed: the running context reconnects and the loop wakes up.
int veskclient_wakeup();
// True when an active site black-list pin exists for the configuration's stored names.
bool site_blacklist_configure(const client_cfg* cfg);
// At service start: the UI's configuration frame from the latest stored credential.
void publish_stored_configuration();
// At service start: the posture cache refresher on a context of its own (0, or -18).
int initialize_background_device_posture_collection();
// The version block logged before every connect and at service start.
void log_client_version();

// The dispatcher's rows that run the client session: Status and Statistics (the status text or
// the full status document), Connect, Disconnect, SMS_needed and add_user. They reach the
// session through the driver calls of service-session.h and answer through the send family.
// Service thread only; Disconnect's wait for the run's end is the disconnect lane's
// (answer-later.h), which sends its answer, and a Connect's silent update is the update lane's,
// after which the Connect goes on on the service thread. A Connect that comes while that wait
// for a run's end is under way waits behind it on the disconnect lane in the same way.
#pragma once

#include "common/ipc.pb-c.h"

void service_server_handle_get_status_text(bool json);
void service_server_connect(const IPCCommand* cmd, int source);
void service_server_disconnect();
void service_server_send_sms();
void service_server_add_user(const IPCCommand* cmd);
// A credential file a request names (Users, Connect, add_user) must pass the credential path
// rule before anything reads it: true, with the refusal sent, when it does not.
bool service_cred_path_refused(const IPCCfg* cfg);

// The update check of a Connect that asks for one. With an update ready to install or needed,
// mode 2 offers it to the client (update_start: the Connect ends there) and mode 1 installs it
// silently before the run, on the update lane.
enum class connect_update { none, offered, install };
connect_update service_connect_check_update();
// The silent installation (on the update lane): true when an installer was handed the package
// and the Connect ends (the daemon goes on serving until the package's scripts restart it).
bool service_connect_install_update();

// How long Disconnect waits for the run to end: this many checks, this far apart.
void service_set_disconnect_wait(int checks, int interval_ms);

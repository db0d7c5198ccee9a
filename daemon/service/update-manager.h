// The update manager keeps the client up to date on generic distributions: its thread
// "update_manager" asks the update service, at a random moment of the first five minutes and
// then every twelve hours, whether a newer client exists, fetches the package and announces it
// as ready to install. Installing happens on request (the update command, or a connect when the
// tenant's policy installs silently). The tenant's upgrade mode, from the PoP's configuration
// and the tunnelless configuration, gates all of it. The daemon does not start it on IGEL OS.
// It logs on "update_mngr".
//
// The mode, the state and the pending update are guarded by one lock, never held across a
// request to the service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/ipc.pb-c.h"
#include "update-client.h"

// The tenant's upgrade modes.
enum upgrade_mode : int {
  NO_AUTOMATIC_UPGRADE = 0,
  AUTOMATIC_UPGRADE_SILENT = 1,
  AUTOMATIC_UPGRADE_WITH_NOTIFICATION = 2,
};

// Where set_upgrade_mode hands a mode: the manager installs its entry while it runs. Without
// one (a device whose manager did not start) a mode is logged and changes nothing.
struct update_manager_calls {
  // The mode for an account; unless forced, only the running client's account may set it.
  void (*set_upgrade_mode)(int mode, const char* account, bool forced) = nullptr;
};
// Installs the entries; an empty table takes them away again.
void update_manager_set_calls(const update_manager_calls& calls);

// Hands the mode to the installed manager (any thread). The manager ignores an empty account
// and an unchanged mode; a non-zero mode makes the thread check at once.
void set_upgrade_mode(int mode, const char* account, bool forced);

// The manager's entry behind set_upgrade_mode: ignored for an empty account and an unchanged
// mode, and unless forced when no client runs or the running client's account is another one
// (its first 64 characters). A non-zero mode makes the next pass check at once.
void update_manager_set_upgrade_mode(int mode, const char* account, bool forced);

// Starts the thread for the running version; false when it runs already or cannot start.
bool update_manager_start(const client_version& current);
// Stops a running request, joins the thread and forgets the pending update; false when the
// manager was not running.
bool update_manager_stop();

int update_manager_get_mode();
UpdateStatus update_manager_get_state();
// The pending version, when the mode allows updates and a package is ready to install.
bool update_manager_get_pending_version(char* buffer, size_t size);
// Installs the pending package, or asks the service and installs what it offers: Installing
// once an installer was handed the package, else what stopped it. Not silent (the update
// command): refused with Not_allowed under mode 0, and the result goes to the clients.
UpdateStatus update_install_command(bool silent);
// A downloaded package is ready: kept as pending and, unless the mode is 0, announced.
void update_manager_mark_ready_to_install(const char* version, const char* package);
void update_manager_reset_state();

// The thread's own schedule: one pass after each wake-up acts on the state when its delay has
// passed (monotonic clock). Kept apart so that the schedule can run on a test's clock.
struct update_schedule {
  update_record last;  // the last service answer
  uint64_t last_check_ms = 0;
  uint8_t download_failures = 0;
  int64_t download_retry_delay_ms = 0;
};
// The delay until the next check or re-check, counted from the last one.
int64_t update_manager_get_check_delay();
void update_manager_set_check_delay(int64_t ms);
void update_manager_pass(update_schedule* schedule);

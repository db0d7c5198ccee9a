// The daemon's update manager as the rest of the daemon reaches it: the tenant's upgrade mode,
// which the PoP's configuration (through the client session) and the tunnelless configuration
// (through the user-identity handler) carry.
//
// The manager itself (its thread, the update service's queries, downloads and installs) is not
// part of this build. Until one is installed with update_manager_set_calls the daemon is a
// device whose update manager did not start: a mode is logged and changes nothing, so the mode
// stays 0 (no automatic upgrade).
#pragma once

struct update_manager_calls {
  // The mode (0 no automatic upgrade, 1 silent, 2 with notification) for an account; unless
  // forced, only the running client's account may set it.
  void (*set_upgrade_mode)(int mode, const char* account, bool forced) = nullptr;
};
// Installs the manager's entries; an empty table takes them away again.
void update_manager_set_calls(const update_manager_calls& calls);

// Hands the mode to the installed manager (any thread).
void set_upgrade_mode(int mode, const char* account, bool forced);

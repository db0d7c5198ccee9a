// The library API's entries of network awareness, and the hooks this module gives the
// library's start-up. The daemon calls vesk_network_fill_process_hooks on its hook table
// before vesk_init.
#pragma once

#include <cstdint>

struct VeskContext;
struct connect_arg;
struct tunnel_info;
struct nat64_args;
struct vesk_process_hooks;
struct tunnelless_collector_instance;

// Fills the network entries of the table (the captive-portal stop request, the return-value
// self-check), registers this module's own log module and makes every new context get this
// platform's network tests.
void vesk_network_fill_process_hooks(vesk_process_hooks* hooks);

// network_preflight_checks for the client loop; its result unchanged.
int vesk_network_preflight_checks(void* context, const connect_arg* args, tunnel_info* info);

// Office-mode detection outside the preflight: through the given collector (or one on the
// system's default network), for the account (0: any) and the context's formation, into the
// context's office-mode result. On success the result's office flags go to the record and its
// detection-failed flag is cleared; a failure leaves both as they were. 0 on success, else a
// positive error code (never 0 for a failed detection).
int vesk_office_mode_detect(void* context, tunnelless_collector_instance* collector,
                            uint32_t account_id, bool private_ip_mode, tunnel_info* info);

void vesk_stop_captive_portal_request();
// Clears the stop request, except while the context is suspended: suspension keeps every
// detection stopped until the resume clears it.
void vesk_reset_stop_captive_portal_request(void* context);

// The context's NAT64 detection switch and the OS-resolver flag (kept, not consulted).
void vesk_set_nat64_flags(void* context, bool disable, bool use_os_api);
// Detection alone: into the block's prefix (and with its OS-resolver flag), or into nothing.
int vesk_detect_nat64(nat64_args* nat64);

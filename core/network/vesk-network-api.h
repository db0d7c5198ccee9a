// The library API's entries of network awareness, and the hooks this module gives the
// library's start-up. The daemon calls vesk_network_fill_process_hooks on its hook table
// before vesk_init.
#pragma once

struct VeskContext;
struct connect_arg;
struct tunnel_info;
struct nat64_args;
struct vesk_process_hooks;

// Fills the network entries of the table (the captive-portal stop request, the return-value
// self-check) and registers this module's own log module.
void vesk_network_fill_process_hooks(vesk_process_hooks* hooks);

// network_preflight_checks for the client loop; its result unchanged.
int vesk_network_preflight_checks(void* context, const connect_arg* args, tunnel_info* info);

void vesk_stop_captive_portal_request();
// Clears the stop request, except while the context is suspended: suspension keeps every
// detection stopped until the resume clears it.
void vesk_reset_stop_captive_portal_request(void* context);

// The context's NAT64 detection switch and the OS-resolver flag (kept, not consulted).
void vesk_set_nat64_flags(void* context, bool disable, bool use_os_api);
// Detection alone: into the block's prefix (and with its OS-resolver flag), or into nothing.
int vesk_detect_nat64(nat64_args* nat64);

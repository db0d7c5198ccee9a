// The tunnelless configuration collector: asks the provider's tunnel API ("office_info"), over
// HTTPS outside any tunnel, what it sees of the network the device is on, and keeps the answer
// in a reference-counted instance served through the flat tunnelless_ functions. Every fetch
// runs on the caller's thread. Logs on "tnlss".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tunnelless-config.h"

struct device_info;
struct tunnelless_collector_instance;

// How a collector reaches the API. Texts are copied on creation; empty ones count as absent.
struct tunnelless_args_t {
  const char* adapter_ip;   // IPv4 address to send from (the transfer's and the lookup's)
  const char* adapter_dns;  // comma-separated DNS servers to look the API host up with
  const char* resolved_ip;  // an address already known for the API host
  bool use_get;             // report ids as a GET query instead of a POST body
  bool single_attempt;
  bool abort_if_not_private;     // refuse to connect to an address outside the private ranges
  bool detect_private_ip;        // only record whether the address was private
  int32_t attempts;              // 0 for 2
  uint32_t total_timeout_sec;    // 0 for the default
  uint32_t connect_timeout_sec;  // 0 for the default
  bool office_detect_mode;       // shorter default time-outs
  bool parse_vdi_split;
  bool system_default_network;  // ignore the three texts: the system's adapter and DNS
};

// The tunnel API host, a setting shared by every out-of-tunnel report: "host" or "host:port"
// (443 by default). The build gives the default.
void tunnelless_set_api_host(const char* host);
std::string tunnelless_get_api_host();

// Callbacks are called after the fetch that noticed the change has let go of the instance's
// lock, so they may call the instance's functions.
using tunnelless_rejected_report_ids_fn = void (*)(void* user_data);
// state: 1 now behind an edgebox, 0 no longer.
using tunnelless_edgebox_changed_fn = void (*)(void* user_data, int state);

constexpr size_t TUNNELLESS_REJECTED_CALLBACKS = 5;
constexpr size_t TUNNELLESS_EDGEBOX_CALLBACKS = 10;

// Results are codes of the shared error table: 0, 11 ERR_USER_INTERRUPTED (after an abort),
// 13 ERR_TYPE, 18 ERR_MEM, 69 ERR_EXCEPTION, 77 ERR_INTERNAL, 78 ERR_NO_MORE_DATA.
int tunnelless_create(const tunnelless_args_t* args, tunnelless_collector_instance** out);
int tunnelless_clone(tunnelless_collector_instance* instance, tunnelless_collector_instance** out);
int tunnelless_add_ref(tunnelless_collector_instance* instance);
void tunnelless_release(tunnelless_collector_instance* instance);
int tunnelless_update(tunnelless_collector_instance* instance, const tunnelless_args_t* args);
void tunnelless_set_detect_private_ip(tunnelless_collector_instance* instance);
void tunnelless_set_office_detect_mode(tunnelless_collector_instance* instance);
int tunnelless_set_not_behind_edgebox(tunnelless_collector_instance* instance);
void tunnelless_set_in_sleep_mode(tunnelless_collector_instance* instance, bool on);
// For an owner that shuts down: ends the fetch under way (ERR_USER_INTERRUPTED) and makes every
// later fetch of the instance end so at once.
void tunnelless_abort(tunnelless_collector_instance* instance);

int tunnelless_fetch_configuration(tunnelless_collector_instance* instance);
int tunnelless_get_configuration(tunnelless_collector_instance* instance, tunnelless_config_t* out);
int tunnelless_fetch_get_configuration(const tunnelless_args_t* args, tunnelless_config_t* out);
// A deep copy (release it with tunnelless_split_tunnel_config_clear).
int tunnelless_get_split_tunnel_configuration(tunnelless_collector_instance* instance,
                                              tunnelless_split_tunnel_config_t* out);
void tunnelless_set_configuration(tunnelless_collector_instance* instance,
                                  const tunnelless_config_t* config);
void tunnelless_set_device_info(tunnelless_collector_instance* instance, const device_info* info);

void tunnelless_set_ua_report_id(tunnelless_collector_instance* instance, int32_t id);
void tunnelless_set_dp_report_id(tunnelless_collector_instance* instance, int32_t id);
void tunnelless_set_cert_report_id(tunnelless_collector_instance* instance, int32_t id);
void tunnelless_set_allowed_account_ids(tunnelless_collector_instance* instance,
                                        const uint64_t* ids, size_t count);

// Getters; those of posture, certificate, collect period, cache and account first require the
// allowed-site test: a configuration from inside a site (internal, not a VPN) of an allowed
// account.
bool tunnelless_get_is_in_allowed_edgebox_tunnel(tunnelless_collector_instance* instance);
bool tunnelless_get_ua_enabled(tunnelless_collector_instance* instance, bool* hybrid_out);
bool tunnelless_get_dp_enabled(tunnelless_collector_instance* instance);
bool tunnelless_get_cert_enabled(tunnelless_collector_instance* instance);
uint64_t tunnelless_get_dp_collect_period(tunnelless_collector_instance* instance);
bool tunnelless_get_dp_cache_enabled(tunnelless_collector_instance* instance);
uint32_t tunnelless_get_pop_group(tunnelless_collector_instance* instance);
uint32_t tunnelless_get_dev_posture_rtp_policy(tunnelless_collector_instance* instance);
bool tunnelless_get_posture_spawn_process(tunnelless_collector_instance* instance);
uint32_t tunnelless_get_dp_max_wait_on_running_collection_sec(
    tunnelless_collector_instance* instance);
uint64_t tunnelless_get_account_id(tunnelless_collector_instance* instance);

int tunnelless_register_on_rejected_report_ids_callback(tunnelless_collector_instance* instance,
                                                        tunnelless_rejected_report_ids_fn fn,
                                                        void* user_data);
int tunnelless_unregister_on_rejected_report_ids_callback(tunnelless_collector_instance* instance,
                                                          tunnelless_rejected_report_ids_fn fn);
int tunnelless_register_on_edgebox_changed_callback(tunnelless_collector_instance* instance,
                                                    tunnelless_edgebox_changed_fn fn,
                                                    void* user_data);
int tunnelless_unregister_on_edgebox_changed_callback(tunnelless_collector_instance* instance,
                                                      tunnelless_edgebox_changed_fn fn);

// The largest answer read, in bytes: one byte less than the buffer.
constexpr size_t TUNNELLESS_RESPONSE_BUFFER = 8192;

// Parses an answer body (the text ends at its first NUL byte) into the instance as a fetch
// does, callbacks included; for answers that reach the client by other ways, and for tests.
int tunnelless_parse_configuration(tunnelless_collector_instance* instance, const char* body,
                                   size_t length);

// The user-awareness reporter: while the device sits in a customer's site behind an edgebox
// (no tunnel of its own), a thread "ua" keeps the tunnelless configuration fresh and, while it
// enables user awareness, posts a signed report of the device's names, MAC addresses and logon
// sessions to the tunnel API ("ua", or "vdi_ua" in GRE mode), out of tunnel. The answer names
// the identified user and carries an endpoint token for the daemon. The same thread drives the
// tunnelless posture reporter. Logs on "ua"; tokens never reach the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "tunnelless-collector.h"
#include "tunnelless-posture.h"

constexpr size_t UA_TEXT_SIZE = 200;
constexpr size_t UA_SHORT_TEXT_SIZE = 50;
constexpr int UA_MAX_EXTRA_MACS = 12;
constexpr int UA_MAX_SESSIONS = 100;
constexpr size_t UA_INFO_STORE_SIZE = 61440;

// One logon session; the texts point into the host's store.
struct ua_logon_entry {
  const char* domain;
  const char* user;
  const char* auth_package;
  const char* upn;
  const char* sid;
  int32_t interactive;
  bool local;
  uint32_t user_key;
  const char* sdp_token;
  const char* ua_token;
};

// What the host tells of the device for one report.
struct ua_info_t {
  int32_t os_type;  // proto.ClientOsType; 3 on Linux
  char device_fqdn[UA_TEXT_SIZE];
  char device_nb_name[UA_TEXT_SIZE];
  uint64_t device_id;  // sent only when not 0
  char device_uuid[UA_SHORT_TEXT_SIZE];
  char main_mac[UA_SHORT_TEXT_SIZE];
  int32_t extra_mac_count;
  char extra_macs[UA_MAX_EXTRA_MACS][UA_SHORT_TEXT_SIZE];
  int32_t session_count;
  ua_logon_entry sessions[UA_MAX_SESSIONS];
};

// The daemon's side: "HOST" and four functions, each given the record first.
struct ua_host_callbacks {
  char kind[4];
  void (*get_ua_info)(ua_host_callbacks* host, ua_info_t* info, char* store, size_t store_size);
  void (*ua_proc_terminated)(ua_host_callbacks* host);
  // Writes the daemon's 16-byte part of the signing key.
  void (*get_hmac_part)(ua_host_callbacks* host, uint8_t* out);
  // May be null.
  void (*set_ua_ep_token_fn)(ua_host_callbacks* host, const char* ep_token, uint64_t account_id,
                             uint64_t site_id);
};

// Given to select the internal collector: called after each successful collection.
struct ua_internal_collector_arg {
  void (*configuration_changed)(ua_internal_collector_arg* arg, const tunnelless_config_t* config);
};

struct ua_processor;

struct ua_stats {
  time_t last_report;  // wall clock; 0 before the first
  char status[204];    // the last identified login name
  bool identity_on;
};

// Creates a processor (reference count 1, not running); null on failure.
ua_processor* ua_create_processor(ua_host_callbacks* host, ua_internal_collector_arg* internal_arg,
                                  const tnls_dp_callbacks* posture_callbacks);
void ua_set_tunnelless_collector_instance(ua_processor* processor,
                                          tunnelless_collector_instance* collector);
void ua_addref(ua_processor* processor);
// The new count; at 0 the processor is destroyed.
uint64_t ua_release(ua_processor* processor);
int ua_start(ua_processor* processor);
int ua_stop(ua_processor* processor);
// As ua_stop, then waits for the thread to end.
int ua_stop_sync(ua_processor* processor);
bool ua_is_running(ua_processor* processor);

// Force a user-awareness report now, and a posture report now or after a delay.
int ua_handle_logon_event(ua_processor* processor);
int ua_handle_user_logon_event(ua_processor* processor, unsigned posture_delay_sec);
int ua_handle_in_tuneless_event(ua_processor* processor);

void ua_set_automation_field_mask(ua_processor* processor, uint32_t mask);
void ua_set_gre_mode(ua_processor* processor, bool on);
void ua_dbg_log_mac_addresses(ua_processor* processor, bool on);

// Refreshes the tunnelless configuration: the collector's code.
int ua_collect_configuration(ua_processor* processor);
// For shutting down: ends the collector's fetch under way, and makes every later one end at
// once (ERR_USER_INTERRUPTED), so that no thread waits on the network to stop.
void ua_abort_collection(ua_processor* processor);
int ua_get_stats(ua_processor* processor, ua_stats* out);

bool ua_is_behind_edgebox(ua_processor* processor);
bool ua_is_office_mode_enabled(ua_processor* processor);
bool ua_is_office_mode_notification_enabled(ua_processor* processor);
int ua_register_on_edgebox_changed(ua_processor* processor, tunnelless_edgebox_changed_fn fn,
                                   void* user_data);
int ua_unregister_on_edgebox_changed(ua_processor* processor, tunnelless_edgebox_changed_fn fn);

// What a /ua answer tells: the identified user, the ids of the account and site, and the
// endpoint token for the daemon.
struct ua_answer {
  std::string login_name;  // at most 200 characters
  uint64_t account_id = 0;
  uint64_t site_id = 0;
  bool has_token = false;
  std::string ep_token;
};
// Reads an answer body; false when it lacks the user or the ids (login_name is kept when it
// was read). The body is logged only with its token redacted.
bool ua_parse_answer(const std::string& body, ua_answer* out);

// The answer body with the value of every "ep_token" member replaced by "[REDACTED]".
bool ua_redact_response(const char* body, std::string* out);

#include "ua-wiring.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "regional-urls.h"
#include "service-build-config.h"
#include "session-callbacks.h"
#include "session-driver.h"
#include "token-crypt.h"
#include "ua-handler.h"
#include "ua-reporter.h"
#include "ua-signing.h"
#include "update-manager.h"
#include "vesk-cred.h"
#include "vesk-errors.h"

namespace {

log_desc* const ld = &ld_ua_hdlr;

constexpr const char kLocalKind[] = "local_unix";

// The daemon's part of the report signing key (a build setting); the processor combines it with
// its own part.
constexpr const uint8_t (&kHmacPart)[UA_SIGNING_KEY_LEN] = vesk::service_config::kUaHostKeyPart;

void proc_terminated(ua_host_callbacks*) { VLOG_V(ld, "ua_proc_terminated"); }

void get_hmac_part(ua_host_callbacks*, uint8_t* out) {
  if (out != nullptr) std::memcpy(out, kHmacPart, sizeof(kHmacPart));
}

void set_ua_ep_token(ua_host_callbacks*, const char*, uint64_t account_id, uint64_t site_id) {
  VLOG_V(ld, "set_ua_ep_token: account_id: %lu, site_id: %lu",
         static_cast<unsigned long>(account_id), static_cast<unsigned long>(site_id));
}

// On the processor's thread, after each collection: the tenant's upgrade mode for the account
// the site belongs to (applied only when it is the running client's), the regional service
// URLs (stored when one changed), and the office state this configuration gives.
void configuration_changed(ua_internal_collector_arg*, const tunnelless_config_t* config) {
  VLOG_V(ld, "tunnelless_configuration_changed");
  if (config == nullptr) return;
  set_upgrade_mode(static_cast<int>(config->vpn_upgrade_mode), config->account_name, false);
  update_regional_config(regional_urls{config->regional.upgrade_service_url,
                                       config->regional.telemetry_service_url,
                                       config->regional.logs_upload_service_url});
  office_detection_publish_config(config);
}

// The processor's record fill has no result: a record without a user entry is its answer.
void get_ua_info(ua_host_callbacks* host, ua_info_t* info, char* store, size_t store_size) {
  daemon_ua_get_info(host, info, store, store_size);
}

ua_host_callbacks g_host{{'H', 'O', 'S', 'T'}, get_ua_info, proc_terminated, get_hmac_part,
                         set_ua_ep_token};
ua_internal_collector_arg g_internal{configuration_changed};

ua_processor* as_processor(void* handle) { return static_cast<ua_processor*>(handle); }

void* create() {
  // A fresh copy for every processor: the posture context keeps its own.
  const tnls_dp_callbacks posture = session_tunnelless_posture_callbacks();
  return ua_create_processor(&g_host, &g_internal, &posture);
}
int start(void* p) { return ua_start(as_processor(p)); }
void stop_sync(void* p) { ua_stop_sync(as_processor(p)); }
void release(void* p) { ua_release(as_processor(p)); }

// A successful collection has already published its configuration (configuration_changed).
int collect_configuration(void* p) {
  const int rc = ua_collect_configuration(as_processor(p));
  if (rc != ERR_OK) VLOG_D(ld, "no tunnelless configuration: %d", rc);
  return rc;
}

void abort_collection(void* p) { ua_abort_collection(as_processor(p)); }
void handle_logon_event(void* p) { ua_handle_logon_event(as_processor(p)); }

bool get_stats(void* p, bool* identity_on, int64_t* last_report_time) {
  ua_stats stats{};
  if (ua_get_stats(as_processor(p), &stats) != 0) return false;
  *identity_on = stats.identity_on;
  *last_report_time = static_cast<int64_t>(stats.last_report);
  return true;
}

}  // namespace

int daemon_ua_get_info(ua_host_callbacks*, ua_info_t* info, char* store, size_t store_size) {
  VLOG_V(ld, "get_ua_info...");
  if (info == nullptr) return -1;
  std::memset(info, 0, sizeof(*info));
  info->os_type = 3;
  char host_name[UA_TEXT_SIZE] = {};
  if (gethostname(host_name, sizeof(host_name) - 1) == 0) {
    std::snprintf(info->device_fqdn, sizeof(info->device_fqdn), "%s", host_name);
    std::snprintf(info->device_nb_name, sizeof(info->device_nb_name), "%s", host_name);
    VLOG_V(ld, "info->device_fqdn: [%s]", info->device_fqdn);
    VLOG_V(ld, "info->device_nb_name: [%s]", info->device_nb_name);
  }
  std::unique_ptr<user_cred> cred(new (std::nothrow) user_cred{});
  if (!cred) {
    VLOG_I(ld, "Cannot allocate credentials");
    return -1;
  }
  const char* path = vesk_cred_latest_path();
  if (!vesk_cred_load_from_file(cred.get(), path)) {
    VLOG_I(ld, "Cannot load daemon credentials: %s", path);
    return -1;
  }
  if (cred->token[0] == '\0' && !vesk_decrypt_token(path, cred->token, sizeof(cred->token))) {
    VLOG_W(ld, "No local token was found");
    return -1;
  }
  if (store != nullptr && store_size > 0) std::memset(store, 0, store_size);
  if (cred->token[0] != '\0') {
    info->session_count = 1;
    ua_logon_entry& entry = info->sessions[0];
    size_t used = 0;
    if (store != nullptr && store_size >= 12) {
      std::memcpy(store, kLocalKind, sizeof(kLocalKind));
      entry.auth_package = store;
      used = sizeof(kLocalKind);
    } else {
      VLOG_E(ld, "string store overflow");
    }
    entry.interactive = 0;
    entry.local = true;
    const size_t token_size = std::strlen(cred->token) + 1;
    if (store != nullptr && used + token_size < store_size) {
      std::memcpy(store + used, cred->token, token_size);
      entry.sdp_token = store + used;
    } else {
      VLOG_E(ld, "string store overflow");
    }
  }
  std::memset(cred->token, 0, sizeof(cred->token));
  if (cred->user_name[0] != '\0' && cred->account_name[0] != '\0') {
    VLOG_D(ld, "UA identity: %s [%s]", cred->user_name, cred->account_name);
  }
  return 0;
}

void daemon_fill_ua_processor() {
  ua_processor_calls calls;
  calls.create = create;
  calls.start = start;
  calls.stop_sync = stop_sync;
  calls.release = release;
  calls.collect_configuration = collect_configuration;
  calls.abort_collection = abort_collection;
  calls.handle_logon_event = handle_logon_event;
  calls.get_stats = get_stats;
  ua_handler_set_processor(calls);
}

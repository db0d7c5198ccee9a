#include "vesk-telemetry-hooks.h"

#include "vesk-process-hooks.h"
#include "vesk-telemetry-legacy.h"
#include "vesk-telemetry-mgr.h"

namespace {

using ClientErrors = Proto__ClientNotifications__ClientErrors;
using ExtraData = Proto__ClientNotifications__ClientEventExtraData;

}  // namespace

void vesk_telemetry_fill_hooks(vesk_telemetry_hooks* hooks) {
  if (hooks == nullptr) return;
  hooks->mgr_is_enabled = telemetry_mgr_is_enabled;
  hooks->mgr_init = [] { telemetry_mgr_init(); };
  hooks->init = telemetry_init;
  hooks->mgr_on_context_created = telemetry_mgr_on_context_created;
  hooks->on_context_created = telemetry_on_context_created;
  hooks->mgr_on_process_init = telemetry_mgr_on_process_init;
  hooks->on_process_init = telemetry_on_process_init;
  hooks->mgr_before_context_destroyed = telemetry_mgr_before_context_destroyed;
  hooks->before_context_destroyed = [](VeskContext*) { telemetry_before_context_destroyed(); };
  hooks->mgr_cleanup = telemetry_mgr_cleanup;
  hooks->close_thread = telemetry_close_thread;
  hooks->mgr_on_client_event_with_extra_data = [](int event, void* record, void* extra,
                                                  bool take_ownership) {
    return telemetry_mgr_on_client_event_with_extra_data(
        event, static_cast<ClientErrors*>(record), static_cast<ExtraData*>(extra), take_ownership);
  };
  hooks->on_client_event_with_extra_data = [](int event, void* record, void* extra) {
    return telemetry_on_client_event_with_extra_data(
        static_cast<uint32_t>(event), static_cast<ClientErrors*>(record),
        static_cast<ExtraData*>(extra));
  };
  hooks->mgr_set_client_stats_value = telemetry_mgr_set_client_stats_value;
  hooks->mgr_set_connection_initiated_by_user = telemetry_mgr_set_connection_initiated_by_user;
  hooks->set_connection_initiated_by_user = telemetry_set_connection_initiated_by_user;
  hooks->mgr_set_server_info = [](const char* pop_name, uint32_t pop_id) {
    telemetry_mgr_set_server_info(pop_name, static_cast<int>(pop_id));
  };
  hooks->set_server_info = telemetry_set_server_info;
  hooks->mgr_set_account_user_id = telemetry_mgr_set_account_user_id;
  hooks->set_account_user_id = telemetry_set_account_user_id;
  hooks->mgr_set_sdp_user_info = telemetry_mgr_set_sdp_user_info;
  hooks->set_sdp_user_info = telemetry_set_sdp_user_info;
  hooks->mgr_on_client_event = [](int event) { telemetry_mgr_on_client_event(event); };
  hooks->on_client_event = [](int event) { telemetry_on_client_event(static_cast<uint32_t>(event)); };
  hooks->mgr_on_dem_telemetry = telemetry_mgr_on_dem_telemetry;
  hooks->on_dem_telemetry = telemetry_on_dem_telemetry;
  hooks->mgr_set_is_in_vesk_env = [](bool in_vesk_env) {
    telemetry_mgr_set_is_in_vesk_env(in_vesk_env ? 1 : 0);
  };
  hooks->set_is_in_vesk_env = telemetry_set_is_in_vesk_env;
  hooks->mgr_set_telemetry_url = telemetry_mgr_set_telemetry_url;
  hooks->set_telemetry_url = telemetry_set_url;
  hooks->set_steering_report = telemetry_set_steering_report;
}

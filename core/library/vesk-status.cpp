#include "vesk-status.h"

#include <cstdint>
#include <cstring>

#include "VeskContext.h"
#include "vesk-api.h"
#include "vesk-errors.h"
#include "vesk-process-hooks.h"

#ifndef VESK_BUILD_PBS_REVISION
#define VESK_BUILD_PBS_REVISION "0000000"
#endif

namespace {

const VeskContext* as_context(const void* context) {
  return static_cast<const VeskContext*>(context);
}

}  // namespace

int vesk_get_is_in_vesk_env(const void* context) {
  if (context == nullptr) return 0;
  VESK_ASSERT_INITIALIZED();
  const VeskContext* ctx = as_context(context);
  return context_in_office_mode(ctx) ? 1 : 0;
}

int vesk_get_pop_id(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<int>(as_context(context)->tunnel.pop_id);
}

time_t vesk_get_session_start_time(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<time_t>(as_context(context)->session_start_time);
}

time_t vesk_get_session_end_time(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<time_t>(as_context(context)->session_end_time);
}

void vesk_get_server_addr(const void* context, sockaddr_storage* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->tunnel.server_addr;
}

void vesk_get_local_if_addr(const void* context, sockaddr_storage* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->tunnel.local_if_addr;
}

void vesk_get_internal_ip(const void* context, uint32_t* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->internal_ip;
}

void vesk_get_dns_server1(const void* context, uint32_t* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->dns_server1;
}

void vesk_get_dns_server2(const void* context, uint32_t* out) {
  VESK_ASSERT_INITIALIZED();
  *out = as_context(context)->dns_server2;
}

void vesk_get_counters(const void* context, counters_t* out) {
  VESK_ASSERT_INITIALIZED();
  const counters_t& c = as_context(context)->tunnel.counters.info;
  out->COUNTER_ERR_SSL_WRITE = link_stat_get(c.COUNTER_ERR_SSL_WRITE);
  out->COUNTER_ERR_SSL_READ = link_stat_get(c.COUNTER_ERR_SSL_READ);
  out->COUNTER_KEEPALIVES = link_stat_get(c.COUNTER_KEEPALIVES);
  out->COUNTER_WRN_KEEPALIVE_TIMEOUT = link_stat_get(c.COUNTER_WRN_KEEPALIVE_TIMEOUT);
  out->COUNTER_ERR_UNKNOWN_TUN_CMD_V2 = link_stat_get(c.COUNTER_ERR_UNKNOWN_TUN_CMD_V2);
  out->COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2 = link_stat_get(c.COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2);
}

uint64_t vesk_get_bio_rx_bytes(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return link_stat_get(as_context(context)->tunnel.counters.bio_rx_bytes);
}

uint64_t vesk_get_bio_tx_bytes(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return link_stat_get(as_context(context)->tunnel.counters.bio_tx_bytes);
}

int vesk_get_rx_pkts(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<int>(link_stat_get(as_context(context)->tunnel.counters.rx_pkts));
}

int vesk_get_tx_pkts(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<int>(link_stat_get(as_context(context)->tunnel.counters.tx_pkts));
}

int vesk_get_last_read_sec(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<int>(link_stat_get(as_context(context)->tunnel.last_read.tv_sec));
}

int vesk_get_sessions_num(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<int>(as_context(context)->sessions_num);
}

int vesk_get_sub_sessions_num(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return static_cast<int>(as_context(context)->sub_sessions_num);
}

void* vesk_get_user_data(const void* context) {
  VESK_ASSERT_INITIALIZED();
  return as_context(context)->user_data;
}

int vesk_get_tunnel_socket(const void* context) {
  const IVeskSSL* ssl = context != nullptr ? as_context(context)->tunnel.ssl : nullptr;
  return ssl != nullptr ? ssl->getSocket() : 0;
}

int vesk_get_rtt(const void* context, uint32_t* count, uint32_t* min, uint32_t* max, uint32_t* avg,
                 uint32_t* last) {
  VESK_ASSERT_INITIALIZED();
  const rtt_stats rtt = link_rtt_get(&as_context(context)->tunnel);
  *count = rtt.count;
  *min = rtt.min;
  *max = rtt.max;
  *avg = rtt.avg;
  *last = rtt.last;
  return 0;
}

int vesk_get_state(const void* context) {
  if (context == nullptr || !vesk_is_initialized()) {
    VLOG_E(&ld_veskapi, "Not yet initialized, return disconnected");
    return STATE_DISCONNECTED;
  }
  const int32_t state = as_context(context)->tunnel.state;
  if (state < 0 || state >= VESK_STATES_N) {
    VLOG_E(&ld_veskapi, "Illegal state: %d, return disconnected", state);
    return STATE_DISCONNECTED;
  }
  return state;
}

void context_get_account_and_user_names(const void* context, char* account, char* user,
                                        uint32_t* account_id) {
  if (context == nullptr) return;
  const VeskContext* ctx = as_context(context);
  std::memcpy(account, ctx->account_name, sizeof(ctx->account_name));
  std::memcpy(user, ctx->user_name, sizeof(ctx->user_name));
  account[VESK_NAME_LEN] = '\0';
  user[VESK_NAME_LEN] = '\0';
  *account_id = ctx->account_id;
}

const char* get_pbs_git_revision() { return VESK_BUILD_PBS_REVISION; }
const char* get_build_date() { return __DATE__; }
const char* get_build_time() { return __TIME__; }

namespace {

// The manager's entry when it is in use, else the legacy telemetry's; a missing one is skipped.
template <typename Hook, typename... Args>
void route_telemetry(Hook manager, Hook legacy, Args... args) {
  Hook hook = vesk_telemetry_mgr_is_enabled() ? manager : legacy;
  if (hook != nullptr) hook(args...);
}

}  // namespace

bool telemetry_dispatch_on_client_event_with_extra_data(int event, void* record, void* extra_data) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  if (vesk_telemetry_mgr_is_enabled()) {
    if (hooks.mgr_on_client_event_with_extra_data == nullptr) return false;
    return hooks.mgr_on_client_event_with_extra_data(event, record, extra_data, true);
  }
  if (hooks.on_client_event_with_extra_data == nullptr) return false;
  return hooks.on_client_event_with_extra_data(event, record, extra_data);
}

void telemetry_dispatch_on_dem_telemetry(const uint8_t* bytes, size_t length) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_on_dem_telemetry, hooks.on_dem_telemetry, bytes, length);
}

void telemetry_dispatch_set_is_in_vesk_env(bool in_vesk_env) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_is_in_vesk_env, hooks.set_is_in_vesk_env, in_vesk_env);
}

void telemetry_dispatch_set_telemetry_url(const char* url) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_telemetry_url, hooks.set_telemetry_url, url);
}

void telemetry_dispatch_set_client_stats_value(int id, uint64_t value) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  if (vesk_telemetry_mgr_is_enabled() && hooks.mgr_set_client_stats_value != nullptr) {
    hooks.mgr_set_client_stats_value(id, value);
  }
}

void telemetry_dispatch_set_connection_initiated_by_user(bool initiated_by_user) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_connection_initiated_by_user,
                  hooks.set_connection_initiated_by_user, initiated_by_user);
}

void telemetry_dispatch_set_server_info(const char* pop_name, uint32_t pop_id) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_server_info, hooks.set_server_info, pop_name, pop_id);
}

void telemetry_dispatch_set_account_user_id(uint32_t account_id, uint32_t user_id) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_account_user_id, hooks.set_account_user_id, account_id, user_id);
}

void telemetry_dispatch_set_sdp_user_info(const sdp_user_id* id, const sdp_user_info* info) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_set_sdp_user_info, hooks.set_sdp_user_info, id, info);
}

void telemetry_dispatch_on_client_event(int event) {
  const vesk_telemetry_hooks& hooks = vesk_get_telemetry_hooks();
  route_telemetry(hooks.mgr_on_client_event, hooks.on_client_event, event);
}

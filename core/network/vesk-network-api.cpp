#include "vesk-network-api.h"

#include "VeskContext.h"
#include "captive-portal.h"
#include "connection-cache-link.h"
#include "nat64-detection.h"
#include "network-preflight.h"
#include "network-ret-val.h"
#include "office-mode.h"
#include "platform-services.h"
#include "vesk-connect-records.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-process-hooks.h"

void vesk_network_fill_process_hooks(vesk_process_hooks* hooks) {
  register_log_desc(&ld_nat64detection);
  if (hooks == nullptr) return;
  hooks->stop_captive_portal_request = stop_captive_portal_request;
  hooks->reset_stop_captive_portal_request = reset_stop_captive_portal_request;
  hooks->network_verify_total_return_value_strings = network_verify_total_return_value_strings;
  hooks->create_connection_cache = network_create_connection_cache;
  vesk_set_platform_services_factory(
      []() -> IPlatformServicesAPI* { return new GeneralPlatformServicesAPI; });
}

int vesk_network_preflight_checks(void* context, const connect_arg* args, tunnel_info* info) {
  return network_preflight_checks(static_cast<VeskContext*>(context), args, info);
}

int vesk_office_mode_detect(void* context, tunnelless_collector_instance* collector,
                            uint32_t account_id, bool private_ip_mode, tunnel_info* info) {
  auto* ctx = static_cast<VeskContext*>(context);
  if (ctx == nullptr || info == nullptr) {
    VLOG_E(&ld_veskapi, "%s: context or tunnel info is NULL", __func__);
    return network_ret_val_to_error(NETWORK__RET_VAL__ERR_GENERAL);
  }
  int rc = office_mode_detect(collector, account_id, ctx->formation, private_ip_mode,
                              &ctx->network.office_mode);
  if (rc != ERR_OK) {
    // The conversion knows only the network return values: an error code it would take for
    // success is still a failure.
    int error = network_ret_val_to_error(rc);
    return error != ERR_OK ? error : ERR_UNKNOWN;
  }
  office_mode_copy_flags(ctx->network.office_mode, info);
  info->office_detection_failed = false;
  return ERR_OK;
}

void vesk_stop_captive_portal_request() { stop_captive_portal_request(); }

void vesk_reset_stop_captive_portal_request(void* context) {
  VLOG_I(&ld_veskapi, "%s", __func__);
  const auto* ctx = static_cast<const VeskContext*>(context);
  if (ctx != nullptr && ctx->tunnel.suspended) {
    VLOG_I(&ld_veskapi, "suspended: the captive portal stop request stays");
    return;
  }
  reset_stop_captive_portal_request();
}

void vesk_set_nat64_flags(void* context, bool disable, bool use_os_api) {
  VLOG_D(&ld_veskapi, "vesk_set_nat64_flags: disable %s, use os api: %s",
         disable ? "true" : "false", use_os_api ? "true" : "false");
  auto* ctx = static_cast<VeskContext*>(context);
  if (ctx == nullptr) return;
  ctx->network.nat64.detection_disabled = disable;
  ctx->network.nat64.detection_use_system_resolver = use_os_api;
}

int vesk_detect_nat64(nat64_args* nat64) {
  if (nat64 == nullptr) return detect_nat64_and_set_prefix(nullptr, false, nullptr, false);
  return detect_nat64_and_set_prefix(&nat64->prefix, false, nullptr,
                                     nat64->detection_use_system_resolver);
}

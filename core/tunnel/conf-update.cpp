#include "conf-update.h"

#include "VeskContext.h"
#include "tunnel-timers.h"
#include "vesk-config.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-unauth-tunnel.h"

static log_desc* const ld = &ld_veskapi;

namespace {

// The always-on flag of this device's OS type, stored as that OS's flag and as the effective one.
void apply_always_on(tunnel_link* link, const vesk_always_on_config_t& always_on) {
  bool* flag = nullptr;
  int32_t value = 0;
  switch (link->device_os_type) {
    case TUNNEL_OS_ANDROID:
    case TUNNEL_OS_CHROME:
      flag = &link->always_on_android;
      value = always_on.enabled_android;
      break;
    case TUNNEL_OS_IOS:
      flag = &link->always_on_ios;
      value = always_on.enabled_ios;
      break;
    case TUNNEL_OS_MAC:
      flag = &link->always_on_macos;
      value = always_on.enabled_macos;
      break;
    case TUNNEL_OS_WINDOWS:
      flag = &link->always_on_windows;
      value = always_on.enabled;
      break;
    default:
      flag = &link->always_on_linux;
      value = always_on.enabled_linux;
      break;
  }
  *flag = value != 0;
  link->always_on_enabled = value != 0;
}

void apply_periodic_logs(VeskContext* ctx, int32_t interval) {
  int32_t& stored = ctx->signin.periodic_logs_interval_mins;
  if (stored != interval) {
    VLOG_I(ld, "Update periodic_logs interval: old=%d | new=%d", stored, interval);
    stored = interval;
  }
  tunnel_link& link = ctx->tunnel;
  if (interval != 0) {
    VLOG_I(ld, "Setting new periodic logs timer");
    if (set_recurring_tunnel_timer_periodic_logs(&link) != 0) {
      VLOG_W(ld, "Could not set periodic logs timer");
    }
    return;
  }
  VLOG_I(ld, "Cancelling old periodic logs timer & thread");
  if (link.timer_periodic_logs != 0 && link.timers != nullptr) {
    timer_remove(link.timers, link.timer_periodic_logs);
  }
  link.timer_periodic_logs = 0;
}

}  // namespace

void tdt_cb_on_conf_update(VeskContext* ctx, const char* text, int length,
                           const VeskConfig* config) {
  if (ctx == nullptr || config == nullptr) return;
  if (config->worker_thread_id == -1) {
    VLOG_I(ld, "No thread ID information in configuration update");
  } else {
    VLOG_I(ld, "Updating the worker thread ID in context to %d", config->worker_thread_id);
    ctx->tunnel.worker_id = config->worker_thread_id;
  }
  if (config->always_on != nullptr) apply_always_on(&ctx->tunnel, *config->always_on);

  ctx->posture.devposture.cache_enabled = config->device_posture_cache_enabled;
  ctx->settings.enable_tdt_login = config->vpn_client_enable_tdt_login;
  if (!ctx->signin.enable_tdt_login_overridden) {
    ctx->enable_tdt_login = config->vpn_client_enable_tdt_login;
  }

  vesk_call_callback(ctx, &callbacks::on_received_conf, text, length,
                     static_cast<const void*>(config), ctx->user_data);

  apply_periodic_logs(ctx, config->vpn_periodic_logs_interval_mins);

  const vesk_posture_hooks& posture = vesk_get_posture_hooks();
  if (posture.apply_configuration != nullptr) {
    posture.apply_configuration(ctx, config);
  } else {
    VLOG_D(ld, "no device posture to apply the configuration");
  }

  if (!ctx->work_folder_path.empty()) {
    if (settings_store_enable_tdt_login(ctx, config->vpn_client_enable_tdt_login) != 0) {
      VLOG_W(ld, "Could not update EnableTDTLogin setting");
    }
    if (settings_store_captive_portal_max_wait_minutes(
            ctx, config->vpn_client_captive_portal_max_wait_minutes) != 0) {
      VLOG_W(ld, "Could not update captive portal maximum wait setting");
    }
  }
  ctx->settings.posture_config_change_report_only =
      config->vpn_client_posture_config_change_report_only;

  if (ctx->use_steering) {
    if (VeskSettings::updateAndSave(ctx, config) != 0) VLOG_W(ld, "Could not update settings");
    if (ctx->pop_selection_hooks != nullptr) {
      ctx->pop_selection_hooks->update(ctx, ctx->settings.sa_pop_selection_enabled,
                                       ctx->settings.sa_pop_selection_interval_mins);
    }
  }
  vesk_set_early_reauth_browser(ctx, ctx->settings.early_reauth_browser_enabled,
                                config->early_reauth_before_expiry_sec);
}

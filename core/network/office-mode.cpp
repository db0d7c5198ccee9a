#include "office-mode.h"

#include "VeskContext.h"
#include "vesk-connect-records.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"

void office_mode_fill_result(uint32_t expected_account, int32_t formation,
                             const tunnelless_config_t& config, office_mode_result* out) {
  out->behind_edgebox = config.is_internal && !config.is_vpn;
  out->account_id = static_cast<uint32_t>(config.account_id);
  out->gw_ip = config.gw_ip;
  out->gw_alt_ip = config.gw_alt_ip;
  out->api_ip_private = config.api_address_private;
  out->tunnelless_office_mode = config.enable_tunnelless_office_mode;
  out->in_office_mode = out->behind_edgebox &&
                        static_cast<uint32_t>(formation) == config.pop_group &&
                        !config.global_disable_office_mode &&
                        (expected_account == 0 || expected_account == out->account_id);
}

namespace {

void office_mode_dump_to_log(const office_mode_result& result) {
  if (!result.behind_edgebox) {
    VLOG_D(&ld_network, "NOT behind edgebox");
    return;
  }
  const auto* gw = reinterpret_cast<const uint8_t*>(&result.gw_ip);
  VLOG_I(&ld_network, ">>>>>>>>>> BEHIND EDGEBOX");
  VLOG_I(&ld_network, "Office Mode    : %s", result.in_office_mode ? "YES" : "no");
  VLOG_I(&ld_network, "Account ID     : %u", result.account_id);
  VLOG_D(&ld_network, "Gateway        : %d.%d.%d.%d", gw[0], gw[1], gw[2], gw[3]);
}

int get_office_config(tunnelless_collector_instance* collector, tunnelless_config_t* out) {
  if (out == nullptr || collector == nullptr) {
    VLOG_E(&ld_network, "bad input arguments");
    return ERR_INTERNAL;
  }
  int rc = tunnelless_fetch_configuration(collector);
  if (rc != ERR_OK) {
    VLOG_W(&ld_network, "tnls: failed to FETCH configuration (%d)", rc);
    return rc;
  }
  rc = tunnelless_get_configuration(collector, out);
  if (rc != ERR_OK) VLOG_W(&ld_network, "tnls: failed to GET configuration");
  return rc;
}

}  // namespace

int office_mode_detect(tunnelless_collector_instance* provided, uint32_t expected_account,
                       int32_t formation, bool private_ip_mode, office_mode_result* out) {
  tunnelless_config_t config{};
  int rc = office_mode_get_or_create_collector(provided, private_ip_mode, &config);
  if (rc != ERR_OK) return rc;
  office_mode_fill_result(expected_account, formation, config, out);
  office_mode_dump_to_log(*out);
  return ERR_OK;
}

int office_mode_get_or_create_collector(tunnelless_collector_instance* provided,
                                        bool private_ip_mode, tunnelless_config_t* out) {
  tunnelless_collector_instance* collector = nullptr;
  bool cloned = false;
  if (provided != nullptr && private_ip_mode) {
    if (tunnelless_clone(provided, &collector) == ERR_OK) {
      tunnelless_set_detect_private_ip(collector);
      tunnelless_set_office_detect_mode(collector);
      VLOG_D(&ld_network,
             "Clone provided tunnelless office mode instance and set to detect private IP mode");
      cloned = true;
    }
  } else if (provided != nullptr && tunnelless_add_ref(provided) == ERR_OK) {
    VLOG_V(&ld_network, "Using provided tunnelless office mode instance, ref-added");
    collector = provided;
  }
  if (collector == nullptr) {
    tunnelless_args_t args{};
    args.system_default_network = true;
    if (tunnelless_create(&args, &collector) != ERR_OK) {
      VLOG_E(&ld_network, "Failed to create tunnelless collector for Preflight");
      collector = nullptr;
    } else {
      tunnelless_set_office_detect_mode(collector);
    }
  }

  int rc = get_office_config(collector, out);
  // What the private-address check learnt is worth keeping in the application's collector.
  if (rc == ERR_OK && cloned && out->api_address_private) {
    tunnelless_set_configuration(provided, out);
  }
  if (collector != nullptr) tunnelless_release(collector);
  return rc;
}

int office_mode_detect_and_cache(VeskContext* ctx, const connect_arg* args,
                                 vesk::vesklib::IConnectionCache* cache) {
  int rc = office_mode_detect(args->tunnelless_collector, args->account_id, ctx->formation,
                              args->tunnelless_private_ip, &ctx->network.office_mode);
  if (cache != nullptr && cache->isEnabled()) {
    cache->setOfficeInfo(ctx->network.office_mode, rc == ERR_OK);
  }
  return rc;
}

void office_mode_copy_flags(const office_mode_result& result, tunnel_info* info) {
  info->in_office_mode = result.in_office_mode;
  info->api_ip_private = result.api_ip_private;
  info->tunnelless_office_mode = result.tunnelless_office_mode;
}

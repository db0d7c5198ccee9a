// The tunnel API's configuration answer as a fetch reads it: any bytes the API (or whoever
// answers in its name) sends, parsed into a collector with the VDI section on. Whatever the
// bytes, the parse ends, the record keeps its invariants, the split list copies and releases
// cleanly, and the callbacks of a change of site run once each.
#include <cstdlib>
#include <cstring>

#include "formation.h"
#include "fuzz_support.h"
#include "tunnelless-collector.h"
#include "vesk-errors.h"

namespace {

int g_edgebox_calls = 0;
void on_edgebox(void*, int) { ++g_edgebox_calls; }
void on_rejected(void*) {}

// A configuration read from any answer stays within its fields' bounds and known values.
void check_configuration(const tunnelless_config_t& config) {
  if (strnlen(config.account_name, sizeof(config.account_name)) >= sizeof(config.account_name) ||
      config.vpn_upgrade_mode > 2 || (config.pop_group > FORMATION_UNKNOWN) ||
      (config.gprops.anti_malware_rtp_policy != 1 && config.gprops.anti_malware_rtp_policy != 2)) {
    std::abort();
  }
  for (const char* url :
       {config.regional.upgrade_service_url, config.regional.telemetry_service_url,
        config.regional.logs_upload_service_url, config.regional.feedback_service_url}) {
    if (strnlen(url, TUNNELLESS_REGIONAL_URL_SIZE) >= TUNNELLESS_REGIONAL_URL_SIZE) std::abort();
  }
}

// The split list holds at most its bound of entries, each a real subnet, and copies and
// releases cleanly.
void check_split_list(tunnelless_collector_instance* collector) {
  tunnelless_split_tunnel_config_t split{};
  tunnelless_get_split_tunnel_configuration(collector, &split);
  if (split.count < 0 || split.count > static_cast<int32_t>(TUNNELLESS_SPLIT_ENTRIES_MAX)) {
    std::abort();
  }
  for (int32_t i = 0; i < split.count; ++i) {
    const split_tunnel_exclude_t& entry = split.excludes[i];
    if (entry.prefix < 1 || entry.prefix > 32 || entry.subnet.address == 0) std::abort();
  }
  tunnelless_split_tunnel_config_clear(&split);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnelless_args_t args{};
  args.parse_vdi_split = true;
  tunnelless_collector_instance* collector = nullptr;
  if (tunnelless_create(&args, &collector) != ERR_OK) std::abort();
  tunnelless_register_on_edgebox_changed_callback(collector, on_edgebox, nullptr);
  tunnelless_register_on_rejected_report_ids_callback(collector, on_rejected, nullptr);

  // The answer as it arrives: at most one byte less than the response buffer.
  size_t length = size < TUNNELLESS_RESPONSE_BUFFER ? size : TUNNELLESS_RESPONSE_BUFFER - 1;
  std::string body(reinterpret_cast<const char*>(data), length);
  g_edgebox_calls = 0;
  int rc = tunnelless_parse_configuration(collector, body.c_str(), body.size());
  if (rc != ERR_OK && rc != ERR_INTERNAL) std::abort();
  if (g_edgebox_calls > 1) std::abort();

  tunnelless_config_t config{};
  if (tunnelless_get_configuration(collector, &config) == ERR_OK) {
    if (rc != ERR_OK) std::abort();
    check_configuration(config);
    check_split_list(collector);
  } else if (rc == ERR_OK) {
    std::abort();
  }
  tunnelless_release(collector);
  return 0;
}

#include "vesk-log-modules.h"

log_desc& ld_veskapi = g_veskapi_log;
log_desc& ld_tuncmd = g_log_tuncmd;
log_desc ld_gcfg = LOG_DESC_INIT("gcfg", LOG_LEVEL_DEBUG);
log_desc ld_ssl = LOG_DESC_INIT("ssl", LOG_LEVEL_INFO);
log_desc ld_ssl_data = LOG_DESC_INIT("ssl_data", LOG_LEVEL_DEBUG);
log_desc& ld_veskos = g_veskos_log;
log_desc ld_dns = LOG_DESC_INIT("dns", LOG_LEVEL_VERBOSE);
log_desc ld_dns_clnt = LOG_DESC_INIT("dns_clnt", LOG_LEVEL_VERBOSE);
log_desc ld_connect = LOG_DESC_INIT("connect", LOG_LEVEL_DEBUG);
log_desc ld_resolver = LOG_DESC_INIT("resolver", LOG_LEVEL_DEBUG);
log_desc& ld_register = g_log_register;
log_desc& ld_veskcurl = g_veskcurl_ld;
log_desc ld_vesktdt = LOG_DESC_INIT("vesktdt", LOG_LEVEL_INFO);
log_desc& ld_posture = g_log_posture;
log_desc ld_telemetry = LOG_DESC_INIT("telemetry", LOG_LEVEL_DEBUG);
log_desc ld_tunnel = LOG_DESC_INIT("tunnel", LOG_LEVEL_DEBUG);
log_desc ld_steering = LOG_DESC_INIT("steering", LOG_LEVEL_DEBUG);
log_desc ld_network = LOG_DESC_INIT("network", LOG_LEVEL_DEBUG);
log_desc ld_capport = LOG_DESC_INIT("capport", LOG_LEVEL_DEBUG);
log_desc ld_settings = LOG_DESC_INIT("settings", LOG_LEVEL_DEBUG);
log_desc ld_ua = LOG_DESC_INIT("ua", LOG_LEVEL_INFO);
log_desc ld_tnlss = LOG_DESC_INIT("tnlss", LOG_LEVEL_DEBUG);
log_desc ld_tnls_dp = LOG_DESC_INIT("tnls_dp", LOG_LEVEL_INFO);
log_desc ld_network_dns = LOG_DESC_INIT("network_dns", LOG_LEVEL_DEBUG);
log_desc ld_network_ping = LOG_DESC_INIT("network_ping", LOG_LEVEL_DEBUG);
log_desc ld_trstnw = LOG_DESC_INIT("trstnw", LOG_LEVEL_INFO);
log_desc ld_iperf = LOG_DESC_INIT("iperf", LOG_LEVEL_INFO);
log_desc& ld_tdtserv = g_log_tdtserv;
log_desc& ld_veskcert = veskcert_log_desc;
log_desc ld_veskloop = LOG_DESC_INIT("veskloop", LOG_LEVEL_DEBUG);

log_desc* const vesk_lib_log_modules[VESK_LIB_LOG_MODULES_N] = {
    &ld_veskapi,      &ld_tuncmd,   &ld_gcfg,      &ld_ssl,      &ld_ssl_data, &ld_veskos,
    &ld_dns,          &ld_dns_clnt, &ld_connect,   &ld_resolver, &ld_register, &ld_veskcurl,
    &ld_vesktdt,      &ld_posture,  &ld_telemetry, &ld_tunnel,   &ld_steering, &ld_network,
    &ld_capport,      &ld_settings, &ld_ua,        &ld_tnlss,    &ld_tnls_dp,  &ld_network_dns,
    &ld_network_ping, &ld_trstnw,   &ld_iperf,     &ld_tdtserv,  &ld_veskcert, &ld_veskloop,
};

const int32_t vesk_lib_log_module_levels[VESK_LIB_LOG_MODULES_N] = {
    LOG_LEVEL_DEBUG, LOG_LEVEL_INFO,    LOG_LEVEL_DEBUG,   LOG_LEVEL_INFO,    LOG_LEVEL_DEBUG,
    LOG_LEVEL_INFO,  LOG_LEVEL_VERBOSE, LOG_LEVEL_VERBOSE, LOG_LEVEL_DEBUG,   LOG_LEVEL_DEBUG,
    LOG_LEVEL_DEBUG, LOG_LEVEL_VERBOSE, LOG_LEVEL_INFO,    LOG_LEVEL_DEBUG,   LOG_LEVEL_DEBUG,
    LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG,   LOG_LEVEL_DEBUG,   LOG_LEVEL_DEBUG,   LOG_LEVEL_DEBUG,
    LOG_LEVEL_INFO,  LOG_LEVEL_DEBUG,   LOG_LEVEL_INFO,    LOG_LEVEL_DEBUG,   LOG_LEVEL_DEBUG,
    LOG_LEVEL_INFO,  LOG_LEVEL_INFO,    LOG_LEVEL_INFO,    LOG_LEVEL_VERBOSE, LOG_LEVEL_DEBUG,
};

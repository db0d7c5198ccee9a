// The log modules of the client library. vesk_init registers them in this order and
// vesk_cleanup unregisters them; every unit of the library logs through one of them.
#pragma once

#include <cstddef>

#include "messages-log.h"
#include "platform/posix/vesk_os_thread.h"
#include "vesk-api-log.h"
#include "vesk-curl.h"
#include "vesk-log.h"

// Modules that lower layers log on are those layers' own descriptors (one object per name),
// so a level set by name reaches every line of the module.
// The runtime owns "veskapi" (its timer list and time measurement log on it); this is it.
extern log_desc& ld_veskapi;
extern log_desc& ld_tuncmd;
extern log_desc ld_gcfg;
extern log_desc ld_ssl;
extern log_desc ld_ssl_data;
extern log_desc& ld_veskos;
extern log_desc ld_dns;
extern log_desc ld_dns_clnt;
extern log_desc ld_connect;
extern log_desc ld_resolver;
extern log_desc& ld_register;
extern log_desc& ld_veskcurl;  // the runtime's HTTP request module
extern log_desc ld_vesktdt;
extern log_desc& ld_posture;
extern log_desc ld_telemetry;
extern log_desc ld_tunnel;
extern log_desc ld_steering;
extern log_desc ld_network;
extern log_desc ld_capport;
extern log_desc ld_settings;
extern log_desc ld_ua;
extern log_desc ld_tnlss;
extern log_desc ld_tnls_dp;
extern log_desc ld_network_dns;
extern log_desc ld_network_ping;
extern log_desc ld_trstnw;
extern log_desc ld_iperf;
extern log_desc& ld_tdtserv;
extern log_desc& ld_veskcert;
extern log_desc ld_veskloop;

constexpr size_t VESK_LIB_LOG_MODULES_N = 30;

// The modules in registration order, and the threshold each starts with at registration (two
// of them are descriptors of the runtime, defined with thresholds of their own).
extern log_desc* const vesk_lib_log_modules[VESK_LIB_LOG_MODULES_N];
extern const int32_t vesk_lib_log_module_levels[VESK_LIB_LOG_MODULES_N];

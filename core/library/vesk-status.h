// Readers of a connection's state for the daemon and the local status pages, the texts shown
// to the user for error codes (vesk-error-texts.h), the build identification, and the routing
// of telemetry calls to the telemetry manager or the legacy telemetry.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "vesk-context.h"
#include "vesk-error-texts.h"

int vesk_get_is_in_vesk_env(const void* context);
int vesk_get_pop_id(const void* context);
time_t vesk_get_session_start_time(const void* context);
time_t vesk_get_session_end_time(const void* context);
void vesk_get_server_addr(const void* context, sockaddr_storage* out);
void vesk_get_local_if_addr(const void* context, sockaddr_storage* out);
void vesk_get_internal_ip(const void* context, uint32_t* out);
void vesk_get_dns_server1(const void* context, uint32_t* out);
void vesk_get_dns_server2(const void* context, uint32_t* out);
void vesk_get_counters(const void* context, counters_t* out);
uint64_t vesk_get_bio_rx_bytes(const void* context);
uint64_t vesk_get_bio_tx_bytes(const void* context);
int vesk_get_rx_pkts(const void* context);
int vesk_get_tx_pkts(const void* context);
int vesk_get_last_read_sec(const void* context);
int vesk_get_sessions_num(const void* context);
int vesk_get_sub_sessions_num(const void* context);
void* vesk_get_user_data(const void* context);
// The TLS/DTLS client's socket, 0 without a client.
int vesk_get_tunnel_socket(const void* context);
int vesk_get_rtt(const void* context, uint32_t* count, uint32_t* min, uint32_t* max, uint32_t* avg,
                 uint32_t* last);
// Never stops the program: every doubtful case reads as STATE_DISCONNECTED with a log line.
int vesk_get_state(const void* context);
// Each name is copied with its NUL into a buffer of VESK_NAME_LEN + 1 bytes.
void context_get_account_and_user_names(const void* context, char* account, char* user,
                                        uint32_t* account_id);

const char* get_pbs_git_revision();
const char* get_build_date();
const char* get_build_time();

// Each goes to the telemetry manager when it is in use, else to the legacy telemetry.
// The event record and extra data are the telemetry schema's messages; the manager takes the
// extra data over and frees it when it cannot queue the event.
bool telemetry_dispatch_on_client_event_with_extra_data(int event, void* record, void* extra_data);
void telemetry_dispatch_on_dem_telemetry(const uint8_t* bytes, size_t length);
void telemetry_dispatch_set_is_in_vesk_env(bool in_vesk_env);
void telemetry_dispatch_set_telemetry_url(const char* url);
// Only the manager keeps statistics: without it the value goes nowhere. Ids are the telemetry
// schema's ClientStatsId; the keepalive sets these two.
constexpr int TELEMETRY_STATS_NUM_FAILED_KEEPALIVES_RECOVERED = 3;
constexpr int TELEMETRY_STATS_NUM_FAILED_KEEPALIVES_DISCONNECTED = 4;
void telemetry_dispatch_set_client_stats_value(int id, uint64_t value);
void telemetry_dispatch_set_connection_initiated_by_user(bool initiated_by_user);
void telemetry_dispatch_set_server_info(const char* pop_name, uint32_t pop_id);
void telemetry_dispatch_set_account_user_id(uint32_t account_id, uint32_t user_id);
void telemetry_dispatch_set_sdp_user_info(const sdp_user_id* id, const sdp_user_info* info);
void telemetry_dispatch_on_client_event(int event);

#include "session-status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <cinttypes>
#include <cstring>
#include <utility>

#include "VeskContext.h"
#include "client-cfg.h"
#include "platform-ops.h"
#include "session-build-config.h"
#include "session-log-modules.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_text.h"
#include "vesk-api.h"
#include "vesk-connection-control.h"
#include "vesk-status.h"

static log_desc* const ld = &ld_client;

const char* status_dotted(uint32_t address, char (&text)[INET_ADDRSTRLEN]) {
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) text[0] = '\0';
  return text;
}

void status_address_text(const sockaddr_storage& address, char (&text)[INET6_ADDRSTRLEN]) {
  text[0] = '\0';
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof(text));
  }
}

bool session_is_tcp(void* context) {
  if (context == nullptr) return false;
  uint8_t info[8];
  vesk_get_connection_info(context, info);
  uint32_t transport = 0;
  std::memcpy(&transport, info, sizeof(transport));
  return transport != 0;
}

char* get_version_text(char* pos, char* end) {
  VLOG_D(ld, "Vesk Client: %d.%d.%d.%d [%s] - %s, %s pbs:[%s]", kClientVersionMajor,
         kClientVersionMinor, kClientVersionPatch, kClientBuildNumber,
         vesk::session_config::kBuildRevision, get_build_date(), get_build_time(),
         get_pbs_git_revision());
  return append_format(pos, end, "Vesk Client: %d.%d.%d.%u\n", kClientVersionMajor,
                       kClientVersionMinor, kClientVersionPatch, kClientBuildNumber);
}

void get_context_status(void* context, const char* tun_device, connection_status* status) {
  if (status == nullptr) return;
  std::memset(status, 0, sizeof(*status));
  status->state_text = vesk_state_name(vesk_get_state(context));
  if (context == nullptr) return;
  status->pop_id = vesk_get_pop_id(context);
  status->name_truncated =
      vesk_get_server_name(context, status->pop_name, sizeof(status->pop_name)) != 0;
  vesk_get_server_addr(context, &status->server_address);
  vesk_get_local_if_addr(context, &status->local_address);
  vesk_get_internal_ip(context, &status->internal_ip);
  vesk_get_dns_server1(context, &status->dns1);
  vesk_get_dns_server2(context, &status->dns2);
  if (tun_device != nullptr) {
    copy_bounded(status->tun_device, sizeof(status->tun_device), tun_device,
                 strnlen(tun_device, sizeof(status->tun_device)));
  }
  status->session_start = vesk_get_session_start_time(context);
  status->last_read = vesk_get_last_read_sec(context);
  status->tcp = session_is_tcp(context);
  status->bio_rx_bytes = vesk_get_bio_rx_bytes(context);
  status->bio_tx_bytes = vesk_get_bio_tx_bytes(context);
  // The library keeps the packet counts in 32 bits; they are widened, never wrapped negative.
  status->rx_packets = static_cast<uint32_t>(vesk_get_rx_pkts(context));
  status->tx_packets = static_cast<uint32_t>(vesk_get_tx_pkts(context));
  vesk_get_rtt(context, &status->rtt.count, &status->rtt.min, &status->rtt.max, &status->rtt.avg,
               &status->rtt.last);
  status->sub_sessions = vesk_get_sub_sessions_num(context);
  status->sessions = vesk_get_sessions_num(context);
}

void get_connection_status(void* context, connection_status* status) {
  if (status == nullptr) return;
  const auto* user =
      context != nullptr ? static_cast<const client_ctx*>(vesk_get_user_data(context)) : nullptr;
  char tun_device[kTunNameSize] = {};
  if (user != nullptr) {
    copy_bounded(tun_device, sizeof(tun_device), user->tun_name,
                 strnlen(user->tun_name, sizeof(user->tun_name)));
  }
  get_context_status(context, tun_device, status);
  session_get_tunnel_address(status->tunnel_address);
}

char* get_info_text(void* context, char* pos, char* end) {
  connection_status status;
  get_connection_status(context, &status);
  if (status.name_truncated) VLOG_W(ld, "warning: server_name is truncated!");
  if (status.server_address.ss_family == AF_INET6) VLOG_E(ld, "ipv6 is not supported!");
  char server[INET6_ADDRSTRLEN];
  status_address_text(status.server_address, server);
  char internal[INET_ADDRSTRLEN];
  char dns1[INET_ADDRSTRLEN];
  char dns2[INET_ADDRSTRLEN];
  pos = append_format(pos, end, "pop id      = %u\n", static_cast<unsigned>(status.pop_id));
  pos = append_format(pos, end, "pop name    = \"%s\"\n", status.pop_name);
  pos = append_format(pos, end, "pop address = %s\n", server);
  pos = append_format(pos, end, "tunnel ip   = %s\n", status.tunnel_address);
  pos = append_format(pos, end, "internal ip = %s\n", status_dotted(status.internal_ip, internal));
  pos = append_format(pos, end, "dns1        = %s\n", status_dotted(status.dns1, dns1));
  if (status.dns2 != status.dns1) {
    pos = append_format(pos, end, "dns2        = %s\n", status_dotted(status.dns2, dns2));
  }
  pos = append_format(pos, end, "tun device  = %s\n", status.tun_device);
  const client_cfg* cfg = session_run_state().current_cfg;
  if (cfg != nullptr && cfg->cred.connect_on_boot) {
    static const char kDashes[] =
        "----------------------------------------------------------------------";
    pos = append_format(pos, end, "%s\n", kDashes);
    pos = append_format(pos, end,
                        "  Connect-On-Boot is enabled Per your organization's security policy  \n");
    pos = append_format(pos, end, "%s\n", kDashes);
  }
  return pos;
}

void format_rtt_text(char* buffer, size_t size, const rtt_stats* rtt) {
  if (buffer == nullptr || size == 0) return;
  if (rtt == nullptr) {
    buffer[0] = '\0';
    return;
  }
  format_counters5(buffer, size, rtt->count, rtt->min, rtt->avg, rtt->max, rtt->last);
}

char* get_stats_text(void* context, char* pos, char* end) {
  connection_status status;
  get_connection_status(context, &status);
  counters_t counters{};
  if (context != nullptr) vesk_get_counters(context, &counters);
  const int64_t now = time(nullptr);

  char duration[16];
  char last_read[16];
  char rx_mb[32];
  char tx_mb[32];
  char rtt[64];
  format_duration_hms(duration, sizeof(duration), now - status.session_start);
  format_duration_hms(last_read, sizeof(last_read), now - status.last_read);
  format_megabytes(rx_mb, sizeof(rx_mb), status.bio_rx_bytes);
  format_megabytes(tx_mb, sizeof(tx_mb), status.bio_tx_bytes);
  format_rtt_text(rtt, sizeof(rtt), &status.rtt);

  pos = append_format(pos, end, "duration             = %s\n", duration);
  pos = append_format(pos, end, "bio_rx_bytes         = %" PRIu64 " (%s)\n", status.bio_rx_bytes,
                      rx_mb);
  pos = append_format(pos, end, "bio_tx_bytes         = %" PRIu64 " (%s)\n", status.bio_tx_bytes,
                      tx_mb);
  pos = append_format(pos, end, "rx_packets           = %" PRIu64 "\n", status.rx_packets);
  pos = append_format(pos, end, "tx_packets           = %" PRIu64 "\n", status.tx_packets);
  pos = append_format(pos, end, "rtt                  = %s (n/min/avg/max/last)\n", rtt);
  pos = append_format(pos, end, "last_read_sec        = %s\n", last_read);
  pos = append_format(pos, end, "sub_sessions_num     = %d\n", status.sub_sessions);
  pos = append_format(pos, end, "sessions_num         = %d\n", status.sessions);
  pos = append_format(pos, end, "state                = %s\n", status.state_text);
  pos = append_format(pos, end, "connected_via_office = %s\n",
                      session_in_office_mode() ? "yes" : "no");
  pos = append_format(pos, end, "------------------------------------\n");
  const std::pair<const char*, uint64_t> lines[] = {
      {"COUNTER_ERR_SSL_WRITE", counters.COUNTER_ERR_SSL_WRITE},
      {"COUNTER_ERR_SSL_READ", counters.COUNTER_ERR_SSL_READ},
      {"COUNTER_KEEPALIVES", counters.COUNTER_KEEPALIVES},
      {"COUNTER_WRN_KEEPALIVE_TIMEOUT", counters.COUNTER_WRN_KEEPALIVE_TIMEOUT},
      {"COUNTER_ERR_UNKNOWN_TUN_CMD_V2", counters.COUNTER_ERR_UNKNOWN_TUN_CMD_V2},
      {"COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2", counters.COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2},
  };
  for (const auto& [name, value] : lines) {
    pos = append_format(pos, end, "%-40s = %" PRIu64 "\n", name, value);
  }
  return pos;
}

bool is_authentication_pending() {
  if (session_run_state().reauthentication.load()) return true;
  CurrentContext current;
  return current.get() != nullptr && vesk_get_state(current.get()) == STATE_CONNECTED_UNAUTH;
}

bool get_client_location(float* latitude, float* longitude) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  if (s.latitude == 0 && s.longitude == 0) return false;
  if (latitude != nullptr) *latitude = s.latitude;
  if (longitude != nullptr) *longitude = s.longitude;
  return true;
}

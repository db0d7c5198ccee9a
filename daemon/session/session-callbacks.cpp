#include "session-callbacks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "VeskContext.h"
#include "auth-answer.h"
#include "caller-cred.h"
#include "client-cfg.h"
#include "common/ipc.pb-c.h"
#include "connection-chains.h"
#include "dem-ipc.h"
#include "device-cert.h"
#include "dtls_commands_v2.pb-c.h"
#include "linux-device-info.h"
#include "network-health.h"
#include "platform-ops.h"
#include "platform/linux/vesk-linux-logging.h"
#include "posture-cache-refresh.h"
#include "posture-messages.h"
#include "regional-urls.h"
#include "session-log-modules.h"
#include "session-neighbours.h"
#include "session-state.h"
#include "tunnelless-posture.h"
#include "unauth-login.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_text.h"
#include "vesk-callbacks.h"
#include "vesk-config.h"
#include "vesk-connection-control.h"
#include "vesk-cred.h"
#include "vesk-dns.h"
#include "vesk-errors.h"
#include "vesk-pop-services.h"
#include "vesk-routes.h"
#include "vesk-status.h"
#include "vesk-tun.h"
#include "vesk-unique.h"
#include "vesk_cert.h"

static log_desc* const ld = &ld_client;

namespace {

constexpr size_t kSplitTunnelRoutesMax = 4096;
constexpr int kDnsServersMax = 8;
constexpr size_t kTelemetryFileTextMax = 2049;
// The PoP service type of the identity service.
constexpr int kAuthServiceType = 10;

client_cfg* cfg_of(void* context) {
  auto* user = context != nullptr ? static_cast<client_ctx*>(vesk_get_user_data(context)) : nullptr;
  return user != nullptr ? user->cfg : nullptr;
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The split-tunnel list the PoP asked for, as routes; false (nothing to apply) when the list
// is too long or a prefix does not fit an IPv4 address.
bool subnet_routes(const std::vector<vesk_subnet_t>& list, std::vector<route_subnet>* out) {
  if (list.size() > kSplitTunnelRoutesMax) {
    VLOG_E(ld, "Split tunnel list of %zu routes is longer than %zu, ignoring", list.size(),
           kSplitTunnelRoutesMax);
    return false;
  }
  for (const vesk_subnet_t& subnet : list) {
    if (subnet.prefix_len > 32) {
      VLOG_E(ld, "Split tunnel route with prefix %u, ignoring the list", subnet.prefix_len);
      return false;
    }
    out->push_back({subnet.ip, static_cast<uint8_t>(subnet.prefix_len)});
  }
  return true;
}

// A section the PoP does not enforce (force_remote_conf off) or without lists brings back the
// local tunnel route; otherwise the include list, or the exclude list when there is none.
void process_split_tunnel_update(void* context, const VeskSplitTunnelConfig& split,
                                 const client_ctx& user, const client_cfg& cfg) {
  if (!split.force_remote_conf || (split.include.empty() && split.exclude.empty())) {
    VLOG_I(ld, "Reverting to local route configuration");
    const route_subnet local{cfg.to_tun_prefix, static_cast<uint8_t>(cfg.to_tun_prefix_len)};
    if (const char* error =
            vesk_change_tun_routes(user.tun_name, &local, 1, false, cfg.route_metric, true)) {
      VLOG_E(ld, "Failed to update VPN routes: %s", error);
    }
    return;
  }
  const bool exclude = split.include.empty();
  if (!exclude && !split.exclude.empty()) {
    VLOG_W(ld, "Both include and exclude routes defined, ignoring excludes");
  }
  std::vector<route_subnet> routes;
  if (!subnet_routes(exclude ? split.exclude : split.include, &routes)) return;
  if (const char* error = vesk_change_tun_routes(user.tun_name, routes.data(), routes.size(),
                                                 exclude, cfg.route_metric, true)) {
    const std::string text = error;
    VLOG_E(ld, "Failed to update VPN routes by server configuration: %s", text.c_str());
    session_send_cmd(IPC__COMMAND__ID__Status, 68, text.c_str());
    stop_with_error(context, -ERR_ROUTING, text.c_str());
    return;
  }
  VLOG_I(ld, "Updated VPN routes by server configuration");
}

void process_dns_update(const vesk_dns_config_t& dns, const client_cfg& cfg) {
  const int count = static_cast<int>(dns.servers.size());
  if (count < 1 || count > kDnsServersMax) {
    VLOG_W(ld, "Unexpected number (%d) of DNS servers in configuration, ignoring", count);
    return;
  }
  uint32_t servers[kDnsServersMax];
  for (int i = 0; i < count; ++i) servers[i] = dns.servers[static_cast<size_t>(i)].ip;
  std::vector<const char*> domains;
  for (const std::string& domain : dns.domains) domains.push_back(domain.c_str());
  if (!apply_dns_config(servers, count, domains.data(), static_cast<int>(domains.size()),
                        static_cast<uint8_t>(cfg.dns_append), false, cfg.use_systemd_resolv != 0)) {
    VLOG_E(ld, "Failed to set new DNS configuration");
  }
}

void update_telemetry_variables(const VeskConfig& conf, client_cfg* cfg) {
  bool changed = false;
  if (conf.telemetry_state != cfg->telemetry_state) {
    VLOG_I(ld, "telemetry_state was updated to %d (was %d)", conf.telemetry_state,
           cfg->telemetry_state);
    cfg->telemetry_state = conf.telemetry_state;
    changed = true;
  }
  const char* url = conf.telemetry_url.get();
  if ((url == nullptr || url[0] == '\0') && cfg->telemetry_url[0] != '\0') {
    VLOG_I(ld, "telemetry_url was updated to NULL (was <%s>)", cfg->telemetry_url);
    std::memset(cfg->telemetry_url, 0, sizeof(cfg->telemetry_url));
    changed = true;
  } else if (url != nullptr && url[0] != '\0' &&
             std::strncmp(url, cfg->telemetry_url, kCfgTelemetryUrlSize) != 0) {
    VLOG_I(ld, "telemetry_url was updated to <%s> (was <%s>)", url, cfg->telemetry_url);
    std::memset(cfg->telemetry_url, 0, sizeof(cfg->telemetry_url));
    copy_bounded(cfg->telemetry_url, sizeof(cfg->telemetry_url), url, std::strlen(url));
    changed = true;
  }
  if (changed) {
    save_telemetry_config(cfg);
  } else {
    VLOG_D(ld, "Telemetry variables unchanged");
  }
}

template <typename T>
bool take(T* field, T value, const char* name) {
  if (*field == value) return false;
  VLOG_I(ld, "%s was updated from %d to %d", name, static_cast<int>(*field),
         static_cast<int>(value));
  *field = value;
  return true;
}

// The credential values the PoP's configuration sets; true when any changed.
bool update_cred_by_conf(const VeskConfig& conf, client_cfg* cfg) {
  user_cred& cred = cfg->cred;
  bool changed = false;
  const char* steering = conf.vpn_client_steering_url.get();
  if (steering != nullptr && steering[0] != '\0') {
    if (std::strncmp(steering, cred.steering_url, sizeof(cred.steering_url)) != 0) {
      VLOG_I(ld, "steering_url was updated from <%s> to <%s>", cred.steering_url, steering);
      std::memset(cred.steering_url, 0, sizeof(cred.steering_url));
      copy_bounded(cred.steering_url, sizeof(cred.steering_url), steering, std::strlen(steering));
      changed = true;
    }
  } else if (cred.steering_url[0] != '\0') {
    VLOG_I(ld, "steering_url was updated from <%s> to an empty string", cred.steering_url);
    std::memset(cred.steering_url, 0, sizeof(cred.steering_url));
    changed = true;
  }
  changed |= take(&cred.disable_tcp, conf.disable_tcp_connection, "disable_tcp");
  changed |= take(&cred.force_tcp, conf.force_tcp_connection, "force_tcp");
  changed |=
      take(&cred.telemetry_failure_chains_enabled, conf.vpn_client_telemetry_failure_chains_enabled,
           "telemetry_failure_chains_enabled");
  if (conf.always_on) {
    const bool on_boot = conf.always_on->connect_on_boot != 0;
    if (take(&cred.connect_on_boot, on_boot, "connect_on_boot")) {
      changed = true;
      const session_service_calls& service = session_service();
      auto store = on_boot ? service.store_connect_args_file : service.reset_connect_args_file;
      if (store != nullptr) {
        store();
      } else {
        VLOG_E(ld, "no service to keep the connect arguments");
      }
    }
  }
  changed |= take(&cred.device_posture_cache_enabled, conf.device_posture_cache_enabled,
                  "device_posture_cache_enabled");
  changed |= take(&cred.site_blacklist_enabled, conf.vpn_client_site_blacklist_enabled,
                  "site_blacklist_enabled");
  cred.disable_preflight_network_change = !conf.vpn_client_restart_preflight_on_network_change;
  if (conf.support_config) {
    cred.support_type = conf.support_config->support_type;
    const char* message = text_or_empty(conf.support_config->contact_support_mgs.get());
    const size_t length = std::strlen(message);
    if (length >= sizeof(cred.support_message)) {
      VLOG_W(ld, "Support message exceeds the persisted limit and was truncated");
    }
    std::memset(cred.support_message, 0, sizeof(cred.support_message));
    copy_bounded(cred.support_message, sizeof(cred.support_message), message, length);
    changed = true;
  }
  return changed;
}

// The library's slot shapes.
void on_connected_with_unauth_tunnel_slot(void* context, const char* server, int length, int code,
                                          const uint8_t* data, int data_length) {
  const std::string text(text_or_empty(server),
                         server != nullptr && length > 0 ? static_cast<size_t>(length) : 0);
  connected_with_unauth_tunnel(context, text.c_str(), code, data,
                               data_length > 0 ? static_cast<size_t>(data_length) : 0);
}

ssize_t send_ui_protobuf(IPCCommandId id, int code, const uint8_t* payload, size_t length) {
  const session_service_calls& service = session_service();
  if (service.send_ui_protobuf_cmd == nullptr) return -107;
  return service.send_ui_protobuf_cmd(id, code, payload, length);
}

// The service's senders to the UI, as the platform layer's notification sender takes them.
UiCommandSender ui_sender() { return UiCommandSender{nullptr, send_ui_protobuf}; }

// The device getters of the Linux platform layer for the library's device description.
void install_device_information() {
  DeviceInformationCallbacks ops;
  platform_ops_init(&ops, vesk_linux_device_info_getters(), ui_sender());
}

void on_connected_slot(void* context) {
  // The library's slot takes no result: a tunnel without its device is stopped here.
  if (on_connected_cb(context) != 0 && context != nullptr) vesk_stop(context);
}

void on_disconnected_slot(void* context, int /*error*/, int /*reconnect*/) {
  on_disconnected_cb(context);
}

void on_received_conf_slot(const char* text, int /*length*/, const void* record, void* user_data) {
  on_received_conf_cb(text, static_cast<const VeskConfig*>(record),
                      static_cast<client_ctx*>(user_data));
}

void on_user_notification_slot(void* context, const Proto__DtlsCmdV2__UserNotification* message) {
  if (message == nullptr) {
    VLOG_W(ld, "Received an invalid user notification");
    return;
  }
  on_user_notification_cb(context, message->title, message->body);
}

int ut_connected_reauthentication_slot(void* context, int code, const char* server, int length) {
  const std::string url(text_or_empty(server), server != nullptr && length > 0
                                                   ? strnlen(server, static_cast<size_t>(length))
                                                   : 0);
  return ut_connected_reauthentication(context, code, url.c_str());
}

void get_posture_data_slot(char* path, int size) {
  if (get_device_posture_mock_file_cb(path, size) == nullptr && path != nullptr && size > 0) {
    path[0] = '\0';
  }
}

void get_device_certificate_slot(const char* /*hint*/, uint8_t* certificate, int32_t* length,
                                 int32_t* status, int /*flag*/, void* /*extra*/) {
  get_device_certificate_cb(session_run_state().current_context, certificate, length, status);
}

void get_certificate_challenge_slot(const uint8_t* challenge, size_t length, char* answer,
                                    int32_t* status, void* /*extra*/) {
  get_certificate_challenge_cb(challenge, length, answer, status);
}

void tunnelless_test_mode_path_slot(char* path, size_t size) {
  get_posture_data_slot(path, static_cast<int>(std::min<size_t>(size, INT_MAX)));
}

const tnls_dp_callbacks kTunnellessPostureCallbacks{get_device_certificate_slot,
                                                    get_certificate_challenge_slot,
                                                    get_device_domain_joined_cb,
                                                    tunnelless_test_mode_path_slot,
                                                    nullptr,
                                                    nullptr,
                                                    platform_fill_device_information,
                                                    3};

// The time of a session as hours, minutes and seconds.
std::string session_length_text(void* context) {
  const time_t start = context != nullptr ? vesk_get_session_start_time(context) : 0;
  const time_t end = context != nullptr ? vesk_get_session_end_time(context) : 0;
  const long seconds = start > 0 && end >= start ? static_cast<long>(end - start) : 0;
  char text[32];
  std::snprintf(text, sizeof(text), "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

void reset_log_identity() {
  linux_set_log_identity("", "", "", '_');
  linux_set_log_server("");
  linux_set_log_pop_group("");
}

// The URL as the log may show it: without its query, which can carry the token.
std::string url_for_log(const char* url) {
  const std::string text = text_or_empty(url);
  return text.substr(0, text.find('?'));
}

}  // namespace

void fill_client_callbacks(callbacks* table, const client_cfg* cfg) {
  if (table == nullptr) return;
  std::memset(table, 0, sizeof(*table));
  install_device_information();
  table->get_device_info = platform_fill_device_information;
  table->on_connecting = on_connecting_cb;
  table->on_connected = on_connected_slot;
  table->on_disconnected = on_disconnected_slot;
  table->on_auth_tun_token_login_response = on_auth_tun_token_login_response_cb;
  table->on_headless_show_code = on_headless_show_code_cb;
  table->on_headless_error = on_headless_error_cb;
  table->connected_with_unauth_tunnel = on_connected_with_unauth_tunnel_slot;
  table->on_connect_fail = on_connect_fail_cb;
  table->on_server_info = on_server_info_cb;
  table->on_tunnel_entered_auth_state = on_tunnel_entered_auth_state_cb;
  table->captive_portal_detected = captive_portal_detected;
  table->on_veskd_notification_message = on_veskd_notification_message_cb;
  table->ut_connected_reauthentication = ut_connected_reauthentication_slot;
  table->on_received_conf = on_received_conf_slot;
  table->on_user_notification = on_user_notification_slot;
  table->get_device_domain_joined = get_device_domain_joined_cb;
  table->get_posture_data = get_posture_data_slot;
  table->get_device_certificate = get_device_certificate_slot;
  table->get_certificate_challenge = get_certificate_challenge_slot;
  table->get_cached_posture_data = on_posture_from_cache_cb;
  dem_ipc::set_dem_telemetry_handler([](const uint8_t* data, size_t length) {
    telemetry_dispatch_on_dem_telemetry(data, length);
  });
  install_chain_callbacks(table, cfg);
}

void on_connecting_cb(int event, int address, void* /*user_data*/) {
  switch (event) {
    case 1:
      VLOG_I(ld, "connect started...");
      break;
    case 2:
      VLOG_I(ld, "resolving address...");
      session_send_cmd(IPC__COMMAND__ID__Verbose, 0, "resolving address...");
      break;
    case 3: {
      in_addr a{};
      a.s_addr = static_cast<uint32_t>(address);
      char dotted[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &a, dotted, sizeof(dotted));
      char text[96];
      std::snprintf(text, sizeof(text), "Connecting to VESK SDP on %s...", dotted);
      VLOG_I(ld, "%s", text);
      session_send_cmd(IPC__COMMAND__ID__Verbose, 0, text);
      break;
    }
    case 4:
      VLOG_I(ld, "registering in server...");
      break;
    case 5:
      break;
    default:
      VLOG_E(ld, "error- invalid event %d!", event);
      break;
  }
}

int on_connected_cb(void* context) {
  auto* user = context != nullptr ? static_cast<client_ctx*>(vesk_get_user_data(context)) : nullptr;
  if (user == nullptr || user->cfg == nullptr) {
    VLOG_E(ld, "client_ctx is NULL");
    return -ERR_VPN_ESTABLISH;
  }
  sockaddr_storage pop{};
  vesk_get_server_addr(context, &pop);
  if (pop.ss_family == AF_INET6) {
    VLOG_E(ld, "ipv6 is not supported!");
    return -ERR_VPN_ESTABLISH;
  }
  uint32_t internal = 0;
  vesk_get_internal_ip(context, &internal);
  const int fd = vesk_create_tun_dev(user->tun_name, internal);
  if (fd >= 0) {
    VLOG_I(ld, "remote tunnel established");
    if (vesk_setup_unauth_routes(pop_services_get_address(kAuthServiceType), user->tun_name,
                                 user->cfg->route_metric)) {
      VLOG_I(ld, "vpn tunnel Route only auth. server");
      user->tun_fd = fd;
      const int flags = fcntl(fd, F_GETFL, 0);
      if (flags < 0) {
        VLOG_E(ld, "Failed to get the tunnel device fd flags (errno=%d)", errno);
      } else if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        VLOG_E(ld, "Failed to set the tunnel device to non-block (errno=%d)", errno);
      }
      vesk_set_local_tun_fd(context, fd);
      return 0;
    }
    VLOG_E(ld, "Failed to setup auth server route");
  }
  session_set_tunnel_address(nullptr);
  vesk_close_tun_dev(fd);
  vesk_restore_network_config(user->cfg->use_systemd_resolv != 0);
  return -ERR_VPN_ESTABLISH;
}

void on_disconnected_cb(void* context) {
  VLOG_I(ld, "disconnected");
  if (session_library().headless_stop != nullptr && context != nullptr) {
    session_library().headless_stop(context);
  }
  reset_log_identity();
  session_set_tunnel_address(nullptr);
  auto* user = context != nullptr ? static_cast<client_ctx*>(vesk_get_user_data(context)) : nullptr;
  if (user == nullptr) {
    VLOG_E(ld, "client_ctx is NULL");
    return;
  }
  user->transported_login = 0;
  dem_ipc::tunnel_closed(context);
  // A zero-filled record holds 0, which is no tun device of this session.
  vesk_close_tun_dev(user->tun_fd > 0 ? user->tun_fd : -1);
  user->tun_fd = -1;
  vesk_restore_network_config(user->cfg != nullptr && user->cfg->use_systemd_resolv != 0);
}

void on_auth_tun_token_login_response_cb(void* context, const char* answer, int length) {
  if (answer == nullptr || length <= 0) {
    VLOG_E(ld, "TDT auth: empty transport response for unauth login");
    stop_with_error(context, -ERR_AUTH_FAILURE, nullptr);
    return;
  }
  const std::string text(answer, static_cast<size_t>(length));
  const int result = handle_auth_server_answer(context, text.c_str());
  client_cfg* cfg = cfg_of(context);
  switch (result) {
    case 0:
    case -ERR_CERT_NEEDED:
    case -ERR_POSTURE_REPORT_FAILED:
      return;
    case -ERR_MFA_LOGIN_REQUIRED:
      session_send_cmd(cfg != nullptr && cfg->send_sms_code ? IPC__COMMAND__ID__SMS_code_needed
                                                            : IPC__COMMAND__ID__SMS_needed,
                       -ERR_MFA_LOGIN_REQUIRED, nullptr);
      return;
    case -ERR_MFA_COOKIE_INVALID:
      session_send_cmd(IPC__COMMAND__ID__MFA_needed, -ERR_MFA_COOKIE_INVALID, nullptr);
      return;
    case -ERR_SSO_COOKIE_INVALID: {
      if (cfg == nullptr) {
        VLOG_E(ld, "TDT auth: cannot restart authentication without configuration");
        stop_with_error(context, -ERR_SSO_COOKIE_INVALID, nullptr);
        return;
      }
      cfg->login_restart = true;
      const char* ws = cfg->cred.workspace[0] != '\0' ? cfg->cred.workspace : cfg->account;
      const std::string workspace(ws, strnlen(ws, kCfgTextSize - 1));
      if (session_library().headless_start_async != nullptr) {
        session_library().headless_start_async(context, workspace.c_str(), cfg->cred.account_id);
      } else {
        VLOG_E(ld, "no library to run the device-code sign-in");
        stop_with_error(context, -ERR_SSO_COOKIE_INVALID, nullptr);
      }
      return;
    }
    default:
      VLOG_E(ld, "TDT auth: authentication failed (%d)", result);
      stop_with_error(context, result, nullptr);
      return;
  }
}

void on_headless_show_code_cb(void* /*context*/, const char* message,
                              const char* /*verification_url*/, const char* /*user_code*/) {
  VLOG_I(ld, "headless: showing device code to user");
  session_send_cmd(IPC__COMMAND__ID__ExternalBrowser, 79, text_or_empty(message));
}

void on_headless_error_cb(void* context, int code, const char* text) {
  VLOG_E(ld, "headless: terminal error %d", code);
  stop_with_error(context, code, text_or_empty(text));
}

void on_connect_fail_cb(void* context, int code) {
  VLOG_I(ld, "on_connect_fail_cb");
  const bool reconnect = context != nullptr && vesk_get_sub_sessions_num(context) > 0;
  VLOG_E(ld, reconnect ? "failed to reconnect (%s)" : "failed to connect (%s)", error_to_str(code));
  session_send_cmd(IPC__COMMAND__ID__Status, code, nullptr);
  close_threads();
}

void on_server_info_cb(const char* pop_name, uint32_t pop_id, const char* group,
                       void* /*user_data*/) {
  const char* name = text_or_empty(pop_name);
  char text[2048];
  std::snprintf(text, sizeof(text), "Server: name=\"%s\", pop_id=%u, pop_group=%s", name, pop_id,
                group != nullptr ? group : "null");
  VLOG_I(ld, "%s", text);
  session_set_last_pop_name(name);
  linux_set_log_server(name);
  linux_set_log_pop_group(group != nullptr ? group : "");
  session_send_cmd(IPC__COMMAND__ID__Verbose, 0, text);
}

void on_tunnel_entered_auth_state_cb(void* context) {
  VLOG_I(ld, "on_tunnel_entered_auth_state");
  session_run_state().reauthentication.store(false);
  auto* user = context != nullptr ? static_cast<client_ctx*>(vesk_get_user_data(context)) : nullptr;
  if (user != nullptr) user->transported_login = 0;
  close_threads();
}

void captive_portal_detected(void* /*context*/, const char* url, int length, int kind) {
  if (url == nullptr || length < 1) {
    VLOG_E(ld, "Failed to send captive portal URL");
    return;
  }
  const std::string text(url, strnlen(url, static_cast<size_t>(length)));
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) {
    VLOG_W(ld, "Captive Portal - invalid URL received (don't notify): %s", text.c_str());
    return;
  }
  if (kind == 1) session_send_cmd(IPC__COMMAND__ID__ExternalBrowser, 0, text.c_str());
}

void save_telemetry_config(const client_cfg* cfg) {
  if (cfg == nullptr) return;
  const char* path = cfg->telemetry_file_path;
  if (path[0] == '\0') return;
  // Only the telemetry file of the run's own working folder, reached through that folder.
  CallerFolder folder;
  if (caller_folder_of(cfg, &folder) != 0) {
    VLOG_E(ld, "cannot store telemetry variables: the run's working folder is gone or changed");
    return;
  }
  if (cfg->telemetry_state == 0 && cfg->telemetry_url[0] == '\0') {
    VLOG_I(ld, "Using default telemetry variables, removing telemetry config file in \"%s\"", path);
    const int rc = folder.remove(kTelemetryFileName);
    if (rc == 0) {
      VLOG_I(ld, "Telemetry config file \"%s\" was deleted", path);
    } else {
      VLOG_E(ld, "Error deleting telemetry config file \"%s\" errno=%d", path, -rc);
    }
    return;
  }
  VLOG_I(ld, "storing telemetry variables to \"%s\": state=%d | url=%s", path, cfg->telemetry_state,
         cfg->telemetry_url[0] != '\0' ? cfg->telemetry_url : "<default URL>");
  char text[kTelemetryFileTextMax];
  const int n =
      cfg->telemetry_url[0] != '\0'
          ? std::snprintf(text, sizeof(text), "%d\n%s", cfg->telemetry_state, cfg->telemetry_url)
          : std::snprintf(text, sizeof(text), "%d\n0", cfg->telemetry_state);
  const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(text) - 1);
  // Written whole through a new file renamed over the old one, so a link at the name is
  // replaced rather than followed.
  const int rc = folder.write(kTelemetryFileName, text, length, 0600);
  if (rc != 0) {
    VLOG_E(ld, "cannot open file \"%s\" for writing, cannot store telemetry variables, errno=%d",
           path, -rc);
  }
}

void on_received_conf_cb(const char* text, const VeskConfig* conf, client_ctx* user) {
  VLOG_D(ld, "Received configuration update: %s", text_or_empty(text));
  if (user == nullptr || user->cfg == nullptr || conf == nullptr) {
    VLOG_E(ld, "Empty user_data");
    return;
  }
  client_cfg* cfg = user->cfg;
  const session_service_calls& service = session_service();
  if (conf->always_on_update_only) {
    // The PoP changed the always-on policy alone: the record's other values are defaults that
    // say nothing, so nothing else of the stored configuration is touched.
    if (conf->always_on) cfg->cred.always_on = conf->always_on->enabled != 0;
    save_user_cred(cfg);
    if (service.configuration_changed != nullptr) {
      service.configuration_changed(cfg->cred.support_type, cfg->cred.support_message,
                                    cfg->cred.always_on);
    }
    return;
  }
  void* context = session_run_state().current_context;
  const bool office = session_in_office_mode();
  if (!office) {
    if (conf->split_tunnel) process_split_tunnel_update(context, *conf->split_tunnel, *user, *cfg);
    if (conf->dns) process_dns_update(*conf->dns, *cfg);
  }
  session_run_state().restart_on_network_change.store(
      conf->vpn_client_restart_preflight_on_network_change);
  update_telemetry_variables(*conf, cfg);

  const bool changed = update_cred_by_conf(*conf, cfg);
  if (conf->always_on) cfg->cred.always_on = conf->always_on->enabled != 0;
  if (conf->always_on || changed) save_user_cred(cfg);
  if (service.configuration_changed != nullptr) {
    service.configuration_changed(cfg->cred.support_type, cfg->cred.support_message,
                                  cfg->cred.always_on);
  }

  const regional_urls urls{conf->client_upgrade_service_url.get(),
                           conf->client_telemetry_service_url.get(),
                           conf->client_logs_upload_service_url.get()};
  if (update_regional_urls(&cfg->regional, urls))
    vesk_regional_config_store_to_file(&cfg->regional);

  if (service.set_upgrade_mode != nullptr) {
    service.set_upgrade_mode(cfg->account, conf->vpn_upgrade_mode, true);
  }
  network_health_set_probes_enabled(conf->vpn_client_network_info_wifi_enabled,
                                    conf->vpn_client_network_info_internet_enabled);
  network_health_set_wifi_config(conf->vpn_client_network_info_wifi_threshold_dbm.get(),
                                 conf->vpn_client_network_info_wifi_hysteresis.get(),
                                 conf->vpn_client_network_info_wifi_sample_seconds);
  dem_ipc::set_gp_private_ip_check(conf->vpn_client_tunnel_api_ignore_private_ip == 1);
  dem_ipc::set_gp_enabled(conf->vpn_client_dem_linux_enable, false);
  if (office) {
    VLOG_I(ld, "Office mode, disconnect tunnel");
    if (context != nullptr) vesk_stop(context);
  } else {
    dem_ipc::sync_from_context(context);
  }
  user->info.worker_id = conf->worker_thread_id;
  if (cfg->cred.device_posture_cache_enabled) {
    dp_cache_refresh_initiate(nullptr, false, true);
  } else {
    dp_cache_refresh_stop();
  }
}

void on_user_notification_cb(void* /*context*/, const char* title, const char* body) {
  try {
    platform_send_user_notification(ui_sender(), text_or_empty(title), text_or_empty(body));
  } catch (const std::exception& e) {
    VLOG_E(ld, "User notification callback failed: %s", e.what());
  } catch (...) {
    VLOG_E(ld, "User notification callback failed with an unknown exception");
  }
}

void on_session_ended_cb(void* context, int code) {
  reset_log_identity();
  char text[128];
  std::snprintf(text, sizeof(text), "session ended, duration: %s (%s)",
                session_length_text(context).c_str(), error_to_str(code));
  VLOG_I(ld, "%s", text);
  session_send_cmd(IPC__COMMAND__ID__Verbose, 0, text);
}

void on_veskd_notification_message_cb(int code, const char* text, void* /*user_data*/) {
  VLOG_V(ld, "message from veskd: %s [code %d]", text_or_empty(text), code);
}

void auth_tun_logout(void* context, int code) {
  VLOG_I(ld, "auth_tun_logout:%d", code);
  session_run_state().stop_code.store(-code);
  if (context != nullptr) vesk_stop(context);
}

int ut_connected_reauthentication(void* context, int reauthenticate, const char* url) {
  client_cfg* cfg = cfg_of(context);
  if (cfg == nullptr) {
    VLOG_E(ld, "reauthenticate: no configuration");
    return 0;
  }
  if (cfg->headless) return 0;
  session_run_state().reauthentication.store(true);
  cfg->login_restart = false;
  VLOG_I(ld, "reauthenticate: %d - url:%s", reauthenticate, url_for_log(url).c_str());
  auto* user = static_cast<client_ctx*>(vesk_get_user_data(context));
  if (!session_in_office_mode() &&
      !vesk_setup_unauth_routes(pop_services_get_address(kAuthServiceType), user->tun_name,
                                cfg->route_metric)) {
    VLOG_E(ld, "reauthenticate: failed to route the auth server through the tunnel");
  }
  start_unauth_login_thread(context);
  return 1;
}

void get_device_domain_joined_cb(posture_joined_domain* domain) {
  VLOG_I(ld, "get Domain joined...");
  if (domain == nullptr) {
    VLOG_E(ld, "EMPTY device_domain_joined_data");
    return;
  }
  HostIdentity identity{};
  platform_fill_host_identity(&identity);
  if (identity.hostName[0] == '\0') {
    VLOG_E(ld, "gethostname failed, errno=%d", errno);
  } else {
    VLOG_I(ld, "domain_full: %s", identity.hostName);
  }
  copy_bounded(domain->flat_domain, sizeof(domain->flat_domain), identity.fqdn,
               strnlen(identity.fqdn, sizeof(domain->flat_domain) - 1));
  copy_bounded(domain->full_domain, sizeof(domain->full_domain), identity.hostName,
               strnlen(identity.hostName, sizeof(domain->full_domain) - 1));
  copy_bounded(domain->guid, sizeof(domain->guid), identity.userId,
               strnlen(identity.userId, sizeof(domain->guid) - 1));
}

char* get_device_posture_mock_file_cb(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return nullptr;
  char path[kMockPostureFileSize];
  if (!session_get_mock_posture_file(path, sizeof(path))) return nullptr;
  if (!session_run_state().debug_mode.load()) {
    // Outside debug mode the file must be root's own and writable by no one else, checked on
    // the descriptor of the very file, so no user can feed posture through it.
    vesk::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      VLOG_W(ld, "Mock posture file ignored: not a file of root that only root may write");
      session_send_cmd(IPC__COMMAND__ID__Verbose, 0,
                       "Mock posture file ignored: not a file of root that only root may write");
      return nullptr;
    }
  }
  copy_bounded(buffer, static_cast<size_t>(size), path, std::strlen(path));
  return buffer;
}

void get_device_certificate_cb(void* /*context*/, uint8_t* certificate, int32_t* length,
                               int32_t* status) {
  if (status != nullptr) *status = 1;
  if (length != nullptr) *length = 0;
  client_cfg* cfg = veskclient_get_cfg();
  if (cfg == nullptr) {
    VLOG_W(ld, "Empty configuration");
    return;
  }
  if (cfg->certificate_path[0] == '\0') {
    if (get_device_certificate_file(cfg->certificate_path, sizeof(cfg->certificate_path)) != 0) {
      cfg->certificate_path[0] = '\0';
      return;
    }
  } else if (!check_device_certificate_permission(cfg->certificate_path)) {
    return;
  }
  session_state& s = session_run_state();
  {
    std::lock_guard<std::mutex> lock(s.values_lock);
    copy_bounded(s.certificate_path, sizeof(s.certificate_path), cfg->certificate_path,
                 strnlen(cfg->certificate_path, sizeof(s.certificate_path) - 1));
  }
  VLOG_I(ld, "Certificate: %s", cfg->certificate_path);
  if (certificate == nullptr) return;
  const size_t size = vesk_cert_get_certificate(cfg->certificate_path, "", certificate, nullptr);
  if (size == 0) {
    VLOG_E(ld, "Fail to read certificate (file not found or bad password)");
    return;
  }
  if (length != nullptr) *length = static_cast<int32_t>(size);
  if (status != nullptr) *status = 0;
}

void get_certificate_challenge_cb(const uint8_t* challenge, size_t length, char* answer,
                                  int32_t* status) {
  if (status != nullptr) *status = 0;
  char path[kMockPostureFileSize];
  {
    session_state& s = session_run_state();
    std::lock_guard<std::mutex> lock(s.values_lock);
    std::memcpy(path, s.certificate_path, sizeof(path));
  }
  uint8_t der[kCertDerBufferSize];
  EVP_PKEY* raw = nullptr;
  vesk_cert_get_certificate(path, "", der, &raw);
  vesk::evp_pkey_ptr key(raw);
  if (!key) {
    VLOG_W(ld, "Failed to read private key from: %s", path);
    if (status != nullptr) *status = 4;
    return;
  }
  uint8_t plain[kChallengeBufferSize];
  const size_t n = challenge != nullptr && answer != nullptr
                       ? decrypt_challenge(key.get(), challenge, length, plain)
                       : 0;
  if (n == 0) {
    VLOG_E(ld, "Failed to decrypt challenge");
    if (status != nullptr) *status = 5;
    return;
  }
  // The answer is text of VESK_DEV_CERT_CHALLENGE_SIZE bytes with its terminator.
  const size_t kept = std::min(n, kChallengeBufferSize - 1);
  std::memcpy(answer, plain, kept);
  answer[kept] = '\0';
  OPENSSL_cleanse(plain, sizeof(plain));
  VLOG_I(ld, "decrypted (%ld)", static_cast<long>(n));
}

void on_posture_from_cache_cb() { session_run_state().posture_from_cache.store(true); }

const tnls_dp_callbacks& session_tunnelless_posture_callbacks() {
  return kTunnellessPostureCallbacks;
}

/*
 * Joins the daemon's parts by filling tables of function pointers through which the command
 * dispatcher, the session and the library reach each other. Most of the functions ahead of the two
 * fill functions are adapters: they convert types, fix some arguments, or read the current client
 * context and give a neutral answer when there is none. The office-mode check for a disconnected
 * client also keeps shared state, so that another thread can cut a running check short. The last
 * function closes the client run and waits a limited time for its end.
 */
#include "daemon-hooks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "RequestHandler.h"
#include "VeskDns.h"
#include "client-cfg.h"
#include "common/ipc.pb-c.h"
#include "dem-ipc.h"
#include "headless-login.h"
#include "ipc-dispatch.h"
#include "linux-device-info.h"
#include "network-health.h"
#include "office-mode.h"
#include "platform-ops.h"
#include "posture-cert.h"
#include "posture-hooks.h"
#include "posture-requests.h"
#include "service-build-config.h"
#include "service-log-modules.h"
#include "service-replies.h"
#include "service-session.h"
#include "session-driver.h"
#include "session-neighbours.h"
#include "session-state.h"
#include "session-status.h"
#include "support-upload.h"
#include "tdt-clients.h"
#include "ua-handler.h"
#include "ui-request-front.h"
#include "unauth-session.h"
#include "update-manager.h"
#include "utils/base/vesk_text.h"
#include "vesk-context-updates.h"
#include "vesk-log-upload.h"
#include "vesk-network-api.h"
#include "vesk-pop-services.h"
#include "vesk-process-hooks.h"
#include "vesk-status.h"
#include "vesk-telemetry-hooks.h"
#include "vesk-telemetry-mgr.h"
#include "vesk-tunnel-create.h"
#include "vesk-unauth-tunnel.h"

static log_desc* const ld = &ld_service;

namespace {

constexpr int kLogUploadRetries = 3;
constexpr int kLogUploadTimeoutSec = 120;

// --- the session as the service sees it -----------------------------------------------------

int client_state() {
  // Without a context the state reads as 0, so a caller cannot tell that case from a real state of
  // 0 by this value alone.
  CurrentContext current;
  return current.get() != nullptr ? vesk_get_state(current.get()) : 0;
}

// The library writes floats while the service's table works with doubles, hence the locals. On
// false neither output is touched, so the caller must not read them.
bool client_location(double* latitude, double* longitude) {
  float lat = 0;
  float lon = 0;
  if (!get_client_location(&lat, &lon)) return false;
  *latitude = lat;
  *longitude = lon;
  return true;
}

bool has_context() { return veskclient_get_context() != nullptr; }

// Each call continues where the one before stopped, and the result is the position after the last
// text. The version text is written even without a client; the other two need a context.
char* append_connection_texts(char* pos, char* end) {
  CurrentContext current;
  pos = get_version_text(pos, end);
  if (current.get() == nullptr) return pos;
  pos = get_info_text(current.get(), pos, end);
  return get_stats_text(current.get(), pos, end);
}

void dotted(uint32_t address, char (&out)[16]) {
  in_addr a{};
  a.s_addr = address;
  if (inet_ntop(AF_INET, &a, out, sizeof(out)) == nullptr) out[0] = '\0';
}

// An address of any other family, such as one never filled in, gives an empty text. size must be
// at least 1, because the terminator is written before anything is checked.
void address_text(const sockaddr_storage& address, char* out, size_t size) {
  out[0] = '\0';
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, out,
              static_cast<socklen_t>(size));
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, out,
              static_cast<socklen_t>(size));
  }
}

// Copies one status snapshot into the service's own structure, so the service needs no knowledge
// of the library's type. On false, when there is no client, out is left as it was.
bool connection_facts(service_connection_facts* out) {
  CurrentContext current;
  if (current.get() == nullptr) return false;
  connection_status status;
  get_connection_status(current.get(), &status);
  out->pop_id = status.pop_id;
  // strnlen keeps the read inside the source array even if the text in it has no terminator; the
  // same holds for the two copies further down.
  copy_bounded(out->pop_name, sizeof(out->pop_name), status.pop_name,
               strnlen(status.pop_name, sizeof(status.pop_name)));
  // For a server address that is not IPv4, pop_address keeps what the caller had in it. local_ip
  // below accepts IPv6 too and is emptied for other families.
  if (status.server_address.ss_family == AF_INET) {
    address_text(status.server_address, out->pop_address, sizeof(out->pop_address));
  }
  copy_bounded(out->tunnel_ip, sizeof(out->tunnel_ip), status.tunnel_address,
               strnlen(status.tunnel_address, sizeof(status.tunnel_address)));
  copy_bounded(out->tun_device, sizeof(out->tun_device), status.tun_device,
               strnlen(status.tun_device, sizeof(status.tun_device)));
  out->tcp = status.tcp;
  address_text(status.local_address, out->local_ip, sizeof(out->local_ip));
  dotted(status.internal_ip, out->internal_ip);
  dotted(status.dns1, out->dns1);
  dotted(status.dns2, out->dns2);
  out->session_start = status.session_start;
  out->last_read = status.last_read;
  out->bio_rx_bytes = status.bio_rx_bytes;
  out->bio_tx_bytes = status.bio_tx_bytes;
  out->rx_packets = status.rx_packets;
  out->tx_packets = status.tx_packets;
  out->rtt_n = status.rtt.count;
  out->rtt_min = status.rtt.min;
  out->rtt_avg = status.rtt.avg;
  out->rtt_max = status.rtt.max;
  out->rtt_last = status.rtt.last;
  out->sub_sessions = status.sub_sessions;
  out->sessions = status.sessions;
  return true;
}

void network_facts(service_network_facts* out) {
  network_health_snapshot snapshot{};
  network_health_get_snapshot(&snapshot);
  out->interface_type = snapshot.interface_type;
  out->wifi_quality = snapshot.wifi_quality;
  out->internet = snapshot.internet;
  out->has_signal = snapshot.has_signal;
  out->wifi_signal_dbm = snapshot.wifi_signal_dbm;
}

// A disconnected client asks the tunnel API itself, on the system's default network, through
// a collector the daemon's end can cut short (the check waits up to about 11 s on a network
// that drops its packets).
std::mutex g_office_mutex;  // guards the two below
// Not null only while a check is running. It is a borrowed pointer:
// office_mode_detect_disconnected creates and releases the collector.
tunnelless_collector_instance* g_office_collector = nullptr;
// Never cleared once set, so every later check ends early as well.
bool g_office_aborted = false;

// Publishes its collector before the check and withdraws it afterwards, so that
// office_mode_abort_disconnected can reach it in between. Checks must not overlap, as there is
// room for only one published collector.
int office_mode_detect_disconnected(uint32_t account_id, uint32_t formation, bool* in_office) {
  tunnelless_args_t args{};
  args.system_default_network = true;
  tunnelless_collector_instance* collector = nullptr;
  if (tunnelless_create(&args, &collector) != ERR_OK) return ERR_INTERNAL;
  tunnelless_set_office_detect_mode(collector);
  {
    std::lock_guard<std::mutex> lock(g_office_mutex);
    // Covers an abort that came before the collector was published: the abort found nothing to
    // stop, so the flag has to. Testing and publishing under one lock leaves no gap in which an
    // abort could be missed.
    if (g_office_aborted) {
      tunnelless_release(collector);
      return ERR_USER_INTERRUPTED;
    }
    g_office_collector = collector;
  }
  // The check runs without the mutex; holding it would make an abort wait for the very check it is
  // meant to cut short.
  office_mode_result result{};
  const int rc =
      office_mode_detect(collector, account_id, static_cast<int32_t>(formation), false, &result);
  {
    std::lock_guard<std::mutex> lock(g_office_mutex);
    // Withdrawn before the release below, so an abort that gets the lock afterwards finds null and
    // not a collector already freed.
    g_office_collector = nullptr;
  }
  tunnelless_release(collector);
  // Written only on success; after an error the caller's value is unchanged and only the return
  // code counts.
  if (rc == 0 && in_office != nullptr) *in_office = result.in_office_mode;
  return rc;
}

// The flag stops checks that have not yet published a collector, and tunnelless_abort stops the
// one that has. The lock is held across the abort so that the collector cannot be released during
// the call.
void office_mode_abort_disconnected() {
  std::lock_guard<std::mutex> lock(g_office_mutex);
  g_office_aborted = true;
  if (g_office_collector != nullptr) tunnelless_abort(g_office_collector);
}

// False without a client, whatever network the machine is on.
bool in_provider_network() {
  CurrentContext current;
  return current.get() != nullptr && vesk_get_is_in_vesk_env(current.get()) != 0;
}

// --- the service as the session sees it -----------------------------------------------------

void send_cmd(int command_id, int code, const char* text) {
  service_server_send_cmd(static_cast<IPCCommandId>(command_id), code, text);
}

// The session's table carries command ids as plain int, so this and its neighbours cast them to
// the IPC enum. The payload length or error of the send is passed back unchanged.
long send_ui_protobuf_cmd(int command_id, int code, const uint8_t* payload, size_t length) {
  return service_server_send_ui_protobuf_cmd(static_cast<IPCCommandId>(command_id), code, payload,
                                             length);
}

void send_login_result(const char* text) {
  service_server_send_cmd(IPC__COMMAND__ID__Status, 0, text);
}

void send_status_message(int code, const char* text, bool json) {
  service_server_send_cmd_json(IPC__COMMAND__ID__Status, code, text, json);
}

void configuration_changed(int32_t support_type, const char* support_message, bool always_on) {
  service_configuration configuration;
  // Marks support_type as present, so that a value of 0 can still be told from one that was not
  // given.
  configuration.has_support_type = true;
  configuration.support_type = support_type;
  configuration.support_message = support_message;
  configuration.always_on = always_on;
  service_server_configuration_changed(&configuration);
}

// The session names the account first.
void session_set_upgrade_mode(const char* account, int mode, bool force) {
  set_upgrade_mode(mode, account, force);
}

ssize_t send_ui_cmd(IPCCommandId id, int code, const char* text) {
  return service_server_send_ui_cmd(id, code, text);
}

ssize_t send_ui_protobuf(IPCCommandId id, int code, const uint8_t* payload, size_t length) {
  return service_server_send_ui_protobuf_cmd(id, code, payload, length);
}

// --- the library's services the session reaches through its table -----------------------------

size_t prepare_empty_certificate(int os_type, uint8_t* out, size_t capacity) {
  size_t length = 0;
  // Folds the library's status and separate length into one number: 0 means failure, anything else
  // is the count of bytes in out.
  return prepare_empty_certificate_pb(os_type, out, &length, capacity) == 0 ? length : 0;
}

void posture_clear_cache(void* context) {
  posture_clear_cache_if_enabled(static_cast<VeskContext*>(context));
}

int geoinfo_update_and_check_if_allowed(void* context, const char* answer_country,
                                        const char* pop_country, bool* allowed, double latitude,
                                        double longitude) {
  return vesk_geoinfo_update_and_check_if_allowed(context, answer_country, pop_country, allowed,
                                                  nullptr, latitude, longitude);
}

// As with client_location, the outputs are written only when the result is true.
bool get_steering_location(void* context, double* latitude, double* longitude) {
  float lat = 0;
  float lon = 0;
  if (!vesk_get_steering_location(context, &lat, &lon)) return false;
  *latitude = lat;
  *longitude = lon;
  return true;
}

bool identity_base_url(char* buffer, size_t size) { return generate_http_url("", buffer, size); }

// The identity service's requests stop with the unauthenticated tunnel's stop request.
int send_identity_request(bool get, const char* url, const char* body, size_t body_length,
                          char* answer, size_t answer_size) {
  return unauth_curl_send_req(get, url, body, body_length, answer, answer_size,
                              vesk_unauth_tunnel_get_stop_req(), nullptr);
}

void set_headless_transport(void* context, bool through_tunnel) {
  vesk_set_headless_transport(static_cast<VeskContext*>(context), through_tunnel ? 1 : 0);
}

void send_client_time_info(vesk::rt::TimeMeasure* measure) {
  telemetrySendClientTimeInfo(measure, true);
}

int upload_log_file(const char* path, uint32_t reference_id, const char* url) {
  return veskUploadLogFile(path, reference_id, "vesk-clientd", url, kLogUploadRetries, 0,
                           kLogUploadTimeoutSec);
}

// The platform callback table the UI request handler takes.
DeviceInformationCallbacks g_platform_ops;

// The class-based front's request handler, over the platform callback table filled below.
ui_request_handler_ptr make_ui_request_handler(const client_cfg* cfg) {
  // A null cfg is replaced by a zeroed one, since the factory takes a reference.
  client_cfg none{};
  std::unique_ptr<vesk::RequestHandler> handler =
      vesk::create_ui_request_handler(cfg != nullptr ? *cfg : none, g_platform_ops);
  // The pointer is handed over as void* with its own deleter, so the holder can free it without
  // knowing the class. The cast back must name the same type that was released here,
  // vesk::RequestHandler, or the delete would be undefined.
  return {handler.release(), [](void* owned) { delete static_cast<vesk::RequestHandler*>(owned); }};
}

}  // namespace

void daemon_fill_library_hooks() {
  // The identity service the sign-in reaches through the unauthenticated tunnel: its host and the
  // address it is pinned to, both deployment values checked when the tree is configured.
  in_addr pinned{};
  // inet_pton returns 1 only for a valid dotted address. Otherwise no identity service is
  // registered, the error is logged, and the hooks below are still installed.
  if (inet_pton(AF_INET, vesk::service_config::kSignInPinnedAddress, &pinned) == 1) {
    pop_services_set_identity_service(vesk::service_config::kSupportSignInHost, pinned.s_addr);
  } else {
    VLOG_E(ld, "identity service address %s is not an IPv4 address",
           vesk::service_config::kSignInPinnedAddress);
  }
  // Several modules add their entries to this one table, so it is installed only after the last of
  // them has run.
  vesk_process_hooks process{};
  process.dns_init = vesk_dns_init;
  vesk_posture_fill_process_hooks(&process);
  vesk_network_fill_process_hooks(&process);
  vesk_set_process_hooks(&process);
  vesk_telemetry_hooks telemetry{};
  vesk_telemetry_fill_hooks(&telemetry);
  vesk_set_telemetry_hooks(&telemetry);
}

// Registers four tables: what the service may ask about the session, what the dispatcher may do to
// the client, and what the session may call in the service and in the library. A function added to
// one of these structures needs its assignment here as well.
void daemon_fill_service_hooks() {
  service_session_view view;
  view.is_authentication_pending = is_authentication_pending;
  view.client_state = client_state;
  view.client_location = client_location;
  service_set_session_view(view);

  dispatch_hooks driver;
  driver.run_client = run_client;
  driver.close = veskclient_close;
  driver.is_running = veskclient_is_running;
  driver.has_context = has_context;
  driver.site_blacklisted = site_blacklist_configure;
  driver.log_client_version = log_client_version;
  driver.stop_dem = veskclient_stop_dem;
  driver.append_connection_texts = append_connection_texts;
  driver.connection_facts = connection_facts;
  driver.network_facts = network_facts;
  driver.in_provider_network = in_provider_network;
  // These two belong together: the abort works only on the collector that this detect function
  // publishes.
  driver.office_mode_detect = office_mode_detect_disconnected;
  driver.office_mode_abort = office_mode_abort_disconnected;
  driver.ua_state = vesk_ua_get_state;
  driver.ua_stats = vesk_ua_get_stats;
  driver.publish_stored_configuration = publish_stored_configuration;
  driver.initialize_background_posture = initialize_background_device_posture_collection;
  driver.create_ui_request_handler = make_ui_request_handler;
  ipc_dispatch_set_hooks(driver);

  session_service_calls service{};
  service.send_cmd = send_cmd;
  service.send_ui_protobuf_cmd = send_ui_protobuf_cmd;
  service.send_login_result = send_login_result;
  service.send_status_message = send_status_message;
  service.configuration_changed = configuration_changed;
  service.store_connect_args_file = store_connect_args_file;
  service.reset_connect_args_file = reset_connect_args_file;
  service.set_upgrade_mode = session_set_upgrade_mode;
  service.sees_signin_link = service_replies_sees_link;
  session_set_service_calls(&service);

  session_library_calls library{};
  library.handle_unauthenticated_response = vesk_handle_unauthenticated_response;
  library.tunnel_entered_auth_state = vesk_tunnel_entered_auth_state;
  library.identity_base_url = identity_base_url;
  library.send_request = send_identity_request;
  library.login_error_text = unauth_login_error_str;
  library.login_path_and_params = vesk_get_login_path_and_params;
  library.tdt_reauth_request = tdt_create_reauth_with_token_and_data_request_ex;
  library.headless_start_async = vesk_unauth_headless_start_async;
  library.headless_stop = vesk_unauth_headless_stop;
  library.set_headless_transport = set_headless_transport;
  library.geoinfo_update_and_check_if_allowed = geoinfo_update_and_check_if_allowed;
  library.get_steering_location = get_steering_location;
  library.blacklist_handle_notice = session_blacklist_handle_notice;
  library.blacklist_next_retry_delay = session_blacklist_next_retry_delay;
  library.blacklist_clear = session_blacklist_clear;
  library.prepare_empty_certificate = prepare_empty_certificate;
  library.posture_clear_cache = posture_clear_cache;
  library.send_client_time_info = send_client_time_info;
  library.dem_set_office_detected = dem_ipc::set_office_detected;
  library.unauth_stop_http_requests = vesk_unauth_tunnel_stop_curl_req;
  library.unauth_allow_http_requests = vesk_unauth_tunnel_reset_stop_req;
  session_set_library_calls(&library);

  // make_ui_request_handler passes this table on, so a handler created before this call would be
  // given one that is not yet filled.
  platform_ops_init(&g_platform_ops, vesk_linux_device_info_getters(),
                    UiCommandSender{send_ui_cmd, send_ui_protobuf});

  support_set_log_uploader(upload_log_file);
}

// Blocks the calling thread until the client run has ended or the wait runs out. True means that
// no run is left, false that one is still going.
bool daemon_disconnect_client() {
  const auto close = service_driver().close;
  // With no close function there is nothing to ask, so the answer is simply whether the client is
  // already idle.
  if (close == nullptr) return !veskclient_is_running();
  close();
  // Checks before each sleep, so an idle client costs no wait, and gives up after 21 sleeps of 500
  // ms, 10.5 seconds. A run that ends after 1.2 seconds is noticed at 1.5.
  for (int i = 0; i < 21 && veskclient_is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Asked again because the loop can leave on its count right after a sleep in which the run
  // ended.
  if (!veskclient_is_running()) {
    // Joined only once the run is known to be over, so that the join does not outlast the limit
    // above.
    veskclient_join();
    return true;
  }
  VLOG_E(ld, "the client run did not end");
  return false;
}

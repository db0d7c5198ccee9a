/*
 * Runs one client connection from a packed request to its last status message. start checks the
 * request, lets prepare fill the shared ConnectionState from storage and make the library context,
 * then starts a worker thread. The worker loops over preflight, tunnel creation, sign-in and the
 * tunnel loop, retries connectivity errors, cleans up and publishes the result. Library callbacks
 * come back through the context's user data and change the network in the same state. Other
 * threads ask for an end through stop, which sets a flag and wakes the worker. The destructor
 * joins the workers before it deletes the context.
 */
#include "connection-session.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "PlatformAdapter.h"
#include "VeskContext.h"
#include "common/ipc.pb-c.h"
#include "connection-session-state.h"
#include "dtls_commands_v2.pb-c.h"
#include "formation.h"
#include "ipc-log-modules.h"
#include "platform/linux/vesk-linux-logging.h"
#include "regional-urls.h"
#include "utils/base/vesk_addr.h"
#include "vesk-api.h"
#include "vesk-callbacks.h"
#include "vesk-config.h"
#include "vesk-connection-control.h"
#include "vesk-errors.h"
#include "vesk-network-api.h"
#include "vesk-pop-services.h"
#include "vesk-status.h"
#include "vesk-tunnel-api.h"
#include "vesk-tunnel-create.h"
#include "vesk-unauth-tunnel.h"

static log_desc* const ld = &ld_platform_ops;  // "core"

namespace vesk {

namespace {

// Checked before unpacking, so an oversized request is refused without being parsed.
constexpr size_t kPackedMax = 4096;
// Limits the profile, regional and telemetry texts; the token has its own limit, set by the size
// of its field.
constexpr size_t kStoredValueMax = 4096;
constexpr int kConnectivityRetries = 5;
constexpr int kRetryWaitSeconds = 5;
// The limits on routes, DNS servers and domains count entries, not bytes. Too many routes fail the
// session, while a DNS section over its limits is ignored.
constexpr size_t kSplitTunnelRoutesMax = 4096;
constexpr size_t kDnsServersMax = 8;
constexpr size_t kDomainsMax = 4096;
constexpr size_t kTelemetryUrlMax = 255;

// Frees with the null allocator, the same one unpack_request passes to ipc__cfg__unpack; the two
// must stay paired.
struct CfgDeleter {
  void operator()(IPCCfg* cfg) const { ipc__cfg__free_unpacked(cfg, nullptr); }
};

// The library's creation values this front passes unchanged.
constexpr int32_t kFastReconnectionType = 4;
constexpr int32_t kCaptivePortalWaitMinutes = 2;
constexpr int32_t kNoPcapTunnel = -1;

// The cast is right only because createContext stores the session itself as user data. Callbacks
// must check for null before they use the result.
ConnectionSession* of(void* context) {
  return context != nullptr ? static_cast<ConnectionSession*>(vesk_get_user_data(context))
                            : nullptr;
}

// A stored value as text, wiped when it goes.
struct StoredText {
  // load assigns the text here, so the secret is wiped on every way out of the calling function,
  // including when JSON parsing throws.
  std::string text;
  ~StoredText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// An absent key gives an empty string, but a key that is there with null or a number throws, which
// start turns into -ERR_ARG.
std::string json_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  return it->get<std::string>();  // throws on a member of another type
}
template <typename T>
T json_number(const nlohmann::json& object, const char* key, T absent) {
  auto it = object.find(key);
  if (it == object.end()) return absent;
  // Floats, booleans, strings and null are refused even when they look like a number: 1 passes,
  // 1.0 and "1" throw. Only a key that is not there gives the absent value.
  if (!it->is_number_integer()) throw std::invalid_argument(key);
  return it->get<T>();
}

bool non_empty(const char* text) { return text != nullptr && text[0] != '\0'; }

// The connect arguments of a request: the stored profile's names, ids and formation with the
// stored token, and the request's own PoP (else the profile's), country and ports. The office
// detection switch is the caller's: the request's, else the stored preference.
void connect_args_of_request(const ConnectionState& s, const IPCCfg& cfg, const std::string& token,
                             connect_arg* a) {
  // The old token is wiped with a call the compiler may not drop; the memset then clears the other
  // fields and gives the token its terminator.
  OPENSSL_cleanse(a->token, sizeof(a->token));
  std::memset(a, 0, sizeof(*a));
  // Copies without a bounds check or terminator. take_connect_arguments must have limited the
  // length first, so that zeroed bytes remain behind the token.
  std::memcpy(a->token, token.data(), token.size());
  // A profile without an account uses its workspace in its place, also in the identity: user "ann"
  // with workspace "acme" and no account gives "ann.acme".
  const std::string account = s.account.empty() ? s.workspace : s.account;
  connection_session_copy_field(a->account, sizeof(a->account), account, 112);
  connection_session_copy_field(a->user, sizeof(a->user), s.user, 112);
  connection_session_copy_field(a->workspace, sizeof(a->workspace), s.workspace, 112);
  connection_session_copy_field(
      a->server, sizeof(a->server),
      non_empty(cfg.server_addr) ? std::string(cfg.server_addr) : s.popAddress, 49);
  connection_session_copy_field(a->country_code, sizeof(a->country_code),
                                non_empty(cfg.user_defined_cc) ? cfg.user_defined_cc : "", 9);
  connection_session_copy_field(a->identity, sizeof(a->identity), s.user + "." + account, 112);
  connection_session_copy_field(a->formation, sizeof(a->formation), formation_to_str(s.formation),
                                20);
  // The casts lose nothing, since unpack_request has turned away ports above 65535.
  a->server_port = static_cast<uint16_t>(cfg.server_port);
  a->dns_status_port = static_cast<uint16_t>(cfg.dns_status_port);
  a->account_id = s.accountId;
  a->user_id = s.userId;
  a->user_id_present = true;
  a->is_initiated_by_user = true;
  a->mfa_pin = CONNECT_ARG_NO_MFA_PIN;
  a->captive_portal_detection = true;
}

// The address stays in network byte order, as sockaddr_in holds it. On any other family *out is
// left untouched, so callers must test the result.
bool ipv4_of(const sockaddr_storage& address, uint32_t* out) {
  if (address.ss_family != AF_INET) return false;
  *out = reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr;
  return true;
}

// The views borrow from texts, which must stay alive and unchanged until the network call that
// takes them has returned.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace

void connection_session_copy_field(char* field, size_t size, const std::string& text, size_t max) {
  // The smallest of the three limits wins: a text of 60 bytes with max 49 in a field of 50 copies
  // 49 bytes and puts the terminator at index 49. The size must be at least 1, or size - 1 wraps
  // around.
  const size_t n = std::min({text.size(), max, size - 1});
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

int connection_session_result_code(const std::error_code& error) {
  if (!error) return 0;
  if (error == std::errc::operation_not_supported) return -ERR_NOT_SUPPORTED;
  if (error == std::errc::invalid_argument) return -ERR_ARG;
  if (error == std::errc::not_enough_memory) return -ERR_MEM;
  // Errors without a case of their own, such as a refused permission, all end up as -ERR_OS.
  return -ERR_OS;
}

ConnectionSession::ConnectionSession(PlatformAdapter& adapter)
    : adapter_(adapter), state_(std::make_unique<ConnectionState>()) {}

ConnectionSession::~ConnectionSession() {
  // stop makes the worker leave its loop or wait; without it the join below could last as long as
  // the tunnel. The context goes only after the join, because both the loop and cleanup use it.
  if (isActive()) stop();
  join();
  if (state_->context != nullptr) state_->deleteContext(state_->context);
  OPENSSL_cleanse(state_->connectArguments.token, sizeof(state_->connectArguments.token));
  OPENSSL_cleanse(state_->answerBuffer.data(), state_->answerBuffer.size());
}

void ConnectionSession::setSteps(const session_driver_steps& steps) { state_->steps = steps; }

bool ConnectionSession::isRunning() const { return state_->running.load(); }
// Turns false as soon as a stop is requested, while isRunning stays true until the worker has
// cleaned up.
bool ConnectionSession::isActive() const {
  return state_->running.load() && !state_->stopRequested.load();
}
int ConnectionSession::lastError() const { return state_->lastError.load(); }
bool ConnectionSession::connectedViaOffice() const {
  // The office flag alone is not enough: a stop or a recorded error also ends the office
  // connection as callers see it.
  return state_->officeMode.load() && !state_->stopRequested.load() &&
         state_->lastError.load() == 0;
}
void* ConnectionSession::context() const { return state_->context; }

int ConnectionSession::state() const {
  const bool running = state_->running.load();
  // After a stopped run has ended, the answer no longer depends on what the library reports.
  if (state_->stopRequested.load() && !running) return STATE_DISCONNECTED;
  const int library =
      state_->context != nullptr ? vesk_get_state(state_->context) : STATE_DISCONNECTED;
  // Between tunnels, such as during preflight or a retry wait, the library reports disconnected
  // while the worker is still trying, so this is shown as connecting. With office mode in force no
  // tunnel is expected and the library's state stands.
  if (running && library == STATE_DISCONNECTED && !connectedViaOffice()) return STATE_CONNECTING;
  return library;
}

void ConnectionSession::join() {
  // The connection worker goes first, since its cleanup still calls stopAuthentication. The
  // joinable checks allow a repeated join and a session that was not started. Neither worker may
  // call this, as a thread cannot join itself.
  if (state_->connectionWorker.joinable()) state_->connectionWorker.join();
  if (state_->authenticationWorker.joinable()) state_->authenticationWorker.join();
}

int ConnectionSession::start(std::string_view packed) {
  if (!adapter_.completeForConnecting()) return -ERR_NOT_SUPPORTED;
  // The context outlives the run, so a session that has got one refuses another start. A prepare
  // that failed before createContext leaves it null, and start can be tried again.
  if (vesk_is_initialized() == 0 || state_->context != nullptr) return -ERR_ILLEGAL_STATE;
  try {
    const int prepared = prepare(packed);
    if (prepared != 0) return prepared;
    // Set before the thread exists: set afterwards, it could overwrite the false that a short run
    // stores at its end, and the session would seem to run for good.
    state_->running.store(true);
    state_->connectionWorker = std::thread([this] { worker(); });
    return 0;
  } catch (const std::bad_alloc&) {
    state_->running.store(false);
    return -ERR_MEM;
  } catch (const std::system_error&) {
    state_->running.store(false);
    VLOG_E(ld, "start: Connection worker startup failed");
    return -ERR_OS;
  } catch (const std::exception&) {
    // Malformed JSON and members of the wrong type, thrown inside prepare, arrive here and become
    // -ERR_ARG.
    state_->running.store(false);
    VLOG_E(ld, "start: Connection preparation failed");
    return -ERR_ARG;
  } catch (...) {
    state_->running.store(false);
    VLOG_E(ld, "start: Connection preparation failed with an unknown exception");
    return -ERR_EXCEPTION;
  }
}

namespace {

// The request, unpacked and checked: a token sign-in of the stored profile within the limits
// of the record; the secrets of other sign-ins are not taken here.
int unpack_request(std::string_view packed, std::unique_ptr<IPCCfg, CfgDeleter>* out) {
  if (packed.size() > kPackedMax) return -ERR_ARG;
  std::unique_ptr<IPCCfg, CfgDeleter> cfg(
      ipc__cfg__unpack(nullptr, packed.size(), reinterpret_cast<const uint8_t*>(packed.data())));
  if (cfg == nullptr) return -ERR_ARG;
  if ((cfg->has_reset_cred && cfg->reset_cred) || non_empty(cfg->password) ||
      non_empty(cfg->reg_code) || non_empty(cfg->mfa_pincode)) {
    return -ERR_NOT_SUPPORTED;
  }
  // Later code relies on these ranges: the ports are narrowed to 16 bits, the prefix length to 8
  // bits, and createContext gives a meaning to tun_protocol 1 and 2 only.
  if (cfg->server_port > 65535 || cfg->dns_status_port > 65535 || cfg->to_tun_prefix_len > 32 ||
      cfg->tun_protocol > 2) {
    return -ERR_ARG;
  }
  *out = std::move(cfg);
  return 0;
}

// The platform's stored items for one request.
struct StoredItems {
  IPlatformStorage& storage;
  std::string_view packed;

  // One stored item: 0 with *present and the text, or the mapped storage error.
  int load(const StorageKey& key, StoredText* out, bool* present) const {
    // A missing item is no error: the result is 0 with *present false and the text unchanged, and
    // each caller decides what that means.
    StorageLoadResult loaded = storage.loadStandard(key, packed);
    *present = false;
    if (loaded.error) {
      // Storage may hand back a value together with an error; it is wiped too, though nobody reads
      // it.
      if (loaded.value) OPENSSL_cleanse(loaded.value->data(), loaded.value->size());
      return connection_session_result_code(loaded.error);
    }
    if (loaded.value) {
      *present = true;
      out->text.assign(loaded.value->begin(), loaded.value->end());
      OPENSSL_cleanse(loaded.value->data(), loaded.value->size());
    }
    return 0;
  }
};

// The stored profile the request signs in with; the request's account and user, when it names
// them, must be the profile's.
int load_profile(const StoredItems& stored, const IPCCfg& cfg, ConnectionState* s) {
  bool present = false;
  StoredText profile;
  if (int rc = stored.load(LastProfile{}, &profile, &present); rc != 0) return rc;
  // Without a stored profile there is nobody to sign in, so this counts as an authentication
  // failure and not as a bad argument.
  if (!present) return -ERR_AUTH_FAILURE;
  if (profile.text.empty() || profile.text.size() > kStoredValueMax) return -ERR_ARG;
  const nlohmann::json p = nlohmann::json::parse(profile.text);  // throws: -14
  if (!p.is_object()) return -ERR_ARG;
  s->account = json_string(p, "account");
  s->workspace = json_string(p, "workspace");
  s->user = json_string(p, "user");
  s->popAddress = json_string(p, "popAddress");
  s->steeringUrl = json_string(p, "steeringUrl");
  s->accountId = json_number<uint32_t>(p, "accountId", 0);
  s->userId = json_number<uint32_t>(p, "userId", 0);
  s->formation = json_number<uint32_t>(p, "formation", 0);
  // -1 stands for a switch the profile does not name. createContext acts on 1 only, so -1 and 0
  // have the same effect there.
  s->disableTcp = json_number<int>(p, "disableTcp", -1);
  s->forceTcp = json_number<int>(p, "forceTcp", -1);

  // The request may name the profile by its account or its workspace. A request without a name
  // accepts the stored profile as it is.
  if (non_empty(cfg.account) && cfg.account != s->account && cfg.account != s->workspace) {
    return -ERR_ARG;
  }
  if (non_empty(cfg.user) && cfg.user != s->user) return -ERR_ARG;
  return 0;
}

// The connect arguments with the stored token, and the office detection switch: the request's,
// else the stored preference.
int take_connect_arguments(const StoredItems& stored, const IPCCfg& cfg, ConnectionState* s) {
  bool present = false;
  StoredText token;
  if (int rc = stored.load(Secret{}, &token, &present); rc != 0) return rc;
  if (!present || token.text.empty()) return -ERR_AUTH_FAILURE;
  // The longest token allowed is two bytes shorter than the field: for a field of 1024 bytes, 1022
  // pass and 1023 are refused. A zero byte inside would cut the token short for code that reads it
  // as a C string.
  if (token.text.size() >= CONNECT_ARG_TOKEN_SIZE - 1 ||
      token.text.find('\0') != std::string::npos) {
    return -ERR_ARG;
  }
  connect_arg& a = s->connectArguments;
  // Reads names, ids and formation from the state, so load_profile must have run before.
  connect_args_of_request(*s, cfg, token.text, &a);
  if (cfg.has_office_mode_detection) {
    a.disable_office_mode_detection = cfg.office_mode_detection;
    return 0;
  }
  StoredText office;
  if (int rc = stored.load(OfficeModeDetection{}, &office, &present); rc != 0) return rc;
  if (present) {
    if (office.text.empty()) return -ERR_ARG;
    const nlohmann::json detection = nlohmann::json::parse(office.text);
    if (!detection.is_boolean()) return -ERR_ARG;
    a.disable_office_mode_detection = !detection.get<bool>();
  }
  return 0;
}

// The request's one route, when it names one, else all traffic.
void take_traffic_policy(const IPCCfg& cfg, ConnectionState* s) {
  if (cfg.to_tun_prefix != 0 || cfg.to_tun_prefix_len != 0) {
    s->configuredPolicy = TrafficPolicy::IncludeRoutes;
    s->configuredRoutes = {{cfg.to_tun_prefix, static_cast<uint8_t>(cfg.to_tun_prefix_len)}};
  } else {
    s->configuredPolicy = TrafficPolicy::AllTraffic;
    s->configuredRoutes.clear();
  }
  // The configured pair is kept apart from the pair in force, so that a configuration from the
  // server can replace the latter and runTunnel can put the request's choice back.
  s->policy = s->configuredPolicy;
  s->routes = s->configuredRoutes;
}

// The telemetry URL (the regional one when it is sound, else the formation's built-in one
// unless the regional configuration turns that off) and the stored telemetry state.
int load_telemetry_settings(const StoredItems& stored, ConnectionState* s) {
  bool present = false;
  StoredText regional;
  if (int rc = stored.load(RegionalConfiguration{}, &regional, &present); rc != 0) return rc;
  s->telemetryUrl.clear();
  bool fallback = true;
  if (present && !regional.text.empty()) {
    if (regional.text.size() > kStoredValueMax) return -ERR_ARG;
    const nlohmann::json r = nlohmann::json::parse(regional.text);
    if (!r.is_object()) return -ERR_ARG;
    s->telemetryUrl = json_string(r, "multi_region_client_telemetry_url");
    // An absent member counts as 1 and keeps the built-in URL allowed. With 0 and no sound
    // regional URL the result stays empty, and createContext then passes a null URL.
    fallback = json_number<int>(r, "multi_region_is_enabled_override", 1) == 1;
    // A URL that is too long or fails validation is dropped without failing the connection. The
    // size passed on counts the terminator.
    if (s->telemetryUrl.size() > kTelemetryUrlMax ||
        validate_service_url(s->telemetryUrl.c_str(), s->telemetryUrl.size() + 1,
                             regional_service_label(REGIONAL_CLIENT_TELEMETRY_SERVICE)) !=
            REGIONAL_URL_OK) {
      s->telemetryUrl.clear();
    }
  }
  // Needs the formation, which load_profile has read from the profile.
  if (s->telemetryUrl.empty() && fallback) s->telemetryUrl = builtin_telemetry_url(s->formation);

  StoredText telemetry;
  if (int rc = stored.load(TelemetryState{}, &telemetry, &present); rc != 0) return rc;
  s->telemetryState = 0;
  if (present) {
    if (telemetry.text.empty() || telemetry.text.size() > kStoredValueMax) return -ERR_ARG;
    const nlohmann::json t = nlohmann::json::parse(telemetry.text);
    // States 0 to 3 pass. The range is tested on 64 bits before the value is narrowed to int, so a
    // large number cannot wrap into the range.
    if (!t.is_number_integer() || t.get<int64_t>() < 0 || t.get<int64_t>() >= 4) return -ERR_ARG;
    s->telemetryState = t.get<int>();
  }
  return 0;
}

}  // namespace

int ConnectionSession::prepare(std::string_view packed) {
  ConnectionState& s = *state_;
  std::unique_ptr<IPCCfg, CfgDeleter> cfg;
  if (int rc = unpack_request(packed, &cfg); rc != 0) return rc;
  const StoredItems stored{*adapter_.storage, packed};
  // The order matters: the connect arguments and the built-in telemetry URL are made from the
  // profile. The platform network is prepared only after request and stored items have passed, and
  // the context comes last because it uses all of them.
  if (int rc = load_profile(stored, *cfg, &s); rc != 0) return rc;
  if (int rc = take_connect_arguments(stored, *cfg, &s); rc != 0) return rc;
  take_traffic_policy(*cfg, &s);
  if (int rc = load_telemetry_settings(stored, &s); rc != 0) return rc;
  if (int rc = connection_session_result_code(adapter_.network->prepareConnection(packed));
      rc != 0) {
    return rc;
  }
  return createContext(*cfg);
}

void ConnectionSession::onConnected(void* context) {
  ConnectionSession* self = of(context);
  if (self == nullptr) return;
  try {
    // The result is dropped here, while runTunnel makes the same call and acts on it. The platform
    // network can therefore get this configuration more than once for one tunnel.
    self->prepareUnauthenticatedNetwork();
  } catch (...) {
    VLOG_IN("libraryCallbacks", ld, LOG_LEVEL_ERROR, "Network callback failed");
  }
}

void ConnectionSession::onDisconnected(void* context, int, int) {
  ConnectionSession* self = of(context);
  if (self == nullptr) return;
  // Exceptions are stopped inside each callback, as they must not pass through the library that
  // called it.
  try {
    self->adapter_.network->teardown();
    vesk_set_local_tun_fd(context, -1);
  } catch (...) {
    VLOG_IN("libraryCallbacks", ld, LOG_LEVEL_ERROR, "Network cleanup callback failed");
  }
}

void ConnectionSession::onUserNotification(void* context,
                                           const Proto__DtlsCmdV2__UserNotification* message) {
  ConnectionSession* self = of(context);
  if (self == nullptr || message == nullptr) return;
  try {
    self->adapter_.deviceCallbacks.sendUserNotification(
        message->title != nullptr ? message->title : "",
        message->body != nullptr ? message->body : "");
  } catch (const std::exception&) {
    VLOG_IN("libraryCallbacks", ld, LOG_LEVEL_ERROR, "User notification callback failed");
  } catch (...) {
    VLOG_IN("libraryCallbacks", ld, LOG_LEVEL_ERROR,
            "User notification callback failed with an unknown exception");
  }
}

void ConnectionSession::onUnauthenticatedTunnel(void* context, const char*, int, int code,
                                                const uint8_t*, int) {
  ConnectionSession* self = of(context);
  // The first sign-in of a tunnel session is begun by the run itself.
  if (self == nullptr || code == 0) return;
  try {
    const int rc = self->beginAuthentication(code);
    if (rc != 0) self->failSession(rc);
  } catch (...) {
    VLOG_IN("libraryCallbacks", ld, LOG_LEVEL_ERROR, "Unauthenticated callback exception");
    self->failSession(-ERR_EXCEPTION);
  }
}

// The library's callbacks into this session: the network brought up and taken down with the
// tunnel, configurations, sign-out and expiry, user notifications and the unauthenticated
// tunnel's later sign-ins.
callbacks ConnectionSession::libraryCallbacks() const {
  callbacks table{};
  table.get_device_info = adapter_.deviceCallbacks.fillDeviceInformation;
  table.get_device_domain_joined = nullptr;  // the adapter's host identity has its own shape
  table.on_connected = onConnected;
  table.on_disconnected = onDisconnected;
  // The library hands every configuration it received parsed, on the tunnel loop's thread.
  table.on_received_conf = [](const char*, int, const void* record, void* user_data) {
    // This callback is handed the user data itself, where the others get the context and go
    // through of.
    auto* self = static_cast<ConnectionSession*>(user_data);
    if (self == nullptr || record == nullptr) return;
    self->processConfiguration(*static_cast<const VeskConfig*>(record));
  };
  table.auth_tun_logout = [](void* context, const unauth_tunnel_register_response*) {
    if (ConnectionSession* self = of(context)) self->failSession(-ERR_AUTH_FAILURE);
  };
  table.on_session_expired = [](void* context, const disconnect_info*, const char*, int) {
    if (ConnectionSession* self = of(context)) self->failSession(-ERR_AUTH_FAILURE);
    return 0;
  };
  // The entry stays null when the adapter has no such callback. createContext sets
  // support_user_notifications by the same test, and the two must agree.
  if (adapter_.deviceCallbacks.sendUserNotification) {
    table.on_user_notification = onUserNotification;
  }
  table.connected_with_unauth_tunnel = onUnauthenticatedTunnel;
  return table;
}

// The run's library context, made with the request's and the stored settings.
int ConnectionSession::createContext(const IPCCfg& cfg) {
  ConnectionState& s = *state_;
  callbacks table = libraryCallbacks();
  create_context_args create{};
  create.user_data = this;
  create.fast_reconnection_type = kFastReconnectionType;
  // tun_protocol 1 disables TCP and 2 forces it; 0 leaves both to the profile, where a value of 1
  // sets the matching switch.
  create.disable_tcp_connection = cfg.tun_protocol == 1 || s.disableTcp == 1 ? 1 : 0;
  create.force_tcp_connection = s.forceTcp == 1 || cfg.tun_protocol == 2 ? 1 : 0;
  create.tcp_non_block = 1;
  create.captive_portal_max_wait_minutes = kCaptivePortalWaitMinutes;
  // A stored state of 0, or none at all, becomes mode 3; states 1 to 3 are passed as they are.
  create.telemetry_mode = s.telemetryState != 0 ? s.telemetryState : 3;
  // The strings behind these pointers belong to the state and the adapter and outlive the call; a
  // temporary must not be used here.
  create.telemetry_server_url = s.telemetryUrl.empty() ? nullptr : s.telemetryUrl.c_str();
  create.use_steering = true;
  create.work_folder_path = adapter_.configDirectory.c_str();
  create.steering_segment_url_override = s.steeringUrl.empty() ? nullptr : s.steeringUrl.c_str();
  create.pcap_tunnel_id = kNoPcapTunnel;
  create.account_id = s.accountId;
  create.user_id = static_cast<int32_t>(s.userId);
  create.user_id_present = true;
  create.support_user_notifications =
      static_cast<bool>(adapter_.deviceCallbacks.sendUserNotification);
  void* context = vesk_create_context(&create, &table, nullptr);
  if (s.context != nullptr) s.deleteContext(s.context);
  // Stored even when null, so a failed creation leaves the session without a context and start is
  // allowed again.
  s.context = context;
  return context != nullptr ? 0 : -ERR_MEM;
}

void ConnectionSession::worker() {
  ConnectionState& s = *state_;
  const int a = runClientLoop();
  const int b = cleanup();
  // An error recorded during the run is kept, because it says more than the loop's own result. A
  // requested stop overrides it and ends as 0.
  if (s.stopRequested.load() || s.lastError.load() == 0) {
    // A cleanup failure takes precedence over the loop's result. With a = -ERR_USER_INTERRUPTED, b
    // = 0 and office mode on, the code becomes 0, since the office connection is a success.
    const int final_code = b != 0 ? b : a;
    int code = final_code;
    if (s.stopRequested.load() || (final_code == -ERR_USER_INTERRUPTED && s.officeMode.load())) {
      code = 0;
    }
    s.lastError.store(code);
  }
  // Retries all happen inside runClientLoop, so the token is no longer needed from here on.
  OPENSSL_cleanse(s.connectArguments.token, sizeof(s.connectArguments.token));
  s.running.store(false);
  try {
    publishStatus(true);
  } catch (...) {
    VLOG_E(ld, "worker: Status delivery failed");
  }
}

int ConnectionSession::runClientLoop() {
  ConnectionState& s = *state_;
  int retries = 0;
  for (;;) {
    const int r = newVeskRun();
    // A result of 0 is a clean end and is not retried. -ERR_USER_INTERRUPTED also covers the
    // office case from preflightRun, and a recorded error means the session has already failed.
    if (r == 0 || r == -ERR_USER_INTERRUPTED || s.stopRequested.load() || s.lastError.load() != 0) {
      return r;
    }
    if (r == -ERR_NETWORK_CHANGE_IN_PREFLIGHT) {
      VLOG_I(ld, "runClientLoop: Network changed during preflight, retrying immediately");
      retries = 0;
      continue;
    }
    if (!session_is_connectivity_error(r)) return r;
    // Without a network change there are six runs: the first and five retries, each after a wait
    // of up to 5 seconds. The sixth failure returns its own code.
    if (retries >= kConnectivityRetries) {
      VLOG_E(ld, "Connectivity error (%s): giving up after %d retries", error_to_str(std::abs(r)),
             kConnectivityRetries);
      return r;
    }
    ++retries;
    VLOG_W(ld, "Connectivity error (%s): retry %d/%d in %lld seconds...", error_to_str(std::abs(r)),
           retries, kConnectivityRetries, static_cast<long long>(kRetryWaitSeconds));
    std::unique_lock<std::mutex> lock(s.mutex);
    // The scale shortens the wait: 5000 ms with a scale of 10 is 500 ms.
    const auto wait =
        std::chrono::milliseconds(kRetryWaitSeconds * 1000) / session_driver_time_scale();
    // The predicate is tested before sleeping, so a change flagged during the failed run ends the
    // wait at once. After a plain timeout both flags are false and the next run counts as a normal
    // retry.
    s.condition.wait_for(lock, wait, [&s] { return s.stopRequested.load() || s.networkChanged; });
    if (s.stopRequested.load()) {
      VLOG_I(ld, "Stopped by user during connectivity retry wait");
      return r;
    }
    if (s.networkChanged) {
      // Cleared so that the same change cannot skip a later wait; the new network gets the full
      // number of retries.
      s.networkChanged = false;
      VLOG_I(ld, "Network change detected, retrying immediately");
      retries = 0;
    }
  }
}

int ConnectionSession::preflightRun(const session_driver_steps& driver, tunnel_info* info) {
  ConnectionState& s = *state_;
  {
    // The check and the reset share the lock that stop holds. A stop therefore comes before and is
    // seen here, or comes after and its captive portal request is not undone by the reset.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopRequested.load()) return -ERR_USER_INTERRUPTED;
    s.networkChanged = false;
    vesk_reset_stop_captive_portal_request(s.context);
  }
  publishStatus(false);
  // A step set on the session wins over the driver's.
  auto preflight = s.steps.preflight != nullptr ? s.steps.preflight : driver.preflight;
  int rc = preflight(s.context, &s.connectArguments, info);
  // A stop during preflight replaces whatever preflight returned. The positive code is fine, as
  // the next line makes any sign negative: 5 and -5 both return -5.
  if (s.stopRequested.load()) rc = ERR_USER_INTERRUPTED;
  if (rc != 0) return -std::abs(rc);

  s.officeMode.store(info->in_office_mode && !s.connectArguments.disable_office_mode_detection);
  // In office mode no tunnel is built. The interrupted code ends the loop without a retry, and
  // worker turns it into 0. The status goes out first so that the office connection is seen.
  if (s.officeMode.load() && s.connectArguments.account_id != 0) {
    publishStatus(false);
    return -ERR_USER_INTERRUPTED;
  }
  return 0;
}

int ConnectionSession::runTunnel(const session_driver_steps& driver, tunnel_info* info, int* ended,
                                 bool* reconnect) {
  ConnectionState& s = *state_;
  auto create = s.steps.tunnel_create != nullptr ? s.steps.tunnel_create : driver.tunnel_create;
  const int rc = create(s.context, &s.connectArguments, info);
  if (rc != 0) return -std::abs(rc);
  if (s.stopRequested.load()) return -ERR_USER_INTERRUPTED;
  // The length is bounded by the field, so a country code that fills it without a terminator is
  // read correctly.
  s.popCountry.assign(info->country_code, strnlen(info->country_code, sizeof(info->country_code)));
  if (int net = prepareUnauthenticatedNetwork(); net != 0) {
    vesk_lib_disconnect(s.context);
    return net;
  }
  if (int auth = beginAuthentication(0); auth != 0) return auth;
  *ended = vesk_tunnel_loop(s.context, reconnect);
  // The sign-in uses the tunnel, so it is stopped before the disconnect.
  stopAuthentication();
  vesk_lib_disconnect(s.context);
  // Routes from the server hold for one tunnel only. The next pass starts from the request's
  // policy, and updates are not applied until its own authenticated network is up.
  s.authenticatedNetworkApplied = false;
  s.policy = s.configuredPolicy;
  s.routes = s.configuredRoutes;
  // 0 means that the loop has run, not that it ended well; its own code is in *ended.
  return 0;
}

int ConnectionSession::newVeskRun() {
  ConnectionState& s = *state_;
  try {
    int previous = 0;
    // Each pass repeats preflight and builds a fresh tunnel without going through the retry wait.
    // From the second pass on, the library decides from the new preflight whether to go on; if
    // not, the code of the last tunnel is returned and runClientLoop may still retry it.
    for (bool first = true;; first = false) {
      tunnel_info info{};
      info.worker_id = -1;
      const session_driver_steps driver = session_driver_current_steps();
      if (int rc = preflightRun(driver, &info); rc != 0) return rc;
      if (!first && !vesk_should_fast_reconnect_pre_tunnel_create(s.context, &info)) {
        return previous;
      }
      int ended = 0;
      bool reconnect = false;
      if (int rc = runTunnel(driver, &info, &ended, &reconnect); rc != 0) return rc;
      previous = -std::abs(ended);
      if (!reconnect || s.stopRequested.load() || s.lastError.load() != 0) return previous;
    }
  } catch (const std::exception&) {
    VLOG_E(ld, "newVeskRun: Connection worker exception");
    return -ERR_EXCEPTION;
  } catch (...) {
    VLOG_E(ld, "newVeskRun: Unknown connection worker exception");
    return -ERR_EXCEPTION;
  }
}

int ConnectionSession::cleanup() {
  ConnectionState& s = *state_;
  int result = 0;
  stopAuthentication();
  // Each step has its own handler, so a failing disconnect does not keep the network from being
  // torn down. runTunnel can return early with the tunnel still open, which is why the disconnect
  // is made here as well.
  try {
    vesk_lib_disconnect(s.context);
  } catch (const std::exception&) {
    VLOG_E(ld, "Tunnel cleanup exception");
    result = -ERR_EXCEPTION;
  } catch (...) {
    VLOG_E(ld, "Unknown tunnel cleanup exception");
    result = -ERR_EXCEPTION;
  }
  try {
    adapter_.network->teardown();
  } catch (...) {
    VLOG_E(ld, "Network cleanup failed");
    result = -ERR_EXCEPTION;
  }
  // Outside the handlers, so the library lets go of the descriptor even when the teardown failed.
  vesk_set_local_tun_fd(s.context, -1);
  return result;
}

int ConnectionSession::stop() {
  ConnectionState& s = *state_;
  // Setting the flag under the mutex keeps the wake-up from falling between the worker's test of
  // the flag and its sleep, which would cost the rest of the wait.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stopRequested.store(true);
  s.condition.notify_all();
  if (!s.running.load()) return 0;
  s.libraryStopIssued.store(true);
  // The flag alone does not end a call already in progress, so the captive portal wait, the
  // sign-in request and the tunnel are each told to stop.
  vesk_stop_captive_portal_request();
  vesk_unauth_tunnel_stop_curl_req();
  return vesk_stop(s.context);
}

void ConnectionSession::publishStatus(bool final) {
  if (!adapter_.deviceCallbacks.sendStatusText) return;
  const int code = state_->lastError.load();
  nlohmann::ordered_json status;
  // The ordered JSON type keeps the members in the order they are added here.
  status["type"] = "status";
  status["code"] = code;
  status["state"] = vesk_state_name(final ? STATE_DISCONNECTED : state());
  status["connected_via_office"] = connectedViaOffice();
  status["message"] = error_to_str(std::abs(code));
  // The text lives only until the callback returns; a receiver that needs it longer must copy it.
  adapter_.deviceCallbacks.sendStatusText(code, status.dump().c_str());
}

int ConnectionSession::prepareUnauthenticatedNetwork() {
  ConnectionState& s = *state_;
  sockaddr_storage server{};
  vesk_get_server_addr(s.context, &server);
  uint32_t pop = 0;
  // The address itself is not used further; the test only refuses a PoP that is not reached over
  // IPv4.
  if (!ipv4_of(server, &pop)) return -ERR_VPN_ESTABLISH;
  uint32_t internal = 0;
  uint32_t dns1 = 0;
  uint32_t dns2 = 0;
  vesk_get_internal_ip(s.context, &internal);
  vesk_get_dns_server1(s.context, &dns1);
  vesk_get_dns_server2(s.context, &dns2);
  const uint32_t dns[2] = {dns1, dns2 != 0 ? dns2 : dns1};
  std::vector<std::string> domains;
  for (int i = 0, n = vesk_get_num_dns_domains(s.context); i < n; ++i) {
    if (const char* domain = vesk_get_dns_domain(s.context, i)) domains.emplace_back(domain);
  }
  // Taken after the loop, because a growing vector moves its strings and would leave earlier views
  // dangling.
  const std::vector<std::string_view> domain_views = views(domains);
  UnauthenticatedNetworkConfiguration config{internal,
                                             pop_services_get_address(POP_SERVICE_IDENTITY), dns,
                                             domain_views, vesk_get_tunnel_socket(s.context)};
  NetworkOperationResult result = adapter_.network->applyUnauthenticatedConfiguration(config);
  // A missing descriptor is a failure here even without an error, since sign-in needs a working
  // tunnel. applyCurrentConfiguration accepts that case and passes -1.
  if (result.error || !result.tunnelDescriptor) {
    adapter_.network->teardown();
    vesk_set_local_tun_fd(s.context, -1);
    return -ERR_VPN_ESTABLISH;
  }
  vesk_set_local_tun_fd(s.context, *result.tunnelDescriptor);
  return 0;
}

// The authenticated configuration as the session holds it now, through the platform network:
// 0, -10 (the PoP is not IPv4) or -68.
int ConnectionSession::applyCurrentConfiguration() {
  ConnectionState& s = *state_;
  sockaddr_storage server{};
  vesk_get_server_addr(s.context, &server);
  uint32_t pop = 0;
  if (!ipv4_of(server, &pop)) return -ERR_VPN_ESTABLISH;
  const std::vector<std::string_view> domain_views = views(s.searchDomains);
  // The configuration is built from the state's own lists, so a caller changes those first and
  // then calls this; reapplyUpdate works that way.
  AuthenticatedNetworkConfiguration config{s.tunnelAddress,
                                           pop,
                                           s.dnsServers,
                                           domain_views,
                                           s.policy,
                                           s.routes,
                                           vesk_get_tunnel_socket(s.context),
                                           pop_services_get_address(0)};
  NetworkOperationResult result = adapter_.network->applyAuthenticatedConfiguration(config);
  if (result.error) return -ERR_ROUTING;
  vesk_set_local_tun_fd(s.context, result.tunnelDescriptor.value_or(-1));
  return 0;
}

int ConnectionSession::applyAuthenticatedNetwork(uint32_t tunnelAddress,
                                                 const std::string& serviceRange, uint32_t dns1,
                                                 uint32_t dns2, bool officeFlag) {
  ConnectionState& s = *state_;
  s.tunnelAddress = tunnelAddress;
  if (!serviceRange.empty()) {
    ipv4_range range{};
    // A range that does not parse is skipped and the current service addresses stay. The update
    // must come before the addresses are read for the network configuration below.
    if (parse_ipv4_range(serviceRange.data(), serviceRange.size(), &range)) {
      update_pop_services_addresses(range);
    }
  }
  s.officeMode.store(officeFlag && !s.connectArguments.disable_office_mode_detection);
  s.dnsServers = {dns1, dns2};
  s.searchDomains.clear();
  // Keeps at most six names. Empty ones are skipped and do not count: of eight domains with two
  // empty, the other six are all kept.
  for (int i = 0, n = vesk_get_num_dns_domains(s.context); i < n && s.searchDomains.size() < 6;
       ++i) {
    const char* domain = vesk_get_dns_domain(s.context, i);
    if (domain != nullptr && domain[0] != '\0') s.searchDomains.emplace_back(domain);
  }
  // Office mode has its own network call, which gets the address, DNS and domains but neither
  // policy nor routes.
  if (s.officeMode.load()) {
    telemetry_dispatch_set_is_in_vesk_env(true);
    const std::vector<std::string_view> domain_views = views(s.searchDomains);
    UnauthenticatedNetworkConfiguration config{
        tunnelAddress, pop_services_get_address(POP_SERVICE_IDENTITY), s.dnsServers, domain_views,
        vesk_get_tunnel_socket(s.context)};
    NetworkOperationResult result = adapter_.network->updateOfficeModeAddress(config);
    if (result.error) return -ERR_ROUTING;
    vesk_set_local_tun_fd(s.context, result.tunnelDescriptor.value_or(-1));
    return 0;
  }
  return applyCurrentConfiguration();
}

void ConnectionSession::processConfiguration(const VeskConfig& configuration) {
  ConnectionState& s = *state_;
  try {
    // Decided anew for each configuration, so a session can move into office mode while its tunnel
    // is up.
    s.officeMode.store(!s.connectArguments.disable_office_mode_detection &&
                       vesk_get_is_in_vesk_env(s.context) != 0);
    if (!s.officeMode.load()) {
      // Each section reapplies the whole network by itself, so a configuration with both leads to
      // two applications.
      if (configuration.split_tunnel) processSplitTunnelUpdate(*configuration.split_tunnel);
      if (configuration.dns) processDnsUpdate(*configuration.dns);
    } else {
      vesk_stop(s.context);  // no tunnel is kept in office mode
    }
  } catch (...) {
    VLOG_E(ld, "Configuration processing exception");
    failSession(-ERR_EXCEPTION);
  }
}

void ConnectionSession::processSplitTunnelUpdate(const VeskSplitTunnelConfig& section) {
  ConnectionState& s = *state_;
  bool from_section = false;
  if (section.force_remote_conf && (!section.include.empty() || !section.exclude.empty())) {
    if (!section.include.empty() && !section.exclude.empty()) {
      VLOG_W(ld,
             "processSplitTunnelUpdate: Both include and exclude routes defined, ignoring "
             "excludes");
    }
    // Include wins when both lists are filled: three includes and two excludes give IncludeRoutes
    // with three routes, and the excludes are not even checked.
    const bool include = !section.include.empty();
    const std::vector<vesk_subnet_t>& list = include ? section.include : section.exclude;
    if (list.size() > kSplitTunnelRoutesMax) {
      failSession(-ERR_ARG);
      return;
    }
    // Collected in a local list first, so a bad prefix in the middle leaves the policy and routes
    // in force unchanged.
    std::vector<Ipv4Route> routes;
    for (const vesk_subnet_t& subnet : list) {
      if (subnet.prefix_len > 32) {
        failSession(-ERR_ARG);
        return;
      }
      routes.push_back({subnet.ip, static_cast<uint8_t>(subnet.prefix_len)});
    }
    s.policy = include ? TrafficPolicy::IncludeRoutes : TrafficPolicy::ExcludeRoutes;
    s.routes = std::move(routes);
    from_section = true;
  } else {
    // Without the force flag, or with both lists empty, the request's own choice comes back, which
    // also undoes an earlier section.
    s.policy = s.configuredPolicy;
    s.routes = s.configuredRoutes;
  }
  reapplyUpdate("Failed to update VPN routes", from_section);
}

void ConnectionSession::processDnsUpdate(const vesk_dns_config_t& section) {
  ConnectionState& s = *state_;
  // Both checks come before anything is cleared, so an ignored section leaves the current servers
  // and domains in force.
  if (section.servers.empty() || section.servers.size() > kDnsServersMax) {
    VLOG_W(ld, "processDnsUpdate: Unexpected number (%d) of DNS servers in configuration, ignoring",
           static_cast<int>(section.servers.size()));
    return;
  }
  if (section.domains.size() > kDomainsMax) {
    VLOG_W(ld, "Invalid DNS configuration, ignoring");
    return;
  }
  s.dnsServers.clear();
  for (const vesk_dns_server_t& server : section.servers) s.dnsServers.push_back(server.ip);
  // The section replaces the domains and does not add to them; an empty list removes them all.
  s.searchDomains.clear();
  for (const std::string& domain : section.domains) {
    if (!domain.empty()) s.searchDomains.push_back(domain);
  }
  reapplyUpdate("Failed to set new DNS configuration", false);
}

void ConnectionSession::reapplyUpdate(const char* failure, bool failOnError) {
  // Before the authenticated network is up the values are only stored; policy and routes are then
  // used when applyAuthenticatedNetwork applies them.
  if (!state_->authenticatedNetworkApplied) return;
  const int rc = applyCurrentConfiguration();
  // A PoP that is not IPv4 fails the session for every kind of update. A routing error does so
  // only for routes the server forces; for DNS or a return to the request's routes it is just
  // logged.
  if (rc == -ERR_VPN_ESTABLISH) {
    failSession(rc);
  } else if (rc != 0) {
    VLOG_W(ld, "%s", failure);
    if (failOnError) failSession(-ERR_ROUTING);
  }
}

}  // namespace vesk

/*
 * Builds, serves and tears down the library context, which ties the tunnel, the timer list, the
 * settings and the transports to the daemon. The constructor copies the caller's record, creates
 * the pipe and the timer list, reads the settings and then points the tunnel at these members.
 * From then on the engine calls the adapters below with the context as user data, and they pass
 * each call on to the daemon's slots. One mutex guards the connect arguments and the steering
 * location, another the device info, and both are exchanged by copy. Teardown ends the users of a
 * part before the part itself goes.
 */
#include "VeskContext.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "GPValueParser.h"
#include "tun-cmd-payloads.h"
#include "vesk-api.h"
#include "vesk-config.h"
#include "vesk-errors.h"
#include "vesk-iperf.h"
#include "vesk-lib-assert.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-process-hooks.h"
#include "vesk-status-pages.h"

static log_desc& ld = ld_veskapi;

namespace {

// Indexed directly by the state number, so the order has to follow the STATE_ values, with
// STATE_WAITING_FOR_RECONNECT last as the bound both name lookups test.
const char* const kStateNames[] = {"STATE_DISCONNECTED", "STATE_CONNECTING",
                                   "STATE_CONNECTED_UNAUTH", "STATE_AUTHENTICATED",
                                   "STATE_WAITING_FOR_RECONNECT"};

// Reads at most limit bytes, so a longer text is cut there and need not be terminated within them.
// Null gives an empty string.
std::string copy_text(const char* text, size_t limit) {
  if (text == nullptr) return {};
  return std::string(text, strnlen(text, limit));
}

VeskContext* of(void* user_data) { return static_cast<VeskContext*>(user_data); }

// The engine's callbacks, each the daemon's slot followed by its telemetry twin. The engine
// tells an absent packet consumer, supplier or suspend handler by a null member, so those are
// adapted only when the daemon set the slot.
void report_failure_cb(void* ud, const char* category, const char* function, const char* text,
                       int code) {
  VeskContext* ctx = of(ud);
  vesk_call_callback(ctx, &callbacks::on_failure, ctx->user_data, category, function, text, code);
}

// Calls the slot without a null test, which holds because attach_tunnel installs this adapter only
// when the slot is set; the same goes for get_data_to_send_cb.
int on_data_recv_cb(const void* packet, int length, void* ud) {
  VeskContext* ctx = of(ud);
  return ctx->cb.on_data_recv(static_cast<const uint8_t*>(packet), length, ctx->user_data);
}

int get_data_to_send_cb(void* ud, void* buffer, int capacity, int* length) {
  return of(ud)->cb.get_data_to_send(static_cast<uint8_t*>(buffer), capacity, length);
}

void on_keepalive_notice_cb(void* ud) {
  VeskContext* ctx = of(ud);
  vesk_call_callback(ctx, &callbacks::on_keepalive_notice, ctx->user_data);
}

// The slot receives the context itself here, not the daemon's user_data as in the failure and
// keepalive adapters.
void on_disconnected_cb(void* ud, int error, bool reconnect) {
  VeskContext* ctx = of(ud);
  vesk_call_callback(ctx, &callbacks::on_disconnected, static_cast<void*>(ctx), error,
                     reconnect ? 1 : 0);
}

// A configuration update of the tunnel carries only the always-on policy: it reaches the
// daemon as a configuration whose only section is that policy (parsed from the update's text,
// as an absent policy reads), with the per-OS switches and the bypass seed of the update, so
// that the daemon's slot always receives a VeskConfig.
std::unique_ptr<VeskConfig> always_on_configuration(const char* text, int length,
                                                    const always_on_update& update) {
  // The text is taken by its length, so it need not end in a zero. The parser has neither a system
  // nor a user id, so variants qualified by an OS do not apply in an update.
  auto config = std::make_unique<VeskConfig>(std::string(text, static_cast<size_t>(length)), "",
                                             GPValueParser(std::nullopt, nullptr));
  if (!config->always_on) return nullptr;
  config->always_on_update_only = true;
  vesk_always_on_config_t& always_on = *config->always_on;
  const struct {
    int os;
    int32_t* field;
  } switches[] = {{ALWAYS_ON_OS_IOS, &always_on.enabled_ios},
                  {ALWAYS_ON_OS_MACOS, &always_on.enabled_macos},
                  {ALWAYS_ON_OS_ANDROID, &always_on.enabled_android},
                  {ALWAYS_ON_OS_LINUX, &always_on.enabled_linux}};
  // A switch the update does not carry keeps what the parsed text gave. With a flag for Linux
  // alone, enabled_linux becomes 0 or 1 and the other three stay.
  for (const auto& s : switches) {
    if (update.has_os_flag[s.os]) *s.field = update.os_flag[s.os] ? 1 : 0;
  }
  // The seed comes from the update record alone: without one, a seed read from the text is
  // cleared. The copy belongs to the policy.
  always_on.bypass_seed.reset(update.has_bypass_seed ? strdup(update.bypass_seed.c_str())
                                                     : nullptr);
  return config;
}

// The engine hands the record over untyped, and it has to be an always_on_update. Exceptions from
// the parsing end here, so a bad update is logged and dropped instead of unwinding into the
// engine.
void on_received_conf_cb(const char* text, int length, const void* record, void* ud) {
  VeskContext* ctx = of(ud);
  if (text == nullptr || length < 0 || record == nullptr) return;
  std::unique_ptr<VeskConfig> config;
  try {
    config = always_on_configuration(text, length, *static_cast<const always_on_update*>(record));
  } catch (const std::exception& e) {
    VLOG_E(&ld, "configuration update not handed on: %s", e.what());
    return;
  }
  if (!config) return;
  // The configuration is freed when this function returns, so the daemon's slot may use the
  // pointer only during the call.
  vesk_call_callback(ctx, &callbacks::on_received_conf, text, length,
                     static_cast<const void*>(config.get()), ctx->user_data);
}

bool suspend_wait_cb(void* ud) {
  VeskContext* ctx = of(ud);
  return vesk_call_callback_result(ctx, &callbacks::on_suspend_wait, false,
                                   static_cast<void*>(ctx));
}

void on_tunnel_loop_pass_cb(void* ud) {
  VeskContext* ctx = of(ud);
  vesk_call_callback(ctx, &callbacks::on_tunnel_loop_pass, static_cast<void*>(ctx));
}

// Points the tunnel record at what the context owns.
void attach_tunnel(VeskContext* ctx) {
  // The tunnel gets plain pointers into the context, which therefore has to stay at its address
  // and outlive the tunnel's use of them. The timer list and the copied strings must exist before
  // this runs.
  tunnel_link& t = ctx->tunnel;
  t.pipe = &ctx->pipe;
  t.timers = ctx->timer.get();
  t.seq_tracker = &ctx->seq_tracker;
  t.settings = &ctx->settings;
  t.work_folder_path = ctx->work_folder_path;
  t.account_id = ctx->account_id;
  // The context marks an absent user as -1, while the tunnel's field is unsigned and reads 0 for
  // it.
  t.user_id = ctx->args.user_id >= 0 ? static_cast<uint32_t>(ctx->args.user_id) : 0;
  // Zero means the caller made no choice, and the tunnel keeps the type it already has.
  if (ctx->args.fast_reconnection_type != 0)
    t.fast_reconnection_type = ctx->args.fast_reconnection_type;
  tunnel_callbacks& c = t.cb;
  c.user_data = ctx;
  c.report_failure = report_failure_cb;
  c.on_keepalive_notice = on_keepalive_notice_cb;
  c.on_disconnected = on_disconnected_cb;
  c.on_received_conf = on_received_conf_cb;
  c.on_tunnel_loop_pass = on_tunnel_loop_pass_cb;
  if (ctx->cb.on_data_recv != nullptr) c.on_data_recv = on_data_recv_cb;
  if (ctx->cb.get_data_to_send != nullptr) c.get_data_to_send = get_data_to_send_cb;
  if (ctx->cb.on_suspend_wait != nullptr) c.suspend_wait = suspend_wait_cb;
}

// Forcing TCP wins over disabling it.
void take_tcp_choice(VeskContext* ctx, const create_context_args& a) {
  if (a.disable_tcp_connection) VLOG_I(&ld, "add to context disable TCP connections!");
  if (a.force_tcp_connection) {
    VLOG_I(&ld, "add to context force TCP connections!");
    if (a.disable_tcp_connection) {
      VLOG_I(&ld,
             "both disable_tcp_connection and force_tcp_connection are set! ignoring "
             "disable_tcp_connection");
      // The caller's record is const, so the change goes to the context's copy, which the
      // constructor has to make before this call.
      ctx->args.disable_tcp_connection = 0;
    }
  }
  VLOG_I(&ld, "TCP socket non-block activated: %d", a.tcp_non_block);
}

// All settings when steering runs; without it only the two that a context without steering
// uses. The captive-portal wait is the setting's, else the caller's, else 2 minutes.
void read_context_settings(VeskContext* ctx, const create_context_args& a) {
  VeskSettings& settings = ctx->settings;
  // The defaults go in first, because a context without steering reads just two settings, and one
  // without a work folder reads none.
  settings_copy_defaults(&settings);
  if (a.use_steering) {
    VESK_LIB_ASSERT(&ld, a.work_folder_path != nullptr,
                    "using steering but work_folder_path is null");
    // A failed read is logged and construction goes on.
    if (VeskSettings::read(&settings, ctx) != 0) VLOG_W(&ld, "Could not read settings");
  } else if (!ctx->work_folder_path.empty()) {
    if (settings_refresh_enable_tdt_login(&settings, ctx) != 0) {
      VLOG_W(&ld, "Could not read EnableTDTLogin setting");
    }
    if (settings_refresh_captive_portal_max_wait_minutes(&settings, ctx) != 0) {
      VLOG_W(&ld, "Could not read captive portal maximum wait setting");
    }
  }
  ctx->enable_tdt_login = settings.enable_tdt_login;
  // The caller's own valid wait needs no branch, as args already holds it. With an invalid
  // setting, a valid 5 from the caller stays 5, and an invalid one becomes 2.
  if (captive_portal_wait_minutes_is_valid(settings.captive_portal_max_wait_minutes)) {
    ctx->args.captive_portal_max_wait_minutes =
        static_cast<int32_t>(settings.captive_portal_max_wait_minutes);
  } else if (!captive_portal_wait_minutes_is_valid(
                 static_cast<uint32_t>(a.captive_portal_max_wait_minutes))) {
    ctx->args.captive_portal_max_wait_minutes = 2;
  }
}

// Its collector fills the telemetry table of a context that telemetry is on for.
void announce_to_telemetry(VeskContext* ctx, const create_context_args& a) {
  // Tests the caller's record and not ctx->args, where the constructor has already replaced a mode
  // of 0 with 3.
  if (a.telemetry_mode == 0) return;
  const vesk_telemetry_hooks& telemetry = vesk_get_telemetry_hooks();
  auto created = vesk_telemetry_mgr_is_enabled() ? telemetry.mgr_on_context_created
                                                 : telemetry.on_context_created;
  if (created != nullptr) created(ctx);
}

}  // namespace

// The order matters: the settings need the work folder, the URL override has to follow the
// settings, and attach_tunnel needs the timer list and the copied strings. A throw destroys the
// members built so far, but the destructor's body does not run.
VeskContext::VeskContext(const create_context_args& a, const callbacks* daemon_cb) {
  if (daemon_cb != nullptr) cb = *daemon_cb;
  vesk_status_pages_link();
  // Copies the caller's text pointers as well; they are cleared further down, once the strings
  // have been copied.
  args = a;
  user_data = a.user_data;
  tunnel.state = STATE_DISCONNECTED;
  VLOG_D(&ld, "state=%s", kStateNames[STATE_DISCONNECTED]);

  const int rc = createPipe(this);
  if (rc != 0) {
    VLOG_E(&ld, "error creating pipe %s", error_to_str(rc));
    throw std::runtime_error("error creating pipe");
  }
  // A throw from here on closes the pipe with the member that holds it.

  // The message ring stays empty in this system (upstream packets come through the tun
  // descriptor), so only its size is kept.
  msg_queue_size = a.msg_queue_size != 0 ? a.msg_queue_size : CONTEXT_DEFAULT_RING_SIZE;
  VLOG_I(&ld, "init msg queue size=%zu", static_cast<size_t>(msg_queue_size));

  timer.reset(timer_init());
  if (!timer) {
    VLOG_E(&ld, "error initializing timer");
    throw std::runtime_error("error initializing timer");
  }

  take_tcp_choice(this, a);

  telemetry_server_url = copy_text(a.telemetry_server_url, 256);
  if (!telemetry_server_url.empty()) {
    VLOG_D(&ld, "telemetry server url:%s", telemetry_server_url.c_str());
  }
  // Without telemetry no hook is installed; the stored mode still reads 3 until a
  // configuration says otherwise.
  args.telemetry_mode = a.telemetry_mode == 0 ? 3 : a.telemetry_mode;
  telemetry_mode = args.telemetry_mode;

  args.user_id = a.user_id_present ? a.user_id : -1;
  account_id = a.account_id;
  use_steering = a.use_steering;
  work_folder_path = copy_text(a.work_folder_path, 4096);
  ca_path = copy_text(a.ca_path, 4096);
  log_upload_server = copy_text(a.log_upload_server, 256);

  read_context_settings(this, a);
  if (vesk_get_process_hooks().create_connection_cache != nullptr) {
    vesk_get_process_hooks().create_connection_cache(this);
  } else {
    VLOG_D(&ld, "no connection cache for this context");
  }

  if (a.steering_segment_url_override != nullptr && a.steering_segment_url_override[0] != 0) {
    const std::string url = copy_text(a.steering_segment_url_override, 2047);
    // Runs after the settings are read, or their defaults would replace the override. The text is
    // at most 2047 characters, so with its zero the copy writes no more than 2048 bytes.
    std::memcpy(settings.steering_segment_url, url.c_str(), url.size() + 1);
  }
  // A negative id means no recording; 0 is a tunnel id like any other.
  if (a.pcap_tunnel_id >= 0) {
    pcap_enabled = true;
    VLOG_I(&ld, "tunnel pcap recording enabled, tunnel id: %d, max pkt size: %u", a.pcap_tunnel_id,
           a.pcap_max_packet_size);
  }
  // The pointers of the creation record belong to the caller; the copies above are ours.
  args.telemetry_server_url = nullptr;
  args.work_folder_path = nullptr;
  args.ca_path = nullptr;
  args.log_upload_server = nullptr;
  args.steering_segment_url_override = nullptr;
  attach_tunnel(this);
  vesk_posture_state_bind(this);
  set_posture_anti_malware_rtp_policy(this, a.posture_anti_malware_rtp_policy);
  // A negative wait is raised to 0 before the cast, which would otherwise turn -1 into 4294967295.
  set_max_wait_on_running_collection(
      this, static_cast<uint32_t>(std::max(a.posture_max_wait_on_running_collection, 0)));
  platform_services.reset(vesk_make_platform_services());
  VLOG_I(&ld, "Vesk context created, using Vesk SSL: %s", "none");
  // Last, so that telemetry never binds a context whose construction failed.
  announce_to_telemetry(this, a);
}

VeskContext::~VeskContext() {
  // The steering state goes first, while the other parts of the context are still there for the
  // function that drops it.
  if (drop_steering_state != nullptr) drop_steering_state(this);
  clearConnectArgSnapshot();
  // Senders of commands that never got their answer learn it now, while the timer list is
  // still there.
  tun_cmd_clear_pending(&tunnel);
  if (tunnel.history != nullptr) traffic_history_free(tunnel.history);
  destroy_tunnel_http_handlers(this);
  // A throughput test of this context ends before what it reports to goes.
  vesk_iperf_stop(this);
  lwip.reset();
  // The daemon's data is released only after the throughput test has stopped and the TCP endpoint
  // is gone. The pointer is then cleared so that the rest of the teardown cannot reach released
  // data.
  if (args.user_data_release != nullptr && user_data != nullptr) args.user_data_release(user_data);
  user_data = nullptr;
  // The posture thread never touches the context after it saw this request.
  if (vesk_get_posture_hooks().request_thread_stop != nullptr) {
    vesk_get_posture_hooks().request_thread_stop();
  }
  VLOG_I(&ld, "message queue is freed!");
  // The request transport's flows hold timers on the list.
  tunnel.tdt = nullptr;
  tdt.reset();
  timer.reset();
  VLOG_I(&ld, "context destroyed");
}

// Copies under the lock, so the caller never sees a half-written snapshot. On false, *out is left
// as it was.
bool VeskContext::getConnectArgSnapshot(ConnectArgSnapshot* out) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!has_snapshot_) return false;
  *out = snapshot_;
  return true;
}

void VeskContext::setConnectArgSnapshot(const ConnectArgSnapshot& snapshot) {
  std::lock_guard<std::mutex> guard(lock_);
  snapshot_ = snapshot;
  has_snapshot_ = true;
}

device_info VeskContext::deviceInfo() const {
  std::lock_guard<std::mutex> guard(device_lock_);
  return device_;
}

void VeskContext::setDeviceInfo(const device_info& info) {
  std::lock_guard<std::mutex> guard(device_lock_);
  device_ = info;
}

// Sets the type only while it is still 0, and tests and sets under one lock so that two callers
// cannot both set it. After a first call with 3, a later call with 5 still returns 3.
int32_t VeskContext::defaultOsType(int32_t os_type) {
  std::lock_guard<std::mutex> guard(device_lock_);
  if (device_.os_type == 0) device_.os_type = os_type;
  return device_.os_type;
}

void VeskContext::clearConnectArgSnapshot() {
  std::lock_guard<std::mutex> guard(lock_);
  // Lowering the flag is enough, because getConnectArgSnapshot tests it before it copies.
  has_snapshot_ = false;
}

// Null withdraws the location, and getSteeringLocation then returns false.
void VeskContext::setSteeringLocation(const SteeringLocation* location) {
  std::lock_guard<std::mutex> guard(lock_);
  has_steering_location_ = location != nullptr;
  steering_location_ = location != nullptr ? *location : SteeringLocation{};
}

bool VeskContext::getSteeringLocation(SteeringLocation* out) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!has_steering_location_) return false;
  *out = steering_location_;
  return true;
}

// Turns a failed construction into a logged null, so callers have to test the result. The language
// frees the memory when the constructor throws.
VeskContext* veskCreateContext(const create_context_args* args, const callbacks* cb,
                               void* platform_services) {
  (void)platform_services;
  if (args == nullptr) return nullptr;
  try {
    return new VeskContext(*args, cb);
  } catch (const std::exception& e) {
    VLOG_E(&ld, "error creating context: %s", e.what());
  }
  return nullptr;
}

void* vesk_create_context(const create_context_args* args, const callbacks* cb,
                          void* platform_services) {
  VESK_ASSERT_INITIALIZED();
  return veskCreateContext(args, cb, platform_services);
}

// Null is accepted. Telemetry is told while the context is still whole, and the delete comes last.
void vesk_delete_context(void* context) {
  VESK_ASSERT_INITIALIZED();
  auto* ctx = static_cast<VeskContext*>(context);
  if (ctx == nullptr) return;
  ctx->clearConnectArgSnapshot();
  const vesk_telemetry_hooks& telemetry = vesk_get_telemetry_hooks();
  // One of the two hooks runs, not both. The manager's takes no context; the other one receives
  // it.
  if (telemetry.mgr_is_enabled != nullptr && telemetry.mgr_is_enabled()) {
    if (telemetry.mgr_before_context_destroyed != nullptr) telemetry.mgr_before_context_destroyed();
  } else if (telemetry.before_context_destroyed != nullptr) {
    telemetry.before_context_destroyed(ctx);
  }
  delete ctx;
}

// Has to run again whenever one of the three descriptors changes. A missing TLS client counts as
// -1: with the pipe at 7 and the tunnel descriptor at 9, the result is 9.
void context_update_max_fd(VeskContext* ctx) {
  const int tunnel_socket = ctx->tunnel.ssl != nullptr ? ctx->tunnel.ssl->getSocket() : -1;
  ctx->max_fd = std::max({ctx->pipe.read_fd.get(), tunnel_socket, ctx->tunnel.local_tunnel_fd});
}

// Two sources hold the office state, and use_steering chooses which one counts.
bool context_in_office_mode(const VeskContext* ctx) {
  return (ctx->use_steering ? ctx->in_office : ctx->office_mode.is_office_mode) != 0;
}

// A tunnel that is up but not yet authenticated counts as connected too.
bool context_is_connected(const VeskContext* ctx) {
  const int32_t s = ctx->tunnel.state;
  return s == STATE_CONNECTED_UNAUTH || s == STATE_AUTHENTICATED;
}

int32_t context_get_formation(const VeskContext* ctx) {
  return ctx == nullptr ? FORMATION_UNKNOWN_INDEX : ctx->formation;
}

const char* get_tunnel_state_as_string(const VeskContext* ctx) {
  // Read once, so the value tested is the value used as the index.
  const int32_t s = ctx->tunnel.state;
  if (s < 0 || s > STATE_WAITING_FOR_RECONNECT) {
    VLOG_E(&ld, "Tunnel is at unknown state =%d", s);
    return "STATE_ERROR";
  }
  return kStateNames[s];
}

const char* vesk_state_name(int32_t state) {
  return state < 0 || state > STATE_WAITING_FOR_RECONNECT ? "BAD_STATE_CODE" : kStateNames[state];
}

// Returns an empty string for a missing folder, a missing file, a failed read and an empty file
// alike, so a caller cannot tell these apart by the result.
std::string readFileFromWorkFolder(const VeskContext* ctx, const std::string& name) {
  const std::string& folder = ctx->work_folder_path;
  if (folder.empty()) {
    VLOG_W(&ld, "Work folder is empty");
    return {};
  }
  const std::string path = folder.back() == '/' ? folder + name : folder + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    VLOG_D(&ld, "File %s does not exist in work folder (%s)", name.c_str(), folder.c_str());
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // A file that could not be opened leaves the stream neither good nor at its end, so it is caught
  // here too. The test is on the input stream because copying an empty file marks the output
  // stream as failed.
  if (!in.good() && !in.eof()) {
    VLOG_W(&ld, "Failed to read from file %s in work folder (%s)", name.c_str(), folder.c_str());
    return {};
  }
  VLOG_D(&ld, "Read file %s from work folder (%s)", name.c_str(), folder.c_str());
  return content.str();
}

void context_set_headless_transport(VeskContext* ctx, int32_t transport) {
  ctx->headless_transport = transport;
}

int32_t context_get_headless_transport(const VeskContext* ctx) { return ctx->headless_transport; }

bool context_get_enable_tdt_login(const VeskContext* ctx) { return ctx->enable_tdt_login; }

void tdt_cb_on_tcp_conn_set_is_registered(VeskContext* ctx, int result) {
  if (result == 0) {
    VLOG_I(&ld, "tdt_cb_on_tcp_conn_set_is_registered: OK");
  } else {
    VLOG_I(&ld, "tdt_cb_on_tcp_conn_set_is_registered failed with: %d", result);
  }
  // The raw result is stored: 0 means success and any other value is the error code.
  ctx->tcp_conn_registered = result;
}

void tdt_cb_on_tcp_conn_set_is_authenticated(VeskContext* ctx, int result) {
  VLOG_I(&ld, "tdt_cb_on_tcp_conn_set_is_authenticated:%d", result);
  ctx->tcp_conn_registered = result;
}

// The context keeps ownership, and the result is null when no endpoint has been set.
vesk::vesklib::VeskLwip* context_get_lwip(const VeskContext* ctx) { return ctx->lwip.get(); }

// Returns null until the endpoint is initialized, so callers have to test for it before sending a
// request.
vesk::vesklib::ITunnelHttpRequestHandler* context_get_tunnel_http_handler(const VeskContext* ctx) {
  if (ctx->lwip && ctx->lwip->isInitialized()) return ctx->lwip.get();
  return nullptr;
}

void destroy_tunnel_http_handlers(VeskContext* ctx) {
  // Shuts the endpoint down but keeps the object, so context_get_lwip still returns it until the
  // context's destructor frees it.
  if (ctx->lwip) ctx->lwip->destroy();
}

const vesk_seq_tracker* context_get_seq_tracker(const VeskContext* ctx) {
  return &ctx->seq_tracker;
}

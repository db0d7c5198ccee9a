// The service's side of the client session: the connection record the service fills and hands
// to a run, the session driver's entries (the daemon installs them; the session library sits
// above this one), and the steps Connect and the start-up share: saving the last user, the
// reset of a user's credentials, the office check of a disconnected client, and the saved
// connect arguments ("connect_args.pb" in the data directory) with their resume at start.
//
// Runs on the service thread, except the saved arguments, which the session's threads also
// write (store_connect_args_file), and the office check's own worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "caller-cred.h"
#include "caller-path.h"
#include "client-cfg.h"
#include "common/ipc.pb-c.h"

// The class-based front's UI request handler as the service owns it: its type lives in the
// session, above this library, so the service holds it through its deleter.
using ui_request_handler_ptr = std::unique_ptr<void, void (*)(void*)>;

// What the full status document reports of an authenticated connection; texts empty when
// unknown.
struct service_connection_facts {
  int pop_id = 0;
  char pop_name[128] = {};
  char pop_address[16] = {};  // dotted IPv4; empty when the PoP's address is not IPv4
  char tunnel_ip[50] = {};
  char tun_device[24] = {};
  bool tcp = false;
  char local_ip[46] = {};
  char internal_ip[16] = {};
  char dns1[16] = {};
  char dns2[16] = {};
  int64_t session_start = 0;  // seconds since the epoch
  int64_t last_read = 0;      // seconds since the epoch
  uint64_t bio_rx_bytes = 0;
  uint64_t bio_tx_bytes = 0;
  uint64_t rx_packets = 0;
  uint64_t tx_packets = 0;
  uint32_t rtt_n = 0;
  uint32_t rtt_min = 0;
  uint32_t rtt_avg = 0;
  uint32_t rtt_max = 0;
  uint32_t rtt_last = 0;
  int sub_sessions = 0;
  int sessions = 0;
};

// Network health as the status document shows it; null texts are left out.
struct service_network_facts {
  const char* interface_type = nullptr;
  const char* wifi_quality = nullptr;
  const char* internet = nullptr;
  bool has_signal = false;
  int wifi_signal_dbm = 0;
};

// The session driver and its neighbours as the service reaches them. An empty entry counts as
// "not available": no run starts, nothing is running, no facts are known.
struct service_driver_calls {
  // 0 started, -1 a run is active, other values the run could not start.
  int (*run_client)(client_cfg* cfg) = nullptr;
  void (*close)() = nullptr;
  bool (*is_running)() = nullptr;
  bool (*has_context)() = nullptr;
  bool (*site_blacklisted)(const client_cfg* cfg) = nullptr;
  void (*log_client_version)() = nullptr;
  void (*stop_dem)() = nullptr;
  // The version, information and statistics texts of the current context, appended at pos
  // (bounded by end); returns the new position.
  char* (*append_connection_texts)(char* pos, char* end) = nullptr;
  bool (*connection_facts)(service_connection_facts* out) = nullptr;
  void (*network_facts)(service_network_facts* out) = nullptr;
  // The current context reports the device inside the provider's network.
  bool (*in_provider_network)() = nullptr;
  // Office-mode detection for a disconnected client: 0 with *in_office, else an error code.
  int (*office_mode_detect)(uint32_t account_id, uint32_t formation, bool* in_office) = nullptr;
  // Cuts short the detection in progress and refuses later ones (the daemon's end).
  void (*office_mode_abort)() = nullptr;
  // The user-identity reporting state and its status line (0, or -1 when it cannot be read).
  bool (*ua_state)(bool* enabled, int64_t* last_report_time) = nullptr;
  int (*ua_stats)(char* buffer, size_t size) = nullptr;
  // At service start: the UI's configuration frame from the stored credential, and the
  // background posture collection (0, or the code that stops the service from starting).
  void (*publish_stored_configuration)() = nullptr;
  int (*initialize_background_posture)() = nullptr;
  // At service start: the UI request handler over the platform objects, built for the
  // connection record (throws when it cannot be); the service keeps it until it stops.
  ui_request_handler_ptr (*create_ui_request_handler)(const client_cfg* cfg) = nullptr;
};
void service_set_driver_calls(const service_driver_calls& calls);
service_driver_calls service_driver();

// The process-wide connection record, handed to every run the service starts.
client_cfg* service_client_cfg();

// The user-disconnect flag: set by a disconnect in the office, cleared by Connect and add_user.
void service_set_user_disconnected(bool on);
bool service_user_disconnected();

// Saves the record's credential as the working folder's "vesk_cred.cfg" (with its token).
void service_server_store_last_user();
// Removes the record's credential files, the user store's and the current one; false when a
// removal failed (the current-user pointer then stays).
bool reset_user_cred(client_cfg* cfg);
// Office-mode detection for a disconnected client, from the latest check of the stored
// sign-in: false while the user's disconnect or the setting that turns office mode off holds,
// or when no check found the device in the office yet. Never waits: the check itself runs on
// the worker "office_check", at start, on every network change, and when a caller finds the
// last result older than kOfficeResultMaxAgeMs.
inline constexpr uint64_t kOfficeResultMaxAgeMs = 5000;
bool disconnected_check_in_office();
// The first check at start (for the stored sign-in), a fresh one after a network change, and
// the worker's end at shutdown (it starts again on the next request).
void service_office_check_start();
void service_office_check_network_changed();
void service_office_check_stop();
// Waits up to timeout_ms until no check runs or waits; false when one still does.
bool service_office_check_settle(int timeout_ms);

// "connect_args.pb" in the data directory.
const char* connect_args_path();
// Removes the file (a missing file is no failure).
void reset_connect_args_file();
// Saves the record as a Connect request without its secrets (mode 0400) while a client context
// exists. The session calls it once signed in; other callers check first that the state is not
// disconnected.
void store_connect_args_file();
// Starts the run saved by an earlier daemon, when its credential still matches and has a token;
// the file is kept only for a credential that connects on boot. True when a run started.
bool load_and_run_connect_arguments();

// The process-wide record of the current client run, shared by the session driver, the sign-in
// threads, the library's callbacks and the status texts: the current library context and
// configuration, the locks and flags that coordinate the client thread with the sign-in
// threads, the pending registration code, and a few values kept for messages. Also the user
// data every client context carries (`client_ctx`) and `stop_with_error`, the one way a run
// ends with a code and a user text.
//
// Locks: the context lock guards the current context (it is deleted under it) and every use of
// it from another thread; the loop lock, with the loop condition, guards the loop flags and the
// retry waits; the stop lock guards the two stop flags. The context lock and the loop lock are
// never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/posix/vesk_os_thread.h"
#include "vesk-connect-records.h"

struct client_cfg;

constexpr size_t kRegistrationDataSize = 8192;
constexpr size_t kRedirectUriSize = 256;
constexpr size_t kTunNameSize = 24;
constexpr size_t kLastPopNameSize = 24;
constexpr size_t kTunnelAddressSize = 50;
constexpr size_t kMockPostureFileSize = 128;
// The loopback listener's address in every redirect URI ("http://127.0.0.1:<port>").
constexpr char kRedirectUriBase[] = "http://127.0.0.1";

// The user data of a client context: allocated zero-filled by the driver, freed with the
// context. The tunnel engine's connect arguments join it with the driver.
struct client_ctx {
  int tun_fd;             // -1 or 0 when none
  int transported_login;  // 1 while the device-code sign-in runs through the tunnel transport
  client_cfg* cfg;        // the run's configuration
  char tun_name[kTunNameSize];
  char redirect_uri[kRedirectUriSize];  // of the current login attempt
  connect_arg args;                     // what the run connects with, built by run_client
  tunnel_info info;                     // what the run's passes found, kept across them
};

struct session_state {
  std::mutex context_lock;
  void* current_context = nullptr;    // guarded by context_lock for every use but the getters
  client_cfg* current_cfg = nullptr;  // the service's record, never owned

  std::mutex loop_lock;
  std::condition_variable loop_cond;
  bool run_active = false;       // guarded by loop_lock
  bool network_changed = false;  // guarded by loop_lock
  bool preflight_watch = false;  // guarded by loop_lock

  std::mutex stop_lock;
  bool abort_threads = false;   // guarded by stop_lock
  bool stop_requested = false;  // guarded by stop_lock
  // The code of the first stop of the run (or the negated logout code); 0 none.
  std::atomic<int> stop_code{0};

  std::atomic<bool> initialised{false};
  std::atomic<bool> restart_on_network_change{true};
  std::atomic<bool> reauthentication{false};
  std::atomic<bool> posture_from_cache{false};
  // The daemon runs in debug mode (set at start-up): a mock posture file is honoured as given.
  std::atomic<bool> debug_mode{false};

  thread_handle client_thread{};   // "runclient_daemon"
  thread_handle login_thread{};    // "unauth_login_thread"
  thread_handle browser_thread{};  // "unauth_answer_thread"

  // The pending registration code (0 none; 8 and 9 certificate, 11 posture) and its data,
  // written by the unauthenticated-tunnel hand-over and the answer handling, read by the next
  // attempt of the login thread.
  std::mutex registration_lock;
  int registration_code = 0;
  uint8_t registration_data[kRegistrationDataSize] = {};
  uint64_t registration_size = 0;

  // Values kept for messages, guarded by values_lock.
  std::mutex values_lock;
  char last_pop_name[kLastPopNameSize] = {};
  char tunnel_address[kTunnelAddressSize] = {};
  float latitude = 0;  // both 0: unknown
  float longitude = 0;
  char mock_posture_file[kMockPostureFileSize] = {};
  char certificate_path[kMockPostureFileSize] = {};  // the device certificate the run presents
  // What the current pass found about its PoP: its country code and office mode.
  char pop_country_code[3] = {};
  bool in_office_mode = false;
};

// The one process-wide instance.
session_state& session_run_state();

// Once per process (a second call does nothing); marks the driver state initialised.
void veskclient_init();

// Ends the run with a code and an optional user text: the first stop of a run sends Status
// with them, keeps the code and stops the context; later ones are logged and ignored.
void stop_with_error(void* context, int code, const char* text);

// Unguarded reads for the daemon's service, which answers status and commands from them. A use
// of the context beyond a null check goes through CurrentContext.
void* veskclient_get_context();
client_cfg* veskclient_get_cfg();
// A current context with user data, and a running client thread.
bool veskclient_is_running();

// The current context with the context lock held for the guard's life, so the context cannot
// be deleted while it is used.
class CurrentContext {
 public:
  CurrentContext();
  void* get() const { return context_; }

 private:
  std::unique_lock<std::mutex> lock_;
  void* context_;
};

// The abort flag that ends the sign-in loops (read under the stop lock).
bool session_abort_requested();
// Clears both stop flags and the stop code for a new run.
void session_reset_stop();

// The values kept for messages.
void session_set_tunnel_address(const char* text);  // null or "" clears it
void session_get_tunnel_address(char (&out)[kTunnelAddressSize]);
void session_set_last_pop_name(const char* name);
void session_get_last_pop_name(char (&out)[kLastPopNameSize]);
void session_set_client_location(float latitude, float longitude);
void session_set_pop_facts(const char* country_code, bool in_office_mode);
void session_get_pop_country(char (&out)[3]);
bool session_in_office_mode();
void session_set_in_office_mode(bool in_office);
void session_set_mock_posture_file(const char* path);
bool session_get_mock_posture_file(char* out, size_t size);

// The pending registration code and its data.
void session_set_registration(int code, const uint8_t* data, size_t length);
void session_clear_registration();
int session_registration_code();

#include "session-state.h"

#include <cstring>

#include "client-cfg.h"
#include "common/ipc.pb-c.h"
#include "session-log-modules.h"
#include "session-neighbours.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_text.h"
#include "vesk-connection-control.h"
#include "vesk-status.h"

static log_desc* const ld = &ld_client;

session_state& session_run_state() {
  static session_state state;
  return state;
}

void veskclient_init() {
  // The locks and the condition are constructed with the record; what remains is the mark
  // that the driver may run, set once.
  bool expected = false;
  session_run_state().initialised.compare_exchange_strong(expected, true);
}

void stop_with_error(void* context, int code, const char* text) {
  session_state& s = session_run_state();
  {
    std::lock_guard<std::mutex> lock(s.stop_lock);
    if (s.stop_requested) {
      VLOG_I(ld, "STOP already requested, ignoring duplicate stop request (%d)", code);
      return;
    }
    s.abort_threads = true;
    s.stop_requested = true;
  }
  VLOG_I(ld, "STOP (%d)", code);
  session_send_cmd(IPC__COMMAND__ID__Status, code, text);
  s.stop_code.store(code);
  if (context != nullptr) vesk_stop(context);
}

void* veskclient_get_context() {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.context_lock);
  return s.current_context;
}

client_cfg* veskclient_get_cfg() {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.context_lock);
  return s.current_cfg;
}

bool veskclient_is_running() {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.context_lock);
  return s.current_context != nullptr && vesk_get_user_data(s.current_context) != nullptr &&
         vesk_thread_is_running(&s.client_thread);
}

CurrentContext::CurrentContext()
    : lock_(session_run_state().context_lock), context_(session_run_state().current_context) {}

bool session_abort_requested() {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.stop_lock);
  return s.abort_threads;
}

void session_reset_stop() {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.stop_lock);
  s.abort_threads = false;
  s.stop_requested = false;
  s.stop_code.store(0);
}

void session_set_tunnel_address(const char* text) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  copy_bounded(s.tunnel_address, sizeof(s.tunnel_address), text != nullptr ? text : "",
               text != nullptr ? std::strlen(text) : 0);
}

void session_get_tunnel_address(char (&out)[kTunnelAddressSize]) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  std::memcpy(out, s.tunnel_address, sizeof(out));
}

void session_set_last_pop_name(const char* name) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  copy_bounded(s.last_pop_name, sizeof(s.last_pop_name), name != nullptr ? name : "",
               name != nullptr ? std::strlen(name) : 0);
}

void session_get_last_pop_name(char (&out)[kLastPopNameSize]) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  std::memcpy(out, s.last_pop_name, sizeof(out));
}

void session_set_client_location(float latitude, float longitude) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  s.latitude = latitude;
  s.longitude = longitude;
}

void session_set_pop_facts(const char* country_code, bool in_office_mode) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  copy_bounded(s.pop_country_code, sizeof(s.pop_country_code),
               country_code != nullptr ? country_code : "",
               country_code != nullptr ? std::strlen(country_code) : 0);
  s.in_office_mode = in_office_mode;
}

void session_get_pop_country(char (&out)[3]) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  std::memcpy(out, s.pop_country_code, sizeof(out));
}

bool session_in_office_mode() {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  return s.in_office_mode;
}

void session_set_in_office_mode(bool in_office) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  s.in_office_mode = in_office;
}

void session_set_mock_posture_file(const char* path) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  copy_bounded(s.mock_posture_file, sizeof(s.mock_posture_file), path != nullptr ? path : "",
               path != nullptr ? strnlen(path, sizeof(s.mock_posture_file)) : 0);
}

bool session_get_mock_posture_file(char* out, size_t size) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.values_lock);
  if (out == nullptr || size == 0 || s.mock_posture_file[0] == '\0') return false;
  copy_bounded(out, size, s.mock_posture_file, std::strlen(s.mock_posture_file));
  return true;
}

void session_set_registration(int code, const uint8_t* data, size_t length) {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.registration_lock);
  s.registration_code = code;
  std::memset(s.registration_data, 0, sizeof(s.registration_data));
  s.registration_size = 0;
  if (data != nullptr && length < sizeof(s.registration_data)) {
    std::memcpy(s.registration_data, data, length);
    s.registration_size = length;
  }
}

void session_clear_registration() { session_set_registration(0, nullptr, 0); }

int session_registration_code() {
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.registration_lock);
  return s.registration_code;
}

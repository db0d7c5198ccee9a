#include "vesk-iperf.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ITunnelHttp.h"
#include "VeskContext.h"
#include "platform/posix/vesk_os_thread.h"
#include "utils/base/vesk_addr.h"
#include "vesk-context.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-worker-pipe.h"

// Last: it defines ACCESS_DENIED as a macro, which the schemas above use as an enumerator.
#include <iperf_api.h>

namespace {

log_desc& ld = ld_iperf;

constexpr size_t kErrorTextMax = 256;

const char* const kErrorTexts[] = {
    "IPERF_ERROR_OK",
    "ANOTHER_IPERF_TEST_INSTANCE_IS_ALREADY_RUNNING",
    "FAILED_CREATING_IPERF_TEST",
    "MISSING_OR_INVALID_SERVER_IP",
    "MISSING_OR_INVALID_SERVER_PORT",
    "CREATE_IPERF_RPF_ENTRY_REQ_FAILED",
    "LMMT_ALLOW_HOSTS_TIMEOUT_SEC_FAILED",
    "FAILED_CONNECTING_TO_SERVER",
    "CLIENT_BEHIND_EDGEBOX_PLS_RUN_TEST_FROM_EDGEBOX",
};

// The one test of the process. The test object exists exactly while a test runs; the "iperf"
// thread reads the test, the parameters and writes the error text and `ended`, nothing else.
struct IperfState {
  iperf_test* test = nullptr;
  VeskContext* context = nullptr;
  vesk::http::Response* res = nullptr;
  buf_chain* body = nullptr;
  vesk_iperf_params params{};
  std::string server;
  char error[kErrorTextMax + 1] = {};
  thread_handle thread{};
};

// Guards the state against the stop of a context on another thread; the "iperf" thread takes
// it only to read the control socket's descriptor.
std::recursive_mutex g_lock;
IperfState g_state;  // guarded by g_lock

// The runner's error bodies carry a blank after the colon, the page's do not.
void append_runner_error(buf_chain* body, const char* text) {
  buf_chain_printf(body, "{\n\t\"error_desc\": \"%s\"\n}", text);
}

bool is_true(const std::string& v) { return v == "1" || strcasecmp(v.c_str(), "true") == 0; }
bool is_false(const std::string& v) { return v == "0" || strcasecmp(v.c_str(), "false") == 0; }

bool is_ipv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Frees the test object and clears the state (the response is the caller's).
void release_locked() {
  if (g_state.test != nullptr) iperf_free_test(g_state.test);
  g_state.test = nullptr;
  g_state.context = nullptr;
  g_state.res = nullptr;
  g_state.body = nullptr;
  g_state.params = {};
  g_state.server.clear();
  g_state.error[0] = '\0';
}

void complete_test(void*) {
  std::unique_lock<std::recursive_mutex> lock(g_lock);
  if (g_state.test == nullptr) {
    VLOG_W(&ld, "__vesk_iperf_on_test_complete was called while test ctx is empty");
    return;
  }
  // The thread has posted this and ends on its own; the next start or a stop joins it.
  iperf_test* test = g_state.test;
  const char* server = g_state.server.c_str();
  const auto port = unsigned(g_state.params.port);
  const char* result = iperf_get_test_json_output_string(test);
  if (result != nullptr && result[0] != '\0') {
    VLOG_I(&ld, "iperf to %s:%u completed, test duration: %d sec", server, port,
           g_state.params.duration_sec);
    buf_chain_append(g_state.body, result, std::strlen(result));
    const auto doc = nlohmann::json::parse(result, nullptr, false);
    if (!doc.is_discarded() && doc.is_object() && doc.contains("end")) {
      VLOG_I(&ld, "iperf test summary: %s", doc["end"].dump().c_str());
    }
  } else if (g_state.error[0] != '\0') {
    append_runner_error(g_state.body, g_state.error);
  } else {
    buf_chain_printf(g_state.body, "{\n\t\"error_desc\": \"%s %s:%u\"\n}",
                     kErrorTexts[IPERF_ERROR_CONNECT_FAILED], server, port);
  }
  vesk::http::Response* res = g_state.res;
  release_locked();
  lock.unlock();
  vesk_http_response_complete(res);
}

// A test that completed has posted its completion (or released its state itself) and takes the
// lock no more, but its thread may not have ended yet: it is joined here, under the lock, so
// the handle can serve the next test.
void join_completed_thread_locked() {
  if (g_state.test == nullptr) vesk_close_thread(&g_state.thread, 0);
}

// When the completion cannot reach the client thread (the tunnel is down), the response's
// session has ended with it: the response is only freed.
void release_unposted() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  vesk::http::Response* res = g_state.res;
  release_locked();
  if (res != nullptr) vesk_http_response_complete(res);
}

void* test_thread(void* handle_arg) {
  auto* handle = static_cast<thread_handle*>(handle_arg);
  // A write to a connection the server (or a stop) has closed fails with EPIPE here instead of
  // ending the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  iperf_test* test;
  vesk_iperf_params params;
  std::string server;
  VeskContext* context;
  {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    test = g_state.test;
    params = g_state.params;
    server = g_state.server;
    context = g_state.context;
  }
  iperf_defaults(test);
  iperf_set_verbose(test, 1);
  set_protocol(test, params.is_tcp ? Ptcp : Pudp);
  iperf_set_test_role(test, 'c');
  iperf_set_test_server_hostname(test, server.c_str());
  iperf_set_test_server_port(test, params.port);
  iperf_set_test_reverse(test, params.is_reverse);
  iperf_set_test_omit(test, 0);
  iperf_set_test_duration(test, params.duration_sec);
  iperf_set_test_reporter_interval(test, 1);
  iperf_set_test_stats_interval(test, 1);
  iperf_set_test_json_output(test, 1);
  // The result is the page's answer; libiperf would also print it on standard output.
  iperf_set_test_logfile(test, "/dev/null");
  iperf_open_logfile(test);
  iperf_set_test_num_streams(test, params.n_streams);
  iperf_set_test_zerocopy(test, params.zero_copy);
  if (params.is_tcp) {
    if (params.blksize > 0) iperf_set_test_blksize(test, params.blksize);  // else the default
  } else {
    iperf_set_test_rate(test, uint64_t(params.rate));
    iperf_set_test_blksize(test, 0);
  }
  if (iperf_run_client(test) < 0) {
    const char* text = iperf_strerror(i_errno);
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    std::snprintf(g_state.error, sizeof(g_state.error), "%s", text);
    VLOG_W(&ld, "failed to connecting to %s:%u - iperf error code: %d, %s", server.c_str(),
           unsigned(params.port), i_errno, g_state.error);
  }
  send_local_msg_with_callback(context, complete_test, nullptr, release_unposted);
  vesk_thread_set_running(handle, false);
  return nullptr;
}

}  // namespace

const char* get_iperf_err_desc(int index) {
  if (index < 0 || size_t(index) >= std::size(kErrorTexts)) {
    VLOG_E(&ld, "undefined iperf error string: %d", index);
    return "IPERF_ERROR_UNDEFINED";
  }
  return kErrorTexts[index];
}

std::string vesk_iperf_error_body(int index) {
  return std::string("{\n\t\"error_desc\":\"") + get_iperf_err_desc(index) + "\"\n}";
}

void vesk_iperf_parse_args(const std::vector<vesk::http::Arg>& args, vesk_iperf_params* out) {
  out->rate = 1048576;
  out->duration_sec = 10;
  out->n_streams = 1;
  out->zero_copy = 1;
  const auto first = [&](const char* name) -> const vesk::http::Arg* {
    for (const auto& arg : args) {
      if (arg.name == name) return &arg;
    }
    return nullptr;
  };
  const auto number = [&](const char* name, long* value) {
    const vesk::http::Arg* arg = first(name);
    if (arg == nullptr || !arg->hasValue) return false;
    *value = std::strtol(arg->value.c_str(), nullptr, 10);
    return true;
  };
  if (const vesk::http::Arg* a = first("server_ip"); a != nullptr && is_ipv4(a->value)) {
    out->server = a->value.c_str();
  }
  long v = 0;
  if (number("server_port", &v) && v >= 0 && v <= 65535) out->port = int32_t(v);
  if (number("blksize", &v) && v > 0 && v <= INT32_MAX) out->blksize = int32_t(v);
  if (number("rate", &v) && v > 0 && v <= INT32_MAX) out->rate = int32_t(v);
  if (number("duration_sec", &v) && v >= 10 && v <= 20) out->duration_sec = int32_t(v);
  if (number("n_streams", &v) && v >= 1 && v <= 128) out->n_streams = int32_t(v);
  if (const vesk::http::Arg* a = first("is_reverse")) out->is_reverse = is_true(a->value);
  if (const vesk::http::Arg* a = first("is_tcp")) out->is_tcp = is_true(a->value);
  if (const vesk::http::Arg* a = first("zero_copy"); a != nullptr && is_false(a->value)) {
    out->zero_copy = 0;
  }
}

bool vesk_iperf_is_running() {
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  return g_state.test != nullptr;
}

int __vesk_iperf_test_init(VeskContext* context, vesk::http::Response* res, buf_chain* body,
                           const vesk_iperf_params* params) {
  const char* server = params->server != nullptr ? params->server : "";
  const auto port = unsigned(params->port);
  // A PoP reached at a service address seen from inside a tunnel means the client sits behind
  // an edgebox: the test belongs on the edgebox, whose tunnel carries this client's traffic.
  if (context != nullptr && is_sockaddr_inside_tunnel(&context->tunnel.server_addr)) {
    VLOG_I(&ld, "cannot run iperf test behind edgebox, discarding test to %s:%u", server, port);
    append_runner_error(body, get_iperf_err_desc(IPERF_ERROR_BEHIND_EDGEBOX));
    return 0;
  }
  VLOG_I(&ld, "init iperf test. hostname: %s port: %u", server, port);
  std::lock_guard<std::recursive_mutex> lock(g_lock);
  join_completed_thread_locked();
  int error = IPERF_ERROR_OK;
  if (g_state.test != nullptr) {
    VLOG_W(&ld, "iperf already running, discarding test to %s:%u", server, port);
    error = IPERF_ERROR_ALREADY_RUNNING;
  } else if ((g_state.test = iperf_new_test()) == nullptr) {
    VLOG_W(&ld, "faild creating iperf test, discarding test to %s:%u, ERROR: %s", server, port,
           iperf_strerror(i_errno));
    error = IPERF_ERROR_CREATE_FAILED;
  } else {
    g_state.context = context;
    g_state.res = res;
    g_state.body = body;
    g_state.params = *params;
    g_state.server = server;
    g_state.params.server = nullptr;  // the copy is the one in use
    if (vesk_start_thread(&g_state.thread, test_thread, nullptr, "iperf") == 0) return 1;
    // A test whose thread never ran must not block every later one as "already running".
    VLOG_W(&ld, "faild creating iperf test, discarding test to %s:%u, ERROR: %s", server, port,
           "no thread");
    release_locked();
    error = IPERF_ERROR_CREATE_FAILED;
  }
  append_runner_error(body, get_iperf_err_desc(error));
  return 0;
}

void vesk_iperf_stop(VeskContext* context) {
  std::unique_lock<std::recursive_mutex> lock(g_lock);
  join_completed_thread_locked();
  if (g_state.test == nullptr || g_state.context != context) return;
  // The client ends its test when its control connection breaks.
  const int control = iperf_get_control_socket(g_state.test);
  if (control >= 0) shutdown(control, SHUT_RDWR);
  lock.unlock();
  // The thread takes the lock to record its error: join without holding it. The test object
  // stays in place meanwhile, so no other start can take the state.
  vesk_close_thread(&g_state.thread, 0);
  lock.lock();
  if (g_state.test == nullptr || g_state.context != context) return;  // completed meanwhile
  // The page hears that the test ended early; a session that has ended drops the answer.
  vesk::http::Response* res = g_state.res;
  append_runner_error(g_state.body, kErrorTexts[IPERF_ERROR_CONNECT_FAILED]);
  release_locked();
  lock.unlock();
  vesk_http_response_complete(res);
}

void vesk_iperf_on_rpf_entry_answer(VeskContext* context, vesk::http::Response* res,
                                    const uint8_t* answer, size_t length) {
  log_desc& lt = ld_tdtserv;
  VLOG_D(&lt, "RequestIperfRpfEntry::onCompletion");
  const std::string text(reinterpret_cast<const char*>(answer), answer != nullptr ? length : 0);
  const int n = int(text.size());
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (text.empty() || doc.is_discarded() || !doc.is_object()) {
    VLOG_W(&lt, "received invalid \"create iperf rpf entry\" json response from server: %.*s", n,
           text.c_str());
  } else if (!doc.contains("error_desc") || !doc["error_desc"].is_string()) {
    VLOG_W(&lt,
           "\"error_desc\" attribute is missing from \"create iperf rpf entry\" json response: "
           "%.*s",
           n, text.c_str());
  } else if (doc["error_desc"] != "NO_ERROR") {
    VLOG_W(&lt, "\"create iperf rpf entry\" failed with error: %s",
           doc["error_desc"].get<std::string>().c_str());
  } else {
    vesk_iperf_params params{};
    vesk_iperf_parse_args(res->args, &params);
    if (!doc.contains("external_ip") || !doc["external_ip"].is_string()) {
      VLOG_W(&lt,
             "\"external_ip\" attribute is missing from \"create iperf rpf entry\" json "
             "response: %.*s",
             n, text.c_str());
    } else if (const std::string ip = doc["external_ip"]; !is_ipv4(ip)) {
      VLOG_W(&lt, "\"external_ip\" invalid value: %s", ip.c_str());
      const std::string error = vesk_iperf_error_body(IPERF_ERROR_MISSING_SERVER_IP);
      vesk_http_res_append(res, error.data(), error.size());
      vesk_http_response_complete(res);
      return;
    } else if (uint16_t wire = 0; !doc.contains("external_port") ||
                                  !vesk_iperf_port_value(doc["external_port"], &wire)) {
      VLOG_W(&lt,
             "\"external_port\" attribute is missing/invalid in \"create iperf rpf entry\" json "
             "response: %.*s",
             n, text.c_str());
    } else {
      const auto swapped = uint16_t(wire << 8 | wire >> 8);
      params.server = ip.c_str();
      params.port = swapped;
      VLOG_I(&lt, "Started iperf test to server %s:%d", ip.c_str(), int(swapped));
      if (__vesk_iperf_test_init(context, res, res->body.get(), &params) == 0) {
        VLOG_W(&lt, "Failed creating an iperf test instance to %s:%d", ip.c_str(), int(swapped));
        vesk_http_response_complete(res);
      }
      return;
    }
  }
  vesk_http_res_append(res, text.data(), text.size());
  vesk_http_response_complete(res);
}

bool vesk_iperf_port_value(const nlohmann::json& value, uint16_t* port) {
  // Checked before any conversion: a number out of range (1e300) has no integer value to take.
  int64_t number = -1;
  if (value.is_number_unsigned()) {
    number = value.get<uint64_t>() <= 65535 ? static_cast<int64_t>(value.get<uint64_t>()) : -1;
  } else if (value.is_number_integer()) {
    number = value.get<int64_t>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.empty() && text.size() <= 5 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
      number = std::strtol(text.c_str(), nullptr, 10);
    }
  }
  if (number < 0 || number > 65535) return false;
  *port = static_cast<uint16_t>(number);
  return true;
}

void vesk_iperf_on_allow_hosts_answer(VeskContext* context, vesk::http::Response* res) {
  log_desc& lt = ld_tdtserv;
  VLOG_D(&lt, "RequestLmmtAllowHosts::onCompletion");
  vesk_iperf_params params{};
  vesk_iperf_parse_args(res->args, &params);
  if (params.server == nullptr) params.server = IPERF_IN_TUNNEL_SERVER;
  if (params.port == 0) params.port = IPERF_IN_TUNNEL_PORT;
  params.is_in_tunnel = 1;
  if (__vesk_iperf_test_init(context, res, res->body.get(), &params) == 0) {
    VLOG_W(&lt, "Failed creating an iperf test instance to %s:%d", params.server,
           int(params.port));
    vesk_http_response_complete(res);
  }
}

namespace {

// One access request; it holds the page's pending response until its answer or failure.
class IperfAccessRequest final : public vesk::vesklib::HttpGetRequest,
                                 public vesk::vesklib::IHttpRequestCallback {
 public:
  IperfAccessRequest(VeskContext* context, vesk::http::Response* res, bool external)
      : context_(context), res_(res), external_(external) {
    path_ = external ? IPERF_RPF_ENTRY_PATH : IPERF_ALLOW_HOSTS_PATH;
    callback_ = this;
  }
  void onCompletion(vesk::vesklib::IHttpRequest&, const uint8_t* body, size_t length) override {
    if (external_) {
      vesk_iperf_on_rpf_entry_answer(context_, res_, body, length);
    } else {
      vesk_iperf_on_allow_hosts_answer(context_, res_);
    }
  }
  void onFailure(vesk::vesklib::IHttpRequest&) override {
    VLOG_W(&ld_tdtserv, external_ ? "RequestIperfRpfEntry::onFailure"
                                  : "RequestLmmtAllowHosts::onFailure");
    const std::string error = vesk_iperf_error_body(external_ ? IPERF_ERROR_RPF_ENTRY_FAILED
                                                              : IPERF_ERROR_ALLOW_HOSTS_FAILED);
    vesk_http_res_append(res_, error.data(), error.size());
    vesk_http_response_complete(res_);
  }

 private:
  VeskContext* context_;
  vesk::http::Response* res_;
  bool external_;
};

}  // namespace

bool vesk_iperf_request_access(VeskContext* context, vesk::http::Response* res, bool external) {
  vesk::vesklib::ITunnelHttpRequestHandler* handler = context_get_tunnel_http_handler(context);
  if (handler == nullptr) return false;
  return handler->sendRequestAsync(std::make_shared<IperfAccessRequest>(context, res, external)) !=
         0;
}

#include "browser-channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kBrowserChannel[] = "com.veskcorp.vesk_vpn/browser";
constexpr size_t kMaxUrlLength = 65536;
constexpr int kBrokerTimeoutMs = 5000;

bool has_prefix(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

bool forbidden_byte(unsigned char c) { return c <= 0x20 || c == '\\' || c == 0x7f; }

// A bracketed host: "[", at least one byte, "]", then the end of the authority or ":" and at
// least one more byte.
bool bracketed_host_is_valid(const char* host, size_t length) {
  if (length < 2) return false;
  const void* close = std::memchr(host, ']', length);
  if (close == nullptr) return false;
  const size_t at = static_cast<const char*>(close) - host;
  if (at == 1) return false;
  if (at + 1 == length) return true;
  return host[at + 1] == ':' && at + 2 < length;
}

}  // namespace

gboolean vesk_browser_url_is_valid(const char* url) {
  if (url == nullptr) return FALSE;
  const size_t length = strnlen(url, kMaxUrlLength + 1);
  if (length == 0 || length > kMaxUrlLength) return FALSE;
  size_t prefix = 0;
  if (has_prefix(url, length, "https://")) {
    prefix = 8;
  } else if (has_prefix(url, length, "http://")) {
    prefix = 7;
  } else {
    return FALSE;
  }
  for (size_t i = 0; i < length; ++i) {
    if (forbidden_byte(static_cast<unsigned char>(url[i]))) return FALSE;
  }
  const char* rest = url + prefix;
  const size_t rest_length = length - prefix;
  if (rest_length == 0) return FALSE;
  const size_t authority_length = std::strcspn(rest, "/?#");
  if (authority_length == 0) return FALSE;

  size_t host_start = 0;
  for (size_t i = 0; i < authority_length; ++i) {
    if (rest[i] == '@') host_start = i + 1;
  }
  const char* host = rest + host_start;
  const size_t host_length = authority_length - host_start;
  if (host_length == 0) return FALSE;
  if (host[0] == '[') return bracketed_host_is_valid(host, host_length) ? TRUE : FALSE;
  const void* colon = std::memchr(host, ':', host_length);
  const size_t name_length =
      colon != nullptr ? static_cast<size_t>(static_cast<const char*>(colon) - host) : host_length;
  if (name_length == 0) return FALSE;
  for (size_t i = 0; i < name_length; ++i) {
    if (host[i] == '[' || host[i] == ']') return FALSE;
  }
  return TRUE;
}

VeskBrokerStatus vesk_browser_broker_exchange(int fd, const char* url, size_t length,
                                              int timeout_ms) {
  ssize_t sent = 0;
  do {
    sent = send(fd, url, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 || static_cast<size_t>(sent) != length) return VESK_BROKER_BROKEN;

  const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  for (;;) {
    const gint64 remaining = deadline - g_get_monotonic_time();
    if (remaining <= 0) return VESK_BROKER_BROKEN;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>((remaining + 999) / 1000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLIN) == 0) return VESK_BROKER_BROKEN;
    break;
  }
  unsigned char status = 0;
  ssize_t got = 0;
  do {
    got = recv(fd, &status, 1, MSG_DONTWAIT | MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  // With MSG_TRUNC a longer message reports its whole length: anything but one byte is broken.
  if (got != 1) return VESK_BROKER_BROKEN;
  return status > VESK_BROKER_BROKEN ? VESK_BROKER_BROKEN : static_cast<VeskBrokerStatus>(status);
}

namespace {

// One request handed to the broker: owned by its task, touched only by the worker thread
// until the completion runs on the main thread.
struct BrokerRequest {
  FlMethodCall* call;
  gchar* url;
  int fd;  // a private duplicate of the broker socket, -1 once closed
};

void broker_request_free(gpointer data) {
  auto* request = static_cast<BrokerRequest*>(data);
  if (request->fd >= 0 && close(request->fd) != 0) {
    g_warning("Failed to close browser request socket: %s", g_strerror(errno));
  }
  g_clear_object(&request->call);
  g_free(request->url);
  g_free(request);
}

void respond(FlMethodCall* call, const char* code, const char* message) {
  g_autoptr(GError) error = nullptr;
  gboolean sent = FALSE;
  if (code == nullptr) {
    g_autoptr(FlValue) result = fl_value_new_null();
    sent = fl_method_call_respond_success(call, result, &error);
  } else {
    sent = fl_method_call_respond_error(call, code, message, nullptr, &error);
  }
  if (!sent) g_warning("Failed to respond to browser method call: %s", error->message);
}

void broker_exchange_thread(GTask* task, gpointer, gpointer task_data, GCancellable*) {
  auto* request = static_cast<BrokerRequest*>(task_data);
  gssize status = vesk_browser_broker_exchange(request->fd, request->url, std::strlen(request->url),
                                               kBrokerTimeoutMs);
  const int fd = request->fd;
  request->fd = -1;
  if (close(fd) != 0) status = VESK_BROKER_BROKEN;
  g_task_return_int(task, status);
}

void broker_exchange_done(GObject* source, GAsyncResult* result, gpointer) {
  VeskVpnApplication* application = VESK_VPN_APPLICATION(source);
  vesk_vpn_application_set_request_in_progress(application, FALSE);
  GTask* task = G_TASK(result);
  auto* request = static_cast<BrokerRequest*>(g_task_get_task_data(task));
  g_autoptr(GError) error = nullptr;
  gssize status = g_task_propagate_int(task, &error);
  if (error != nullptr) status = VESK_BROKER_BROKEN;
  switch (status) {
    case VESK_BROKER_OPENED:
      respond(request->call, nullptr, nullptr);
      break;
    case VESK_BROKER_REFUSED:
      respond(request->call, "invalid-url", "Invalid HTTP URL");
      break;
    case VESK_BROKER_LAUNCH_FAILED:
      respond(request->call, "launch-failed", "Browser launch failed");
      break;
    default:
      // A broker that broke once is never trusted again in this process.
      vesk_vpn_application_drop_broker(application);
      respond(request->call, "broker-unavailable", "Browser broker communication failed");
      break;
  }
}

bool launch_directly(const char* url) {
  const gchar* argv[] = {"/usr/bin/xdg-open", url, nullptr};
  g_autoptr(GError) error = nullptr;
  const gboolean started = g_spawn_async(
      nullptr, const_cast<gchar**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
      nullptr, nullptr, &error);
  if (!started) {
    g_warning("Direct browser launch (xdg-open) failed: %s",
              error != nullptr ? error->message : "unknown error");
  }
  return started;
}

void open_url(VeskVpnApplication* application, FlMethodCall* call) {
  FlValue* args = fl_method_call_get_args(call);
  if (args == nullptr || fl_value_get_type(args) != FL_VALUE_TYPE_STRING) {
    respond(call, "invalid-url", "Expected an HTTP URL");
    return;
  }
  const char* url = fl_value_get_string(args);
  // A string holding a zero byte is cut there, as every C reader of it would cut it.
  if (!vesk_browser_url_is_valid(url)) {
    respond(call, "invalid-url", "Invalid HTTP URL");
    return;
  }
  const int broker = vesk_vpn_application_get_broker_fd(application);
  if (broker < 0) {
    if (!vesk_vpn_application_get_direct_launch_allowed(application)) {
      respond(call, "broker-unavailable", "Browser broker is unavailable");
    } else if (!launch_directly(url)) {
      respond(call, "launch-failed", "Failed to launch browser");
    } else {
      respond(call, nullptr, nullptr);
    }
    return;
  }
  if (vesk_vpn_application_get_request_in_progress(application)) {
    respond(call, "busy", "A browser request is already in progress");
    return;
  }
  const int duplicate = fcntl(broker, F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) {
    respond(call, "broker-unavailable", "Browser broker is unavailable");
    return;
  }
  auto* request = g_new0(BrokerRequest, 1);
  request->call = FL_METHOD_CALL(g_object_ref(call));
  request->url = g_strdup(url);
  request->fd = duplicate;
  vesk_vpn_application_set_request_in_progress(application, TRUE);
  g_autoptr(GTask) task = g_task_new(application, nullptr, broker_exchange_done, nullptr);
  g_task_set_task_data(task, request, broker_request_free);
  g_task_run_in_thread(task, broker_exchange_thread);
}

void browser_method_call(FlMethodChannel*, FlMethodCall* call, gpointer user_data) {
  if (g_strcmp0(fl_method_call_get_name(call), "openUrl") == 0) {
    open_url(VESK_VPN_APPLICATION(user_data), call);
    return;
  }
  g_autoptr(GError) error = nullptr;
  if (!fl_method_call_respond_not_implemented(call, &error)) {
    g_warning("Failed to respond to browser method call: %s", error->message);
  }
}

}  // namespace

FlMethodChannel* vesk_browser_channel_new(FlBinaryMessenger* messenger, FlMethodCodec* codec,
                                          VeskVpnApplication* application) {
  FlMethodChannel* channel = fl_method_channel_new(messenger, kBrowserChannel, codec);
  fl_method_channel_set_method_call_handler(channel, browser_method_call, application, nullptr);
  return channel;
}

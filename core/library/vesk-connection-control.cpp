/*
 * Turns requests on an opaque context pointer into messages for the worker thread, callbacks to
 * the daemon, or plain reads of the context's fields. Stop and reconnect do not touch the tunnel's
 * connection themselves: they judge the tunnel state and post a message through the worker pipe.
 * Stop also sets the interrupt flag, which the sign-in steps check before they send their output.
 * The remaining code copies connection data out for the caller or the log, and derives an upload
 * identifier from user text with a digest function that the caller supplies.
 */
#include "vesk-connection-control.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

#include "VeskContext.h"
#include "vesk-api.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_veskapi;

namespace {

VeskContext* as_context(void* context) { return static_cast<VeskContext*>(context); }

// Reinterprets the storage without looking at ss_family, so the result means something only when
// an IPv4 address was stored there.
const sockaddr_in* as_ipv4(const sockaddr_storage& addr) {
  return reinterpret_cast<const sockaddr_in*>(&addr);
}

std::string ipv4_text(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr addr{};
  addr.s_addr = network_order;
  ::inet_ntop(AF_INET, &addr, text, sizeof(text));
  return text;
}

}  // namespace

int vesk_stop(void* context) {
  VESK_ASSERT_INITIALIZED();
  VeskContext* ctx = as_context(context);
  if (ctx == nullptr) {
    VLOG_W(&ld, "vesk_stop called with no context! returning");
    return -99;
  }
  // Read once, so that the range check, the log lines and the switch all judge the same value.
  const int32_t state = ctx->tunnel.state;
  if (state < 0 || state > STATE_WAITING_FOR_RECONNECT) {
    VLOG_W(&ld, "vesk_stop called with invalid state:%d, returning", state);
    return -99;
  }
  VLOG_I(&ld, "vesk_stop, set is_interrupted");
  vesk_call_callback(ctx, &callbacks::on_user_disconnected);
  // Set before a message is posted, so a worker woken by that message already finds the flag.
  ctx->tunnel.is_interrupted.set();
  switch (state) {
    case STATE_DISCONNECTED:
      VLOG_I(&ld, "vesk_stop while disonnected");
      // No tunnel loop reads the pipe now, but a sleep between connect attempts waits on it:
      // wake it, so the stop takes effect at once rather than when the sleep ends.
      dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_STOP, 0, nullptr);
      // The result of the wake-up is dropped: without a tunnel the flag carries the stop, and
      // is_sent_local_disconnect_msg stays as it was.
      return 0;
    case STATE_CONNECTING:
      VLOG_I(&ld, "vesk_stop while connecting");
      break;
    case STATE_CONNECTED_UNAUTH:
      VLOG_I(&ld, "vesk_stop while connected with UT tunnel");
      break;
    case STATE_AUTHENTICATED:
      VLOG_I(&ld, "vesk_stop while authenticated");
      break;
    default:
      VLOG_I(&ld, "vesk_stop while reconnecting");
      break;
  }
  VLOG_I(&ld, "vesk_stop_loop, set local disconnect requested");
  // Marked before the post, so the mark is in place when the worker reads the message.
  ctx->is_sent_local_disconnect_msg = 1;
  return dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_STOP, 0, nullptr);
}

// Being unconnected is no error here: the call returns 0 and posts nothing. Otherwise the result
// tells whether the message was posted, not whether the reconnect succeeded.
int vesk_reconnect(void* context) {
  VESK_ASSERT_INITIALIZED();
  VeskContext* ctx = as_context(context);
  VLOG_I(&ld, "Current state is %s", vesk_state_name(ctx->tunnel.state));
  if (!context_is_connected(ctx)) {
    VLOG_D(&ld, "not connected, do nothing");
    return 0;
  }
  VLOG_I(&ld, "calling vesk_reconnect_loop");
  return dispatch_local_msg_to_worker_thread(ctx, LOCAL_MSG_RECONNECT, 0, nullptr);
}

const char* vesk_get_state_str(void* context) {
  VESK_ASSERT_INITIALIZED();
  return vesk_state_name(as_context(context)->tunnel.state);
}

void vesk_set_local_tun_fd(void* context, int fd) {
  VeskContext* ctx = as_context(context);
  ctx->tunnel.local_tunnel_fd = fd;
  context_update_max_fd(ctx);
}

int vesk_get_server_name(void* context, char* buffer, size_t size) {
  const std::string& name = as_context(context)->tunnel.pop_name;
  // Without room for a terminator the buffer stays untouched, and size - 1 below cannot wrap
  // around.
  if (size == 0) return 1;
  // A 7-character name fits a buffer of 8 and returns 0; with a size of 5, four characters and the
  // terminator are written and the result is 1.
  const size_t n = name.size() < size - 1 ? name.size() : size - 1;
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return name.size() >= size ? 1 : 0;
}

int vesk_get_num_dns_domains(void* context) { return as_context(context)->num_dns_domains; }

// The returned pointer looks into the context's own string. The next configuration with a DNS part
// rewrites it, so a caller that keeps the text must copy it.
const char* vesk_get_dns_domain(void* context, int index) {
  VeskContext* ctx = as_context(context);
  if (index < 0 || index >= CONTEXT_MAX_DNS_DOMAINS || !ctx->dns_domain_set[index]) {
    return nullptr;
  }
  return ctx->dns_domains[index].c_str();
}

void vesk_get_connection_info(void* context, uint8_t out[8]) {
  std::memcpy(out, as_context(context)->connection_info, 8);
}

void vesk_on_unauth_login_via_browser(void* context) {
  VeskContext* ctx = as_context(context);
  vesk_call_callback(ctx, &callbacks::on_login_via_browser);
}

void vesk_on_unauth_login_with_token(void* context) {
  VeskContext* ctx = as_context(context);
  vesk_call_callback(ctx, &callbacks::on_login_with_token, static_cast<void*>(ctx));
}

void vesk_on_register_error(void* context, int32_t code) {
  VeskContext* ctx = as_context(context);
  vesk_call_callback(ctx, &callbacks::on_register_error, static_cast<int>(code));
}

std::string sha256_hex_upper(const char* text, size_t length, sha256_fn sha256) {
  static const char kHex[] = "0123456789ABCDEF";
  uint8_t digest[32];
  // For length 0 the digest function gets a valid pointer even when text is null.
  sha256(reinterpret_cast<const uint8_t*>(length == 0 ? "" : text), length, digest);
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    // High half first: the byte 0x3F becomes "3F", and 32 bytes give 64 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string make_upload_identifier(const char* text, size_t length, sha256_fn sha256) {
  std::string id(text == nullptr ? "" : std::string(text, length));
  for (char& c : id) {
    if (c == ' ' || c == '@') c = '_';
  }
  // Empty text and more than 96 characters go to the digest, as do bytes outside ASCII, which
  // match none of the ranges below.
  bool safe = !id.empty() && id.size() <= 96;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
    safe = safe && ok;
  }
  if (safe) return id;
  if (sha256 == nullptr) throw std::invalid_argument("SHA-256 function is required");
  // Hashes the text as given, not the copy with replaced characters, so "a b/" and "a@b/" keep
  // different identifiers.
  return "opaque-" + sha256_hex_upper(text, length, sha256);
}

void print_start_session_info(void* context) {
  VeskContext* ctx = as_context(context);
  VLOG_I(&ld, "============= session started =============");
  VLOG_I(&ld, " session_start_time      : %lu",
         static_cast<unsigned long>(ctx->session_start_time));
  VLOG_I(&ld, " server_addr             : %s:%d",
         ipv4_text(as_ipv4(ctx->tunnel.server_addr)->sin_addr.s_addr).c_str(),
         ntohs(as_ipv4(ctx->tunnel.server_addr)->sin_port));
  VLOG_I(&ld, " my_local_interface_addr : %s:%d",
         ipv4_text(as_ipv4(ctx->tunnel.local_if_addr)->sin_addr.s_addr).c_str(),
         ntohs(as_ipv4(ctx->tunnel.local_if_addr)->sin_port));
  VLOG_I(&ld, " my_internal_ip          : %s", ipv4_text(ctx->internal_ip).c_str());
  VLOG_I(&ld, " my_external_ip          : %s", ipv4_text(ctx->external_ip).c_str());
  VLOG_I(&ld, " my_dns_server1          : %s", ipv4_text(ctx->dns_server1).c_str());
  VLOG_I(&ld, " my_dns_server2          : %s", ipv4_text(ctx->dns_server2).c_str());
  VLOG_I(&ld, "===========================================");
}

// The duration is the difference of two stored times, so session_end_time must be set before this
// is called.
void print_end_session_info(void* context) {
  VeskContext* ctx = as_context(context);
  const tunnel_counters& c = ctx->tunnel.counters;
  VLOG_I(&ld, "============= session ended =============");
  VLOG_I(&ld, " session_duration  : %lu",
         static_cast<unsigned long>(ctx->session_end_time - ctx->session_start_time));
  VLOG_I(&ld, " bio rx bytes      : %ld", static_cast<long>(c.bio_rx_bytes));
  VLOG_I(&ld, " rx bytes          : %ld", static_cast<long>(c.rx_bytes));
  VLOG_I(&ld, " rx pkts           : %d", static_cast<int>(c.rx_pkts));
  VLOG_I(&ld, " bio tx bytes      : %ld", static_cast<long>(c.bio_tx_bytes));
  VLOG_I(&ld, " tx bytes          : %ld", static_cast<long>(c.tx_bytes));
  VLOG_I(&ld, " tx pkts           : %d", static_cast<int>(c.tx_pkts));
  VLOG_I(&ld, "=========================================");
}

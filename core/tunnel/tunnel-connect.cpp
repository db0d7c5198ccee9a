/*
 * Brings up one tunnel: prepares the TLS client, tries the address on alternating ports until a
 * handshake succeeds, completes the device description and registers. Each step needs the one
 * before it, and progress is told through on_connecting as 3 (starting), 4 (handshake done) and 5
 * (registered). A failure on the way goes through end_attempt, which closes the client and reports
 * once, so callers get a positive code. The link in ctx->tunnel carries addresses and the
 * interruption flag between steps, while the hooks are shared by all connects.
 */
#include "tunnel-connect.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "VeskContext.h"
#include "VeskSSLClientOpenSSL.h"
#include "client_time.pb-c.h"
#include "tunnel-loop.h"
#include "tunnel-register.h"
#include "utils/base/vesk_addr.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-tunnel-api.h"

static log_desc& ld = ld_tunnel;

namespace {

constexpr int kDefaultHandshakeSec = 5;

// Empty until tunnel_set_connect_hooks is called; each hook is tested for null before it is used.
tunnel_connect_hooks g_hooks{};

const char* layer_name(int layer) { return layer == 1 ? "TCP" : "UDP"; }

// Expects the positive form of the code, since the cases are positive; a negative one would fall
// to the default name.
const char* attempt_name(int error) {
  switch (error) {
    case ERR_SSL:
      return "ssl_setup_failed";
    case ERR_DTLS_SSL_ERROR:
      return "dtls_handshake_failed";
    case ERR_OS:
      return "socket_setup_failed";
    case ERR_USER_INTERRUPTED:
      return "user_interrupted_before_handshake";
    case ERR_TUNNEL_HANDSHAKE_WAIT_FAILED:
      return "tunnel_handshake_wait_failed";
    case ERR_REGISTER_RESPONSE_WAIT_FAILED:
      return "register_response_wait_failed";
    default:
      return "tunnel_connect_failed";
  }
}

// Closes the client and reports the one failure of this attempt; returns its magnitude.
int end_attempt(VeskContext* ctx, const tunnel_connect_args* args, int error, int tries_done) {
  // Callers pass codes of either sign, so -7 and 7 both end as 7.
  const int magnitude = error < 0 ? -error : error;
  if (ctx->tunnel.ssl != nullptr) ctx->tunnel.ssl->closeClient();
  char address[INET6_ADDRSTRLEN];
  char text[256];
  std::snprintf(text, sizeof(text), "%s: giving up connection to %s after %d tries (transport=%s, err=%s)",
                attempt_name(magnitude), sockaddr_to_str(&args->address, address, sizeof(address)),
                tries_done, layer_name(args->transport_layer), error_to_str(magnitude));
  VLOG_W(&ld, "%s", text);
  tunnel_report(&ctx->tunnel, "TunnelConnect", "tunnel_connect", text, magnitude);
  return magnitude;
}

// Besides logging, stores both addresses in the link, where connect_tries takes them for the
// on_connect_attempt callback. It therefore has to run after the socket is set up and before that
// callback.
void log_endpoints(VeskContext* ctx, int fd) {
  tunnel_link& link = ctx->tunnel;
  char text[INET6_ADDRSTRLEN];
  socklen_t len = sizeof(link.local_if_addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&link.local_if_addr), &len) == 0) {
    VLOG_I(&ld, "connect: local interface ip address is %s, local port is %d",
           sockaddr_to_str(&link.local_if_addr, text, sizeof(text)),
           sockaddr_get_port(&link.local_if_addr));
  } else {
    VLOG_E(&ld, "error getting sockname (my local interface address)");
  }
  // getsockname left the length at the size of the address it wrote, so it is set to the whole
  // storage again for the next call.
  len = sizeof(link.server_addr);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&link.server_addr), &len) == 0) {
    VLOG_I(&ld, "connect: remote ip address is %s, remote port is %d",
           sockaddr_to_str(&link.server_addr, text, sizeof(text)),
           sockaddr_get_port(&link.server_addr));
  } else {
    VLOG_E(&ld, "error getting peername (server address)");
  }
}

// The socket set-up and handshake of the tries; 0 with *port (network order) the port of the
// try that connected, or the error of the last try, with *tries_done counting the tries made.
int connect_tries(VeskContext* ctx, const tunnel_connect_args* args, uint16_t* port,
                  int* tries_done) {
  tunnel_link& link = ctx->tunnel;
  IVeskSSL* ssl = link.ssl;
  const int layer = args->transport_layer;
  // 0 asks for the default.
  const int timeout = args->handshake_timeout == 0 ? kDefaultHandshakeSec : args->handshake_timeout;
  // What the caller gets if `tries` is 0 and the loop never runs.
  int error = ERR_UNKNOWN;
  char text[INET6_ADDRSTRLEN];
  for (int n = 0; n < args->tries; n++) {
    sockaddr_storage target = args->address;
    // Tries alternate between two ports: three tries use ports[0], ports[1], ports[0]. The address
    // is copied for each try, so the caller's own keeps its port.
    sockaddr_set_port(args->ports[n % 2], &target);
    if (layer < 0 || layer > 1) {
      VLOG_E(&ld, "Invalid transport layer");
      return ERR_UNKNOWN;
    }
    const socklen_t target_len = sockaddr_len(&target);
    VLOG_D(&ld, "connect try %d to %s:%d", n, sockaddr_to_str(&target, text, sizeof(text)),
           sockaddr_get_port(&target));
    int rc = ssl->setupSocket(layer, reinterpret_cast<const sockaddr*>(&target), target_len,
                              ntohs(args->local_port), &ctx->udp_socket_record);
    *tries_done = n + 1;
    if (rc != 0) {
      VLOG_W(&ld, "socket_setup failed with error=%s, transport layer=%s, current try=%d",
             error_to_str(rc < 0 ? -rc : rc), layer_name(layer), n);
      // Whatever code the set-up gave, the attempt reports ERR_OS. The next try goes to the other
      // port.
      error = ERR_OS;
      continue;
    }
    const int fd = ssl->getSocket();
    log_endpoints(ctx, fd);
    if (link.is_interrupted.isStopRequested()) {
      VLOG_E(&ld, "user interrupted before handshake");
      *tries_done = n;
      // This try never reached its handshake, so it is not counted: an interruption in the first
      // try reports 0 tries.
      return ERR_USER_INTERRUPTED;
    }
    vesk_connect_attempt attempt{fd, &link.local_if_addr, &link.server_addr, 0};
    vesk_call_callback(ctx, &callbacks::on_connect_attempt, static_cast<void*>(ctx), &attempt);
    // 0 means the callback left the connection type unset, and the stored one stays. A type it did
    // set is saved now, because the description is checked and used for registration after the
    // handshake.
    if (attempt.conn_type != 0) {
      device_info device = ctx->deviceInfo();
      device.conn_type = attempt.conn_type;
      ctx->setDeviceInfo(device);
    }
    VLOG_I(&ld, "socket handshake, layer %d", layer);
    const uint64_t start_ms = context_time_measure_now_ms(&ctx->time_measure);
    rc = ssl->handshake(reinterpret_cast<const sockaddr*>(&target), target_len, timeout,
                        &link.is_interrupted);
    // Recorded before the result is looked at, so failed handshakes are timed as well.
    context_time_measure_add_since_ms(
        &ctx->time_measure, PROTO__CLIENT_TIME__CONNECT_TIME_IDS__CONNECT_TIME_ID_TUNNEL_HANDSHAKE,
        start_ms);
    if (rc == 0) {
      *port = args->ports[n % 2];
      return 0;
    }
    error = vesk_ssl_error_to_err(rc);
    VLOG_W(&ld, "vesk_ssl_do_handshake failed to connect to %s:%d, with err=%s, current try=%d",
           sockaddr_to_str(&target, text, sizeof(text)), sockaddr_get_port(&target),
           error_to_str(error), n);
    // The other port is reached over the same network, so further tries would fail alike.
    if (error == ERR_NETWORK_UNREACHABLE) {
      VLOG_E(&ld, "Network unreachable error detected, breaking out of retry loop");
      return error;
    }
  }
  return error;
}

// A description the platform never filled, or that lacks what registration sends.
bool device_info_incomplete(const device_info& d) {
  // Strings count as missing when their first character is the terminator.
  return d.device_id == 0 || d.conn_type == 0 || d.device_type[0] == 0 || d.os_version[0] == 0 ||
         d.client_version_name[0] == 0 || d.visible_device_id[0] == 0 ||
         d.visible_device_name[0] == 0;
}

// Runs between handshake and registration. A complete stored description is used as it is;
// otherwise the platform is asked for one, and its failure ends the attempt.
int tunnel_handle_on_connected_tasks(VeskContext* ctx) {
  device_info device = ctx->deviceInfo();
  if (device_info_incomplete(device)) {
    // The callback starts from a blank description: nothing of the incomplete one is carried over,
    // its connection type included.
    device = device_info{};
    const int rc = vesk_call_callback_result(ctx, &callbacks::get_device_info, -ERR_INTERNAL,
                                             static_cast<void*>(ctx), &device);
    if (rc != 0) {
      VLOG_E(&ld, "error getting device info!");
      return rc < 0 ? -rc : rc;
    }
    ctx->setDeviceInfo(device);
  }
  print_device_info(&device);
  return 0;
}

}  // namespace

// Copies the hooks, so the caller's structure need not outlive the call. Null clears them all.
void tunnel_set_connect_hooks(const tunnel_connect_hooks* hooks) {
  g_hooks = hooks != nullptr ? *hooks : tunnel_connect_hooks{};
}

const tunnel_connect_hooks& tunnel_get_connect_hooks() { return g_hooks; }

// Returns 0 or a positive error. `out` may be null, and it is written only on success.
int tunnel_connect(tunnel_connect_args* args, tunnel_info* out) {
  VeskContext* ctx = args->ctx;
  tunnel_link& link = ctx->tunnel;
  // Stays 0 for an IPv6 address, also where it is reported and stored below.
  const uint32_t ipv4 = args->address.ss_family == AF_INET ? sockaddr_get_ipv4(&args->address) : 0;
  vesk_call_callback(ctx, &callbacks::on_connecting, 3, static_cast<int>(ipv4), ctx->user_data);

  IVeskSSL* ssl = context_ssl_client(ctx);
  int rc = ssl->initClient(args->transport_layer);
  if (rc != 0) {
    VLOG_E(&ld, "vesk_ssl_init_client failed with error=%d", rc);
    return end_attempt(ctx, args, ERR_SSL, 0);
  }
  VLOG_I(&ld, "connecting with layer %s", layer_name(args->transport_layer));
  // Given before the first try. out->formation is read here as input from the caller, so this must
  // come before `out` is zeroed at the end.
  if (ctx->settings.enable_dummy_dns_for_pop_ip && g_hooks.dns_hint_for_pop != nullptr) {
    g_hooks.dns_hint_for_pop(ctx, args->candidate_ipv4 != 0 ? args->candidate_ipv4 : ipv4,
                             out != nullptr ? out->formation : ctx->formation);
  }

  uint16_t port = 0;
  int tries_done = 0;
  rc = connect_tries(ctx, args, &port, &tries_done);
  if (rc != 0) return end_attempt(ctx, args, rc, tries_done);

  VLOG_I(&ld, "ssl handshake SUCCESS");
  // Taken from the client and not from the requested layer, and set before registration runs over
  // the link.
  link.is_tcp = ssl->isTcp() == 1;
  ctx->tcp_transport = link.is_tcp;
  vesk_call_callback(ctx, &callbacks::on_connecting, 4, ssl->getSocket(), ctx->user_data);

  int worker_id = -1;
  rc = tunnel_handle_on_connected_tasks(ctx);
  // Registration sends the device description, so it is skipped when that could not be completed.
  if (rc == 0) {
    rc = tunnel_register(ctx, &worker_id);
    if (rc != 0) VLOG_I(&ld, "Failed to register. Aborting");
  }
  if (rc != 0) {
    VLOG_E(&ld, "failed to execute post connect tasks, disconnecting");
    // The handshake had succeeded, so the count includes the try that connected.
    return end_attempt(ctx, args, rc, tries_done);
  }

  vesk_call_callback(ctx, &callbacks::on_connecting, 5, 0, ctx->user_data);
  context_update_max_fd(ctx);
  if (g_hooks.unauth_tunnel_reset_stop_req != nullptr) g_hooks.unauth_tunnel_reset_stop_req();
  flush_worker_pipe(&link);
  VLOG_I(&ld, "========================== TUNNEL CONNECTED (UNAUTH) ==========================");
  // What telemetry reports of the run from now on.
  ctx->connected_once = true;
  ctx->last_connected_pop_ipv4 = ipv4;

  if (out != nullptr) {
    // Clears what the caller had put in, so each field is set from the arguments, the link or the
    // context.
    std::memset(out, 0, sizeof(*out));
    out->ip_sa = args->address;
    out->port_no = port;
    out->transport_layer = args->transport_layer;
    out->worker_id = worker_id;
    out->pop_id = static_cast<int32_t>(link.pop_id);
    out->in_office_mode = context_in_office_mode(ctx);
    out->formation = ctx->formation;
    // A name longer than the field is cut and still terminated.
    std::snprintf(out->pop_name, sizeof(out->pop_name), "%s", link.pop_name.c_str());
  }
  link.is_tcp = ssl->isTcp() == 1;
  return 0;
}

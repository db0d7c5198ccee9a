/*
 * Drives one tunnel session on a context handed in as an untyped pointer. The context owns the SSL
 * client and the datagram client, both created on demand, while its tunnel holds only raw pointers
 * to them. Ending the loop ends the datagram client's work but keeps the object for the next
 * session.
 */
#include "vesk-tunnel-api.h"

#include <time.h>

#include <memory>

#include "VeskContext.h"
#include "VeskSSLClientOpenSSL.h"
#include "tdt-clients.h"
#include "tdt.h"
#include "tunnel-loop.h"
#include "tunnel-timers.h"
#include "unauth-session.h"
#include "vesk-connection-control.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"

static log_desc& ld = ld_veskapi;

IVeskSSL* context_ssl_client(VeskContext* ctx) {
  if (!ctx->ssl_client) {
    ctx->ssl_client = std::make_unique<VeskSSLClientOpenSSL>();
    ctx->ssl_client->setContext(ctx);
    VLOG_I(&ld, "using Vesk SSL: %s", ctx->ssl_client->name());
  }
  // Refreshed on every call, so the tunnel's raw pointers are set even when the client already
  // exists.
  ctx->tunnel.ssl = ctx->ssl_client.get();
  ctx->tunnel.udp_socket = &ctx->udp_socket_record;
  return ctx->tunnel.ssl;
}

vesk::vesklib::ITunnelDatagramClient* context_tdt(VeskContext* ctx) {
  if (!ctx->tdt) {
    auto tdt = vesk::vesklib::createTdt(&ctx->tunnel, ctx);
    ctx->tunnel.tdt = tdt.get();
    ctx->tdt = std::move(tdt);
    tdt_clients_attach(ctx);
  }
  // Also runs for a client kept from before, such as one vesk_tunnel_loop has destroyed; after a
  // failure the object stays, so a later call tries init again.
  if (ctx->tdt->init() != 0) return nullptr;
  return ctx->tdt.get();
}

int vesk_tunnel_loop(void* context, bool* reconnect) {
  auto* ctx = static_cast<VeskContext*>(context);
  bool again = false;
  unauth_session_attach(ctx);
  const int rc = tunnel_loop(&ctx->tunnel, &again);
  if (ctx->pop_selection_hooks != nullptr) ctx->pop_selection_hooks->stop(ctx);
  if (ctx->tdt) ctx->tdt->destroy();
  ctx->session_end_time = static_cast<uint64_t>(time(nullptr));
  print_end_session_info(ctx);
  if (ctx->tunnel.history != nullptr) {
    traffic_history_free(ctx->tunnel.history);
    // Cleared so that a second session end cannot free the same history twice.
    ctx->tunnel.history = nullptr;
  }
  VLOG_W(&ld, "Tunnel disconnect error code is %s", error_to_str(rc));
  if (reconnect != nullptr) *reconnect = again;
  return rc;
}

void vesk_lib_disconnect(void* context) {
  VLOG_D(&ld, "vesk_lib_disconnect");
  tunnel_disconnect(&static_cast<VeskContext*>(context)->tunnel);
}

bool vesk_should_fast_reconnect_pre_tunnel_create(void* context, tunnel_info* info) {
  return should_fast_reconnect_pre_tunnel_create(static_cast<VeskContext*>(context), info);
}

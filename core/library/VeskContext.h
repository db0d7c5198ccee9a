// The flat API of the library context: creation, deletion and the accessors the other parts
// of the library use.
#pragma once

#include <cstdint>
#include <string>

#include "vesk-context.h"

void* vesk_create_context(const create_context_args* args, const callbacks* cb,
                          void* platform_services);
VeskContext* veskCreateContext(const create_context_args* args, const callbacks* cb,
                               void* platform_services);
void vesk_delete_context(void* context);

// The highest of the worker pipe's read end, the tunnel socket and the tun descriptor.
void context_update_max_fd(VeskContext* ctx);
// The office-mode state the context connects in.
bool context_in_office_mode(const VeskContext* ctx);
bool context_is_connected(const VeskContext* ctx);
int32_t context_get_formation(const VeskContext* ctx);
const char* get_tunnel_state_as_string(const VeskContext* ctx);
const char* vesk_state_name(int32_t state);
std::string readFileFromWorkFolder(const VeskContext* ctx, const std::string& name);

// 1 = the in-tunnel datagram transport, any other value = HTTP.
void context_set_headless_transport(VeskContext* ctx, int32_t transport);
int32_t context_get_headless_transport(const VeskContext* ctx);
bool context_get_enable_tdt_login(const VeskContext* ctx);
void tdt_cb_on_tcp_conn_set_is_registered(VeskContext* ctx, int result);
void tdt_cb_on_tcp_conn_set_is_authenticated(VeskContext* ctx, int result);

// The in-tunnel TCP endpoint, null when the context has none.
vesk::vesklib::VeskLwip* context_get_lwip(const VeskContext* ctx);
// Where the configuration, posture and detected-network requests go: the TCP endpoint while it
// is initialised, else null (the caller then takes the datagram transport).
vesk::vesklib::ITunnelHttpRequestHandler* context_get_tunnel_http_handler(const VeskContext* ctx);
// Ends the requests of the in-tunnel transports the context holds (the TCP endpoint's fail as
// aborted).
void destroy_tunnel_http_handlers(VeskContext* ctx);
const vesk_seq_tracker* context_get_seq_tracker(const VeskContext* ctx);

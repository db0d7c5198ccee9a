// The endpoint's side that knows the context and the tunnel record. It lives apart from
// vesk-lwip.cpp because lwIP's error enumerators (ERR_OK, ERR_MEM, ...) and the library's share
// names, so no file can see both.
#include "VeskContext.h"
#include "tunnel-msg.h"
#include "vesk-lwip.h"

bool vesk_lwip_link_send(tunnel_link* link, const uint8_t* message) {
  if (link == nullptr || link->ssl == nullptr) return false;
  return tunnel_send_encapsulated_ok(link, message);
}

void tunnel_attach_lwip(VeskContext* context, tunnel_link* link) {
  if (context == nullptr || link == nullptr) return;
  if (context->args.use_lwip && !context->lwip) {
    context->lwip = vesk::vesklib::createVeskLwip(link, context);
  }
  link->lwip = context->lwip.get();
}

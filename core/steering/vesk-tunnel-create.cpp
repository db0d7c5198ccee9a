#include "vesk-tunnel-create.h"

#include "vesk-errors.h"

int vesk_tunnel_create(void* /*context*/, const connect_arg* /*args*/, tunnel_info* /*info*/) {
  return -ERR_INTERNAL;
}

// The operations on `tunnel_info` (vesk-connect-records.h), the record of one tunnel's PoP and
// transport: tunnel connect fills it on success, the context keeps the current tunnel's, the
// fast-reconnect decisions reuse it and steering hands it on.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "vesk-connect-records.h"

// Clears the record and sets the address, port (network order), layer, worker id, office-mode
// flag and formation.
void tunnel_info_init(tunnel_info* info, const sockaddr_storage* address, uint16_t port,
                      int layer, int worker_id, bool in_office_mode, int formation);
// A non-zero IPv4 or IPv6 address, a port and a layer of 0 or 1.
bool tunnel_info_is_valid(const tunnel_info* info);
// The record as a block of lines at `level` on "tunnel".
void tunnel_info_log(const tunnel_info* info, int level);

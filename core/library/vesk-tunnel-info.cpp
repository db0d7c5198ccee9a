#include "vesk-tunnel-info.h"

#include <arpa/inet.h>

#include <cstring>

#include "formation.h"
#include "utils/base/vesk_addr.h"
#include "vesk-log-modules.h"

void tunnel_info_init(tunnel_info* info, const sockaddr_storage* address, uint16_t port,
                      int layer, int worker_id, bool in_office_mode, int formation) {
  std::memset(info, 0, sizeof(*info));
  if (address != nullptr) info->ip_sa = *address;
  info->port_no = port;
  info->transport_layer = layer;
  info->worker_id = worker_id;
  info->in_office_mode = in_office_mode;
  info->formation = formation;
}

bool tunnel_info_is_valid(const tunnel_info* info) {
  if (info == nullptr || !sockaddr_is_set(&info->ip_sa)) return false;
  return info->port_no != 0 && (info->transport_layer == 0 || info->transport_layer == 1);
}

void tunnel_info_log(const tunnel_info* info, int level) {
  log_desc* ld = &ld_tunnel;
  char address[INET6_ADDRSTRLEN];
  VLOG(ld, level, "========== tunnel info ==========");
  VLOG(ld, level, "ip_sa           : %s", sockaddr_to_str(&info->ip_sa, address, sizeof(address)));
  VLOG(ld, level, "port_no         : %d", ntohs(info->port_no));
  VLOG(ld, level, "transport_layer : %s", info->transport_layer == 1 ? "TCP" : "UDP");
  VLOG(ld, level, "worker_id       : %d", info->worker_id);
  VLOG(ld, level, "in_office_mode  : %s", info->in_office_mode ? "true" : "false");
  VLOG(ld, level, "pop_name        : %s", info->pop_name);
  VLOG(ld, level, "pop_location    : %s", info->pop_location);
  VLOG(ld, level, "formation       : %s", formation_to_str(uint32_t(info->formation)));
  VLOG(ld, level, "country_code    : %s", info->country_code);
  VLOG(ld, level, "pop_id          : %d", info->pop_id);
  VLOG(ld, level, "is_private_pop  : %d", info->is_private_pop ? 1 : 0);
  VLOG(ld, level, "=================================");
}

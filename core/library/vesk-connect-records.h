// The two records of one connection attempt: what the client session asks to connect with
// (`connect_arg`) and what the attempt found and connected to (`tunnel_info`). The session
// fills the first for each attempt; the preflight checks, steering and tunnel connect fill the
// second, which the session keeps across the passes of a run.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct tunnelless_collector_instance;

constexpr size_t CONNECT_ARG_SERVER_SIZE = 51;
constexpr size_t CONNECT_ARG_NAME_SIZE = 114;
constexpr size_t CONNECT_ARG_COUNTRY_SIZE = 11;
constexpr size_t CONNECT_ARG_TOKEN_SIZE = 4097;
constexpr size_t CONNECT_ARG_FORMATION_SIZE = 22;
constexpr uint32_t CONNECT_ARG_NO_MFA_PIN = 1000000;

// Texts are NUL-terminated within their arrays.
struct connect_arg {
  // The PoP to connect to: empty or a formation character for steering, an address literal
  // or "#" and a PoP name for a fixed PoP. First field: formation_from_server reads it so.
  char server[CONNECT_ARG_SERVER_SIZE];
  uint16_t server_port;                  // network order; 0 for 443
  uint16_t dns_status_port;              // network order
  char identity[CONNECT_ARG_NAME_SIZE];  // "<user>.<account>"
  char user[CONNECT_ARG_NAME_SIZE];
  char account[CONNECT_ARG_NAME_SIZE];
  char workspace[CONNECT_ARG_NAME_SIZE];
  char country_code[CONNECT_ARG_COUNTRY_SIZE];
  uint32_t mfa_pin;  // CONNECT_ARG_NO_MFA_PIN when there is none
  bool disable_office_mode_detection;
  bool captive_portal_detection;
  char token[CONNECT_ARG_TOKEN_SIZE];  // a secret: never logged
  bool is_initiated_by_user;
  uint32_t account_id;  // 0 when unknown
  uint32_t user_id;
  bool user_id_present;
  char formation[CONNECT_ARG_FORMATION_SIZE];  // explicit formation name, may be empty
  // A tunnelless collector the embedding application provides for office detection (not
  // owned; null for none), and whether office detection runs it in private-address mode.
  tunnelless_collector_instance* tunnelless_collector;
  bool tunnelless_private_ip;
  bool on_cellular;
  bool force_cached_captive_portal_check;
};

constexpr size_t TUNNEL_INFO_POP_NAME_SIZE = 64;
constexpr size_t TUNNEL_INFO_COUNTRY_SIZE = 3;
constexpr size_t TUNNEL_INFO_LOCATION_SIZE = 132;

struct tunnel_info {
  sockaddr_storage ip_sa;   // the PoP's address
  uint16_t port_no;         // network order
  int32_t transport_layer;  // 1 TCP, 0 UDP
  int32_t worker_id;        // -1 for none
  // Office mode as the preflight of this pass found it; when set (with an account id) the
  // session builds no tunnel. The next three flags come from the same detection.
  bool in_office_mode;
  bool api_ip_private;
  bool tunnelless_office_mode;
  bool office_detection_failed;
  int32_t formation;
  char pop_name[TUNNEL_INFO_POP_NAME_SIZE];
  int32_t pop_id;
  char country_code[TUNNEL_INFO_COUNTRY_SIZE];
  bool is_private_pop;
  char pop_location[TUNNEL_INFO_LOCATION_SIZE];
};

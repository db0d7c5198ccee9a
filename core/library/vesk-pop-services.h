// The PoP's in-tunnel service addresses: a process-wide table of eleven IPv4 addresses (web
// server, DNS, the identity service and others) computed from one address range. Tunnel
// connect fills it with the default range, the registration answer (or a range text applied
// through the library) moves it to another range, and the tunnel requests, the worker search,
// the DNS query engine and the status pages read it. Logs on "veskapi".
//
// Writers run on the client thread; readers may be anywhere. Every field is read and written
// whole, so a reader sees either the old or the new value of each address.
#pragma once

#include <cstdint>
#include <string>

#include "utils/base/vesk_addr.h"

// Indexes of the table; the others carry no name of their own.
enum vesk_pop_service_type : int {
  POP_SERVICE_WEB_SERVER = 3,
  POP_SERVICE_IDENTITY = 10,
  cps_type_number = 11,
};

// The range every PoP used before it could announce one: 10.254.254.0 to 10.254.254.255.
ipv4_range pop_services_default_range();

// Back to the default range. Index 10, the identity service: with use_dns the address its host
// name resolves to (when it resolves), else the address already there, else the pinned one.
void init_pop_services(bool use_dns);

// Moves the table to range (both addresses in network order; all zero means the default
// range). Returns 1 when the table changed, 0 when the range is the current one. Index 10 goes
// back to the pinned identity address.
int update_pop_services_addresses(const ipv4_range& range);

// The identity service's address as the system resolver gives it (network order), or 0.
uint32_t vesk_get_yux_address();

// The address of one service type (network order); 0 for a type outside the table.
uint32_t pop_services_get_address(int type);
ipv4_range pop_services_get_range();
bool pop_services_is_legacy();

// The identity service's host name and pinned address (network order) are deployment settings;
// until they are set the host is empty (never looked up) and the pinned address 0. They are
// also the hosts whose sign-in links may go to the browser (vesk_is_valid_auth_url).
void pop_services_set_identity_service(const char* host, uint32_t pinned_address);
// The identity service's address of the table (index 10) as dotted text.
std::string pop_services_identity_text();
// The identity service's host name and its pinned address (network order), as set above.
std::string pop_services_identity_host();
uint32_t pop_services_identity_pinned_address();

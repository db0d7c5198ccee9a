// Services around a PoP address that is known already: a manually given PoP (an IP literal, or
// a PoP name written "#[formation character]name") turned into a socket address, with names
// looked up through the DNS servers of the steering segment; the check that the PoP's DNS name
// leads back to its address (logged only). Whether an address is a PoP service address seen
// from inside a tunnel (`is_inside_tunnel`) is the runtime's (vesk_addr.h). Results are 0 or a
// positive ERR_* code. Logs on the module "resolver".
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "SteeringArgs.h"
#include "formation.h"
#include "utils/base/vesk_addr.h"

// The DNS name a "#..." input is looked up as: the PoP name (the text after '#' and an optional
// formation character) and the named-PoP suffix. Empty when the input is no "#name" or the
// name is not a valid DNS name (labels of 1 to 63 characters, 253 characters in all).
std::string pop_name_query_name(const char* input);

// The input into out (the tunnel's PoP address): an IPv4 or IPv6 literal as it is, a "#name"
// through resolve_pop_name. ERR_ADDR_RESOLVE for anything else, a formation of 24 or more, or a
// name that did not resolve.
int resolve_pop_address(nat64_args* nat64, const SteeringArgs& steering, const char* input,
                        sockaddr_storage* out);

// One TXT query for the name to the segment's DNS servers on port 443 (through NAT64 when it is
// active); the last server in list order that answers with an A record sets out (port 0). When
// nothing resolved and NAT64 is active, a second pass goes to the servers converted to IPv6;
// success there makes NAT64 the way to connect from now on.
int resolve_pop_name(nat64_args* nat64, const SteeringArgs& steering, const char* input,
                     sockaddr_storage* out);

// Looks "a-b-c-d.<zone of the formation>" up through the system's DNS path and logs whether it
// gives back the PoP's address (pop_ipv4 in network order, or 0 to take it from pop).
void dummy_dns_query_for_pop_ip_with_ipv4(const sockaddr_storage* pop, uint32_t pop_ipv4,
                                          formation_t formation);

// The DNS zone of a formation's services.
const char* pop_service_zone(formation_t formation);

// The resolver channel: one c-ares channel that resolves a host name to IPv4 or IPv6
// addresses within a bounded time and number of tries, optionally through given servers and
// from a given local IPv4 address, and waits for the answer on the calling thread. Used by the
// PoP address check, network awareness (NAT64 detection, detected-network checks) and the
// library's start-up. Logs on the module "network_dns".
#pragma once

#include <ares.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

// Process-wide c-ares set-up, once, before any channel; the library's start-up runs it through
// its DNS hook, and its clean-up undoes it.
void vesk_dns_init();
void vesk_dns_cleanup();

// One channel; used by one thread at a time. A channel whose set-up failed stays unusable and
// answers every query with ERR_INTERNAL.
class VeskDns {
 public:
  // use_search false switches the resolver's search list off; timeout_ms is per try.
  VeskDns(bool use_search, int timeout_ms, int tries);
  ~VeskDns();
  VeskDns(const VeskDns&) = delete;
  VeskDns& operator=(const VeskDns&) = delete;

  // Resolves host for family (AF_INET or AF_INET6) through servers (null: the system's, as
  // read when the channel was made; a given list stays set for later queries) from
  // local_ipv4 (network order; 0 for any). 0 with a malloc'd array of addresses (port 0) the
  // caller frees and its count; ERR_ADDR_RESOLVE when the name did not resolve in time;
  // ERR_INTERNAL without a usable channel.
  int runQuery(ares_addr_node* servers, uint32_t local_ipv4, const char* host, int family,
               sockaddr_storage** addresses, int* count);

  // Runs the channel until it has no more work.
  void wait();

 private:
  bool use_search_;
  ares_channel channel_ = nullptr;
  bool initialized_ = false;
};

// A getaddrinfo-like list for host: every IPv4 address (an A query), then every IPv6 address
// (an AAAA query), each node with SOCK_DGRAM and its own copy of the address, port 0. 0, or
// ERR_ADDR_RESOLVE when both queries failed. Free the list with vesk_dns_freeaddrinfo.
int vesk_dns_getaddrinfo(const char* host, addrinfo** list);
void vesk_dns_freeaddrinfo(addrinfo* list);

// A small rtnetlink client for IPv4 routes in the main table: add and delete, ask the kernel
// which route it would take to an address, find the physical default route, and flush the
// routes this client added. Each use opens a handle, runs a few requests and closes it.
// Nothing here logs: a failure leaves its errno and a text in the handle for the caller.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The protocol number of every route this client adds. Routes of other origins (the boot
// scripts, a network manager, an administrator) never carry it, so routes left behind by a
// run that ended without cleaning up can be told apart and flushed.
constexpr uint8_t kVeskRouteProtocol = 86;

// What the handle speaks to: the kernel's socket, or a stand-in playing the kernel's side
// (tests of replies the kernel rarely gives, and the fuzz target).
struct netlink_transport {
  uint32_t port_id;  // the handle's own port id
  // Sends one request datagram; the byte count or -1 with errno set.
  ssize_t (*send)(void* user, const void* data, size_t length);
  // Receives one datagram of at most size bytes; sets MSG_TRUNC in *flags when it was cut and
  // fills the sender's address. The byte count, 0 at the end, or -1 with errno set.
  ssize_t (*receive)(void* user, void* buffer, size_t size, int* flags, sockaddr_nl* sender,
                     socklen_t* sender_length);
  void* user;
};

struct netlink_handle {
  int fd;                // -1 when closed (and always with a stand-in transport)
  sockaddr_nl local;     // as bound; replies must carry its port id
  uint32_t seq;          // set from the clock at open, incremented before every request
  int error;             // errno of the last failure; 0 for protocol-level failures
  char error_text[256];  // the failed step, with ": " and the system's text for errno values
  const netlink_transport* transport;  // null: the kernel
};

// Opens a handle on the kernel (transport null) or on a stand-in.
bool netlink_open(netlink_handle* handle, const netlink_transport* transport = nullptr);
void netlink_close(netlink_handle* handle);

// Runs one request; without a reply buffer the kernel's acknowledgement is awaited, with one
// the first answer is copied into it (reply_size bytes at most).
bool netlink_transact(netlink_handle* handle, nlmsghdr* request, nlmsghdr* reply = nullptr,
                      size_t reply_size = 0);

// Adds (create, exclusive) or deletes one route of this client in the main table. metric -1
// leaves the priority out (deletions pass it so). A deletion matches only this client's
// protocol, never an equal route of another origin.
bool netlink_route_request(netlink_handle* handle, bool add, uint32_t destination, uint8_t prefix,
                           uint32_t gateway, uint32_t interface, uint32_t metric);

// The route the kernel would use for destination/prefix_length: its gateway (0 on-link) and
// output interface.
bool netlink_get_route(netlink_handle* handle, uint32_t destination, uint8_t prefix_length,
                       uint32_t* gateway, uint32_t* interface);

// The main table's IPv4 default route with the lowest metric whose output interface is not
// excluded_interface (the first of equal metrics). Refuses when a default route given as a
// nexthop object would win, or when only multipath defaults exist.
bool netlink_find_default_route(netlink_handle* handle, uint32_t excluded_interface,
                                uint32_t* gateway, uint32_t* interface);

// Deletes every main-table IPv4 route that carries kVeskRouteProtocol; *deleted counts them.
bool netlink_flush_own_routes(netlink_handle* handle, int* deleted);

// A handle on the kernel for one scope: opened at construction, closed on every way out.
class NetlinkScope {
 public:
  NetlinkScope() { opened_ = netlink_open(&handle_); }
  ~NetlinkScope() { netlink_close(&handle_); }
  NetlinkScope(const NetlinkScope&) = delete;
  NetlinkScope& operator=(const NetlinkScope&) = delete;

  bool opened() const { return opened_; }
  netlink_handle* get() { return &handle_; }
  const char* error_text() const { return handle_.error_text; }

 private:
  netlink_handle handle_;
  bool opened_ = false;
};

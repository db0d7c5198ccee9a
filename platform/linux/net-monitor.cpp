#include "net-monitor.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "netlink-route.h"
#include "platform-log-modules.h"
#include "platform/posix/vesk_os_posix.h"
#include "platform/posix/vesk_os_thread.h"
#include "vesk-routes.h"
#include "vesk-unique.h"

namespace {

// The change thread's settle step, and the monitor's wait when it has no stop descriptor.
constexpr int kWaitMs = 50;
constexpr uint64_t kWakeIntervalMs = 3000;
constexpr uint64_t kSettleMs = 5000;
constexpr size_t kDatagramSize = 4096;

// Written by start and stop, read by both threads at every step.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_listening{false};
std::atomic<bool> g_change_in_progress{false};
std::atomic<uint64_t> g_last_wake_ms{0};
std::atomic<uint64_t> g_last_change_ms{0};
std::atomic<net_monitor_callback> g_wake_callback{nullptr};
std::atomic<int> g_socket{-1};
// Written by stop to end the monitor's wait at once, so that the wait needs no time-out and an
// idle monitor never wakes; -1 when it could not be made (the wait then polls the stop flag).
std::atomic<int> g_stop_event{-1};

// Started and joined only by the caller of start and stop (the monitor thread) and by the
// monitor thread (the change thread).
thread_handle g_monitor_thread;
thread_handle g_change_thread;

std::mutex g_name_mutex;
bool g_name_ready = false;  // guarded by g_name_mutex: the first start happened
char g_tun_name[IFNAMSIZ];  // guarded by g_name_mutex

bool is_own_tun(const char* name) {
  std::lock_guard<std::mutex> lock(g_name_mutex);
  return g_tun_name[0] != '\0' && std::strcmp(g_tun_name, name) == 0;
}

struct datagram_verdict {
  bool changed;  // counts as a change (the change callback follows once the burst settles)
  bool wake;     // the reconnect should be woken now
};

bool judge_event(void* context, const net_monitor_event& event) {
  auto* verdict = static_cast<datagram_verdict*>(context);
  char name[IF_NAMESIZE] = "";
  if (event.interface == 0 || if_indextoname(event.interface, name) == nullptr) {
    std::strcpy(name, "?");
  }
  if (event.kind == NET_MONITOR_DEFAULT_ROUTE) {
    // The daemon's own default route (through its tun) is not a change of the underlay.
    if (event.protocol == kVeskRouteProtocol || is_own_tun(name)) return !g_stop.load();
    VLOG_D(&ld_net_monitor, "default route changed [%s] index: %u", name, event.interface);
    verdict->changed = true;
    return !g_stop.load();
  }
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &event.address, address, sizeof(address));
  verdict->changed = true;
  if (is_own_tun(name)) {
    VLOG_D(&ld_net_monitor, "own tun interface changed [%s] ip: [%s]", name, address);
    return !g_stop.load();
  }
  bool removed = event.kind == NET_MONITOR_ADDRESS_REMOVED;
  int pop_interface = vesk_get_default_route_ifindex();
  if (pop_interface < 1 || (removed && event.interface == static_cast<uint32_t>(pop_interface))) {
    VLOG_D(&ld_net_monitor, "interface changed [%s] index: %u ip: [%s] %s", name, event.interface,
           address, removed ? "removed" : "added");
    verdict->wake = true;
  } else {
    VLOG_D(&ld_net_monitor, "interface changed [%s] index: %u ip: [%s] %s - no reconnect", name,
           event.interface, address, removed ? "removed" : "added");
  }
  return !g_stop.load();
}

void* network_change_thread(void* handle) {
  auto change_callback =
      reinterpret_cast<net_monitor_callback>(static_cast<thread_handle*>(handle)->arg);
  vesk_set_thread_name("network_change");
  VLOG_V(&ld_net_monitor, "network_change_thread");
  for (;;) {
    // A later event moves the last change time, and with it the end of this wait.
    while (!g_stop.load() && monotonic_ms() - g_last_change_ms.load() <= kSettleMs) {
      struct timespec step = {0, kWaitMs * 1000000L};
      nanosleep(&step, nullptr);
    }
    if (g_stop.load()) break;
    uint64_t settled = g_last_change_ms.load();
    VLOG_D(&ld_net_monitor, "network_change_thread: Network change.");
    net_monitor_callback wake = g_wake_callback.load();
    int old_interface = 0;
    int new_interface = 0;
    if (wake != nullptr && vesk_default_route_moved(&old_interface, &new_interface)) {
      VLOG_I(&ld_net_monitor, "default route moved from interface %d to %d - waking reconnect",
             old_interface, new_interface);
      wake();
    }
    change_callback();
    // An event that came while the callback ran found this thread in progress and started no
    // other: it gets its own callback once it settles, unless a new thread takes it over.
    g_change_in_progress.store(false);
    if (g_last_change_ms.load() == settled || g_change_in_progress.exchange(true)) {
      return nullptr;
    }
  }
  g_change_in_progress.store(false);
  return nullptr;
}

// The monitor thread's part: one change thread at a time, taken over by whichever of the two
// threads sets the in-progress flag first.
void note_change(net_monitor_callback change_callback) {
  g_last_change_ms.store(monotonic_ms());
  if (g_change_in_progress.exchange(true)) {
    VLOG_D(&ld_net_monitor, "Network_change in progress...wait another 5 secs");
    return;
  }
  vesk_close_thread(&g_change_thread, 0);
  if (vesk_start_thread(&g_change_thread, network_change_thread,
                        reinterpret_cast<void*>(change_callback), "network_change") != 0) {
    VLOG_W(&ld_net_monitor, "Failed to start thread - network_change (notify client)");
    g_change_in_progress.store(false);
    change_callback();
  }
}

// The route socket, bound to the address and route events; invalid (logged) when it cannot be.
vesk::UniqueFd open_event_socket() {
  vesk::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) {
    VLOG_E(&ld_net_monitor, "couldn't open NETLINK_ROUTE socket");
    return fd;
  }
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  // Default routes too: a network manager may move the default route between two interfaces
  // that keep their addresses (a metric change), which no address event shows.
  groups.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&groups), sizeof(groups)) != 0) {
    VLOG_E(&ld_net_monitor, "couldn't bind");
    fd.reset();
  }
  return fd;
}

// What the events of one datagram ask for: the reconnect woken (at most once an interval) and
// the change noted.
void act_on_events(const datagram_verdict& verdict, net_monitor_callback change_callback) {
  net_monitor_callback wake = g_wake_callback.load();
  if (verdict.wake && wake != nullptr && !g_stop.load()) {
    uint64_t now = monotonic_ms();
    uint64_t last = g_last_wake_ms.load();
    if (last == 0 || now - last >= kWakeIntervalMs) {
      g_last_wake_ms.store(now);
      VLOG_D(&ld_net_monitor, "underlay change - waking reconnect immediately");
      wake();
    }
  }
  if (verdict.changed && change_callback != nullptr && !g_stop.load()) {
    note_change(change_callback);
  }
}

void* network_monitor_thread(void* handle) {
  auto change_callback =
      reinterpret_cast<net_monitor_callback>(static_cast<thread_handle*>(handle)->arg);
  vesk_set_thread_name("network_monitor");
  VLOG_D(&ld_net_monitor, "network_change_monitor_thread: init");
  vesk::UniqueFd fd = open_event_socket();
  if (!fd) return nullptr;
  g_socket.store(fd.get());
  g_listening.store(true);

  alignas(nlmsghdr) char datagram[kDatagramSize];
  const int stop_event = g_stop_event.load();
  while (!g_stop.load()) {
    pollfd wait[2] = {{fd.get(), POLLIN, 0}, {stop_event, POLLIN, 0}};
    int ready = stop_event >= 0 ? poll(wait, 2, -1) : poll(wait, 1, kWaitMs);
    if (ready == 0 || (ready > 0 && wait[0].revents == 0)) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      VLOG_D(&ld_net_monitor, "select failed");
      break;
    }
    ssize_t n = recv(fd.get(), datagram, sizeof(datagram), 0);
    // The kernel drops events when the socket's queue overflows (ENOBUFS); something changed.
    datagram_verdict verdict{n < 0 && errno == ENOBUFS, false};
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr))) {
      net_monitor_scan(datagram, static_cast<size_t>(n), judge_event, &verdict);
    }
    act_on_events(verdict, change_callback);
  }
  VLOG_D(&ld_net_monitor, "network_monitor_thread: Done");
  g_listening.store(false);
  g_socket.store(-1);
  return nullptr;
}

const char* attributes_of(const nlmsghdr* message, size_t header, size_t* remaining) {
  size_t start = NLMSG_LENGTH(NLMSG_ALIGN(header));
  *remaining = message->nlmsg_len > start ? message->nlmsg_len - start : 0;
  return reinterpret_cast<const char*>(message) + start;
}

// Calls fn(type, payload, payload length) for each attribute; stops at a malformed one.
template <typename Fn>
void for_each_attribute(const char* at, size_t remaining, Fn fn) {
  while (remaining >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, at, sizeof(attribute));
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > remaining) return;
    if (!fn(attribute.rta_type, at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0))) return;
    size_t step = RTA_ALIGN(attribute.rta_len);
    if (step >= remaining) return;
    at += step;
    remaining -= step;
  }
}

bool scan_address(const nlmsghdr* message, bool (*visit)(void*, const net_monitor_event&),
                  void* context) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return true;
  ifaddrmsg header;
  std::memcpy(&header, NLMSG_DATA(message), sizeof(header));
  if (header.ifa_family != AF_INET) return true;
  size_t remaining = 0;
  const char* at = attributes_of(message, sizeof(ifaddrmsg), &remaining);
  bool go_on = true;
  for_each_attribute(at, remaining, [&](uint16_t type, const char* payload, size_t length) {
    if (type != IFA_LOCAL || length < sizeof(uint32_t)) return true;
    net_monitor_event event{message->nlmsg_type == RTM_DELADDR ? NET_MONITOR_ADDRESS_REMOVED
                                                               : NET_MONITOR_ADDRESS_ADDED,
                            header.ifa_index, 0, 0};
    std::memcpy(&event.address, payload, sizeof(event.address));
    go_on = visit(context, event);
    return go_on;
  });
  return go_on;
}

bool scan_route(const nlmsghdr* message, bool (*visit)(void*, const net_monitor_event&),
                void* context) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return true;
  rtmsg header;
  std::memcpy(&header, NLMSG_DATA(message), sizeof(header));
  if (header.rtm_family != AF_INET || header.rtm_dst_len != 0) return true;
  uint32_t table = header.rtm_table;
  uint32_t interface = 0;
  size_t remaining = 0;
  const char* at = attributes_of(message, sizeof(rtmsg), &remaining);
  for_each_attribute(at, remaining, [&](uint16_t type, const char* payload, size_t length) {
    if (length >= sizeof(uint32_t) && type == RTA_TABLE) std::memcpy(&table, payload, 4);
    if (length >= sizeof(uint32_t) && type == RTA_OIF) std::memcpy(&interface, payload, 4);
    return true;
  });
  if (table != RT_TABLE_MAIN) return true;
  return visit(context, {NET_MONITOR_DEFAULT_ROUTE, interface, 0, header.rtm_protocol});
}

void close_stop_event() {
  const int stop_event = g_stop_event.exchange(-1);
  if (stop_event >= 0) close(stop_event);
}

}  // namespace

void net_monitor_scan(const void* datagram, size_t length,
                      bool (*visit)(void* context, const net_monitor_event& event), void* context) {
  const char* at = static_cast<const char*>(datagram);
  size_t remaining = length;
  while (remaining >= sizeof(nlmsghdr)) {
    nlmsghdr message_header;
    std::memcpy(&message_header, at, sizeof(message_header));
    uint32_t message_length = message_header.nlmsg_len;
    if (message_length < sizeof(nlmsghdr) || message_length > remaining ||
        message_header.nlmsg_type == NLMSG_DONE) {
      return;
    }
    // The datagram buffer may not be aligned for the header; walk a copy of each message.
    alignas(nlmsghdr) char message[kDatagramSize];
    if (message_length > sizeof(message)) return;
    std::memcpy(message, at, message_length);
    const auto* header = reinterpret_cast<const nlmsghdr*>(message);
    bool go_on = true;
    switch (header->nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR:
        go_on = scan_address(header, visit, context);
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        go_on = scan_route(header, visit, context);
        break;
      default:
        break;
    }
    if (!go_on) return;
    size_t step = NLMSG_ALIGN(message_length);
    if (step >= remaining) return;
    at += step;
    remaining -= step;
  }
}

bool net_monitor_start(net_monitor_callback change_callback, net_monitor_callback wake_callback) {
  VLOG_D(&ld_net_monitor, "net_monitor_start");
  {
    std::lock_guard<std::mutex> lock(g_name_mutex);
    g_name_ready = true;
  }
  g_stop.store(false);
  g_change_in_progress.store(false);
  g_last_wake_ms.store(0);
  g_wake_callback.store(wake_callback);
  if (g_stop_event.load() < 0) g_stop_event.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (vesk_start_thread(&g_monitor_thread, network_monitor_thread,
                        reinterpret_cast<void*>(change_callback), "network_monitor") != 0) {
    VLOG_W(&ld_net_monitor, "net_monitor_start: Failed to start thread");
    close_stop_event();
    return false;
  }
  return true;
}

bool net_monitor_stop() {
  VLOG_D(&ld_net_monitor, "net_monitor_stop (%d)", g_socket.load());
  g_stop.store(true);
  if (const int stop_event = g_stop_event.load(); stop_event >= 0) {
    (void)eventfd_write(stop_event, 1);  // a full counter is a pending wake-up too
  }
  vesk_close_thread(&g_monitor_thread, 0);
  vesk_close_thread(&g_change_thread, 0);
  close_stop_event();
  VLOG_D(&ld_net_monitor, "net_monitor_stop: DONE");
  return true;
}

void net_monitor_set_tun_name(const char* name) {
  std::lock_guard<std::mutex> lock(g_name_mutex);
  if (!g_name_ready) return;
  if (name == nullptr) name = "";
  std::strncpy(g_tun_name, name, IFNAMSIZ - 1);
  g_tun_name[IFNAMSIZ - 1] = '\0';
}

bool net_monitor_listening() { return g_listening.load(); }

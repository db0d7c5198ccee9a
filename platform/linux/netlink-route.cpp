#include "netlink-route.h"

#include <linux/rtnetlink.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr size_t kRequestReceiveSize = 4096;
constexpr size_t kDumpReceiveSize = 32768;
constexpr int kSendBufferSize = 32768;
constexpr int kReceiveBufferSize = 1048576;
constexpr int kDumpAttempts = 3;
constexpr size_t kAddressLength = sizeof(sockaddr_nl);  // 12

__attribute__((format(printf, 3, 4))) bool fail(netlink_handle* handle, int err, const char* format,
                                                ...) {
  handle->error = err;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(handle->error_text, sizeof(handle->error_text), format, ap);
  va_end(ap);
  if (err != 0 && n >= 0) {
    size_t used = static_cast<size_t>(n);
    const char* system_text = std::strerror(err);
    // The system's text is added only when it fits whole.
    if (used + 2 + std::strlen(system_text) < sizeof(handle->error_text)) {
      std::snprintf(handle->error_text + used, sizeof(handle->error_text) - used, ": %s",
                    system_text);
    }
  }
  return false;
}

ssize_t send_datagram(netlink_handle* handle, const void* data, size_t length) {
  if (handle->transport != nullptr) {
    return handle->transport->send(handle->transport->user, data, length);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  iovec iov{const_cast<void*>(data), length};
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof(kernel);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return sendmsg(handle->fd, &msg, 0);
}

ssize_t receive_datagram(netlink_handle* handle, void* buffer, size_t size, int* flags,
                         sockaddr_nl* sender, socklen_t* sender_length) {
  *flags = 0;
  *sender = sockaddr_nl{};
  if (handle->transport != nullptr) {
    *sender_length = kAddressLength;
    return handle->transport->receive(handle->transport->user, buffer, size, flags, sender,
                                      sender_length);
  }
  iovec iov{buffer, size};
  msghdr msg{};
  msg.msg_name = sender;
  msg.msg_namelen = sizeof(*sender);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = recvmsg(handle->fd, &msg, 0);
  *flags = msg.msg_flags;
  *sender_length = msg.msg_namelen;
  return n;
}

// Only the kernel's answers to this handle's current request count.
bool is_answer(const netlink_handle* handle, const sockaddr_nl& sender, const nlmsghdr* message) {
  return sender.nl_pid == 0 && message->nlmsg_pid == handle->local.nl_pid &&
         message->nlmsg_seq == handle->seq;
}

bool error_message_failure(netlink_handle* handle, const nlmsghdr* message, bool* is_ack) {
  *is_ack = false;
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
    return fail(handle, 0, "error message truncated");
  }
  nlmsgerr err;
  std::memcpy(&err, NLMSG_DATA(message), sizeof(err));
  if (err.error != 0) {
    // The kernel sends negated errno values; a positive one (or one that cannot be negated)
    // is not a code it would send.
    int code = err.error < 0 && err.error != INT_MIN ? -err.error : EPROTO;
    return fail(handle, code, "received error message");
  }
  *is_ack = true;
  return true;
}

// A request of the fixed route layout: header, route header and up to four 32-bit attributes.
struct route_message {
  nlmsghdr header;
  rtmsg route;
  char attributes[4 * RTA_SPACE(sizeof(uint32_t))];
};

void put_u32(nlmsghdr* header, uint16_t type, uint32_t value) {
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(header) + NLMSG_ALIGN(header->nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = RTA_LENGTH(sizeof(value));
  std::memcpy(RTA_DATA(attribute), &value, sizeof(value));
  header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_SPACE(sizeof(value));
}

// What a route message says about itself, read from its header and 32-bit attributes.
struct route_facts {
  rtmsg route;
  uint32_t table;
  bool has_interface;
  uint32_t interface;
  uint32_t gateway;
  uint32_t metric;
  bool has_nexthop_object;
  bool multipath;
};

// One attribute of a route message into its facts; a value shorter than 32 bits is none.
void take_route_attribute(const char* at, const rtattr& attribute, route_facts* facts) {
  uint32_t value = 0;
  const bool has_value = attribute.rta_len >= RTA_LENGTH(sizeof(value));
  if (has_value) std::memcpy(&value, at + RTA_LENGTH(0), sizeof(value));
  switch (attribute.rta_type) {
    case RTA_OIF:
      if (has_value) {
        facts->has_interface = true;
        facts->interface = value;
      }
      break;
    case RTA_GATEWAY:
      if (has_value) facts->gateway = value;
      break;
    case RTA_PRIORITY:
      if (has_value) facts->metric = value;
      break;
    case RTA_TABLE:
      if (has_value) facts->table = value;
      break;
    case RTA_NH_ID:
      if (has_value) facts->has_nexthop_object = true;
      break;
    case RTA_MULTIPATH:
      facts->multipath = true;
      break;
    default:
      break;
  }
}

bool read_route(const nlmsghdr* message, route_facts* facts) {
  *facts = route_facts{};
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  std::memcpy(&facts->route, NLMSG_DATA(message), sizeof(rtmsg));
  facts->table = facts->route.rtm_table;
  const char* at = static_cast<const char*>(NLMSG_DATA(message)) + NLMSG_ALIGN(sizeof(rtmsg));
  size_t header_length = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(rtmsg)));
  size_t remaining = message->nlmsg_len > header_length ? message->nlmsg_len - header_length : 0;
  while (remaining >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, at, sizeof(attribute));
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > remaining) break;
    take_route_attribute(at, attribute, facts);
    size_t step = RTA_ALIGN(attribute.rta_len);
    if (step >= remaining) break;
    at += step;
    remaining -= step;
  }
  return true;
}

// Called for each route message of a dump; begin() runs at the start of every attempt.
struct route_visitor {
  void (*begin)(void* context);
  void (*route)(void* context, const nlmsghdr* message);
  void* context;
};

// Where a dump stands after one of its datagrams.
enum class dump_step { go_on, done, failed };

// The messages of one datagram of a dump: this request's routes to the visitor; done at the
// dump's end.
dump_step walk_dump_datagram(netlink_handle* handle, const char* buffer, size_t size,
                             const sockaddr_nl& sender, const route_visitor& visitor,
                             bool* interrupted) {
  size_t remaining = size;
  const char* at = buffer;
  while (remaining >= sizeof(nlmsghdr)) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(at);
    uint32_t length = message->nlmsg_len;
    if (length < sizeof(nlmsghdr) || length > remaining) {
      fail(handle, 0, "malformed message (status %d, len %d)", static_cast<int>(size),
           static_cast<int>(length));
      return dump_step::failed;
    }
    if (is_answer(handle, sender, message)) {
      if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0) *interrupted = true;
      if (message->nlmsg_type == NLMSG_DONE) return dump_step::done;
      if (message->nlmsg_type == NLMSG_ERROR) {
        bool is_ack = false;
        if (!error_message_failure(handle, message, &is_ack)) return dump_step::failed;
      } else if (message->nlmsg_type == RTM_NEWROUTE) {
        visitor.route(visitor.context, message);
      }
    }
    size_t step = NLMSG_ALIGN(length);
    if (step >= remaining) break;
    at += step;
    remaining -= step;
  }
  return dump_step::go_on;
}

// One dump of the main table's IPv4 routes, from its request to its end.
dump_step run_dump(netlink_handle* handle, std::vector<char>& buffer, const route_visitor& visitor,
                   bool* interrupted) {
  route_message request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++handle->seq;
  request.route.rtm_family = AF_INET;
  request.route.rtm_table = RT_TABLE_MAIN;
  handle->error = 0;
  if (send_datagram(handle, &request, request.header.nlmsg_len) < 0) {
    fail(handle, errno, "sendmsg() failed");
    return dump_step::failed;
  }
  visitor.begin(visitor.context);
  for (;;) {
    int flags = 0;
    sockaddr_nl sender{};
    socklen_t sender_length = 0;
    ssize_t status =
        receive_datagram(handle, buffer.data(), buffer.size(), &flags, &sender, &sender_length);
    if (status < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fail(handle, errno, "recvmsg() failed");
      return dump_step::failed;
    }
    if (status == 0) {
      fail(handle, 0, "unexpected EOF on netlink socket");
      return dump_step::failed;
    }
    if ((flags & MSG_TRUNC) != 0) {
      fail(handle, 0, "dump entry larger than the receive buffer");
      return dump_step::failed;
    }
    if (static_cast<size_t>(status) < sizeof(nlmsghdr)) continue;
    const dump_step step = walk_dump_datagram(handle, buffer.data(), static_cast<size_t>(status),
                                              sender, visitor, interrupted);
    if (step != dump_step::go_on) return step;
  }
}

// Walks the main table's IPv4 routes; a dump the kernel marks inconsistent is run again, at
// most kDumpAttempts times.
bool dump_routes(netlink_handle* handle, const route_visitor& visitor) {
  std::vector<char> buffer(kDumpReceiveSize);
  for (int attempt = 1;; ++attempt) {
    bool interrupted = false;
    if (run_dump(handle, buffer, visitor, &interrupted) == dump_step::failed) return false;
    if (!interrupted) return true;
    if (attempt >= kDumpAttempts) {
      return fail(handle, 0, "route dump interrupted in %d attempts", kDumpAttempts);
    }
  }
}

struct default_route_search {
  uint32_t excluded_interface;
  bool have_candidate;
  uint32_t candidate_metric;
  uint32_t candidate_gateway;
  uint32_t candidate_interface;
  bool nexthop_object_seen;
  uint32_t nexthop_object_metric;
  bool multipath_seen;
};

void default_route_begin(void* context) {
  auto* search = static_cast<default_route_search*>(context);
  uint32_t excluded = search->excluded_interface;
  *search = default_route_search{};
  search->excluded_interface = excluded;
}

void default_route_visit(void* context, const nlmsghdr* message) {
  auto* search = static_cast<default_route_search*>(context);
  // A default route message holds at least its header, route header and one attribute.
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)) + sizeof(rtattr)) return;
  route_facts facts;
  if (!read_route(message, &facts)) return;
  if (facts.route.rtm_family != AF_INET || facts.route.rtm_dst_len != 0 ||
      facts.route.rtm_type != RTN_UNICAST || facts.table != RT_TABLE_MAIN) {
    return;
  }
  if (!facts.has_interface) {
    if (facts.multipath) {
      search->multipath_seen = true;
    } else if (facts.has_nexthop_object) {
      if (!search->nexthop_object_seen || facts.metric < search->nexthop_object_metric) {
        search->nexthop_object_metric = facts.metric;
      }
      search->nexthop_object_seen = true;
    }
    return;
  }
  if (facts.interface == search->excluded_interface) return;
  if (!search->have_candidate || facts.metric < search->candidate_metric) {
    search->have_candidate = true;
    search->candidate_metric = facts.metric;
    search->candidate_gateway = facts.gateway;
    search->candidate_interface = facts.interface;
  }
}

struct own_route_flush {
  std::vector<std::vector<char>> routes;
};

void own_routes_begin(void* context) { static_cast<own_route_flush*>(context)->routes.clear(); }

void own_routes_visit(void* context, const nlmsghdr* message) {
  route_facts facts;
  if (!read_route(message, &facts)) return;
  if (facts.route.rtm_family != AF_INET || facts.route.rtm_protocol != kVeskRouteProtocol ||
      facts.table != RT_TABLE_MAIN) {
    return;
  }
  const char* bytes = reinterpret_cast<const char*>(message);
  static_cast<own_route_flush*>(context)->routes.emplace_back(bytes, bytes + message->nlmsg_len);
}

// Where a request stands after one datagram of the kernel's.
enum class reply_step { go_on, succeeded, failed };

// One received datagram: its bytes, the receive's flags and its sender.
struct datagram {
  const char* bytes;
  size_t size;
  int flags;
  sockaddr_nl sender;
};

// The answer to this handle's request: an acknowledgement, or the reply it asks for.
reply_step take_answer(netlink_handle* handle, const nlmsghdr* message, nlmsghdr* reply,
                       size_t reply_size) {
  bool is_ack = false;
  if (message->nlmsg_type == NLMSG_ERROR && !error_message_failure(handle, message, &is_ack)) {
    return reply_step::failed;
  }
  if (is_ack && reply == nullptr) return reply_step::succeeded;
  if (!is_ack && reply == nullptr) {
    fail(handle, 0, "received unexpected reply of type %d", message->nlmsg_type);
    return reply_step::failed;
  }
  const uint32_t length = message->nlmsg_len;
  if (length > reply_size) {
    fail(handle, 0, "result is too large (%d > %d)", static_cast<int>(length),
         static_cast<int>(reply_size));
    return reply_step::failed;
  }
  std::memcpy(reply, message, length);
  return reply_step::succeeded;
}

// The messages of one datagram, up to the answer to this handle's request.
reply_step walk_reply_datagram(netlink_handle* handle, const datagram& received, nlmsghdr* reply,
                               size_t reply_size) {
  size_t remaining = received.size;
  const char* at = received.bytes;
  while (remaining >= sizeof(nlmsghdr)) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(at);
    uint32_t length = message->nlmsg_len;
    if (length < sizeof(nlmsghdr) || length > remaining) {
      if ((received.flags & MSG_TRUNC) != 0) {
        fail(handle, 0, "truncated message");
      } else {
        fail(handle, 0, "malformed message (status %d, len %d)", static_cast<int>(received.size),
             static_cast<int>(length));
      }
      return reply_step::failed;
    }
    if (is_answer(handle, received.sender, message)) {
      return take_answer(handle, message, reply, reply_size);
    }
    size_t step = NLMSG_ALIGN(length);
    if (step >= remaining) {
      remaining = 0;
      break;
    }
    at += step;
    remaining -= step;
  }
  if ((received.flags & MSG_TRUNC) == 0 && remaining != 0) {
    fail(handle, 0, "partial message of size %d", static_cast<int>(remaining));
    return reply_step::failed;
  }
  return reply_step::go_on;
}

}  // namespace

bool netlink_open(netlink_handle* handle, const netlink_transport* transport) {
  *handle = netlink_handle{};
  handle->fd = -1;
  handle->transport = transport;
  handle->local.nl_family = AF_NETLINK;
  handle->seq = static_cast<uint32_t>(std::time(nullptr));
  if (transport != nullptr) {
    handle->local.nl_pid = transport->port_id;
    return true;
  }

  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail(handle, errno, "socket() failed");
  handle->fd = fd;
  bool ok = true;
  int value = kSendBufferSize;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value)) != 0) {
    ok = fail(handle, errno, "setsockopt(SO_SNDBUF) failed");
  }
  value = kReceiveBufferSize;
  if (ok && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)) != 0) {
    ok = fail(handle, errno, "setsockopt(SO_RCVBUF) failed");
  }
  if (ok) {
    value = 1;
    // Older kernels refuse extended acknowledgements; the plain ones still arrive.
    (void)setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &value, sizeof(value));
    sockaddr_nl bind_address{};
    bind_address.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&bind_address), sizeof(bind_address)) != 0) {
      ok = fail(handle, errno, "bind() failed");
    }
  }
  if (ok) {
    socklen_t length = sizeof(handle->local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&handle->local), &length) != 0) {
      ok = fail(handle, errno, "getsockname() failed");
    } else if (length != kAddressLength) {
      ok = fail(handle, 0, "wrong address length: %d", static_cast<int>(length));
    } else if (handle->local.nl_family != AF_NETLINK) {
      ok = fail(handle, 0, "wrong address family: %d", handle->local.nl_family);
    }
  }
  if (!ok) netlink_close(handle);
  return ok;
}

void netlink_close(netlink_handle* handle) {
  if (handle->fd >= 0) close(handle->fd);
  handle->fd = -1;
}

bool netlink_transact(netlink_handle* handle, nlmsghdr* request, nlmsghdr* reply,
                      size_t reply_size) {
  handle->error = 0;
  request->nlmsg_seq = ++handle->seq;
  if (reply == nullptr) request->nlmsg_flags |= NLM_F_ACK;
  if (send_datagram(handle, request, request->nlmsg_len) < 0) {
    return fail(handle, errno, "sendmsg() failed");
  }

  char buffer[kRequestReceiveSize] __attribute__((aligned(NLMSG_ALIGNTO)));
  for (;;) {
    int flags = 0;
    sockaddr_nl sender{};
    socklen_t sender_length = 0;
    ssize_t status =
        receive_datagram(handle, buffer, sizeof(buffer), &flags, &sender, &sender_length);
    if (status < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(handle, errno, "recvmsg() failed");
    }
    if (status == 0) return fail(handle, 0, "unexpected EOF on netlink socket");
    if (sender_length != kAddressLength) {
      return fail(handle, 0, "unexpected address address length %d",
                  static_cast<int>(sender_length));
    }
    const datagram received{buffer, static_cast<size_t>(status), flags, sender};
    switch (walk_reply_datagram(handle, received, reply, reply_size)) {
      case reply_step::go_on:
        break;
      case reply_step::succeeded:
        return true;
      case reply_step::failed:
        return false;
    }
  }
}

bool netlink_route_request(netlink_handle* handle, bool add, uint32_t destination, uint8_t prefix,
                           uint32_t gateway, uint32_t interface, uint32_t metric) {
  route_message request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = prefix;
  request.route.rtm_table = RT_TABLE_MAIN;
  // A deletion names the protocol too, so that it matches this client's route and never an
  // equal one of another origin.
  request.route.rtm_protocol = kVeskRouteProtocol;
  if (add) {
    request.header.nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
    request.route.rtm_scope = RT_SCOPE_UNIVERSE;
    request.route.rtm_type = RTN_UNICAST;
  } else {
    request.route.rtm_scope = RT_SCOPE_NOWHERE;
  }
  if (prefix != 0) put_u32(&request.header, RTA_DST, destination);
  if (interface != 0) put_u32(&request.header, RTA_OIF, interface);
  if (gateway != 0) put_u32(&request.header, RTA_GATEWAY, gateway);
  if (metric != UINT32_MAX) put_u32(&request.header, RTA_PRIORITY, metric);
  return netlink_transact(handle, &request.header);
}

bool netlink_get_route(netlink_handle* handle, uint32_t destination, uint8_t prefix_length,
                       uint32_t* gateway, uint32_t* interface) {
  *gateway = 0;
  *interface = 0;
  route_message request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = prefix_length;
  request.route.rtm_flags = RTM_F_LOOKUP_TABLE;
  put_u32(&request.header, RTA_DST, destination);

  char reply_buffer[kRequestReceiveSize] __attribute__((aligned(NLMSG_ALIGNTO)));
  auto* reply = reinterpret_cast<nlmsghdr*>(reply_buffer);
  if (!netlink_transact(handle, &request.header, reply, sizeof(reply_buffer))) return false;
  route_facts facts;
  // An acknowledgement in place of the route would leave no interface to use.
  if (reply->nlmsg_type != RTM_NEWROUTE || !read_route(reply, &facts)) {
    return fail(handle, 0, "received unexpected reply of type %d", reply->nlmsg_type);
  }
  *gateway = facts.gateway;
  *interface = facts.interface;
  return true;
}

bool netlink_find_default_route(netlink_handle* handle, uint32_t excluded_interface,
                                uint32_t* gateway, uint32_t* interface) {
  default_route_search search{};
  search.excluded_interface = excluded_interface;
  if (!dump_routes(handle, {default_route_begin, default_route_visit, &search})) return false;
  if (search.nexthop_object_seen &&
      !(search.have_candidate && search.candidate_metric < search.nexthop_object_metric)) {
    return fail(handle, 0, "default route references an unresolved nexthop object");
  }
  if (!search.have_candidate) {
    if (search.multipath_seen) {
      return fail(handle, 0, "default route uses multipath nexthops, which are not supported");
    }
    return fail(handle, 0, "no IPv4 default route outside interface %u", excluded_interface);
  }
  *gateway = search.candidate_gateway;
  *interface = search.candidate_interface;
  return true;
}

bool netlink_flush_own_routes(netlink_handle* handle, int* deleted) {
  *deleted = 0;
  own_route_flush flush;
  if (!dump_routes(handle, {own_routes_begin, own_routes_visit, &flush})) return false;
  bool ok = true;
  int first_error = 0;
  char first_text[sizeof(handle->error_text)] = "";
  for (std::vector<char>& bytes : flush.routes) {
    // The dumped message, sent back as a deletion, names exactly that route.
    auto* message = reinterpret_cast<nlmsghdr*>(bytes.data());
    message->nlmsg_type = RTM_DELROUTE;
    message->nlmsg_flags = NLM_F_REQUEST;
    if (netlink_transact(handle, message)) {
      ++*deleted;
    } else if (handle->error != ESRCH && ok) {
      ok = false;
      first_error = handle->error;
      std::memcpy(first_text, handle->error_text, sizeof(first_text));
    }
  }
  if (!ok) {
    handle->error = first_error;
    std::memcpy(handle->error_text, first_text, sizeof(first_text));
  }
  return ok;
}

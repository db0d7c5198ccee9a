// The rtnetlink client against the kernel in a namespace (routes made by iproute2, including
// nexthop objects and multipath defaults), and against a scripted kernel for the replies the
// real one rarely gives (interrupted dumps, errors, malformed datagrams).
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lab.h"
#include "netlink-route.h"
#include "platform_fixture.h"
#include "test_support.h"

namespace {

using vesk::platform_test::ip;

// Builds kernel messages for the scripted kernel.
class MessageBuilder {
 public:
  // Starts with a zeroed header alone. Each append updates nlmsg_len, so the message is consistent
  // after every step of a chain.
  MessageBuilder(uint16_t type, uint16_t flags, uint32_t seq, uint32_t port) {
    bytes_.resize(sizeof(nlmsghdr));
    header()->nlmsg_type = type;
    header()->nlmsg_flags = flags;
    header()->nlmsg_seq = seq;
    header()->nlmsg_pid = port;
    sync();
  }
  // The rtmsg has to follow the header directly, so call this before adding attributes. A dst_len
  // of 0 makes it a default route; no destination attribute is added for other lengths.
  MessageBuilder& route(uint8_t dst_len, uint8_t type = RTN_UNICAST, uint8_t table = 254) {
    rtmsg r{};
    r.rtm_family = AF_INET;
    r.rtm_dst_len = dst_len;
    r.rtm_table = table;
    r.rtm_type = type;
    append(&r, sizeof(r));
    return *this;
  }
  // Adds one attribute of 8 bytes, a 4-byte header and the value. The value is copied as it lies
  // in memory, so an address must already be in network byte order.
  MessageBuilder& u32(uint16_t type, uint32_t value) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(4)), type};
    append(&a, sizeof(a));
    append(&value, 4);
    return *this;
  }
  // The payload size can be set apart from the code: 8 cuts the 20-byte nlmsgerr short, and 4
  // leaves the bare code that a NLMSG_DONE carries. A size above 20 would be filled up with zeros.
  MessageBuilder& error(int code, size_t payload = sizeof(nlmsgerr)) {
    nlmsgerr e{};
    e.error = code;
    std::vector<char> raw(payload);
    std::memcpy(raw.data(), &e, std::min(payload, sizeof(e)));
    append(raw.data(), payload);
    return *this;
  }
  // Makes the header claim a length the bytes do not have. It has to be the last step of a chain,
  // since any later append sets the true length again.
  MessageBuilder& length(uint32_t forced) {
    header()->nlmsg_len = forced;
    return *this;
  }
  std::vector<char> bytes() const { return bytes_; }

 private:
  // Worked out anew on each call, because an append may move the vector's storage and leave an
  // older pointer dangling.
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
  void append(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    sync();
  }
  // Counts the padding too, so that messages laid end to end in a datagram each start on a 4-byte
  // boundary.
  void sync() { header()->nlmsg_len = static_cast<uint32_t>(bytes_.size()); }
  std::vector<char> bytes_;
};

// The port the client is told is its own. Replies have to carry it in nlmsg_pid, or the client
// passes over them.
constexpr uint32_t kPort = 4242;

// Plays the kernel: every request is handed to answer(), which returns the datagrams to
// deliver next (each a list of messages).
struct ScriptedKernel {
  // One delivery with the metadata a socket would report. The defaults describe a good one: sender
  // 0 is the kernel, and the address length is that of a sockaddr_nl.
  struct Datagram {
    std::vector<char> bytes;
    int flags = 0;
    uint32_t sender = 0;
    socklen_t sender_length = sizeof(sockaddr_nl);
  };
  std::function<std::vector<Datagram>(const nlmsghdr& request)> answer;
  std::vector<Datagram> queue;
  int requests = 0;

  // The transport carries a pointer to this object, so the object must stay in place and outlive
  // every handle opened with it. The tests declare the kernel before the handle for that reason.
  netlink_transport transport() {
    return {kPort, &ScriptedKernel::send, &ScriptedKernel::receive, this};
  }
  // Answers at once: the replies are queued before the send returns, so a receive never has to
  // wait. Only the request's header is read, which is enough to echo its sequence number.
  static ssize_t send(void* user, const void* data, size_t length) {
    auto* self = static_cast<ScriptedKernel*>(user);
    self->requests++;
    nlmsghdr request;
    std::memcpy(&request, data, sizeof(request));
    for (auto& d : self->answer(request)) self->queue.push_back(std::move(d));
    return static_cast<ssize_t>(length);
  }
  static ssize_t receive(void* user, void* buffer, size_t size, int* flags, sockaddr_nl* sender,
                         socklen_t* sender_length) {
    auto* self = static_cast<ScriptedKernel*>(user);
    // Returning 0 looks like an end of stream to the client, so one that reads on after the script
    // has run out fails with an error instead of hanging.
    if (self->queue.empty()) return 0;
    Datagram d = self->queue.front();
    self->queue.erase(self->queue.begin());
    // As on a real datagram socket, the part that does not fit is lost, and the flags set below
    // report the cut.
    size_t n = std::min(size, d.bytes.size());
    std::memcpy(buffer, d.bytes.data(), n);
    *flags = d.flags | (d.bytes.size() > size ? MSG_TRUNC : 0);
    sender->nl_pid = d.sender;
    *sender_length = d.sender_length;
    return static_cast<ssize_t>(n);
  }
};

// Joins messages into a single datagram, which the client has to walk by their nlmsg_len.
ScriptedKernel::Datagram datagram(std::initializer_list<std::vector<char>> messages) {
  ScriptedKernel::Datagram d;
  for (const auto& m : messages) d.bytes.insert(d.bytes.end(), m.begin(), m.end());
  return d;
}

// Ends a dump. The flags can be set because an interrupted dump may be marked on this message as
// well.
std::vector<char> done(uint32_t seq, uint16_t flags = NLM_F_MULTI) {
  return MessageBuilder(NLMSG_DONE, flags, seq, kPort).error(0, 4).bytes();
}

// The first clean_after dumps carry the interruption mark. With 1 the second dump is used, with 2
// the third, and with 3 all three attempts are spent and the lookup fails.
TEST(NetlinkScripted, InterruptedDumpIsRetriedAtMostThreeTimes) {
  for (int clean_after : {1, 2, 3}) {
    SCOPED_TRACE(clean_after);
    ScriptedKernel kernel;
    int dumps = 0;
    kernel.answer = [&](const nlmsghdr& request) {
      ++dumps;
      // Every dump holds the same usable route, so only the mark can make the client ask again;
      // the count of dumps proves that it did.
      uint16_t flags = NLM_F_MULTI | (dumps <= clean_after ? NLM_F_DUMP_INTR : 0);
      auto route = MessageBuilder(RTM_NEWROUTE, flags, request.nlmsg_seq, kPort)
                       .route(0)
                       .u32(RTA_OIF, 3)
                       .u32(RTA_GATEWAY, ip("10.1.0.2"))
                       .bytes();
      return std::vector<ScriptedKernel::Datagram>{
          datagram({route, done(request.nlmsg_seq, flags)})};
    };
    netlink_transport transport = kernel.transport();
    netlink_handle handle;
    // With a transport given, the client talks to the script and no kernel routes are involved.
    ASSERT_TRUE(netlink_open(&handle, &transport));
    uint32_t gateway = 0;
    uint32_t interface = 0;
    bool found = netlink_find_default_route(&handle, 0, &gateway, &interface);
    if (clean_after < 3) {
      EXPECT_TRUE(found) << handle.error_text;
      EXPECT_EQ(interface, 3u);
      EXPECT_EQ(gateway, ip("10.1.0.2"));
      EXPECT_EQ(dumps, clean_after + 1);
    } else {
      EXPECT_FALSE(found);
      EXPECT_STREQ(handle.error_text, "route dump interrupted in 3 attempts");
      EXPECT_EQ(dumps, 3);
    }
  }
}

// Replies to an acknowledged request (a route deletion) and what the client makes of them.
TEST(NetlinkScripted, AcknowledgementRepliesAndTheirFailures) {
  using Answer = std::function<std::vector<ScriptedKernel::Datagram>(uint32_t seq)>;
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
    // The errno kept in the handle. It stays 0 where the reply itself is malformed, since the
    // kernel then reported no error of its own.
    int error;
    const char* text;
  };
  auto one = [](std::vector<char> message) {
    return std::vector<ScriptedKernel::Datagram>{datagram({std::move(message)})};
  };
  const Case cases[] = {
      {"acknowledgement",
       [&](uint32_t seq) {
         // An acknowledgement is an NLMSG_ERROR with code 0, so the message type alone does not
         // mean failure.
         return one(MessageBuilder(NLMSG_ERROR, 0, seq, kPort).error(0).bytes());
       },
       true, 0, ""},
      {"kernel error",
       [&](uint32_t seq) {
         // The kernel sends the errno negated; the handle keeps it as a positive number.
         return one(MessageBuilder(NLMSG_ERROR, 0, seq, kPort).error(-ESRCH).bytes());
       },
       false, ESRCH, "received error message: No such process"},
      {"an error code that is not a negated errno",
       [&](uint32_t seq) {
         // INT32_MIN has no positive counterpart in an int, so negating it would overflow. The
         // client reports EPROTO instead.
         return one(MessageBuilder(NLMSG_ERROR, 0, seq, kPort).error(INT32_MIN).bytes());
       },
       false, EPROTO, "received error message: Protocol error"},
      {"short error payload",
       [&](uint32_t seq) {
         // The code is within the 8 bytes and says success, yet the message is refused because the
         // nlmsgerr is incomplete.
         return one(MessageBuilder(NLMSG_ERROR, 0, seq, kPort).error(0, 8).bytes());
       },
       false, 0, "error message truncated"},
      {"a reply where an acknowledgement belongs",
       [&](uint32_t seq) {
         return one(MessageBuilder(RTM_NEWROUTE, 0, seq, kPort).route(32).bytes());
       },
       false, 0, "received unexpected reply of type 24"},
      {"length beyond the datagram",
       [&](uint32_t seq) {
         // The header of 16 bytes and the nlmsgerr of 20 make the 36 bytes received, against the
         // 400 claimed.
         return one(MessageBuilder(NLMSG_ERROR, 0, seq, kPort).error(0).length(400).bytes());
       },
       false, 0, "malformed message (status 36, len 400)"},
      {"length beyond a cut datagram",
       [&](uint32_t seq) {
         // The same bytes as in the case before. Only the MSG_TRUNC flag differs, and it turns the
         // verdict from malformed to truncated.
         auto d =
             datagram({MessageBuilder(NLMSG_ERROR, 0, seq, kPort).error(0).length(400).bytes()});
         d.flags = MSG_TRUNC;
         return std::vector<ScriptedKernel::Datagram>{d};
       },
       false, 0, "truncated message"},
      {"stray bytes after a message of another sequence",
       [&](uint32_t seq) {
         // The message of the older sequence is skipped, not taken as the answer. The walk then
         // reaches 4 bytes, too few for a header of 16.
         auto m = MessageBuilder(NLMSG_ERROR, 0, seq - 1, kPort).error(0).bytes();
         m.insert(m.end(), {1, 2, 3, 4});
         return one(m);
       },
       false, 0, "partial message of size 4"},
      {"end of stream", [&](uint32_t) { return std::vector<ScriptedKernel::Datagram>{}; }, false, 0,
       "unexpected EOF on netlink socket"},
      {"sender address of the wrong size",
       [&](uint32_t seq) {
         auto d = datagram({MessageBuilder(NLMSG_ERROR, 0, seq, kPort).error(0).bytes()});
         d.sender_length = 8;
         return std::vector<ScriptedKernel::Datagram>{d};
       },
       false, 0, "unexpected address address length 8"},
      {"answers of other senders, ports and sequences are skipped",
       [&](uint32_t seq) {
         // Each of the three strangers carries an error, from another sender, to another port or
         // under another sequence. Accepting any of them would fail the request with EPERM, so
         // success means that the client read past all three to the real acknowledgement.
         auto other_sender =
             datagram({MessageBuilder(NLMSG_ERROR, 0, seq, kPort).error(-EPERM).bytes()});
         other_sender.sender = 77;
         return std::vector<ScriptedKernel::Datagram>{
             other_sender,
             datagram({MessageBuilder(NLMSG_ERROR, 0, seq, kPort + 1).error(-EPERM).bytes(),
                       MessageBuilder(NLMSG_ERROR, 0, seq + 1, kPort).error(-EPERM).bytes(),
                       MessageBuilder(NLMSG_ERROR, 0, seq, kPort).error(0).bytes()})};
       },
       true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKernel kernel;
    kernel.answer = [&](const nlmsghdr& request) { return c.answer(request.nlmsg_seq); };
    netlink_transport transport = kernel.transport();
    netlink_handle handle;
    ASSERT_TRUE(netlink_open(&handle, &transport));
    // A deletion, so a bare acknowledgement is the whole answer expected. The route itself does
    // not matter, as the script never looks at it.
    bool ok = netlink_route_request(&handle, false, ip("10.9.0.0"), 16, 0, 3, UINT32_MAX);
    EXPECT_EQ(ok, c.ok);
    // Compared for successes too: a good request has to leave the error at 0.
    EXPECT_EQ(handle.error, c.error);
    if (!c.ok) {
      EXPECT_STREQ(handle.error_text, c.text);
    }
  }
}

TEST(NetlinkScripted, DumpFailures) {
  struct Case {
    const char* name;
    std::function<std::vector<ScriptedKernel::Datagram>(uint32_t)> answer;
    const char* text;
  };
  const Case cases[] = {
      {"an entry larger than the receive buffer",
       [](uint32_t seq) {
         // Larger than the client's buffer, with a valid route at the front. The scripted receive
         // cuts it and sets MSG_TRUNC, and the client must not use the part that did arrive.
         ScriptedKernel::Datagram d;
         d.bytes.assign(40000, 0);
         auto m = MessageBuilder(RTM_NEWROUTE, NLM_F_MULTI, seq, kPort).route(0).bytes();
         std::memcpy(d.bytes.data(), m.data(), m.size());
         return std::vector<ScriptedKernel::Datagram>{d};
       },
       "dump entry larger than the receive buffer"},
      {"an error in the dump",
       [](uint32_t seq) {
         // An error in place of the entries ends the lookup with the kernel's reason instead of
         // passing for an empty table.
         return std::vector<ScriptedKernel::Datagram>{
             datagram({MessageBuilder(NLMSG_ERROR, 0, seq, kPort).error(-EPERM).bytes()})};
       },
       "received error message: Operation not permitted"},
      {"a message longer than its datagram",
       [](uint32_t seq) {
         // The header of 16 bytes and the rtmsg of 12 give the 28 bytes that the expected text
         // names.
         return std::vector<ScriptedKernel::Datagram>{datagram(
             {MessageBuilder(RTM_NEWROUTE, NLM_F_MULTI, seq, kPort).route(0).length(999).bytes()})};
       },
       "malformed message (status 28, len 999)"},
      {"only a default route given as a nexthop object",
       [](uint32_t seq) {
         // Both routes have metric 5 and the first one seen stays the choice, so the plain route
         // behind it does not replace it. The lookup then fails, because an id alone names no
         // gateway or interface.
         auto nh = MessageBuilder(RTM_NEWROUTE, NLM_F_MULTI, seq, kPort)
                       .route(0)
                       .u32(RTA_NH_ID, 1)
                       .u32(RTA_PRIORITY, 5)
                       .bytes();
         auto dev = MessageBuilder(RTM_NEWROUTE, NLM_F_MULTI, seq, kPort)
                        .route(0)
                        .u32(RTA_OIF, 3)
                        .u32(RTA_PRIORITY, 5)
                        .bytes();
         return std::vector<ScriptedKernel::Datagram>{datagram({nh, dev, done(seq)})};
       },
       "default route references an unresolved nexthop object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKernel kernel;
    kernel.answer = [&](const nlmsghdr& request) { return c.answer(request.nlmsg_seq); };
    netlink_transport transport = kernel.transport();
    netlink_handle handle;
    ASSERT_TRUE(netlink_open(&handle, &transport));
    uint32_t gateway = 0;
    uint32_t interface = 0;
    EXPECT_FALSE(netlink_find_default_route(&handle, 0, &gateway, &interface));
    EXPECT_STREQ(handle.error_text, c.text);
  }
}

class NetlinkKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_LAB(lab_);
    link_a_ = lab_.link(client_, "10.1.0.1/24", up_, "10.1.0.2/24");
    link_b_ = lab_.link(client_, "10.2.0.1/24", up_, "10.2.0.2/24");
    ASSERT_TRUE(lab_.ok());
  }
  // Interface indexes belong to a namespace, so the name is looked up inside the client's. A name
  // that does not exist gives 0, which as an excluded interface would exclude nothing.
  uint32_t index(const std::string& name) {
    uint32_t i = 0;
    client_.run([&] { i = if_nametoindex(name.c_str()); });
    return i;
  }
  // Runs the lookup in the client namespace.
  bool find_default(uint32_t excluded, uint32_t* gateway, uint32_t* interface, std::string* text) {
    bool found = false;
    // A netlink socket stays bound to the namespace it was opened in, so the handle is opened,
    // used and closed within the run. A failed assertion leaves only the lambda, and found then
    // stays false.
    client_.run([&] {
      netlink_handle handle;
      ASSERT_TRUE(netlink_open(&handle)) << handle.error_text;
      found = netlink_find_default_route(&handle, excluded, gateway, interface);
      *text = handle.error_text;
      netlink_close(&handle);
    });
    return found;
  }

  // Declared first because client_ and up_ are initialised from it.
  vesk::lab::Lab lab_{"nl"};
  vesk::lab::Node& client_ = lab_.node("c");
  vesk::lab::Node& up_ = lab_.node("u");
  vesk::lab::Link link_a_;
  vesk::lab::Link link_b_;
};

TEST_F(NetlinkKernel, DefaultRouteLookupPicksTheLowestMetricOutsideTheExcludedInterface) {
  uint32_t a = index(link_a_.a_if);
  uint32_t b = index(link_b_.a_if);
  uint32_t gateway = 0;
  uint32_t interface = 0;
  std::string text;

  // Only the two connected subnets are in the table, and they do not count as default routes.
  EXPECT_FALSE(find_default(a, &gateway, &interface, &text));
  EXPECT_EQ(text, "no IPv4 default route outside interface " + std::to_string(a));

  ASSERT_TRUE(client_.route("default via 10.1.0.2 metric 100"));
  ASSERT_TRUE(client_.route("default via 10.2.0.2 metric 50"));
  // Excluding 0 leaves every interface eligible, since no interface has that index.
  ASSERT_TRUE(find_default(0, &gateway, &interface, &text)) << text;
  EXPECT_EQ(interface, b);
  EXPECT_EQ(gateway, ip("10.2.0.2"));
  // The lower metric is on the excluded interface, so the other one is taken.
  ASSERT_TRUE(find_default(b, &gateway, &interface, &text)) << text;
  EXPECT_EQ(interface, a);
  EXPECT_EQ(gateway, ip("10.1.0.2"));

  // Equal metrics: the first one the kernel dumps stays.
  ASSERT_TRUE(client_.sh("ip route del default via 10.2.0.2 metric 50"));
  // Append puts the route behind the one that already has metric 100, while a plain add would be
  // refused as a duplicate. That fixes the dump order: link_a_'s route comes first and is kept.
  ASSERT_TRUE(client_.sh("ip route append default via 10.2.0.2 metric 100"));
  ASSERT_TRUE(find_default(0, &gateway, &interface, &text)) << text;
  EXPECT_EQ(interface, a);
}

TEST_F(NetlinkKernel, DefaultRoutesGivenAsNexthopObjectsOrMultipathAreRefused) {
  uint32_t gateway = 0;
  uint32_t interface = 0;
  std::string text;
  // Without the compatibility mode the kernel dumps such a route with its nexthop id only.
  ASSERT_TRUE(client_.sh("sysctl -qw net.ipv4.nexthop_compat_mode=0"));
  ASSERT_TRUE(client_.sh("ip nexthop add id 7 via 10.1.0.2 dev " + link_a_.a_if));
  ASSERT_TRUE(client_.route("default nhid 7 metric 10"));
  // A usable route with a worse metric. The lookup must not fall back to it, because the kernel
  // itself would send traffic through the nexthop object's route.
  ASSERT_TRUE(client_.route("default via 10.2.0.2 metric 20"));
  EXPECT_FALSE(find_default(0, &gateway, &interface, &text));
  EXPECT_EQ(text, "default route references an unresolved nexthop object");

  // A plain default route with a lower metric than the nexthop object's wins.
  ASSERT_TRUE(client_.route("default via 10.2.0.2 metric 5"));
  ASSERT_TRUE(find_default(0, &gateway, &interface, &text)) << text;
  EXPECT_EQ(interface, index(link_b_.a_if));

  // Clears all the defaults made so far; otherwise the plain route with metric 5 could still win
  // over the multipath one.
  ASSERT_TRUE(client_.sh("ip route flush table main default"));
  ASSERT_TRUE(client_.route("default nexthop via 10.1.0.2 nexthop via 10.2.0.2"));
  EXPECT_FALSE(find_default(0, &gateway, &interface, &text));
  EXPECT_EQ(text, "default route uses multipath nexthops, which are not supported");
}

TEST_F(NetlinkKernel, RouteRequestsAndTheKernelsRouteChoice) {
  // Taken before the run below, since index() does a run of its own.
  uint32_t a = index(link_a_.a_if);
  client_.run([&] {
    netlink_handle handle;
    ASSERT_TRUE(netlink_open(&handle)) << handle.error_text;
    EXPECT_TRUE(netlink_route_request(&handle, true, ip("198.51.100.0"), 24, ip("10.1.0.2"), a, 40))
        << handle.error_text;
    // The same route again is refused by the kernel (exclusive create).
    EXPECT_FALSE(
        netlink_route_request(&handle, true, ip("198.51.100.0"), 24, ip("10.1.0.2"), a, 40));
    // The handle stays usable after a refused request: the lookups and deletions below go through
    // the same one.
    EXPECT_EQ(handle.error, EEXIST);

    uint32_t gateway = 0;
    uint32_t interface = 0;
    // Asks the kernel which route it would use for one address, unlike the default-route lookup,
    // which dumps the table and chooses by itself.
    ASSERT_TRUE(netlink_get_route(&handle, ip("198.51.100.7"), 32, &gateway, &interface))
        << handle.error_text;
    EXPECT_EQ(gateway, ip("10.1.0.2"));
    EXPECT_EQ(interface, a);
    ASSERT_TRUE(netlink_get_route(&handle, ip("10.1.0.9"), 32, &gateway, &interface));
    EXPECT_EQ(gateway, 0u) << "on-link";
    // No default route is set here and no other route covers this address, so the kernel has
    // nowhere to send it.
    EXPECT_FALSE(netlink_get_route(&handle, ip("203.0.113.1"), 32, &gateway, &interface));
    EXPECT_EQ(handle.error, ENETUNREACH);

    // The route was added with metric 40. UINT32_MAX in a deletion matches it all the same, so the
    // caller need not know the metric.
    EXPECT_TRUE(netlink_route_request(&handle, false, ip("198.51.100.0"), 24, ip("10.1.0.2"), a,
                                      UINT32_MAX))
        << handle.error_text;
    EXPECT_FALSE(netlink_route_request(&handle, false, ip("198.51.100.0"), 24, ip("10.1.0.2"), a,
                                       UINT32_MAX));
    // Proves that the first deletion really took the route: nothing is left to match.
    EXPECT_EQ(handle.error, ESRCH);
    netlink_close(&handle);
  });
  std::string out;
  // Checked through iproute2 as well, so the result does not rest on the client's own reading of
  // the table.
  client_.sh("ip -j route show 198.51.100.0/24", &out);
  EXPECT_EQ(out.find("198.51.100"), std::string::npos) << out;
}

// Routes are told apart by their protocol number. The two with proto 86 differ in prefix length,
// gateway and metric and both go; the third has no such mark and has to survive.
TEST_F(NetlinkKernel, FlushTakesOnlyThisClientsRoutes) {
  ASSERT_TRUE(client_.route("198.51.100.0/24 via 10.1.0.2 proto 86"));
  ASSERT_TRUE(client_.route("198.51.100.9 via 10.2.0.2 metric 7 proto 86"));
  ASSERT_TRUE(client_.route("192.0.2.0/24 via 10.1.0.2"));
  int deleted = 0;
  client_.run([&] {
    netlink_handle handle;
    ASSERT_TRUE(netlink_open(&handle));
    EXPECT_TRUE(netlink_flush_own_routes(&handle, &deleted)) << handle.error_text;
    netlink_close(&handle);
  });
  // The count covers both marked routes, whichever uplink they used.
  EXPECT_EQ(deleted, 2);
  std::string out;
  client_.sh("ip route show table main", &out);
  EXPECT_EQ(out.find("198.51.100"), std::string::npos) << out;
  EXPECT_NE(out.find("192.0.2.0/24 via 10.1.0.2"), std::string::npos) << out;
}

}  // namespace

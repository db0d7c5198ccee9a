/*
 * Answers DNS queries over one UDP socket from a single serving thread, with replies composed by
 * DnsMessage. The constructor binds the socket, inside another namespace if asked, and starts the
 * thread last. For each datagram it can parse, serve() records a DnsQuery, calls the current
 * script and queues the replies by due time, sleeping in poll() until the next one is due or a
 * query arrives. Tests share script_ and queries_ with that thread under lock_, and an eventfd
 * wakes it for the destructor.
 */
#include "scripted_dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vesk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Network byte order, high byte first: 0xC00C goes out as 0xC0, 0x0C.
void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value >> 16));
  put16(out, static_cast<uint16_t>(value));
}

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// The question of a query: its name in dotted form and the offset past type and class, or 0
// when the query is not one this responder understands.
size_t read_question(const std::vector<uint8_t>& bytes, std::string* name, uint16_t* type) {
  // The question starts after the fixed 12-byte header. For example.com the label lengths sit at
  // 12 and 20 and the zero byte at 24, so the result is 29.
  size_t pos = 12;
  name->clear();
  while (pos < bytes.size()) {
    uint8_t length = bytes[pos];
    if (length == 0) {
      // The zero byte, two bytes of type and two of class must all be there.
      if (pos + 5 > bytes.size()) return 0;
      *type = get16(&bytes[pos + 1]);
      return pos + 5;
    }
    // A label has at most 63 bytes. Compression pointers start at 0xC0, so they are refused here
    // too.
    if (length > 63 || pos + 1 + length > bytes.size()) return 0;
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char*>(&bytes[pos + 1]), length);
    pos += 1 + length;
  }
  return 0;
}

}  // namespace

// The query must be one that read_question() accepts, as those handed to a script are: with a
// result of 0 the question's range would end before it starts. The question is copied byte for
// byte, so the letter case the client sent comes back unchanged.
DnsMessage DnsMessage::answer_to(const DnsQuery& query) {
  DnsMessage message;
  message.header_.assign(query.bytes.begin(), query.bytes.begin() + 12);
  message.header_[2] = static_cast<uint8_t>(0x80 | (query.bytes[2] & 0x01));  // QR, RD echoed
  message.header_[3] = 0x80;                                                  // RA
  std::string name;
  uint16_t type = 0;
  size_t end = read_question(query.bytes, &name, &type);
  message.question_.assign(query.bytes.begin() + 12,
                           query.bytes.begin() + static_cast<std::ptrdiff_t>(end));
  return message;
}

DnsMessage& DnsMessage::record(uint16_t type, const std::vector<uint8_t>& rdata,
                               const std::string& owner, uint16_t rclass) {
  if (owner.empty()) {
    // The two top bits mark a compression pointer and the rest is an offset: 12, where the
    // question's name begins.
    put16(answers_, 0xC00C);
  } else {
    std::vector<uint8_t> name = encode_name(owner);
    answers_.insert(answers_.end(), name.begin(), name.end());
  }
  put16(answers_, type);
  put16(answers_, rclass);
  // The time to live, in seconds.
  put32(answers_, 60);
  put16(answers_, static_cast<uint16_t>(rdata.size()));
  answers_.insert(answers_.end(), rdata.begin(), rdata.end());
  count_++;
  return *this;
}

DnsMessage& DnsMessage::a(const std::string& ipv4, const std::string& owner) {
  in_addr address{};
  inet_pton(AF_INET, ipv4.c_str(), &address);
  const auto* raw = reinterpret_cast<const uint8_t*>(&address);
  return record(1, std::vector<uint8_t>(raw, raw + 4), owner);
}

DnsMessage& DnsMessage::aaaa(const std::string& ipv6, const std::string& owner) {
  in6_addr address{};
  inet_pton(AF_INET6, ipv6.c_str(), &address);
  const auto* raw = reinterpret_cast<const uint8_t*>(&address);
  return record(28, std::vector<uint8_t>(raw, raw + 16), owner);
}

DnsMessage& DnsMessage::cname(const std::string& target, const std::string& owner) {
  return record(5, encode_name(target), owner);
}

DnsMessage& DnsMessage::txt(const std::string& text, const std::string& owner) {
  std::vector<uint8_t> rdata;
  // A character string has a single length byte, so text may hold up to 255 bytes.
  rdata.push_back(static_cast<uint8_t>(text.size()));
  rdata.insert(rdata.end(), text.begin(), text.end());
  return record(16, rdata, owner);
}

DnsMessage& DnsMessage::rcode(int code) {
  // Just the low four bits change, so RA stays set: code 3 turns 0x80 into 0x83.
  header_[3] = static_cast<uint8_t>((header_[3] & 0xF0) | (code & 0x0F));
  return *this;
}

DnsMessage& DnsMessage::id(uint16_t id) {
  header_[0] = static_cast<uint8_t>(id >> 8);
  header_[1] = static_cast<uint8_t>(id);
  return *this;
}

DnsMessage& DnsMessage::not_a_response() {
  header_[2] &= 0x7F;
  return *this;
}

std::vector<uint8_t> DnsMessage::bytes() const {
  std::vector<uint8_t> out = header_;
  // The answer count is filled in here, since records may be added until this call.
  out[6] = static_cast<uint8_t>(count_ >> 8);
  out[7] = static_cast<uint8_t>(count_);
  // The authority and additional counts came with the query's header. Those sections are not
  // copied, so a client that sent an additional record (EDNS) must not see its count echoed.
  out[8] = out[9] = out[10] = out[11] = 0;
  out.insert(out.end(), question_.begin(), question_.end());
  out.insert(out.end(), answers_.begin(), answers_.end());
  return out;
}

// "a.bc" becomes 1 'a' 2 'b' 'c' 0. An empty name gives the lone zero byte of the root, and a
// trailing dot changes nothing.
std::vector<uint8_t> DnsMessage::encode_name(const std::string& name) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

ScriptedDnsResponder::ScriptedDnsResponder(const std::string& address, uint16_t port, Script script,
                                           const Netns* netns)
    : script_(std::move(script)) {
  // Sets fd_ last, after bind and getsockname have worked, so fd_ stays -1 on each failing path
  // and ok() can rely on it.
  auto open_socket = [&] {
    sockaddr_storage local{};
    socklen_t length = 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&local);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    } else {
      return;
    }
    int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // getsockname() replaces a requested port 0 by the one the system picked; address_ and port_
    // are taken from its result.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      close(fd);
      return;
    }
    address_ = local;
    port_ = ntohs(local.ss_family == AF_INET ? in->sin_port : in6->sin6_port);
    fd_ = fd;
  };
  // A socket belongs to the namespace it was made in; the serving thread may live anywhere.
  if (netns != nullptr) {
    netns->run(open_socket);
  } else {
    open_socket();
  }
  if (fd_ < 0) {
    ADD_FAILURE() << "scripted DNS responder cannot listen on " << address << ":" << port;
    return;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // fd_, stop_fd_ and address_ are set before the thread starts and not changed while it runs, so
  // they need no lock.
  thread_ = std::thread([this] { serve(); });
}

ScriptedDnsResponder::~ScriptedDnsResponder() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof(one)) != sizeof(one)) ADD_FAILURE() << "cannot stop";
    thread_.join();
  }
  // Closed after the join, so the thread never polls a descriptor number that has been given to
  // something else.
  if (stop_fd_ >= 0) close(stop_fd_);
  if (fd_ >= 0) close(fd_);
}

// Takes effect with the next query; a script call already under way finishes with its own copy.
void ScriptedDnsResponder::set_script(Script script) {
  std::lock_guard<std::mutex> lock(lock_);
  script_ = std::move(script);
}

std::vector<DnsQuery> ScriptedDnsResponder::queries() const {
  std::lock_guard<std::mutex> lock(lock_);
  return queries_;
}

size_t ScriptedDnsResponder::query_count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return queries_.size();
}

namespace {

// Where a query came from, as the tests read it: the address as text and the port.
void take_source(const sockaddr_storage& from, DnsQuery* query) {
  char text[INET6_ADDRSTRLEN] = "";
  if (from.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    query->source_port = ntohs(in6->sin6_port);
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    query->source_port = ntohs(in->sin_port);
  }
  query->source_address = text;
}

}  // namespace

void ScriptedDnsResponder::serve() {
  struct Due {
    Clock::time_point at;
    std::vector<uint8_t> bytes;
    sockaddr_storage to;
    socklen_t to_length;
  };
  std::vector<Due> due;
  for (;;) {
    int timeout_ms = -1;
    if (!due.empty()) {
      auto next = std::min_element(due.begin(), due.end(),
                                   [](const Due& a, const Due& b) { return a.at < b.at; });
      // Rounded up: 0.4 ms left waits 1 ms, where rounding down to 0 would spin until the reply is
      // due. An overdue reply gives a negative value, raised to 0 below because a negative timeout
      // means waiting without end.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next->at - Clock::now()).count();
      timeout_ms = static_cast<int>(std::max<long>(0, left));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // After an interrupted poll() both revents are still 0, so the loop sends what is due and
    // waits again.
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return;
    // Replies still waiting for their time are dropped on stop.
    if (fds[1].revents != 0) return;

    Clock::time_point now = Clock::now();
    for (auto it = due.begin(); it != due.end();) {
      if (it->at > now) {
        ++it;
        continue;
      }
      sendto(fd_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<sockaddr*>(&it->to),
             it->to_length);
      it = due.erase(it);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;

    uint8_t buffer[4096];
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    // poll() can report a datagram that is then discarded, for instance for a bad checksum;
    // without MSG_DONTWAIT the thread would block here and miss replies and the stop signal.
    ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &from_length);
    // Covers a failed receive (-1) as well as a datagram shorter than a header.
    if (n < 12) continue;
    DnsQuery query;
    query.received_at = Clock::now();
    query.bytes.assign(buffer, buffer + n);
    query.id = get16(buffer);
    // Datagrams that do not parse are not recorded, so query_count() leaves them out.
    if (read_question(query.bytes, &query.name, &query.type) == 0) continue;
    take_source(from, &query);
    Script script;
    {
      std::lock_guard<std::mutex> lock(lock_);
      queries_.push_back(query);
      // The script is copied and then called without the lock, so it may itself call set_script()
      // or queries() without a deadlock.
      script = script_;
    }
    // An empty script means silence, though the query has been recorded.
    if (!script) continue;
    for (DnsReply& reply : script(query)) {
      // The delay counts from the arrival: with 50 ms asked and 20 ms spent in the script, 30 ms
      // remain. A delay of 0 goes out on the next turn of the loop.
      due.push_back(
          Due{query.received_at + reply.delay, std::move(reply.bytes), from, from_length});
    }
  }
}

}  // namespace vesk::test

// The owner of a local TCP connection's other end, asked of the kernel for real loopback
// connections in a namespace of the test's own: made by a child process under another uid,
// over IPv4, IPv6 and IPv4-mapped IPv6, and closed or reset before the question. The reply
// reader is also fed replies the kernel gives rarely (errors, another socket, cut messages).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tcp-peer-owner.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace {

sockaddr_storage address_of(int family, const char* text, uint16_t port) {
  sockaddr_storage out{};
  if (family == AF_INET) {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&out);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    inet_pton(AF_INET, text, &ipv4->sin_addr);
  } else {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&out);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &ipv6->sin6_addr);
  }
  return out;
}

socklen_t length_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listener on an address of the namespace, on a port the kernel picks.
vesk::UniqueFd listen_on(int family, const char* address, uint16_t* port) {
  vesk::UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage bound = address_of(family, address, 0);
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), length_of(bound)) != 0 ||
      listen(fd.get(), 4) != 0) {
    return {};
  }
  socklen_t length = sizeof(bound);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return fd;
}

enum class Ending { kHeld, kClosed, kReset };

// A client in a child process: it takes the uid, connects, ends its socket as asked and holds
// on until the parent has asked the kernel (the child's end of `done` closes).
struct ClientProcess {
  pid_t pid = -1;
  int ready = -1;  // the parent's end: a byte once connected (and ended)
  int done = -1;   // the parent's end: closed when the question was asked

  bool start(uid_t uid, const sockaddr_storage& to, Ending ending) {
    int ready_pipe[2];
    int done_pipe[2];
    if (pipe2(ready_pipe, O_CLOEXEC) != 0 || pipe2(done_pipe, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(ready_pipe[0]);
      close(done_pipe[1]);
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      const int fd = socket(to.ss_family, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), length_of(to)) != 0) {
        _exit(3);
      }
      if (ending == Ending::kReset) {
        const linger now{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
      }
      if (ending != Ending::kHeld) close(fd);
      const char byte = 'r';
      if (write(ready_pipe[1], &byte, 1) != 1) _exit(4);
      char ignored;
      while (read(done_pipe[0], &ignored, 1) > 0) {
      }
      _exit(0);
    }
    close(ready_pipe[1]);
    close(done_pipe[0]);
    ready = ready_pipe[0];
    done = done_pipe[1];
    return pid > 0;
  }
  bool wait_ready() const {
    pollfd entry{ready, POLLIN, 0};
    char byte;
    return poll(&entry, 1, 5000) == 1 && read(ready, &byte, 1) == 1;
  }
  // The child's exit status.
  int finish() {
    close(done);
    close(ready);
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

vesk::UniqueFd accept_one(int listening) {
  pollfd entry{listening, POLLIN, 0};
  if (poll(&entry, 1, 5000) != 1) return {};
  return vesk::UniqueFd(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
}

class TcpPeerOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEED_ROOT();
    if (!ns_.ok()) GTEST_SKIP() << "needs network namespaces";
  }
  vesk::test::Netns ns_{"owner"};
};

TEST_F(TcpPeerOwner, TheConnectingProcessesUserOverEachFamily) {
  struct Case {
    const char* name;
    int listen_family;
    const char* listen_address;
    int connect_family;
    const char* connect_address;
    uid_t uid;
    Ending ending;
    tcp_owner_status status;
  };
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", 4242, Ending::kHeld,
       tcp_owner_status::kOwned},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1", 4243, Ending::kHeld, tcp_owner_status::kOwned},
      // An IPv6 socket connected to an IPv4 listener, and an IPv4 one to a dual-stack one.
      {"IPv4-mapped client", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1", 4244,
       Ending::kHeld, tcp_owner_status::kOwned},
      {"dual-stack listener", AF_INET6, "::", AF_INET, "127.0.0.1", 4245, Ending::kHeld,
       tcp_owner_status::kOwned},
      {"root", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", 0, Ending::kHeld,
       tcp_owner_status::kOwned},
      // Closed before the question: the kernel would say root's; nobody holds it.
      {"closed", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", 4246, Ending::kClosed,
       tcp_owner_status::kNoOwner},
      {"reset", AF_INET6, "::1", AF_INET6, "::1", 4247, Ending::kReset, tcp_owner_status::kNoOwner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ns_.run([&] {
      uint16_t port = 0;
      vesk::UniqueFd listening = listen_on(c.listen_family, c.listen_address, &port);
      ASSERT_TRUE(listening);
      ClientProcess client;
      ASSERT_TRUE(
          client.start(c.uid, address_of(c.connect_family, c.connect_address, port), c.ending));
      const bool ready = client.wait_ready();
      vesk::UniqueFd accepted = ready ? accept_one(listening.get()) : vesk::UniqueFd();
      const tcp_peer_owner owner = accepted ? tcp_peer_owner_of(accepted.get()) : tcp_peer_owner{};
      EXPECT_EQ(client.finish(), 0);
      ASSERT_TRUE(accepted);
      EXPECT_EQ(owner.status, c.status) << owner.error;
      if (c.status == tcp_owner_status::kOwned) {
        EXPECT_EQ(owner.uid, c.uid);
      }
    });
  }
  // A descriptor that is no TCP connection is never answered for.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(tcp_peer_owner_of(pair[0]).status, tcp_owner_status::kFailed);
  close(pair[0]);
  close(pair[1]);
}

// Replies as the kernel would frame them, for the request of 127.0.0.1:40000 -> 127.0.0.1:41952.
class Reply {
 public:
  explicit Reply(const tcp_diag_request& request) : request_(request) {}
  Reply& socket(uint32_t uid, uint32_t inode, bool other_end = false, uint32_t seq_delta = 0) {
    inet_diag_msg socket{};
    socket.idiag_family = AF_INET;
    socket.idiag_state = 1;
    socket.id = request_.body.id;
    if (other_end) socket.id.idiag_dport = htons(1);
    socket.idiag_uid = uid;
    socket.idiag_inode = inode;
    return add(SOCK_DIAG_BY_FAMILY, &socket, sizeof(socket), seq_delta);
  }
  Reply& error(int code) {
    nlmsgerr error{};
    error.error = code;
    error.msg = request_.header;
    return add(NLMSG_ERROR, &error, sizeof(error), 0);
  }
  Reply& cut(size_t bytes) {
    bytes_.resize(bytes_.size() - bytes);
    return *this;
  }
  tcp_peer_owner read() const {
    return tcp_diag_read_reply(request_, bytes_.data(), bytes_.size());
  }

 private:
  Reply& add(uint16_t type, const void* payload, size_t size, uint32_t seq_delta) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = request_.header.nlmsg_seq + seq_delta;
    const size_t at = bytes_.size();
    bytes_.resize(at + NLMSG_SPACE(size));
    std::memcpy(bytes_.data() + at, &header, sizeof(header));
    std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, payload, size);
    return *this;
  }
  tcp_diag_request request_;
  std::vector<uint8_t> bytes_;
};

TEST(TcpDiagReply, OnlyTheSocketAskedForHeldByAProcessHasAnOwner) {
  tcp_diag_request request;
  ASSERT_TRUE(tcp_diag_build_request(address_of(AF_INET, "127.0.0.1", 40000),
                                     address_of(AF_INET, "127.0.0.1", 41952), 77, &request));
  EXPECT_FALSE(tcp_diag_build_request(address_of(AF_INET, "127.0.0.1", 1),
                                      address_of(AF_INET6, "::1", 2), 1, &request));
  ASSERT_TRUE(tcp_diag_build_request(address_of(AF_INET, "127.0.0.1", 40000),
                                     address_of(AF_INET, "127.0.0.1", 41952), 77, &request));
  struct Case {
    const char* name;
    Reply reply;
    tcp_owner_status status;
    uint32_t uid_or_error;
  };
  const Case cases[] = {
      {"held", Reply(request).socket(1000, 99), tcp_owner_status::kOwned, 1000},
      {"held by nobody", Reply(request).socket(0, 0), tcp_owner_status::kNoOwner, 0},
      {"another socket", Reply(request).socket(0, 5, true), tcp_owner_status::kNoOwner, 0},
      {"none", Reply(request).error(-ENOENT), tcp_owner_status::kNoOwner, 0},
      {"refused", Reply(request).error(-EPERM), tcp_owner_status::kFailed, EPERM},
      {"an acknowledgement", Reply(request).error(0), tcp_owner_status::kFailed, EPROTO},
      {"another request's, then ours", Reply(request).socket(0, 9, false, 1).socket(1000, 99),
       tcp_owner_status::kOwned, 1000},
      {"another request's only", Reply(request).socket(1000, 99, false, 1),
       tcp_owner_status::kFailed, EPROTO},
      {"cut", Reply(request).socket(1000, 99).cut(8), tcp_owner_status::kFailed, EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tcp_peer_owner owner = c.reply.read();
    EXPECT_EQ(owner.status, c.status);
    if (c.status == tcp_owner_status::kOwned) {
      EXPECT_EQ(owner.uid, c.uid_or_error);
    }
    if (c.status == tcp_owner_status::kFailed) {
      EXPECT_EQ(owner.error, static_cast<int>(c.uid_or_error));
    }
  }
}

}  // namespace

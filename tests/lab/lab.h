// The network lab of the tests: namespaces joined by veth pairs, with addresses, routes, tun
// devices and faults (nftables drops, unreachable routes, delay through a vde wire). A Lab owns
// everything it made and removes it on destruction, so a failing test leaves nothing behind;
// namespaces left by a test process that died are swept when the next Lab starts
// (vesk::test::sweep_stale_namespaces).
//
//   vesk::lab::Lab lab("tcp");
//   auto& client = lab.node("c");
//   auto& server = lab.node("s");
//   auto link = lab.link(client, "10.1.0.1/24", server, "10.1.0.2/24");
//   server.drop("ip daddr 10.1.0.2 tcp dport 9");   // never answers
//   client.run([&] { /* sockets made here live in the client namespace */ });
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace vesk::lab {

// A round trip over a delayed link can come out a little short of twice its delay (the wire's
// timer, and round trips counted in whole milliseconds): lower bounds leave this much room.
constexpr uint32_t kWireDelaySlackMs = 2;

class Node {
 public:
  Node(const std::string& tag, std::string label);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool ok() const { return netns_.ok(); }
  const std::string& label() const { return label_; }
  const std::string& netns() const { return netns_.name(); }
  const vesk::test::Netns& ns() const { return netns_; }

  // Runs a shell command in the namespace; false (with a test failure) when it fails.
  bool sh(const std::string& command, std::string* output = nullptr) const;
  // The same without the test failure, for commands that may fail on purpose.
  int try_sh(const std::string& command, std::string* output = nullptr) const;
  // Runs fn on a thread inside the namespace and waits for it.
  void run(const std::function<void()>& fn) const { netns_.run(fn); }

  bool address(const std::string& ifname, const std::string& cidr) const;
  bool route(const std::string& spec) const;          // "ip route add <spec>"
  bool unreachable(const std::string& prefix) const;  // answers EHOSTUNREACH
  // Drops matching packets (an nftables rule in this namespace's own table), both on the way
  // in and on the way out; e.g. "ip daddr 10.1.0.2 tcp dport 9".
  bool drop(const std::string& match) const;
  bool clear_drops() const;
  // A tun device in the namespace, up, with an optional address; the lab closes the descriptor.
  int open_tun(const std::string& ifname, const std::string& cidr = "");

 private:
  friend class Lab;
  vesk::test::Netns netns_;
  std::string label_;
  std::vector<int> fds_;
  bool nft_ready_ = false;
};

struct Link {
  std::string a_if;  // the interface name in the first node
  std::string b_if;  // the interface name in the second node
};

class Lab {
 public:
  explicit Lab(const std::string& tag);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // False when the lab cannot be built (not root, tools missing); tests then skip.
  bool ok() const { return ok_; }

  Node& node(const std::string& label);
  // A veth pair between two nodes, up, with the given addresses ("" for none).
  Link link(Node& a, const std::string& a_cidr, Node& b, const std::string& b_cidr);
  // A link through a vde wire that delays every frame by delay_ms in each direction.
  Link delayed_link(Node& a, const std::string& a_cidr, Node& b, const std::string& b_cidr,
                    int delay_ms);

 private:
  std::string tag_;
  bool ok_ = false;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::unique_ptr<vesk::test::TempDir> dir_;
  int links_ = 0;
};

}  // namespace vesk::lab

#define VESK_NEED_LAB(lab)                                      \
  do {                                                          \
    VESK_NEED_ROOT();                                           \
    if (!(lab).ok()) GTEST_SKIP() << "network lab unavailable"; \
  } while (0)

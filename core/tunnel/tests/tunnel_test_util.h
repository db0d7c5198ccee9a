// Helpers of the tunnel tests: test chains under the pinned test roots, child processes
// (openssl s_server, the test PoP) and loopback addresses.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::tunnel_test {

// A root / intermediate / leaf chain made under pinned test root 1, plus the bad variants a
// pinning test needs. Files live in `dir`.
struct TestChain {
  std::string dir;
  std::string root;  // root.pem (self-signed, pinned key)
  std::string leaf;  // leaf.pem, leaf.key: the PoP's certificate
  std::string leaf_key;
  std::string chain;  // intermediate + root, as a server sends them after the leaf
  std::string rogue;  // rogue.pem, signed by the leaf (not a CA), key rogue.key
  std::string rogue_key;
  std::string rogue_chain;  // leaf + intermediate + root
  std::string other_leaf;   // other-leaf.pem under an unpinned root
  std::string other_leaf_key;
  std::string other_chain;
  std::string root_key;  // the pinned key itself, for a single-certificate server
};

// Makes the chain with the openssl tool; false when a step failed.
bool make_test_chain(const std::string& dir, TestChain* out);

// A child process started with /bin/sh -c, its output in a file; killed on destruction.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  bool start(const std::string& command, const std::string& output_path);
  void stop();
  bool running() const { return pid_ > 0; }
  // Waits until the output holds `text`; false after `ms`.
  bool wait_output(const std::string& text, int ms) const;
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string output_path_;
};

// A port that was free on 127.0.0.1 a moment ago.
uint16_t free_port(int type);
sockaddr_in loopback(uint16_t port);

}  // namespace vesk::tunnel_test

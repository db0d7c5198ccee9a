// Test chains of the tunnel tests, made under the pinned test roots.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "test_support.h"
#include "vesk-unique.h"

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
  // impostor-leaf.pem: signed by an unpinned key under a root that takes the pinned root's
  // name, without an authority key identifier, so only its signature tells it apart.
  std::string impostor_leaf;
  std::string impostor_leaf_key;
  std::string root_key;  // the pinned key itself, for a single-certificate server
};

// Makes the chain with the openssl tool; false when a step failed.
bool make_test_chain(const std::string& dir, TestChain* out);

// The chain a whole test suite shares, in a temporary folder of its own: made in
// SetUpTestSuite, dropped in TearDownTestSuite.
class SuiteChain {
 public:
  bool make() {
    dir_ = std::make_unique<vesk::test::TempDir>();
    chain_ = std::make_unique<TestChain>();
    return make_test_chain(dir_->path(), chain_.get());
  }
  void drop() {
    chain_.reset();
    dir_.reset();
  }
  const TestChain& operator*() const { return *chain_; }

 private:
  std::unique_ptr<vesk::test::TempDir> dir_;
  std::unique_ptr<TestChain> chain_;
};

}  // namespace vesk::tunnel_test

namespace vesk::tunnel_test {

// A UDP socket bound on loopback that never answers; its port (host order) into *port.
vesk::UniqueFd silent_udp_socket(uint16_t* port);

// The test PoP as a child process, with its control FIFO.
class PopProcess {
 public:
  // Starts it with the chain's leaf listening on address:port (0 picks a free one); prefix runs
  // it elsewhere ("ip netns exec NS "), tun names its tun device (none when empty). False, with a
  // test failure, when it did not come up.
  bool start(const TestChain& chain, bool dtls, const std::string& address, uint16_t port,
             const std::string& prefix = "", const std::string& tun = "");
  uint16_t port() const { return port_; }
  // Options added to the PoP's command line at the next start.
  std::string extra_args;
  // Writes a control line and waits for the PoP to confirm it.
  bool control(const std::string& line);
  bool saw(const std::string& text,
           std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;
  std::string output() const { return child_.output(); }
  // Lines of the output that start with prefix.
  int lines(const std::string& prefix) const;
  void stop() { child_.stop(); }

 private:
  vesk::test::TempDir dir_;
  vesk::test::Child child_;
  vesk::UniqueFd control_;
  uint16_t port_ = 0;
};

}  // namespace vesk::tunnel_test

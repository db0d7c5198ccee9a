// Test chains of the tunnel tests, made under the pinned test roots.
#pragma once

#include <string>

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

}  // namespace vesk::tunnel_test

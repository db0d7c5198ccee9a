// unbound with its DNS64 module (RFC 6147) inside a test's network namespace: the resolver of
// a NAT64 network. It answers on 127.0.0.1:53 from a dnsmasq behind it (127.0.0.1:5353) that
// holds the test's records, synthesising AAAA answers under the prefix for names that have only
// A records; the namespace's own resolv.conf names it. Without dns64 it is a plain forwarder.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace vesk::test {

struct Dns64ResolverOptions {
  bool dns64 = true;
  std::string prefix = "64:ff9b::/96";
};

class Dns64Resolver {
 public:
  // records: (full name, IPv4 or IPv6 address); a name may have several.
  Dns64Resolver(const Netns& netns, const std::vector<std::pair<std::string, std::string>>& records,
                const Dns64ResolverOptions& options = {});
  ~Dns64Resolver();
  Dns64Resolver(const Dns64Resolver&) = delete;
  Dns64Resolver& operator=(const Dns64Resolver&) = delete;

  bool ok() const { return ok_; }

  // As DnsResponder::run_client: fn runs inside the namespace, seeing its resolv.conf.
  int run_client(const std::function<int()>& fn) const;

  // The questions unbound was asked since start, from its query log ("ipv4only.arpa. AAAA").
  std::vector<std::string> questions() const;

 private:
  const Netns& netns_;
  TempDir dir_;
  std::string etc_dir_;
  int dnsmasq_pid_ = -1;
  int unbound_pid_ = -1;
  bool ok_ = false;
};

}  // namespace vesk::test

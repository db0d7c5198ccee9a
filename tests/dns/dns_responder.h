// dnsmasq serving fixed records on 127.0.0.1:53 inside a test's network namespace. The
// namespace gets its own resolv.conf (/etc/netns/<name>/resolv.conf, as `ip netns exec` uses
// it) naming that server and carrying a search list, so programs in the namespace see a
// resolver configuration of the test's making and the host's stays untouched.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace vesk::test {

struct DnsResponderOptions {
  std::string search;                        // the resolv.conf search list ("" for none)
  std::string listen_address = "127.0.0.1";  // an address of the server's namespace
  const Netns* client = nullptr;  // whose resolv.conf names the server; null: the server's own
  // Further dnsmasq options, e.g. "--cname=alias,target" or "--txt-record=name,text".
  std::vector<std::string> extra_options;
};

// Runs fn on a thread that is inside the namespace and sees resolv_conf (a file) as
// /etc/resolv.conf (a mount namespace of that thread's own); threads fn starts inherit both.
// Returns fn's result, or -1 (with a test failure) when the thread could not enter them.
int run_with_resolv_conf(const Netns& netns, const std::string& resolv_conf,
                         const std::function<int()>& fn);

class DnsResponder {
 public:
  // records: full name -> IPv4 or IPv6 address.
  DnsResponder(const Netns& netns, std::map<std::string, std::string> records,
               const DnsResponderOptions& options);
  DnsResponder(const Netns& netns, std::map<std::string, std::string> records,
               const std::string& search)
      : DnsResponder(netns, std::move(records), DnsResponderOptions{search}) {}
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool ok() const { return ok_; }

  // Runs fn on a thread that is inside the client namespace and sees its resolv.conf as
  // /etc/resolv.conf (a mount namespace of that thread's own); threads fn starts inherit both.
  // Returns fn's result, or -1 (with a test failure) when the thread could not enter them.
  int run_client(const std::function<int()>& fn) const;

 private:
  const Netns& client_;
  TempDir dir_;
  std::string etc_dir_;
  int pid_ = -1;
  bool ok_ = false;
};

}  // namespace vesk::test

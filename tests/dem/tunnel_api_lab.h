// The in-tunnel API as the monitoring daemon meets it, with real resolution: a lab of two
// namespaces joined by one link (client 10.1.0.1, server 10.1.0.2), dnsmasq in the client's
// answering the API's names, and the HTTPS stand-in listening on every address of the server's
// namespace, its test CA trusted through SSL_CERT_FILE. The names:
//   "api.test"     10.1.0.2, the one private address (fetched)
//   "public.test"  203.0.113.5, a public address (refused by the private-address gate)
//   "two.test"     10.1.0.2 and 10.1.0.3 (refused: not exactly one address)
//   "loop.test"    127.0.0.1, this machine itself (never probed)
//   "self.test"    10.1.0.1, the client's own LAN address (never probed either)
// Needs root and the lab's tools; the user checks with VESK_NEED_LAB(fixture.lab()) before
// anything else. Code run through runClient resolves with the client namespace's resolver, and
// its sockets live in that namespace; threads it starts inherit both.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "dns_responder.h"
#include "https_server.h"
#include "lab.h"

namespace vesk::dem::test {

class TunnelApiLab {
 public:
  explicit TunnelApiLab(const std::string& tag) : lab_(tag) {
    if (!lab_.ok()) return;
    auto& client = lab_.node("c");
    auto& server = lab_.node("s");
    lab_.link(client, "10.1.0.1/24", server, "10.1.0.2/24");
    if (!lab_.ok()) return;
    vesk::test::write_file(dir_.file("hosts"), "10.1.0.2 two.test\n10.1.0.3 two.test\n");
    vesk::test::DnsResponderOptions dnsOptions;
    dnsOptions.extra_options = {"--addn-hosts=" + dir_.file("hosts")};
    dns_ = std::make_unique<vesk::test::DnsResponder>(
        client.ns(),
        std::map<std::string, std::string>{{"api.test", "10.1.0.2"},
                                           {"public.test", "203.0.113.5"},
                                           {"loop.test", "127.0.0.1"},
                                           {"self.test", "10.1.0.1"}},
        dnsOptions);
    vesk::test::HttpsServerOptions options;
    options.names = {"api.test", "public.test", "two.test"};
    options.address = "0.0.0.0";
    options.netns = server.netns();
    server_ = std::make_unique<vesk::test::HttpsServer>(options);
    ok_ = dns_->ok() && server_->start();
    // Before the process's first TLS exchange, which reads the store once; every stand-in of
    // the process shares this CA.
    if (ok_) setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  }

  vesk::lab::Lab& lab() { return lab_; }
  // False (with a test failure from the part that failed) when the DNS responder or the
  // stand-in did not start.
  bool ok() const { return ok_; }
  vesk::test::HttpsServer& server() { return *server_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(server_->port()); }

  // Runs fn in the client namespace with its resolver, on a thread of its own, and waits.
  void runClient(const std::function<void()>& fn) const {
    dns_->run_client([&] {
      fn();
      return 0;
    });
  }

 private:
  vesk::lab::Lab lab_;
  vesk::test::TempDir dir_;
  std::unique_ptr<vesk::test::DnsResponder> dns_;
  std::unique_ptr<vesk::test::HttpsServer> server_;
  bool ok_ = false;
};

}  // namespace vesk::dem::test

// The probes' test network: a client namespace (10.71.0.1) and a server namespace (10.71.0.2 and
// 10.71.0.3) on one veth link, with servers of the tests' choosing started in the server
// namespace and the probes run from the client's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lab.h"
#include "test_support.h"

namespace vesk::diag::test {

inline constexpr char kClientAddress[] = "10.71.0.1";
inline constexpr char kServerAddress[] = "10.71.0.2";
inline constexpr char kSecondServerAddress[] = "10.71.0.3";

class ProbeLab {
 public:
  ProbeLab();
  bool ok() const { return lab_.ok(); }
  vesk::lab::Node& client() { return client_; }
  vesk::lab::Node& server() { return server_; }
  const vesk::lab::Link& link() const { return link_; }

  // Starts a command in the server namespace, its output in a file of the lab; when ready is not
  // empty, waits until the output holds it. Null (with a test failure) when it does not start.
  std::unique_ptr<vesk::test::Child> serve(const std::string& command,
                                           const std::string& ready = "");
  // A socat TCP listener on address:port that accepts and holds every connection without a word
  // (-d -d: its output names each connection it accepts).
  std::unique_ptr<vesk::test::Child> silentListener(const std::string& address, uint16_t port);

  // Runs fn in the client namespace.
  void inClient(const std::function<void()>& fn) { client_.run(fn); }
  // The same with hosts (a file's content) as /etc/hosts: a mount namespace of the thread's own,
  // which the threads fn starts share. No fork, so it suits tests with server threads running.
  void inClientWithHosts(const std::string& hosts, const std::function<void()>& fn);

  const vesk::test::TempDir& dir() const { return dir_; }

 private:
  vesk::lab::Lab lab_;
  vesk::lab::Node& client_;
  vesk::lab::Node& server_;
  vesk::lab::Link link_;
  vesk::test::TempDir dir_;
  int children_ = 0;
};

// Milliseconds since start.
inline int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace vesk::diag::test

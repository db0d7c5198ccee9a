/*
 * Builds a two-stage resolver inside a network namespace: unbound on port 53 takes the client's
 * questions and forwards them to a dnsmasq on port 5353 that holds the records. The constructor
 * starts them back to front and sets ok_ only when a lookup passes through the whole chain. The
 * destructor undoes whatever was reached, and the questions are recovered from unbound's log.
 */
#include "dns64_resolver.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "dns_responder.h"

namespace vesk::test {

namespace {

constexpr char kReadyName[] = "dns64-ready.test";

// atoi gives 0 for an empty file, which the callers' "> 0" checks take as not written yet.
int read_pid(const std::string& path) { return atoi(read_file(path).c_str()); }

}  // namespace

Dns64Resolver::Dns64Resolver(const Netns& netns,
                             const std::vector<std::pair<std::string, std::string>>& records,
                             const Dns64ResolverOptions& options)
    : netns_(netns) {
  if (!netns.ok()) return;
  std::string dnsmasq_pid = dir_.file("dnsmasq.pid");
  // --local=/#/ keeps every name local: one without a record gets a negative answer and is never
  // forwarded.
  std::string command =
      "dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --no-poll --bind-interfaces "
      "--listen-address=127.0.0.1 --port=5353 --local=/#/ --user=root --group=root --pid-file=" +
      dnsmasq_pid;
  for (const auto& [name, address] : records) {
    command.append(" --host-record=").append(name).append(",").append(address);
  }
  // A name of the fixture's own for its readiness probe (glibc asks nothing for some names).
  command += " --host-record=" + std::string(kReadyName) + ",127.0.0.9";
  std::string out;
  if (netns.exec(command, &out) != 0) {
    ADD_FAILURE() << "dnsmasq did not start: " << out;
    return;
  }
  // The pid is stored in the member while polling, so the destructor can stop dnsmasq even if a
  // later step fails.
  if (!eventually([&] { return (dnsmasq_pid_ = read_pid(dnsmasq_pid)) > 0; })) {
    ADD_FAILURE() << "dnsmasq wrote no pid file";
    return;
  }

  std::string unbound_pid = dir_.file("unbound.pid");
  std::ostringstream conf;
  // The forwarder is on loopback, which unbound refuses to query by default, hence
  // do-not-query-localhost. log-queries writes the lines that questions() parses.
  conf << "server:\n"
       << "  interface: 127.0.0.1\n  port: 53\n  do-ip6: no\n"
       << "  do-daemonize: yes\n  username: \"\"\n  chroot: \"\"\n"
       << "  directory: \"" << dir_.path() << "\"\n"
       << "  pidfile: \"" << unbound_pid << "\"\n"
       << "  logfile: \"" << dir_.file("unbound.log") << "\"\n"
       << "  use-syslog: no\n  verbosity: 1\n  log-queries: yes\n"
       << "  do-not-query-localhost: no\n  access-control: 127.0.0.0/8 allow\n"
       // unbound answers these itself by default (RFC 6761 names); the tests' records live there.
       << "  local-zone: \"arpa.\" nodefault\n  local-zone: \"test.\" nodefault\n"
       << "  module-config: \"" << (options.dns64 ? "dns64 iterator" : "iterator") << "\"\n";
  if (options.dns64) conf << "  dns64-prefix: " << options.prefix << "\n";
  conf << "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.1@5353\n";
  write_file(dir_.file("unbound.conf"), conf.str());
  if (netns.exec("unbound -c " + dir_.file("unbound.conf"), &out) != 0) {
    ADD_FAILURE() << "unbound did not start: " << out;
    return;
  }
  if (!eventually([&] { return (unbound_pid_ = read_pid(unbound_pid)) > 0; })) {
    ADD_FAILURE() << "unbound wrote no pid file";
    return;
  }

  etc_dir_ = "/etc/netns/" + netns.name();
  std::error_code ec;
  std::filesystem::create_directories(etc_dir_, ec);
  // One attempt of one second keeps a failed lookup short, so the readiness poll below can soon
  // try again.
  write_file(etc_dir_ + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  // Ready once a record answers through the namespace's own resolver configuration.
  std::string probe = "getent hosts " + std::string(kReadyName) + " >/dev/null";
  ok_ = eventually([&] { return netns.exec(probe) == 0; });
  if (!ok_) ADD_FAILURE() << "unbound does not answer: " << read_file(dir_.file("unbound.log"));
}

Dns64Resolver::~Dns64Resolver() {
  // The check matters beyond tidiness: kill() with 0 signals the caller's own process group, and
  // with -1 every process it may signal.
  if (unbound_pid_ > 0) kill(unbound_pid_, SIGTERM);
  if (dnsmasq_pid_ > 0) kill(dnsmasq_pid_, SIGTERM);
  if (!etc_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(etc_dir_, ec);
  }
}

int Dns64Resolver::run_client(const std::function<int()>& fn) const {
  return run_with_resolv_conf(netns_, etc_dir_ + "/resolv.conf", fn);
}

std::vector<std::string> Dns64Resolver::questions() const {
  std::vector<std::string> out;
  std::istringstream log(read_file(dir_.file("unbound.log")));
  std::string line;
  // "[time] unbound[pid:0] info: 127.0.0.1 ipv4only.arpa. AAAA IN"
  while (std::getline(log, line)) {
    // The sample line yields "ipv4only.arpa. AAAA": the text after the client address, less the
    // final " IN". Repeats stay, in log order, and the constructor's readiness lookups are among
    // them.
    size_t at = line.find("info: 127.0.0.1 ");
    if (at == std::string::npos || line.size() < 3 ||
        line.compare(line.size() - 3, 3, " IN") != 0) {
      continue;
    }
    size_t start = at + strlen("info: 127.0.0.1 ");
    out.push_back(line.substr(start, line.size() - 3 - start));
  }
  return out;
}

}  // namespace vesk::test

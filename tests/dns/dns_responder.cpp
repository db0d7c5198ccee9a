/*
 * Starts dnsmasq in the server's namespace, gives the client namespace a resolv.conf that names
 * it, and runs test code on a thread that sees that file. The constructor writes the file first,
 * then starts the daemon, waits for its pid and for a first answer; ok_ turns true at the end of
 * that path. The destructor undoes both by pid_ and etc_dir_, so those are set as soon as there is
 * something to undo.
 */
#include "dns_responder.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "vesk-unique.h"

namespace vesk::test {

DnsResponder::DnsResponder(const Netns& netns, std::map<std::string, std::string> records,
                           const DnsResponderOptions& options)
    : client_(options.client != nullptr ? *options.client : netns) {
  if (!netns.ok() || !client_.ok()) return;
  const std::string& search = options.search;
  etc_dir_ = "/etc/netns/" + client_.name();
  std::error_code ec;
  std::filesystem::create_directories(etc_dir_, ec);
  std::string conf = "nameserver " + options.listen_address + "\noptions timeout:1 attempts:1\n";
  if (!search.empty()) conf += "search " + search + "\n";
  write_file(etc_dir_ + "/resolv.conf", conf);

  std::string pid_file = dir_.file("dnsmasq.pid");
  std::string command =
      "dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --no-poll --bind-interfaces "
      "--listen-address=" +
      options.listen_address +
      " --port=53 --local=/#/ --user=root --group=root --pid-file=" + pid_file;
  for (const auto& [name, address] : records) {
    command.append(" --host-record=").append(name).append(",").append(address);
  }
  for (const std::string& option : options.extra_options) command += " '" + option + "'";
  std::string out;
  if (netns.exec(command, &out) != 0) {
    ADD_FAILURE() << "dnsmasq did not start: " << out;
    return;
  }
  // Text without a leading number makes atoi give 0, so an empty pid file keeps the wait going.
  if (!eventually([&] { return (pid_ = atoi(read_file(pid_file).c_str())) > 0; })) {
    ADD_FAILURE() << "dnsmasq wrote no pid file";
    return;
  }
  // Ready once a record answers through the namespace's own resolver configuration.
  std::string probe =
      records.empty() ? "" : "getent hosts " + records.begin()->first + " >/dev/null";
  ok_ = probe.empty() || eventually([&] { return client_.exec(probe) == 0; });
  if (!ok_) ADD_FAILURE() << "dnsmasq does not answer";
}

DnsResponder::~DnsResponder() {
  // The guard matters: kill() with 0 signals the caller's own process group, and with -1 every
  // process it may signal.
  if (pid_ > 0) kill(pid_, SIGTERM);
  if (!etc_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(etc_dir_, ec);
  }
}

int run_with_resolv_conf(const Netns& netns, const std::string& resolv_conf,
                         const std::function<int()>& fn) {
  std::string ns_path = "/run/netns/" + netns.name();
  int result = -1;
  // Network and mount namespaces are per thread: this one (and the threads it starts) sees the
  // namespace's network and resolver configuration, the rest of the process keeps the host's.
  std::thread client([&] {
    vesk::UniqueFd ns(open(ns_path.c_str(), O_RDONLY | O_CLOEXEC));
    bool entered = ns && setns(ns.get(), CLONE_NEWNET) == 0;
    ns.reset();
    // The order counts: a mount namespace of its own first, then private propagation, and the bind
    // mount last. With shared propagation the bind could spread to the host's /etc/resolv.conf.
    if (!entered || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "cannot enter the client namespace " << netns.name();
      return;
    }
    result = fn();
  });
  client.join();
  return result;
}

int DnsResponder::run_client(const std::function<int()>& fn) const {
  return run_with_resolv_conf(client_, etc_dir_ + "/resolv.conf", fn);
}

}  // namespace vesk::test

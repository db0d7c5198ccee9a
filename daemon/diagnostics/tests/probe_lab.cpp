/*
 * Builds a two-node network when constructed, then starts servers on one side and runs test code
 * on the other. The constructor stops early when the lab cannot be set up, so callers check ok()
 * before they use the link. Server outputs and hosts files share one counter, which keeps their
 * names in the common directory distinct.
 */
#include "probe_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include <thread>

#include "vesk-unique.h"

namespace vesk::diag::test {

ProbeLab::ProbeLab() : lab_("dg"), client_(lab_.node("c")), server_(lab_.node("s")) {
  if (!lab_.ok()) return;
  link_ = lab_.link(client_, std::string(kClientAddress) + "/24", server_,
                    std::string(kServerAddress) + "/24");
  server_.address(link_.b_if, std::string(kSecondServerAddress) + "/24");
}

std::unique_ptr<vesk::test::Child> ProbeLab::serve(const std::string& command,
                                                   const std::string& ready) {
  auto child = std::make_unique<vesk::test::Child>();
  const std::string output = dir_.file("server-" + std::to_string(children_++) + ".out");
  if (!child->start("ip netns exec " + server_.netns() + " " + command, output)) {
    ADD_FAILURE() << "cannot start " << command;
    return nullptr;
  }
  if (!ready.empty() && !child->wait_output(ready, std::chrono::seconds(10))) {
    ADD_FAILURE() << command << " did not get ready: " << child->output();
    return nullptr;
  }
  return child;
}

std::unique_ptr<vesk::test::Child> ProbeLab::silentListener(const std::string& address,
                                                            uint16_t port) {
  return serve("socat -d -d TCP-LISTEN:" + std::to_string(port) + ",bind=" + address +
                   ",reuseaddr,fork SYSTEM:'sleep 30'",
               "listening on");
}

void ProbeLab::inClientWithHosts(const std::string& hosts, const std::function<void()>& fn) {
  const std::string file = dir_.file("hosts-" + std::to_string(children_++));
  vesk::test::write_file(file, hosts);
  // setns and unshare act on the calling thread alone, so a short-lived thread enters the
  // namespaces and the caller stays in its own.
  std::thread client([&] {
    vesk::UniqueFd ns(::open(("/run/netns/" + client_.netns()).c_str(), O_RDONLY | O_CLOEXEC));
    // The mounts are made private before the bind: with shared propagation, the new /etc/hosts
    // would show up outside this mount namespace too.
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "cannot enter the client namespace with a hosts file of its own";
      return;
    }
    fn();
  });
  client.join();
}

}  // namespace vesk::diag::test

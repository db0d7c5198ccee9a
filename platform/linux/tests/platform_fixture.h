// What the platform tests share: a forked child with a network namespace and private copies
// of /etc and /run (so DNS files, os-release fixtures and fake tools never reach the host), and
// readers of the kernel's state through iproute2.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "lab.h"
#include "test_support.h"

namespace vesk::platform_test {

// A dotted IPv4 text as an address in network byte order.
uint32_t ip(const char* text);

// Runs body in a forked child that has entered the namespace named netns and sees /etc, /run
// and /opt (the daemon's data directory) as overlays on a private tmpfs. body uses the usual gtest
// checks; the child's failures are printed by the child and reported back. Returns "ok" when body
// passed.
std::string in_private_system(const std::string& netns, const std::function<void()>& body);

// The main table's IPv4 routes of a namespace, one text per route:
// "<dst> via <gateway> dev <dev> metric <n> proto <protocol>" (parts absent from the route left
// out), as `ip -j route show table main` reports them.
std::set<std::string> routes_of(const vesk::lab::Node& node);
// The same for the calling process's own namespace (inside in_private_system).
std::set<std::string> routes_here();

// Writes an executable shell script.
void write_script(const std::string& path, const std::string& body);

// Lowers (false) or restores (true) CAP_NET_ADMIN in the calling thread's effective set.
bool set_net_admin(bool effective);

}  // namespace vesk::platform_test

/*
 * Turns text and shell output into values the platform tests can compare. Both route readers run
 * the same iproute2 command, one through a lab node and one in the calling process, and share one
 * JSON parser, so their sets are directly comparable. The other helpers write files or change the
 * calling thread's capabilities.
 */
#include "platform_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "vesk-unique.h"

namespace vesk::platform_test {

uint32_t ip(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

std::string in_private_system(const std::string& netns, const std::function<void()>& body) {
  return vesk::test::in_private_system(netns, body);
}

namespace {

std::set<std::string> parse_routes(const std::string& out) {
  std::set<std::string> routes;
  // With exceptions off, bad JSON gives a discarded value, which is not an array and so ends in
  // the failure below.
  nlohmann::json list = nlohmann::json::parse(out, nullptr, false);
  if (!list.is_array()) {
    ADD_FAILURE() << "ip -j route: " << out;
    return routes;
  }
  for (const auto& route : list) {
    std::string text = route.value("dst", "?");
    if (route.contains("gateway")) text += " via " + route["gateway"].get<std::string>();
    if (route.contains("dev")) text += " dev " + route["dev"].get<std::string>();
    if (route.contains("metric")) text += " metric " + std::to_string(route["metric"].get<int>());
    if (route.contains("protocol")) text += " proto " + route["protocol"].get<std::string>();
    routes.insert(text);
  }
  return routes;
}

}  // namespace

std::set<std::string> routes_of(const vesk::lab::Node& node) {
  std::string out;
  if (!node.sh("ip -j route show table main", &out)) return {};
  return parse_routes(out);
}

std::set<std::string> routes_here() {
  std::string out;
  if (vesk::test::run_command("ip -j route show table main", &out) != 0) {
    ADD_FAILURE() << "ip route: " << out;
    return {};
  }
  return parse_routes(out);
}

void write_script(const std::string& path, const std::string& body) {
  vesk::test::write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

bool set_net_admin(bool effective) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 capability sets are 64 bits wide and need two of these structs; CAP_NET_ADMIN lies
  // in the first.
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  if (effective) {
    data[0].effective |= 1u << CAP_NET_ADMIN;
  } else {
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
  }
  // The permitted set goes back as it was read, which is what allows a later call to raise the
  // capability again.
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace vesk::platform_test

/*
 * Checks how service addresses follow from an IPv4 range, when the fixed legacy addresses apply,
 * and when the identity host is looked up. Addresses are kept in network byte order, and small
 * helpers turn them to and from dotted text so that expectations are readable. The addresses are
 * process-wide state, so a test first sets the identity service and calls init_pop_services, and
 * only then updates or reads. The lookup test does its work in a child process, which keeps its
 * mounts and its state away from the other tests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "vesk-pop-services.h"

namespace {

using vesk::test::LogCapture;
using vesk::test::TempDir;

uint32_t ip(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

std::string text(uint32_t address) {
  char buffer[INET_ADDRSTRLEN] = "";
  in_addr in{};
  in.s_addr = address;
  return inet_ntop(AF_INET, &in, buffer, sizeof(buffer));
}

// The position in the list is the type number, so the second entry belongs to type 1. Comparing
// whole lists also fails when a type is added or removed.
std::vector<std::string> table() {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(cps_type_number));
  for (int type = 0; type < cps_type_number; ++type)
    out.push_back(text(pop_services_get_address(type)));
  return out;
}

TEST(PopServices, RangesPlaceTheServices) {
  // The pinned identity address fills the last slot. It belongs to no range, so it is the same in
  // both tables below.
  pop_services_set_identity_service("", ip("10.9.9.9"));
  init_pop_services(false);
  EXPECT_EQ(table(), (std::vector<std::string>{"10.254.254.1", "10.254.254.5", "10.254.254.1",
                                               "10.254.254.253", "10.254.254.2", "10.254.254.6",
                                               "10.254.254.3", "10.254.254.13", "10.254.254.12",
                                               "10.254.254.252", "10.9.9.9"}));
  EXPECT_TRUE(pop_services_is_legacy());
  EXPECT_EQ(text(pop_services_get_address(POP_SERVICE_WEB_SERVER)), "10.254.254.253");

  LogCapture log;
  ASSERT_EQ(update_pop_services_addresses(ipv4_range{ip("10.41.0.0"), ip("10.41.0.255")}), 1);
  EXPECT_EQ(table(), (std::vector<std::string>{"10.41.0.1", "10.41.0.2", "10.41.0.3", "10.41.0.4",
                                               "10.41.0.5", "10.41.0.6", "10.41.0.7", "10.41.0.8",
                                               "10.41.0.9", "10.41.0.10", "10.9.9.9"}));
  EXPECT_FALSE(pop_services_is_legacy());
  EXPECT_EQ(pop_services_get_range().first, ip("10.41.0.0"));
  EXPECT_EQ(update_pop_services_addresses(ipv4_range{ip("10.41.0.0"), ip("10.41.0.255")}), 0);
  EXPECT_TRUE(log.contains("no need to update (legacy values)"));

  // All zeros: the default range and its places come back.
  EXPECT_EQ(update_pop_services_addresses(ipv4_range{0, 0}), 1);
  EXPECT_TRUE(pop_services_is_legacy());
  EXPECT_EQ(text(pop_services_get_address(1)), "10.254.254.5");
  EXPECT_EQ(update_pop_services_addresses(ipv4_range{0, 0}), 0);

  // Valid types run from 0 to cps_type_number - 1; the neighbours on both sides give the zero
  // address.
  EXPECT_EQ(pop_services_get_address(-1), 0u);
  EXPECT_EQ(pop_services_get_address(cps_type_number), 0u);
}

// The identity host is looked up through the system resolver: here a hosts file of the test's
// own, in a mount and network namespace where no DNS server can answer.
TEST(PopServices, IdentityAddressIsResolvedOnlyWhenAsked) {
  VESK_NEED_ROOT();
  TempDir dir;
  vesk::test::write_file(dir.file("hosts"), "10.77.0.5 id4.test\nfd00::5 id6.test\n");
  vesk::test::write_file(dir.file("resolv.conf"),
                         "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  // unshare changes the process that calls it, so this runs in a child, and the findings come back
  // as one string for the parent to check.
  std::string verdict = vesk::test::run_in_child([&]() -> std::string {
    // The order matters: the mounts are made private before the two binds, or the binds could
    // spread back to the parent namespace. The chain stops at the first failure.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount(dir.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
            0) {
      return "cannot set up the namespaces";
    }
    std::string out;
    auto identity = [&] { return text(pop_services_get_address(POP_SERVICE_IDENTITY)); };
    // The pinned address differs from the one in the hosts file, so each printed address shows
    // which source was used.
    pop_services_set_identity_service("id4.test", ip("10.9.9.9"));
    init_pop_services(true);
    out += identity() + " ";
    init_pop_services(false);  // keeps what is there
    out += identity() + " ";
    update_pop_services_addresses(ipv4_range{ip("10.41.0.0"), ip("10.41.0.255")});
    out += identity() + " ";  // a new range drops the resolved address
    pop_services_set_identity_service("id6.test", ip("10.9.9.9"));
    init_pop_services(true);
    out += identity() + " ";  // only an IPv6 address: the pinned one
    out += std::to_string(vesk_get_yux_address());
    return out;
  });
  EXPECT_EQ(verdict, "10.77.0.5 10.77.0.5 10.9.9.9 10.9.9.9 0");
}

}  // namespace

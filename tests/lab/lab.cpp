/*
 * Builds test networks by running ip, nft and vde commands inside network namespaces. A Lab
 * creates a Node the first time its label is asked for, then joins two nodes by a veth pair or a
 * pair of taps with a delaying wire between them. Setup failures clear the Lab's ok_, which
 * nothing sets again after the constructor, so one check after building covers those steps. Nodes
 * run their commands through sh(), which turns a non-zero exit into a test failure.
 */
#include "lab.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace vesk::lab {

namespace {

// The inet family sees IPv4 and IPv6 alike, so one table serves matches of either kind.
constexpr const char* kNftTable = "inet vesklab";

// A daemon's socket appears once it serves; the bound holds on a loaded machine.
bool wait_for_path(const std::string& path) {
  return vesk::test::eventually([&] { return std::filesystem::exists(path); },
                                std::chrono::seconds(10));
}

}  // namespace

// The namespace name is built from label before label is moved away; this relies on netns_ being
// declared before label_ in the class.
Node::Node(const std::string& tag, std::string label)
    : netns_("lab" + tag + label), label_(std::move(label)) {}

Node::~Node() {
  for (int fd : fds_) close(fd);
}

int Node::try_sh(const std::string& command, std::string* output) const {
  return netns_.exec(command, output);
}

// Output is captured even when the caller wants none, because the failure message quotes it.
bool Node::sh(const std::string& command, std::string* output) const {
  std::string out;
  int rc = netns_.exec(command, &out);
  if (output != nullptr) *output = out;
  if (rc != 0) ADD_FAILURE() << "[" << label_ << "] " << command << ": " << out;
  return rc == 0;
}

// For IPv6, nodad skips duplicate address detection. Without it the address stays tentative for a
// while, and a bind right after this call could fail.
bool Node::address(const std::string& ifname, const std::string& cidr) const {
  return sh("ip addr add " + cidr + " dev " + ifname +
            (cidr.find(':') != std::string::npos ? " nodad" : ""));
}

bool Node::route(const std::string& spec) const { return sh("ip route add " + spec); }

bool Node::unreachable(const std::string& prefix) const {
  return sh(std::string(prefix.find(':') != std::string::npos ? "ip -6" : "ip") +
            " route add unreachable " + prefix);
}

// The table and its two chains are made at the first drop and remembered in nft_ready_, which is
// why this const method casts const away. The single quotes keep the shell from reading the
// semicolons in the chain definitions.
bool Node::drop(const std::string& match) const {
  auto* self = const_cast<Node*>(this);
  if (!nft_ready_) {
    std::string table = kNftTable;
    if (!sh("nft add table " + table + " && nft add chain " + table +
            " in '{ type filter hook input priority 0; }' && nft add chain " + table +
            " out '{ type filter hook output priority 0; }'")) {
      return false;
    }
    self->nft_ready_ = true;
  }
  return sh(std::string("nft add rule ") + kNftTable + " in " + match + " drop && nft add rule " +
            kNftTable + " out " + match + " drop");
}

// Flushing removes the rules but keeps the table and chains, so nft_ready_ stays true and a later
// drop() can add rules at once.
bool Node::clear_drops() const {
  if (!nft_ready_) return true;
  return sh(std::string("nft flush table ") + kNftTable);
}

int Node::open_tun(const std::string& ifname, const std::string& cidr) {
  int fd = -1;
  // The device belongs to the namespace of the thread that opens it, so the open runs inside; the
  // descriptor then works from any thread of the process.
  run([&] {
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ifreq ifr{};
    // IFF_NO_PI leaves out the packet information header, so reads and writes carry bare IP
    // packets.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      close(fd);
      fd = -1;
    }
  });
  if (fd < 0) {
    ADD_FAILURE() << "cannot open tun " << ifname << " in " << label_;
    return -1;
  }
  // From here the node owns the descriptor and closes it in its destructor, even if a later step
  // returns -1.
  fds_.push_back(fd);
  if (!sh("ip link set " + ifname + " up")) return -1;
  if (!cidr.empty() && !address(ifname, cidr)) return -1;
  return fd;
}

Lab::Lab(const std::string& tag) : tag_(tag) {
  if (!vesk::test::is_root()) return;
  vesk::test::sweep_stale_namespaces();
  ok_ = vesk::test::run_command("command -v ip && command -v nft") == 0;
}

Lab::~Lab() {
  // Cleared by hand because dir_ is declared after nodes_ and would otherwise be destroyed first,
  // while the switches still have their sockets in it.
  nodes_.clear();  // each namespace goes with its links, routes, rules and processes
}

// Nodes are held by pointer, so references handed out earlier stay valid when the vector grows.
Node& Lab::node(const std::string& label) {
  for (auto& n : nodes_) {
    if (n->label() == label) return *n;
  }
  nodes_.push_back(std::make_unique<Node>(tag_, label));
  if (!nodes_.back()->ok()) ok_ = false;
  return *nodes_.back();
}

Link Lab::link(Node& a, const std::string& a_cidr, Node& b, const std::string& b_cidr) {
  // The counter is shared with delayed_link() and keeps names apart when a node has several links:
  // the first link between "c" and "s" gives veth0c and veth0s. Interface names hold at most 15
  // characters, so labels must be short.
  int n = links_++;
  Link link{"veth" + std::to_string(n) + a.label(), "veth" + std::to_string(n) + b.label()};
  std::string out;
  if (vesk::test::run_command("ip link add " + link.a_if + " netns " + a.netns() +
                                  " type veth peer name " + link.b_if + " netns " + b.netns(),
                              &out) != 0) {
    ADD_FAILURE() << "veth " << link.a_if << ": " << out;
    ok_ = false;
    return link;
  }
  a.sh("ip link set " + link.a_if + " up");
  b.sh("ip link set " + link.b_if + " up");
  if (!a_cidr.empty()) a.address(link.a_if, a_cidr);
  if (!b_cidr.empty()) b.address(link.b_if, b_cidr);
  return link;
}

Link Lab::delayed_link(Node& a, const std::string& a_cidr, Node& b, const std::string& b_cidr,
                       int delay_ms) {
  int n = links_++;
  Link link{"tap" + std::to_string(n) + a.label(), "tap" + std::to_string(n) + b.label()};
  if (!dir_) dir_ = std::make_unique<vesk::test::TempDir>();
  std::string sw_a = dir_->file("sw" + std::to_string(n) + "a");
  std::string sw_b = dir_->file("sw" + std::to_string(n) + "b");
  // One switch per side, each with its tap inside that side's namespace, and a wire between
  // the two switches that holds every frame back. All three run inside the namespaces (their
  // sockets are files), so they end with the namespaces.
  if (!a.sh("vde_switch -d -s " + sw_a + " -t " + link.a_if) ||
      !b.sh("vde_switch -d -s " + sw_b + " -t " + link.b_if) || !wait_for_path(sw_a + "/ctl") ||
      !wait_for_path(sw_b + "/ctl") ||
      !a.sh("wirefilter --daemon -v " + sw_a + ":" + sw_b + " -d " + std::to_string(delay_ms))) {
    ok_ = false;
    return link;
  }
  a.sh("ip link set " + link.a_if + " up");
  b.sh("ip link set " + link.b_if + " up");
  if (!a_cidr.empty()) a.address(link.a_if, a_cidr);
  if (!b_cidr.empty()) b.address(link.b_if, b_cidr);
  return link;
}

}  // namespace vesk::lab

// Stand-ins for a set of PoPs as steering probes them: one namespace per PoP behind a link of
// its own from the client's namespace (delayed through a vde wire when asked), each PoP
// answering the DNS TXT status question on its ports with a scripted status text, optionally
// losing a share of the questions (nftables) or answering on its NAT64 address as well. The
// tunnel itself is not served here.
//
//   StatusPopLab lab("probe", {{"fra", "DE", 20}, {"par", "FR", 60}});
//   lab.client().run([&] { /* probes sent from here reach the PoPs */ });
//   lab.address(0);  // "10.77.1.2"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lab.h"
#include "scripted_dns_responder.h"

namespace vesk::lab {

constexpr uint16_t kStatusPrimaryPort = 443;
constexpr uint16_t kStatusSecondaryPort = 1337;

struct StatusPop {
  std::string name;
  std::string country = "DE";
  int delay_ms = 0;      // each way, on the wire
  int loss_percent = 0;  // of the questions reaching the PoP
  // What the PoP says of itself and of the client.
  int state = 1;
  int pop_penalty = 0;
  int load_penalty = 0;
  std::string client_country = "!!";
  std::set<uint16_t> ports = {kStatusPrimaryPort};  // the ports it answers on
  bool nat64 = false;                               // also answers on 64:ff9b::<IPv4>
};

class StatusPopLab {
 public:
  // Answers a question on one port: the TXT text, or none to stay silent.
  using Script =
      std::function<std::optional<std::string>(const vesk::test::DnsQuery& query, uint16_t port)>;

  StatusPopLab(const std::string& tag, std::vector<StatusPop> pops);
  ~StatusPopLab();
  StatusPopLab(const StatusPopLab&) = delete;
  StatusPopLab& operator=(const StatusPopLab&) = delete;

  bool ok() const { return ok_ && lab_.ok(); }
  Node& client() { return *client_; }
  // The PoP's namespace, for serving more than the status question there.
  Node& node(size_t index) { return lab_.node("p" + std::to_string(index + 1)); }
  size_t size() const { return pops_.size(); }
  const StatusPop& pop(size_t index) const { return pops_[index]; }
  // The PoP's IPv4 address, and its NAT64 form.
  std::string address(size_t index) const;
  std::string nat64_address(size_t index) const;
  // The IPv4 address in network order, as candidates hold it.
  uint32_t address_word(size_t index) const;

  // The status text the PoP gives by default: "<ip> <state> <cc> <client cc> <penalty> 0 0 0
  // <name> <load penalty>".
  std::string status_text(size_t index) const;
  // Replaces the PoP's answers (the default answers status_text() on its ports).
  void set_script(size_t index, Script script);
  // Questions the PoP received on a port (over IPv4 and NAT64 together).
  size_t questions(size_t index, uint16_t port) const;

 private:
  struct Responders;

  // The PoP's node linked to the client (delayed, lossy, with a NAT64 address as asked), and
  // its status responders listening; false when a step failed.
  bool link_pop(size_t i, Node& node);
  bool start_responders(size_t i, Node& node);

  Lab lab_;
  Node* client_ = nullptr;
  std::vector<StatusPop> pops_;
  std::vector<std::unique_ptr<Responders>> responders_;
  bool ok_ = false;
};

}  // namespace vesk::lab

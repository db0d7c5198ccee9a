/*
 * Sets up a client namespace and one namespace per PoP, then answers DNS status questions in the
 * PoPs' names. The constructor links and starts the PoPs in order and stops at the first failure,
 * so indexes into responders_ match those of pops_ only as far as setup got; check ok() before
 * using the rest. Each question runs the PoP's current script, which set_script() can replace
 * while the responders are listening.
 */
#include "status_pop_lab.h"

#include <arpa/inet.h>

#include <mutex>

namespace vesk::lab {

using vesk::test::DnsMessage;
using vesk::test::DnsQuery;
using vesk::test::DnsReply;
using vesk::test::ScriptedDnsResponder;

// Members are destroyed in reverse order, so the responders in listening go before the script and
// lock that their answers use.
struct StatusPopLab::Responders {
  std::mutex lock;
  Script script;  // guarded by lock
  std::vector<std::pair<uint16_t, std::unique_ptr<ScriptedDnsResponder>>> listening;
};

StatusPopLab::StatusPopLab(const std::string& tag, std::vector<StatusPop> pops)
    : lab_(tag), pops_(std::move(pops)) {
  if (!lab_.ok()) return;
  client_ = &lab_.node("c");
  for (size_t i = 0; i < pops_.size(); ++i) {
    // The label has to match the one node() builds in the header, or that call would create a new,
    // unlinked namespace.
    Node& node = lab_.node("p" + std::to_string(i + 1));
    if (!link_pop(i, node) || !start_responders(i, node)) return;
  }
  ok_ = true;
}

bool StatusPopLab::link_pop(size_t i, Node& node) {
  const StatusPop& spec = pops_[i];
  std::string subnet = "10.77." + std::to_string(i + 1) + ".";
  Link link = spec.delay_ms > 0 ? lab_.delayed_link(*client_, subnet + "1/24", node,
                                                    subnet + "2/24", spec.delay_ms)
                                : lab_.link(*client_, subnet + "1/24", node, subnet + "2/24");
  // A Link comes back even when linking failed, so the lab's state is what tells.
  if (!lab_.ok()) return false;
  if (spec.nat64) {
    // Addresses of a global scope on both ends, so that the client has a source address for
    // the PoP's NAT64 address.
    std::string v6_subnet = "fd77:" + std::to_string(i + 1) + "::";
    if (!client_->address(link.a_if, v6_subnet + "1/64") ||
        !node.address(link.b_if, v6_subnet + "2/64") ||
        !node.address(link.b_if, nat64_address(i) + "/128") ||
        !client_->sh("ip -6 route add " + nat64_address(i) + "/128 dev " + link.a_if)) {
      return false;
    }
  }
  // With loss_percent 30, the random number from 0 to 99 is below 30 for about 30 in 100
  // questions, and those are dropped. Replies leave from these ports towards the client's own
  // port, so the match on the destination port spares them.
  return spec.loss_percent <= 0 || node.drop("udp dport { 443, 1337 } numgen random mod 100 lt " +
                                             std::to_string(spec.loss_percent));
}

bool StatusPopLab::start_responders(size_t i, Node& node) {
  const StatusPop& spec = pops_[i];
  auto responders = std::make_unique<Responders>();
  responders->script = [this, i](const DnsQuery&, uint16_t port) -> std::optional<std::string> {
    // Both ports are listened on whatever the PoP's set says; a port outside it just stays silent,
    // and a replaced script may still answer there.
    if (pops_[i].ports.count(port) == 0) return std::nullopt;
    return status_text(i);
  };
  // The raw pointer stays good after the move into responders_, since the object itself does not
  // move.
  Responders* shared = responders.get();
  for (uint16_t port : {kStatusPrimaryPort, kStatusSecondaryPort}) {
    ScriptedDnsResponder::Script answer = [shared, port](const DnsQuery& query) {
      Script script;
      {
        // The script is copied under the lock and called outside it, so a slow script does not
        // hold up set_script(), and a script may itself call set_script().
        std::lock_guard<std::mutex> guard(shared->lock);
        script = shared->script;
      }
      std::optional<std::string> text = script(query, port);
      if (!text) return std::vector<DnsReply>{};
      return std::vector<DnsReply>{{DnsMessage::answer_to(query).txt(*text).bytes()}};
    };
    std::vector<std::string> listen = {address(i)};
    if (spec.nat64) listen.push_back(nat64_address(i));
    for (const std::string& at : listen) {
      auto responder = std::make_unique<ScriptedDnsResponder>(at, port, answer, &node.ns());
      if (!responder->ok()) return false;
      responders->listening.emplace_back(port, std::move(responder));
    }
  }
  responders_.push_back(std::move(responders));
  return true;
}

// Defined here because Responders is incomplete in the header.
StatusPopLab::~StatusPopLab() { responders_.clear(); }

std::string StatusPopLab::address(size_t index) const {
  return "10.77." + std::to_string(index + 1) + ".2";
}

std::string StatusPopLab::nat64_address(size_t index) const { return "64:ff9b::" + address(index); }

uint32_t StatusPopLab::address_word(size_t index) const {
  in_addr addr{};
  inet_pton(AF_INET, address(index).c_str(), &addr);
  return addr.s_addr;
}

std::string StatusPopLab::status_text(size_t index) const {
  const StatusPop& p = pops_[index];
  return address(index) + " " + std::to_string(p.state) + " " + p.country + " " + p.client_country +
         " " + std::to_string(p.pop_penalty) + " 0 0 0 " + p.name + " " +
         std::to_string(p.load_penalty);
}

// Takes effect from the next question; one being answered keeps its copy. The script must hold a
// callable, as it is called unchecked.
void StatusPopLab::set_script(size_t index, Script script) {
  std::lock_guard<std::mutex> guard(responders_[index]->lock);
  responders_[index]->script = std::move(script);
}

size_t StatusPopLab::questions(size_t index, uint16_t port) const {
  size_t count = 0;
  // A NAT64 PoP has two responders per port, so their counts are added up.
  for (const auto& [at_port, responder] : responders_[index]->listening) {
    if (at_port == port) count += responder->query_count();
  }
  return count;
}

}  // namespace vesk::lab

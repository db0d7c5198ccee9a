#include "vesk-pop-address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "SteeringSegment.h"
#include "VeskDns.h"
#include "steering-build-config.h"
#include "vesk-dns-query.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"

namespace {

log_desc& ld = ld_resolver;

constexpr uint16_t kPopDnsPort = 443;
constexpr uint32_t kPopNameTimeoutSec = 5;
constexpr char kFormationChars[] = "!@$%^&/*";
constexpr size_t kMaxDnsName = 253;
constexpr size_t kMaxDnsLabel = 63;

bool is_dns_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxDnsName) return false;
  size_t label = 0;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (byte <= ' ' || byte >= 0x7f || ++label > kMaxDnsLabel) {
      return false;
    }
  }
  return label != 0;
}

// What each server of a pass answered.
struct pop_name_pass {
  std::vector<uint32_t> ipv4;  // per server index; 0 when it gave no A record
};

int resolve_pop_name_query_cb(int index, const sockaddr_storage* server, int,
                              const dns_parsed_rr* answers, int count, void* user_data, int) {
  auto* pass = static_cast<pop_name_pass*>(user_data);
  if (server == nullptr) {
    VLOG_W(&ld, "No response from pop. response is NULL");
    return 0;
  }
  char text[INET6_ADDRSTRLEN];
  if (answers == nullptr || count == 0) {
    VLOG_W(&ld, "No answer from pop: %s", sockaddr_to_str(server, text, sizeof(text)));
    return 0;
  }
  bool found = false;
  for (int i = 0; i < count; ++i) {
    const dns_parsed_rr& answer = answers[i];
    if (answer.type == DNS_TYPE_A && !found) {
      found = true;
      uint32_t address = 0;
      std::memcpy(&address, answer.ipv4, sizeof(address));
      if (index >= 0 && static_cast<size_t>(index) < pass->ipv4.size()) pass->ipv4[index] = address;
      VLOG_D(&ld, "pop name was resolved into: %d.%d.%d.%d", answer.ipv4[0], answer.ipv4[1],
             answer.ipv4[2], answer.ipv4[3]);
    } else {
      char address[INET6_ADDRSTRLEN] = "";
      if (answer.type == DNS_TYPE_AAAA) inet_ntop(AF_INET6, answer.ipv6, address, sizeof(address));
      if (answer.type == DNS_TYPE_A) inet_ntop(AF_INET, answer.ipv4, address, sizeof(address));
      VLOG_D(&ld, "got %s address answer: %s", answer.type == DNS_TYPE_AAAA ? "IPv6" : "non",
             address);
    }
  }
  return 0;
}

// The segment's servers on the PoP DNS port, converted for NAT64 when it applies (always with
// force). converted tells whether the last one was.
std::vector<sockaddr_storage> pop_dns_servers(const nat64_args* nat64, const uint32_t* addresses,
                                              int count, bool force, bool* converted) {
  std::vector<sockaddr_storage> servers(static_cast<size_t>(count));
  *converted = false;
  for (int i = 0; i < count; ++i) {
    sockaddr_set_ipv4(addresses[i], htons(kPopDnsPort), &servers[i]);
    *converted =
        nat64 != nullptr && test_nat64_and_convert_if_needed(nat64, &servers[i], force, &ld,
                                                             "resolve pop name, convert DNS IP");
  }
  return servers;
}

// One pass; the last answering server in list order wins.
int run_pass(const std::vector<sockaddr_storage>& servers, const std::string& name,
             sockaddr_storage* out) {
  pop_name_pass pass;
  pass.ipv4.assign(servers.size(), 0);
  int rc =
      vesk_dns_query(servers.data(), static_cast<int>(servers.size()), name.c_str(), DNS_TYPE_TXT,
                     kPopNameTimeoutSec, resolve_pop_name_query_cb, false, nullptr, &pass);
  for (uint32_t address : pass.ipv4) {
    if (address != 0) sockaddr_set_ipv4(address, 0, out);
  }
  return rc < 0 ? -rc : rc;
}

}  // namespace

std::string pop_name_query_name(const char* input) {
  if (input == nullptr || input[0] != '#') return {};
  const char* name = input + 1;
  if (name[0] != '\0' && std::strchr(kFormationChars, name[0]) != nullptr) ++name;
  std::string query = std::string(name) + "." + vesk::steering_config::kPopNameSuffix;
  if (name[0] == '\0' || !is_dns_name(query)) return {};
  return query;
}

int resolve_pop_name(nat64_args* nat64, const SteeringArgs& steering, const char* input,
                     sockaddr_storage* out) {
  const std::string name = pop_name_query_name(input);
  if (name.empty()) {
    VLOG_E(&ld, "Got bad address, cannot resolve: <%s>", input != nullptr ? input : "(null)");
    return ERR_ADDR_RESOLVE;
  }
  uint32_t addresses[STEERING_MAX_DNS_SERVERS];
  int count = 0;
  int rc = steering_load_dns_servers(steering, addresses, &count);
  if (rc != ERR_OK) {
    VLOG_E(&ld, "Couldn't load dns servers from segment file, error=%s", error_to_str(rc));
    return rc;
  }
  bool converted = false;
  std::vector<sockaddr_storage> servers =
      pop_dns_servers(nat64, addresses, count, false, &converted);
  VLOG_I(&ld, "Resolving the following domain: <%s>", name.c_str());
  rc = run_pass(servers, name, out);
  if (rc != ERR_OK || !sockaddr_is_set(out)) {
    if (converted || nat64 == nullptr || !nat64_is_active(nat64)) return rc;
    servers = pop_dns_servers(nat64, addresses, count, true, &converted);
    rc = run_pass(servers, name, out);
    if (rc != ERR_OK || !sockaddr_is_set(out)) return rc;
  }
  if (converted) {
    VLOG_I(&ld,
           "resolve_pop_name succeeded with IPv6 address. Setting IPv6 conversion for dual stack");
    nat64->last_success_ipv6 = true;
  }
  return ERR_OK;
}

int resolve_pop_address(nat64_args* nat64, const SteeringArgs& steering, const char* input,
                        sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  if (input != nullptr && (sockaddr_from_str(out, input, AF_INET) == 0 ||
                           sockaddr_from_str(out, input, AF_INET6) == 0)) {
    VLOG_I(&ld, "Got IP address: <%s>", input);
    return ERR_OK;
  }
  std::memset(out, 0, sizeof(*out));
  if (input == nullptr || input[0] != '#') {
    VLOG_E(&ld, "Got bad address, cannot resolve: <%s>", input != nullptr ? input : "(null)");
    return ERR_ADDR_RESOLVE;
  }
  if (steering.formation < 0 || steering.formation >= FORMATION_UNKNOWN) {
    VLOG_E(&ld, "Invalid formation, cannot resolve: <%s>", input);
    return ERR_ADDR_RESOLVE;
  }
  VLOG_I(&ld, "Got PoP name, resolving: <%s>", input);
  int rc = resolve_pop_name(nat64, steering, input, out);
  if (rc == ERR_OK && sockaddr_is_set(out)) return ERR_OK;
  if (rc == ERR_OK) rc = ERR_ADDR_RESOLVE;
  VLOG_E(&ld, "Resolving pop name <%s> failed with error=%s", input, error_to_str(rc));
  return rc;
}

const char* pop_service_zone(formation_t formation) {
  namespace config = vesk::steering_config;
  struct zone {
    const char* formation;
    const char* name;
  };
  static const zone kZones[] = {
      {"canary", config::kZoneCanary},
      {"ci", config::kZoneCi},
      {"dev", config::kZoneDev},
      {"sta", config::kZoneSta},
      {"wvpn", config::kZoneWvpn},
      {"autodev", config::kZoneAutodev},
      {"stability", config::kZoneStability},
      {"office", config::kZoneOffice},
  };
  if (formation > 0 && formation < FORMATION_UNKNOWN) {
    const char* name = formation_to_str(static_cast<uint32_t>(formation));
    for (const zone& z : kZones) {
      if (std::strcmp(z.formation, name) == 0) return z.name;
    }
  }
  return config::kZoneProduction;
}

void dummy_dns_query_for_pop_ip_with_ipv4(const sockaddr_storage* pop, uint32_t pop_ipv4,
                                          formation_t formation) {
  if (pop == nullptr) return;
  uint32_t ipv4 = pop_ipv4;
  if (ipv4 == 0) {
    ipv4 = pop->ss_family == AF_INET6 ? sockaddr_get_ipv4_from_nat64(pop) : sockaddr_get_ipv4(pop);
  }
  const auto* octets = reinterpret_cast<const uint8_t*>(&ipv4);
  char host[512];
  std::snprintf(host, sizeof(host), "%u-%u-%u-%u.%s", octets[0], octets[1], octets[2], octets[3],
                pop_service_zone(formation));
  const int family = pop->ss_family == AF_INET6 ? AF_INET6 : AF_INET;

  VeskDns dns(false, 5000, 2);
  sockaddr_storage* raw = nullptr;
  int count = 0;
  int rc = dns.runQuery(nullptr, 0, host, family, &raw, &count);
  vesk::malloc_ptr<sockaddr_storage> found(raw);
  if (rc != 0) {
    VLOG_W(&ld, "vesk_dns_run_query failed (with error %d) for host name: %s", rc, host);
    return;
  }
  if (!found) {
    VLOG_W(&ld, "Unexpected result - no IP address was discovered for host name %s", host);
    return;
  }
  if (count != 1) {
    VLOG_W(&ld, "DNS request for %s discovered %zu addresses, expect to discover 1 IP", host,
           static_cast<size_t>(count));
    return;
  }
  char got[INET6_ADDRSTRLEN];
  char expected[INET6_ADDRSTRLEN];
  sockaddr_to_str(found.get(), got, sizeof(got));
  VLOG_I(&ld, "DNS query result for %s is %s", host, got);
  if (!sockaddr_equal(found.get(), pop)) {
    VLOG_W(&ld, "Wrong DNS query result (got: %s expected: %s)", got,
           sockaddr_to_str(pop, expected, sizeof(expected)));
  }
}

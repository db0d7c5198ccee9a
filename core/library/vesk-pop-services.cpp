#include "vesk-pop-services.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>

#include "vesk-curl.h"
#include "vesk-log-modules.h"

namespace {

log_desc& ld = ld_veskapi;

// Offsets from the first address of the range, per index 0 to 9. The default range keeps the
// places PoPs used before ranges were announced (index 0 and 2 share .1); any other range
// numbers the services in order.
constexpr uint32_t kLegacyOffsets[10] = {1, 5, 1, 253, 2, 6, 3, 13, 12, 252};
constexpr uint32_t kRangeOffsets[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

struct pop_services_record {
  pop_services_record() { place(pop_services_default_range()); }

  std::atomic<uint32_t> first{0};
  std::atomic<uint32_t> last{0};
  std::atomic<bool> legacy{false};
  std::atomic<uint32_t> addresses[cps_type_number] = {};

  std::mutex identity_lock;
  std::string identity_host;  // guarded by identity_lock
  std::atomic<uint32_t> identity_pinned{0};

  // Stores the range and recomputes indexes 0 to 9; index 10 is the caller's.
  void place(const ipv4_range& range) {
    ipv4_range fallback = pop_services_default_range();
    bool is_default = range.first == fallback.first && range.last == fallback.last;
    first.store(range.first);
    last.store(range.last);
    legacy.store(is_default);
    const uint32_t* offsets = is_default ? kLegacyOffsets : kRangeOffsets;
    uint32_t base = ntohl(range.first);
    for (int i = 0; i < 10; ++i) addresses[i].store(htonl(base + offsets[i]));
  }
};

// The default range from the start, so that readers before the first connect (the DNS engine's
// skip rule, the status pages) see the places every PoP serves.
pop_services_record& record() {
  static pop_services_record instance;
  return instance;
}

void set_vesk_pop_services_record(const ipv4_range& range) {
  VLOG_I(&ld, "set_vesk_pop_services_record");
  record().place(range);
}

}  // namespace

ipv4_range pop_services_default_range() { return ipv4_range{htonl(0x0AFEFE00), htonl(0x0AFEFEFF)}; }

void init_pop_services(bool use_dns) {
  VLOG_I(&ld, "init_pop_services (useDNS %s)", use_dns ? "yes" : "no");
  set_vesk_pop_services_record(pop_services_default_range());
  pop_services_record& r = record();
  uint32_t identity = use_dns ? vesk_get_yux_address() : r.addresses[POP_SERVICE_IDENTITY].load();
  if (identity == 0) identity = r.identity_pinned.load();
  r.addresses[POP_SERVICE_IDENTITY].store(identity);
}

int update_pop_services_addresses(const ipv4_range& range) {
  VLOG_I(&ld, "update_pop_services_addresses");
  pop_services_record& r = record();
  ipv4_range wanted = range;
  if (wanted.first == 0 && wanted.last == 0) wanted = pop_services_default_range();
  if (wanted.first == r.first.load() && wanted.last == r.last.load()) {
    VLOG_I(&ld, "no need to update (legacy values)");
    return 0;
  }
  VLOG_I(&ld, "updating to new range");
  set_vesk_pop_services_record(wanted);
  r.addresses[POP_SERVICE_IDENTITY].store(r.identity_pinned.load());
  return 1;
}

uint32_t vesk_get_yux_address() {
  std::string host;
  {
    std::lock_guard<std::mutex> lock(record().identity_lock);
    host = record().identity_host;
  }
  if (host.empty()) {
    VLOG_D(&ld, "no identity service host is set");
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    VLOG_E(&ld, "error - cannot resolve addr: %s with error: %d (%s)", host.c_str(), rc,
           gai_strerror(rc));
    return 0;
  }
  uint32_t address = 0;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) {
      VLOG_E(&ld, "error - resolve addr: %s - unexpected AF %d", host.c_str(), entry->ai_family);
      continue;
    }
    in_addr ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    char text[INET_ADDRSTRLEN] = "";
    VLOG_I(&ld, "%s:%s", host.c_str(), inet_ntop(AF_INET, &ipv4, text, sizeof(text)));
    address = ipv4.s_addr;
    break;
  }
  freeaddrinfo(found);
  if (address == 0) VLOG_E(&ld, "error - resolve addr: %s no valid AF_INET address", host.c_str());
  return address;
}

uint32_t pop_services_get_address(int type) {
  if (type < 0 || type >= cps_type_number) return 0;
  return record().addresses[type].load();
}

ipv4_range pop_services_get_range() {
  return ipv4_range{record().first.load(), record().last.load()};
}

bool pop_services_is_legacy() { return record().legacy.load(); }

void pop_services_set_identity_service(const char* host, uint32_t pinned_address) {
  pop_services_record& r = record();
  {
    std::lock_guard<std::mutex> lock(r.identity_lock);
    r.identity_host = host != nullptr ? host : "";
  }
  r.identity_pinned.store(pinned_address);
  // The browser is handed sign-in links of this service only.
  char pinned[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = pinned_address;
  if (pinned_address == 0 || inet_ntop(AF_INET, &address, pinned, sizeof(pinned)) == nullptr) {
    pinned[0] = '\0';
  }
  vesk_set_auth_hosts(host != nullptr ? host : "", pinned);
}

std::string pop_services_identity_host() {
  std::lock_guard<std::mutex> lock(record().identity_lock);
  return record().identity_host;
}

uint32_t pop_services_identity_pinned_address() { return record().identity_pinned.load(); }

std::string pop_services_identity_text() {
  char text[INET_ADDRSTRLEN] = "";
  in_addr address{};
  address.s_addr = pop_services_get_address(POP_SERVICE_IDENTITY);
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

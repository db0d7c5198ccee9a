// The PoP a user gives by hand: an address literal, or "#name" that becomes a DNS question. A
// name is only ever asked as a valid DNS name, and a literal never leads to a lookup.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "vesk-dns-codec.h"
#include "vesk-errors.h"
#include "vesk-pop-address.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size)).first);
  const std::string name = pop_name_query_name(input.c_str());
  if (!name.empty()) {
    if (input[0] != '#' || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string::npos) {
      abort();
    }
    uint8_t query[512];
    if (dns_write_query(query, sizeof(query), name.c_str(), 1, DNS_TYPE_TXT, false) == nullptr) {
      abort();
    }
  }
  // Without a '#' the input is a literal or refused; either way no segment or DNS is touched.
  if (input.empty() || input[0] != '#') {
    SteeringArgs args;
    sockaddr_storage out{};
    int rc = resolve_pop_address(nullptr, args, input.c_str(), &out);
    if (rc != ERR_OK && rc != ERR_ADDR_RESOLVE) abort();
    if (rc == ERR_OK && out.ss_family != AF_INET && out.ss_family != AF_INET6) abort();
    if (rc != ERR_OK && out.ss_family != 0) abort();
  }
  return 0;
}

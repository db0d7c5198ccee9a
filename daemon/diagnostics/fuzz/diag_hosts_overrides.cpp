// The hosts-file scan on any text and domain list (the first line of the input names the
// domains, separated by blanks): each match is one of the domains, listed once.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "InternetChecks.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = vesk::fuzz::as_text(data, size);
  const size_t end = input.find('\n');
  std::vector<std::string> domains = {"vesk.test", "vesk-service.test"};
  std::istringstream first(std::string(input.substr(0, end)));
  for (std::string domain; first >> domain;) domains.push_back(domain);
  const std::string_view hosts =
      end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  const std::vector<std::string> matched = vesk::diag::findHostsOverrides(hosts, domains);
  std::set<std::string> seen;
  for (const std::string& domain : matched) {
    if (domain.empty() || !seen.insert(domain).second) std::abort();
    bool listed = false;
    for (const std::string& one : domains) listed = listed || one == domain;
    if (!listed || domain.size() > hosts.size()) std::abort();
  }
  return 0;
}

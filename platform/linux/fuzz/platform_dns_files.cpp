// The resolver files' text pieces on any user file, backup and domain list: the input is the
// user's text, a NUL, and newline-separated search domains. The daemon's part of a composed
// file must hold exactly its own lines, whatever the domains were; a domain outside host-name
// characters is refused.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "vesk-dns.h"

namespace {

size_t count_lines(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

namespace {

// Up to eight newline-separated domains.
std::vector<std::string> read_domains(std::string_view rest) {
  std::vector<std::string> domains;
  size_t start = 0;
  while (start <= rest.size() && domains.size() < 8) {
    size_t end = rest.find('\n', start);
    if (end == std::string_view::npos) end = rest.size();
    domains.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return domains;
}

// True when every domain is a host name; a valid one that would break a line of the file
// aborts.
bool check_domains(const std::vector<std::string>& domains, std::vector<const char*>* names) {
  bool all_valid = true;
  for (const std::string& domain : domains) {
    names->push_back(domain.c_str());
    bool valid = dns_search_domain_valid(domain.c_str());
    all_valid = all_valid && valid;
    // What the file would get is the text up to a NUL.
    std::string_view written(domain.c_str());
    if (valid && written.find_first_of(" \t\r\n#;") != std::string_view::npos) abort();
  }
  return all_valid;
}

// The file composed in one mode holds exactly the daemon's lines and the user's.
void check_composed(const dns_file_plan& plan, bool all_valid, const std::string& saved_text) {
  std::string text;
  bool composed = dns_compose_file(plan, &text);
  if (composed != all_valid) abort();
  if (!composed) return;
  if (!dns_is_own_text(text.data(), text.size())) abort();
  // The header, two server lines (or "[Resolve]" and one DNS= line), at most one search
  // line, and the user's lines.
  size_t expected = 3 + (plan.domain_count == 0 ? 0 : 1);
  if (plan.append_mode != DNS_APPEND_NONE) expected += count_lines(saved_text);
  if (plan.append_mode == DNS_APPEND_TAIL && !saved_text.empty() && saved_text.back() != '\n') {
    ++expected;
  }
  if (count_lines(text) != expected) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [saved, rest] = vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size));
  const std::vector<std::string> domains = read_domains(rest);
  std::vector<const char*> names;
  const bool all_valid = check_domains(domains, &names);
  const uint32_t servers[] = {0x3500400a, 0x3600400a};
  std::string saved_text(saved);
  dns_is_own_text(saved_text.data(), saved_text.size());
  dns_is_resolved_link_target(saved_text.c_str());
  for (uint8_t mode = 0; mode <= 2; ++mode) {
    for (bool resolved : {false, true}) {
      dns_file_plan plan{servers, 2,        names.data(),      names.size(),
                         mode,    resolved, saved_text.data(), saved_text.size()};
      check_composed(plan, all_valid, saved_text);
    }
  }
  return 0;
}

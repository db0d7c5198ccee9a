// The DNS probe's reader on any datagram a server (or anyone who can reach the probe's port)
// may send: the reply is read as the probe reads it and its text form made; no record field
// claims more than the datagram held.
#include <fmt/format.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <variant>

#include "DNSMessage.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The probe reads one datagram of at most 4096 bytes.
  if (size > 4096) return 0;
  vesk::dem::DNSMessage reply;
  std::istringstream in(std::string(vesk::fuzz::as_text(data, size)));
  const bool echoedQuestion = vesk::dem::readMessage(in, reply);
  const std::string text = fmt::format("{}", reply);
  if (text.empty()) abort();
  if (const auto* record = std::get_if<vesk::dem::DNSResourceRecord>(&reply.body)) {
    if (record->RDATA.size() > record->RDLENGTH || record->RDATA.size() + 12 > size) abort();
    if (record->NAME.size() + 12 > size) abort();
    if (echoedQuestion && record->NAME.size() + 12 + 5 > size) abort();
  } else if ((reply.header.flags & vesk::dem::kDnsResponse) != 0 && echoedQuestion) {
    abort();  // a reply that was read has a record body
  }
  return 0;
}

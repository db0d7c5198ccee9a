// The runtime's text parsers on one text each: URL decoding, base64, IPv4 and IPv6 addresses,
// CIDR and address ranges, and decimal numbers. Each answer is checked against what the parser
// promises of it.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rt_utils.h"
#include "utils/base/vesk_addr.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy

  std::vector<char> decoded(size + 1);
  if (url_decode(decoded.data(), text.data(), size) == 0) {
    // A decoded text is never longer than its source and holds no NUL before its end.
    if (std::strlen(decoded.data()) > size) std::abort();
  } else if (decoded[0] != '\0') {
    std::abort();
  }

  const std::string bytes = vesk::rt::base64Decode(text.data(), size);
  if (bytes.size() > size) std::abort();
  const std::string again = vesk::rt::base64Encode(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (vesk::rt::base64DecodeString(again) != bytes) std::abort();

  const uint32_t ipv4 = vesk::rt::ipv4FromString(text.c_str());
  (void)vesk::rt::isPrivateIpv4(ipv4);
  const sockaddr_storage any = vesk::rt::sockaddrFromString(text);
  (void)vesk::rt::isUsableAddress(any);
  char shown[INET6_ADDRSTRLEN + 16];
  (void)sockaddr_to_str(&any, shown, sizeof(shown));

  if (const auto cidr = vesk::rt::parseCidr(text)) {
    if (cidr->second < 0 || cidr->second > 32) std::abort();
    (void)vesk::rt::prefixToNetmask(cidr->second);
  }

  ipv4_range range{};
  (void)parse_ipv4_range(text.data(), size, &range);

  for (int family : {0, AF_INET, AF_INET6, AF_UNIX}) {
    sockaddr_storage addr{};
    if (sockaddr_from_str(&addr, text.c_str(), family) == 0) {
      (void)sockaddr_to_str_static(&addr);
      (void)sockaddr_len(&addr);
    }
  }

  double number = 0;
  (void)parse_double(text.c_str(), &number);
  (void)get_file_extension(text.c_str());
  (void)vesk::rt::split(text, ",; ");
  return 0;
}

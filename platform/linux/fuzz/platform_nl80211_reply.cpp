// The Wi-Fi query's reply handlers on any netlink message a peer may send (the input is one
// message; its length field is set to the input's size) and the element walk on the raw bytes:
// the record's texts stay terminated inside their fields.
#include <linux/netlink.h>
#include <netlink/msg.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "vesk-unique.h"
#include "wifi-link.h"

namespace {

using nl_msg_ptr = vesk::fn_unique_ptr<nl_msg, nlmsg_free>;

void check_record(const vesk::Nl80211LinkQuery& query) {
  if (std::memchr(query.interfaceName, '\0', sizeof(query.interfaceName)) == nullptr) abort();
  if (std::memchr(query.ssid, '\0', sizeof(query.ssid)) == nullptr) abort();
  if (std::memchr(query.bssidText, '\0', sizeof(query.bssidText)) == nullptr) abort();
  if (query.signal < -128 || query.signal > 127) abort();
}

void quiet(int, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  vesk::wifi_set_log(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char ssid[33];
  bool too_long = false;
  std::vector<uint8_t> elements(data, data + size);
  if (vesk::wifi_ssid_from_elements(elements.data(), elements.size(), ssid, &too_long)) {
    if (too_long || std::strlen(ssid) > 32) abort();
  }

  if (size < NLMSG_HDRLEN || size > 65536) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
  header->nlmsg_len = static_cast<uint32_t>(size);
  nl_msg_ptr message(nlmsg_convert(header));
  if (!message) return 0;
  vesk::Nl80211LinkQuery query{};
  vesk::Nl80211LinkQuery::onInterface(message.get(), &query);
  vesk::Nl80211LinkQuery::onScan(message.get(), &query);
  vesk::Nl80211LinkQuery::onStation(message.get(), &query);
  check_record(query);
  return 0;
}

// A PoP's answer to the access request of an iperf test, as far as it decides where the test
// goes: the "external_port" number or text, which must be a port before it is converted.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "vesk-iperf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto doc = nlohmann::json::parse(vesk::fuzz::as_text(data, size), nullptr, false);
  if (doc.is_discarded()) return 0;
  const nlohmann::json& value =
      doc.is_object() && doc.contains("external_port") ? doc["external_port"] : doc;
  uint16_t port = 0;
  if (!vesk_iperf_port_value(value, &port)) return 0;
  // Only a whole number or a decimal text of 0 to 65535 is a port.
  const bool whole = value.is_number_integer() && value.get<int64_t>() == port;
  const bool text = value.is_string() && value.get<std::string>() == std::to_string(port);
  const bool padded =
      value.is_string() && std::strtol(value.get<std::string>().c_str(), nullptr, 10) == port;
  if (!whole && !text && !padded) std::abort();
  return 0;
}

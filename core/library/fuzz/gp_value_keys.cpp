// Remote-parameter keys and values as the account and user properties carry them, one
// "key=value" per line; the first line is this client's version. Every base name (a key up to
// its first dot) is looked up as text, switch and numbers.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "GPValueParser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vesk::fuzz::as_text(data, size);
  const size_t first_end = text.find('\n');
  const std::string version(text.substr(0, first_end));
  text = first_end == std::string_view::npos ? std::string_view() : text.substr(first_end + 1);

  GPValueParser::PropertyMap properties;
  std::set<std::string> bases;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t eq = line.find('=');
    const std::string key(line.substr(0, eq));
    properties[key] = eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1));
    bases.insert(key.substr(0, key.find('.')));
  }

  (void)GPValueParser::parseVersion(version.c_str());
  try {
    const GPValueParser linux_client(GPValueParser::OS_LINUX, version.c_str(), 1000u, nullptr);
    const GPValueParser no_context(std::nullopt, nullptr);
    for (const std::string& base : bases) {
      for (const GPValueParser* parser : {&linux_client, &no_context}) {
        (void)parser->getValue(base, properties);
        (void)parser->getValueAsBool(base, properties);
        (void)parser->getValueAsNumeric<int32_t>(base, properties);
        (void)parser->getValueAsNumeric<uint32_t>(base, properties);
      }
      if (GPValueParser::percentageBucket(base, 1000u) > 99) std::abort();
    }
  } catch (const std::invalid_argument&) {
    // a version text that does not parse
  }
  return 0;
}

// Helpers shared by the fuzz targets. Linked into every target as objects, so that the
// procedural log is quiet from the start: the parsers log every refusal, and a fuzzer feeds
// them thousands a second (the arguments of each line are still evaluated).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::fuzz {

// Done before main; for a target that turns logging on again.
void quiet_logs();

// The input as text (it may hold NUL bytes).
inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at its first NUL byte: the part before it and the rest after it (empty
// without one). Targets that read two documents take them so.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

}  // namespace vesk::fuzz

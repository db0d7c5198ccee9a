// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::fuzz {

// Keeps the procedural log quiet: the parsers log every refusal, and a fuzzer feeds them
// thousands a second. The arguments of each line are still evaluated.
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

/*
 * Brings MAC texts to one spelling and finds the running program's own file; the two routines are
 * independent of each other and share no state.
 */
#include "dem-common.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vesk::dem {

namespace {

// The digit in lower case, or 0 for a character that is none (not locale-dependent).
char lower_hex_digit(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return c;
  if (c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 'a');
  return 0;
}

}  // namespace

std::optional<std::string> normalizeMacAddress(std::string_view text) {
  constexpr size_t kLength = 17;
  if (text.size() != kLength || (text[2] != ':' && text[2] != '-')) return std::nullopt;
  const char separator = text[2];
  std::string out(kLength, ':');
  bool any_set = false;
  for (size_t i = 0; i < kLength; ++i) {
    // Indexes 2, 5, 8, 11 and 14 hold the separators. The result was filled with ':' at the start,
    // so these places are already right and only digits are written.
    if (i % 3 == 2) {
      if (text[i] != separator) return std::nullopt;
      continue;
    }
    const char digit = lower_hex_digit(text[i]);
    if (digit == 0) return std::nullopt;
    out[i] = digit;
    any_set = any_set || digit != '0';
  }
  if (!any_set) return std::nullopt;
  return out;
}

std::filesystem::path executablePath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (n < 1) throw std::runtime_error("Cannot get executable path: " + std::to_string(errno));
  // readlink adds no terminating NUL, so the length it returned has to bound the string.
  return std::filesystem::path(std::string(buffer, static_cast<size_t>(n)));
}

}  // namespace vesk::dem

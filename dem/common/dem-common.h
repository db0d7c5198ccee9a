// Small routines both daemons of the experience-monitoring bus apply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::dem {

// A MAC text as the bus carries it: six two-digit hexadecimal groups, all separated by the same
// character, ':' or '-' (the one at index 2), in either case; the result is lower case with ':'
// separators. Nothing for any other form and for the all-zero address.
std::optional<std::string> normalizeMacAddress(std::string_view text);

// The running program's file ("/proc/self/exe"). Throws std::runtime_error "Cannot get
// executable path: " with the errno when the link cannot be read.
std::filesystem::path executablePath();

}  // namespace vesk::dem

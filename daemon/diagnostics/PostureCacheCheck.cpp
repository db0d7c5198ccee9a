#include "PostureCacheCheck.h"

#include <fmt/format.h>

#include <array>
#include <climits>
#include <string_view>

#include "DiagnosticRunOptions.h"
#include "posture-cache.h"
#include "posture-report.h"

namespace vesk::diag {

namespace {

// The length of the well-formed UTF-8 sequence at text[at] (no overlong form, no surrogate,
// nothing above U+10FFFF), or 0.
size_t utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// The text with every byte that begins no well-formed UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> cachedPostureJson(const uint8_t* data, size_t length) {
  posture_report report;
  if (length > static_cast<size_t>(INT32_MAX) ||
      !report.ParseFromArray(data, static_cast<int>(length))) {
    return std::nullopt;
  }
  // The report's string fields are not checked for UTF-8 when it is read, and the JSON printer
  // copies their bytes as they are: a product name in another encoding would make the dump no
  // JSON at all. Such bytes become U+FFFD.
  return replaceInvalidUtf8(dump_pb_report_to_string(report));
}

}  // namespace vesk::diag

namespace vesk::diag::detail {

namespace {

CheckResult hidden(CheckResult result) {
  result.show_in_ui = false;
  return result;
}

}  // namespace

PostureCacheCheck::PostureCacheCheck(DiagEnvironmentBase* environment)
    : RunnerCheck(environment, "device.posture_cache", "Device posture cache",
                  "Reads and dumps cached posture data when present.", CheckApplicability::Always) {
}

CheckResult PostureCacheCheck::run(const DiagnosticRunOptions& options) const {
  if (!options.postureCacheEnabled) {
    return hidden(checkResult(
        CheckStatus::skipped, "Device posture cache is disabled in the runtime configuration.",
        "device_posture_cache_enabled=false; matching the vesklib context gate before "
        "read_dp_from_cache."));
  }
  // The capacity goes with the buffer: an entry larger than it is no data, never a write past it.
  std::array<uint8_t, kBufferSize> buffer{};
  uint32_t length = 0;
  read_dp_from_cache(buffer.data(), kBufferSize, &length, 0, 0);
  if (length == 0) {
    return hidden(checkResult(CheckStatus::skipped, "No valid cached device posture was available.",
                              "Vesklib read_dp_from_cache returned no protobuf data while "
                              "device_posture_cache_enabled=true."));
  }
  const std::string sizeText = fmt::format("Cached protobuf size: {} bytes.", length);
  const std::optional<std::string> dump = cachedPostureJson(buffer.data(), length);
  if (!dump) {
    return hidden(
        checkResult(CheckStatus::warn, "Cached device posture could not be parsed.", sizeText));
  }
  const std::string& json = *dump;
  if (json.empty()) {
    return hidden(checkResult(CheckStatus::warn,
                              "Cached device posture parsed but could not be serialized for "
                              "diagnostics.",
                              sizeText));
  }
  const std::string path =
      writeDiagnosticArtifact(options.artifacts.get(), "vesk-diagnostics-posture-", "json", json);
  if (path.empty()) {
    return hidden(
        checkResult(CheckStatus::warn,
                    "Cached device posture was read, but the full dump file could not be written.",
                    fmt::format("{} Dump size: {} chars.", sizeText, json.size())));
  }
  return hidden(checkResult(CheckStatus::pass, fmt::format("Full posture dump: {}", path),
                            fmt::format("{} Full dump path: {}", sizeText, path)));
}

}  // namespace vesk::diag::detail

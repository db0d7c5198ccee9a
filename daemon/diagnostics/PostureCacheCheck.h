// The cached device posture report, read through the client library's own entry point, proven to
// decode, and written out whole as JSON into an artefact of the run. Its result stays out of the
// desktop UI's list; the report and the result message carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "DiagnosticCheckBase.h"

namespace vesk::diag {

// The JSON text of a packed posture report, bytes of its strings that are no UTF-8 replaced by
// U+FFFD: none when the bytes are no report, "" when the report cannot be printed.
std::optional<std::string> cachedPostureJson(const uint8_t* data, size_t length);

}  // namespace vesk::diag

namespace vesk::diag::detail {

class PostureCacheCheck : public RunnerCheck {
 public:
  // The cached report is read into a buffer of this size; a larger entry reads as no data.
  static constexpr uint32_t kBufferSize = 8192;

  explicit PostureCacheCheck(DiagEnvironmentBase* environment);
  CheckResult run(const DiagnosticRunOptions& options) const override;
};

}  // namespace vesk::diag::detail

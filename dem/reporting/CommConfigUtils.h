// The readers of the two configuration documents, the office information and the DEM
// configuration, as the in-tunnel API serves them and the stand-alone files hold them.
//
// Both are strict JSON: exactly one value in UTF-8 (white space around it), no comments, keys
// matched exactly, unknown keys ignored, a value of the wrong JSON type an error. A bad document
// is logged on "comm" and answered false; nothing is thrown to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OfficeInfo.h"
#include "spm.pb.h"

namespace vesk::dem {

class CommConfigUtils {
 public:
  // Fills info from an office-information document. False for an empty or bad document, and
  // then info is as it was: the document is read into a copy that is assigned only once all of
  // it was read. Keys that are absent ("user_id", "site_id") leave those fields as they were.
  bool parseOfficeInfo(std::string_view text, OfficeInfo& info) const;

  // Fills config from a DEM configuration document: enabled, report_interval (120 unless
  // enabled and given), the destinations (replaced) and the predefined destinations. Fields
  // the document does not name keep their values. False for an empty document (config as it
  // was) or a bad one (config disabled: enabled false, report_interval 120, both lists empty).
  //
  // Intervals get the framework's floors (10 s for report_interval, 1 s for interval_user),
  // with one warning for each value raised. A destination whose host holds a control
  // character or white space, or breaks the DNS length limits, is skipped with a warning that
  // does not repeat the host.
  bool parseDemConfigJson(std::string_view text, proto::SyntheticProbingConfig& config) const;
};

// Why a destination's host is not a name the probes may use (a control character, white
// space, a label over 63 bytes, a name over 253), or nothing when it is.
std::optional<std::string> destinationHostError(std::string_view host);

}  // namespace vesk::dem

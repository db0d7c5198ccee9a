// The configuration of the detected-networks checks: the probes that tell a managed network
// (the new form, with a revision and check ids) or a trusted network (the legacy form) from
// any other, read from the JSON text the PoP's configuration carries. Logs on "trstnw".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum detect_networks_check_kind : uint32_t {
  DETECT_NETWORKS_CHECK_HTTPS = 1,
  DETECT_NETWORKS_CHECK_DNS = 2,
  DETECT_NETWORKS_CHECK_PING = 3,
};

struct DetectNetworksCheck {
  uint64_t id = 0;  // reported when the check matches; 0 in the legacy form
  uint32_t kind = 0;
  // The URL (HTTPS), the host name (DNS, ping by name); empty for a ping by address.
  std::string text;
  // IPv4 as a host-order number: the expected answer (DNS) or the target (ping by address).
  uint32_t address = 0;

  bool operator==(const DetectNetworksCheck& other) const {
    return id == other.id && kind == other.kind && address == other.address &&
           text == other.text;
  }
};

// Never changed once it is a manager's current configuration.
struct DetectNetworksConfig {
  uint64_t revision = 0;  // 0 for the legacy form and for an empty configuration
  std::vector<DetectNetworksCheck> checks;
  bool use_for_always_on = false;  // a matching check makes the device trusted
  bool legacy = false;

  bool isLegacyConfig() const { return legacy; }
};

// Equality as an update decides it: the forms must agree; new-form configurations compare
// their revision and number of checks, legacy ones every check in order; the always-on flag
// is not compared. A configuration never equals a missing one (null).
bool detect_networks_config_equal(const DetectNetworksConfig* a, const DetectNetworksConfig* b);

// The outcome of parse when the text has the revision of the current new-form configuration.
constexpr int DETECT_NETWORKS_UNCHANGED_REVISION = 99999;

// Reads text into config (empty on entry): 0, ERR_ARG (14) for text that does not parse or a
// configuration of the wrong shape, or DETECT_NETWORKS_UNCHANGED_REVISION.
int detect_networks_parse(DetectNetworksConfig* config, std::string_view text,
                          uint64_t current_revision, bool current_is_new_form);
// The legacy form alone: 0 or ERR_ARG.
int detect_networks_parse_legacy(DetectNetworksConfig* config, std::string_view text);

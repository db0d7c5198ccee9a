// A small, always-current picture of the device's own network for the status replies: which
// kind of link carries the default route (Wi-Fi, wired or other), how good the Wi-Fi signal is,
// and whether the internet is reachable (or held up by missing DNS or a captive portal). Two
// background threads sample on their own and write one shared snapshot that readers copy at
// any time; samples taken across a network change are dropped, so the snapshot never mixes
// two networks.
//
// Runs for the daemon's life: started at start-up and stopped at exit, told about every network
// change, configured from the PoP's configuration, read by the status replies. Every entry point
// swallows (and logs) what goes wrong inside it.
#pragma once

#include "ICancellation.h"

struct network_health_snapshot {
  const char* interface_type;  // "wifi", "wired", "other", "unknown"; "pending" after a reset
  const char* wifi_quality;    // "poor", "fair", "good", "unknown"
  const char* internet;  // "ok", "failure", "no_network", "no_dns", "captive_portal", "unknown"
  int wifi_signal_dbm;   // the rounded average of the signal window; 0 without one
  bool has_signal;
  bool wifi_probe_enabled;
  bool internet_probe_enabled;
};

void network_health_start();
void network_health_stop();
void network_health_on_network_change();
void network_health_set_probes_enabled(bool wifi, bool internet);
// Texts as the PoP's configuration carries them; a value that does not parse or is out of range
// keeps its default (-75.0 dBm, 3.0 dB, 8 s).
void network_health_set_wifi_config(const char* poor_threshold, const char* hysteresis,
                                    int window_seconds);
void network_health_get_snapshot(network_health_snapshot* out);
// The Wi-Fi query's log: only changes are logged, "iw: <text>".
void wifi_log(int level_index, const char* text);

// The internet check the internet sampler runs on the default route's interface (null: the
// default route's own choice): 0 ok, 1 failure, 2 no network, 3 DNS failing, 4 captive portal;
// it ends early once cancel asks. Network awareness's captive-portal probe unless another is
// set (null sets it back).
using network_health_probe_fn = int (*)(const char* interface_name, const ICancellation* cancel);
void network_health_set_probe(network_health_probe_fn probe);

// How many times faster than the monotonic clock the samplers' time runs (1 by default); set
// while stopped. Tests pace the samplers' minutes in milliseconds with it.
void network_health_set_time_scale(unsigned scale);

// The PoP's answers to the client's control-plane requests inside the tunnel, as scripted:
//   "/api_v1/get_configuration_revision.json" the current revisions (JSON), and
//   "/api_v1/get_site_configuration.json" the configuration document (a file the script names);
//   "/api_v1/keepalive" an empty answer, late or never when scripted;
//   "/api_v1/device_posture_report.pb", "/api_v1/detected_networks_report.pb" a packed
//   DevicePostureReportResp (result, text) written field by field, the posture report's body
//   kept in a file when the script names one;
//   "/logout" refused (500) as many times as scripted, then the authentication service's answer;
//   "/login" the authentication service's device-code login: an acquire (GET) issues a fresh
//   device code, a poll (POST "?device_login=true", the query in the body) takes the next
//   scripted answer (pending, slow_down, invalid_grant, unknown_ws, grant).
// Each request prints one "pop: cp ..." line that tests count.
#pragma once

#include <deque>
#include <sstream>
#include <string>

#include "pop-tdt.h"

namespace pop {

struct ControlPlaneScript {
  // Revisions answered; a negative tunnel revision and an empty seed id are left out.
  unsigned long long revision_account = 0, revision_site = 0;
  std::string bypass_seed_uid;
  long long revision_tunnel = -1;
  std::string document;  // the configuration document
  int keepalive_delay_ms = 0;
  bool keepalive_silent = false;
  int posture_result = 0;
  std::string posture_file;  // where each posture report's body goes ("": nowhere)
  int logout_failures = 0;   // answers refused before one succeeds
  // Device-code login.
  unsigned interval_sec = 1;
  unsigned expires_in_sec = 600;
  int login_delay_ms = 0;
  std::deque<std::string> polls;  // the next poll answers; empty: pending
  unsigned codes_issued = 0;
  std::string token = "tok-9f3Q-secret";
};

// Installs the routes on `peer`; `script` must outlive it.
void install_control_plane(TdtPeer* peer, ControlPlaneScript* script);

// Control lines after "cp": "revision ACCOUNT SITE [SEED_UID|-] [TUNNEL|-]" | "document FILE" |
// "keepalive ok|silent|delay MS" | "posture RESULT" | "posture-file FILE" | "logout-fail N" |
// "login interval SEC" |
// "login expires SEC" | "login delay MS" | "login polls ANSWER..." ; false for an unknown one.
bool run_control_plane_control(std::istringstream& in, ControlPlaneScript* script);

}  // namespace pop

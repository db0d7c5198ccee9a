/*
 * Plays the control plane over HTTP routes on a TdtPeer: configuration revisions and download,
 * keepalive, reports, login and logout. The answers come from one ControlPlaneScript that the
 * handlers read at request time, so a control command changes what the next request gets. Some
 * requests change the script too: logins use up queued poll answers and logouts count down planned
 * failures. Nothing here takes a lock, so requests and control commands must not touch the script
 * at the same time. Handlers print a line for what they were asked.
 */
#include "pop-control-plane.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "pop-wire.h"

namespace pop {

namespace {

// vpn_user_reg_result values of the authentication service's answers.
constexpr int kSuccess = 0;
constexpr int kUnknownWorkspace = 15;
constexpr int kDeviceCodeObtained = 26;
constexpr int kAuthorizationPending = 27;
constexpr int kInvalidGrant = 31;
constexpr int kSlowDown = 32;

void say(const std::string& line) { std::printf("pop: cp %s\n", line.c_str()); }

TdtAnswer json(const std::string& body, int delay_ms = 0) {
  TdtAnswer a;
  a.body = body;
  a.delay_ms = delay_ms;
  return a;
}

std::string reg_result(int result) { return "{\"vpn_reg_result\":" + std::to_string(result) + "}"; }

// The value of `name` in a query or form text, as sent (still escaped).
std::string form_value(const std::string& text, const std::string& name) {
  // Walks the pairs between '&' signs and returns the first match. For "ws=a&device_code=x" and
  // the name device_code, the first pair ends at 4 and does not match; the second runs from 5 to
  // the end at 18 and yields "x". An absent name and an empty value both give "".
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find('&', at), text.size());
    const std::string pair = text.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

TdtAnswer login(const TdtRequest& r, ControlPlaneScript* s) {
  // Without a '?', find() returns npos and adding 1 wraps to 0, so the whole target is taken. For
  // "/login" that is harmless, as form_value() finds no pair in it.
  const std::string query = r.target.substr(std::min(r.target.find('?') + 1, r.target.size()));
  if (r.method == "GET") {
    const std::string ws = form_value(query, "ws");
    say("login acquire ws " + (ws.empty() ? "-" : ws) + " device_code " +
        (form_value(query, "device_code").empty() ? "absent" : "present"));
    // Returns before the counter moves, so an unknown workspace issues no code and the previous
    // one stays current.
    if (ws == "unknown") return json(reg_result(kUnknownWorkspace), s->login_delay_ms);
    // The count is part of the device code and the user code, which makes them differ from one
    // sign-in to the next and lets a poll be matched to the latest.
    s->codes_issued++;
    const std::string n = std::to_string(s->codes_issued);
    return json("{\"vpn_reg_result\":" + std::to_string(kDeviceCodeObtained) +
                    ",\"device_authorization\":{\"device_code\":\"dc-" + n +
                    "-Zq8secret\",\"user_code\":\"UCODE" + n +
                    "\",\"verification_url\":\"https://id.vesk.test/device\",\"message\":"
                    "\"Open the page and enter the code\",\"interval\":" +
                    std::to_string(s->interval_sec) +
                    ",\"expires_in\":" + std::to_string(s->expires_in_sec) + "}}",
                s->login_delay_ms);
  }
  const std::string code = form_value(r.body, "device_code");
  // Only the newest code counts as current: after a second acquire, polls with the first show as
  // stale. This goes to the log alone; the answer is taken from the queue either way.
  const bool current = code == "dc-" + std::to_string(s->codes_issued) + "-Zq8secret";
  std::string next = "pending";
  // Each poll uses up one queued answer, and an empty queue means pending. After "login polls
  // slow_down grant", the first poll gets result 32, the second gets the token and the third gets
  // 27.
  if (!s->polls.empty()) {
    next = s->polls.front();
    s->polls.pop_front();
  }
  say("login poll " + r.target + " code " + (current ? "current" : "stale") + " answer " + next);
  if (next == "grant") {
    return json("{\"vpn_reg_result\":" + std::to_string(kSuccess) +
                    ",\"authenticated\":true,\"registered\":true,\"token\":\"" + s->token + "\"}",
                s->login_delay_ms);
  }
  // A queued word that is not known here also ends up as pending.
  int result = kAuthorizationPending;
  if (next == "slow_down") result = kSlowDown;
  if (next == "invalid_grant") result = kInvalidGrant;
  if (next == "unknown_ws") result = kUnknownWorkspace;
  return json(reg_result(result), s->login_delay_ms);
}

// The report's body in the file, whole: written beside it and renamed over it, so a reader
// never sees half of one.
void keep_report(const std::string& file, const std::string& body) {
  const std::string next = file + ".next";
  {
    // The block closes the stream before the rename, so buffered bytes are written out first. If
    // the file cannot be opened or the write fails, the report kept earlier stays in place.
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << body;
    if (!out) {
      say("posture report not kept: cannot write " + next);
      return;
    }
  }
  if (std::rename(next.c_str(), file.c_str()) != 0)
    say("posture report not kept: cannot rename " + next);
}

// login interval|expires|delay N | login polls ANSWER...: the device-code sign-in's script.
bool run_login_control(std::istringstream& in, ControlPlaneScript* s) {
  std::string what;
  in >> what;
  if (what == "interval") return bool(in >> s->interval_sec);
  if (what == "expires") return bool(in >> s->expires_in_sec);
  if (what == "delay") return bool(in >> s->login_delay_ms);
  if (what != "polls") return false;
  // The new list replaces what was left of the old one; with no words after "polls" the queue is
  // empty and polls answer pending.
  s->polls.clear();
  for (std::string a; in >> a;) s->polls.push_back(a);
  return true;
}

}  // namespace

// The handlers keep the pointer s, so the script must outlive the peer's routes.
void install_control_plane(TdtPeer* peer, ControlPlaneScript* s) {
  peer->route("/api_v1/get_configuration_revision.json", [s](const TdtRequest& r) {
    say("revision query " + r.target.substr(std::min(r.target.find('?') + 1, r.target.size())));
    std::string body = "{\"revision_account\":" + std::to_string(s->revision_account) +
                       ",\"revision_site\":" + std::to_string(s->revision_site);
    // Optional fields are left out when unset, which an empty uid and a negative tunnel revision
    // stand for. After "revision 5 7 - -" the body holds just the account revision 5 and the site
    // revision 7. The uid is inserted unescaped, so it must not contain quotes or backslashes.
    if (!s->bypass_seed_uid.empty()) body += ",\"bypass_seed_uid\":\"" + s->bypass_seed_uid + "\"";
    if (s->revision_tunnel >= 0)
      body += ",\"revision_tunnel\":" + std::to_string(s->revision_tunnel);
    return json(body + "}");
  });
  peer->route("/api_v1/get_site_configuration.json", [s](const TdtRequest&) {
    say("configuration download bytes " + std::to_string(s->document.size()));
    return json(s->document);
  });
  peer->route("/api_v1/keepalive", [s](const TdtRequest&) {
    say("keepalive");
    TdtAnswer a = json("", s->keepalive_delay_ms);
    a.answer = !s->keepalive_silent;
    return a;
  });
  for (const char* path :
       {"/api_v1/device_posture_report.pb", "/api_v1/detected_networks_report.pb"}) {
    const std::string name =
        std::string(path).find("posture") != std::string::npos ? "posture" : "networks";
    // name is captured by value because it ends with this turn of the loop, while the handler
    // lives on.
    peer->route(path, [s, name](const TdtRequest& r) {
      if (name == "posture" && !s->posture_file.empty()) keep_report(s->posture_file, r.body);
      say(name + " report bytes " + std::to_string(r.body.size()) + " type " + r.content_type);
      // The body is a binary message, not JSON; json() serves here because it just fills in a body
      // and a delay. Both kinds of report answer with posture_result.
      TdtAnswer a = json(Writer().varint(1, uint64_t(s->posture_result)).bytes(2, "checked").str());
      return a;
    });
  }
  peer->route("/logout", [s](const TdtRequest& r) {
    say("logout " + r.target);
    // "logout-fail 2" makes the next two logouts answer 500 and the third succeed.
    if (s->logout_failures > 0) {
      s->logout_failures--;
      TdtAnswer a;
      a.status = 500;
      return a;
    }
    return json("{\"vpn_reg_result\":0,\"service_range\":\"10.254.254.0-10.254.254.255\"}");
  });
  peer->route("/login", [s](const TdtRequest& r) { return login(r, s); });
}

bool run_control_plane_control(std::istringstream& in, ControlPlaneScript* s) {
  std::string verb;
  in >> verb;
  if (verb == "revision") {
    std::string uid, tunnel;
    in >> s->revision_account >> s->revision_site >> uid >> tunnel;
    s->bypass_seed_uid = uid == "-" ? "" : uid;
    s->revision_tunnel = tunnel.empty() || tunnel == "-" ? -1 : std::stoll(tunnel);
    // The uid and the tunnel revision may be missing: "revision 5 7" runs into the end of the
    // line, which counts as success, clears the uid and sets the tunnel to -1. "revision 5 x"
    // stops at the x before the end and returns false.
    return bool(in) || in.eof();
  }
  if (verb == "document") {
    std::string file;
    in >> file;
    // The file is read once, now; later changes to it need another command. If it cannot be
    // opened, the previous document stays.
    std::ifstream f(file, std::ios::binary);
    if (!f) return false;
    s->document.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
  }
  if (verb == "keepalive") {
    std::string how;
    in >> how;
    // Each keepalive command sets both fields, so "ok" undoes an earlier "silent" or "delay 200".
    s->keepalive_silent = how == "silent";
    s->keepalive_delay_ms = 0;
    if (how == "delay") in >> s->keepalive_delay_ms;
    return how == "ok" || how == "silent" || how == "delay";
  }
  if (verb == "posture") return bool(in >> s->posture_result);
  // Reading stops at white space, so the path cannot contain any.
  if (verb == "posture-file") return bool(in >> s->posture_file);
  if (verb == "logout-fail") return bool(in >> s->logout_failures);
  if (verb == "login") return run_login_control(in, s);
  return false;
}

}  // namespace pop

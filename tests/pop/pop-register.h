// The PoP's answer to the anonymous registration (a packed RegisterVpnClientReq POSTed to
// "/unauthenticated_tunnel/ut_register.pb"): a RegisterVpnClientResp written field by field from
// the schema, as scripted: success with the tunnel's addresses, the PoP's identity and the
// session's worker, any refusal result with its text, an answer that does not unpack, no answer,
// or an answer that comes late.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace pop {

struct RegisterScript {
  enum Mode { kSuccess, kRefuse, kUnreadable, kSilent } mode = kSuccess;
  int result = 0;          // the refusal's vpn_user_reg_result
  std::string result_msg;  // sent with a refusal when not empty
  int delay_ms = 0;        // the answer waits this long
  int status = 200;        // the HTTP status of the answer's head
  std::string pop_name = "test-pop-1";
  uint32_t pop_id = 7;
  std::string pop_group = "production";
  // Addresses as dotted text; the service range is sent when both are set.
  std::string ip = "10.200.0.2";
  std::string dns1 = "10.200.0.1";
  std::string dns2 = "10.200.0.1";
  std::string range_from = "10.254.254.0";
  std::string range_to = "10.254.254.255";
  std::string domain = "corp.vesk.test";
};

struct RegisterReply {
  bool answer = false;  // false: the PoP stays silent
  int delay_ms = 0;
  int status = 200;
  std::string body;  // the packed answer
};

// Prints what the request carries ("pop: register request <hex>" and the field numbers it holds)
// and builds the answer; worker_id is the worker of the client's session (-1 for none).
RegisterReply answer_registration(const std::string& request, const RegisterScript& script,
                                  int worker_id);

// Control lines "register success | refuse RESULT [TEXT] | unreadable | silent | delay MS |
// status CODE | pop NAME ID GROUP | range FROM TO"; false for an unknown one.
bool run_register_control(std::istringstream& in, RegisterScript* script);

}  // namespace pop

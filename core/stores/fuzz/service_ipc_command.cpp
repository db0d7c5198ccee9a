// A request as it arrives on the command channel: unpacked, its reply built from its fields,
// and its configuration read into a connection record (without the file loads a path in the
// request would start), which must pack and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ipc-cmd.h"
#include "vesk-unique.h"

namespace {

template <size_t N>
void check_text(const char (&field)[N]) {
  if (strnlen(field, N) >= N) std::abort();
}

void check_record(const client_cfg& c) {
  check_text(c.user);
  check_text(c.account);
  check_text(c.password);
  check_text(c.reg_code);
  check_text(c.server_addr);
  check_text(c.user_defined_cc);
  check_text(c.mfa_pincode);
  check_text(c.certificate_path);
  check_text(c.certificate_pass);
  check_text(c.cred_file_path);
  check_text(c.telemetry_file_path);
  check_text(c.working_path);
  check_text(c.device_posture_mock_file);
  if (std::strlen(c.user_defined_cc) > 2 || std::strlen(c.telemetry_file_path) > 127 ||
      std::strlen(c.working_path) > 95 || std::strlen(c.device_posture_mock_file) > 95) {
    std::abort();
  }
}

// The command id as the peer sent it: protobuf-c keeps any 32-bit number there, and the C++
// enumeration type holds only 0 to INT_MAX, so the field is read as an int.
int received_id(const IPCCommand& cmd) {
  int32_t id;
  std::memcpy(&id, &cmd.command_id, sizeof(id));
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::pbc_ptr<IPCCommand> cmd(ipc__command__unpack(nullptr, size, data));
  if (!cmd) return 0;

  const int id = received_id(*cmd);
  const IPCCommandId reply_id = id >= 0 && id <= IPC__COMMAND__ID__Statistics
                                    ? static_cast<IPCCommandId>(id)
                                    : IPC__COMMAND__ID__Status;
  std::vector<uint8_t> reply(size + 64);
  ssize_t n =
      serialize_cmd(reply_id, cmd->command_code, cmd->command_payload, reply.data(), reply.size());
  if (n <= 0) std::abort();
  vesk::pbc_ptr<IPCCommand> back(
      ipc__command__unpack(nullptr, static_cast<size_t>(n), reply.data()));
  if (!back || received_id(*back) != reply_id) std::abort();

  if (cmd->command_cfg == nullptr) return 0;
  IPCCfg request = *cmd->command_cfg;  // a shallow copy: the message keeps its memory
  request.cred_file_path = nullptr;
  request.telemetry_file_path = nullptr;
  client_cfg first{};
  if (deserialize_cfg(&request, &first) != 0) std::abort();
  check_record(first);

  std::vector<uint8_t> packed(8192);
  size_t m = serialize_cfg(IPC__COMMAND__ID__Connect, &first, packed.data(), packed.size());
  if (m == 0) std::abort();
  vesk::pbc_ptr<IPCCommand> again(ipc__command__unpack(nullptr, m, packed.data()));
  if (!again || again->command_cfg == nullptr) std::abort();
  IPCCfg second_request = *again->command_cfg;
  second_request.cred_file_path = nullptr;
  second_request.telemetry_file_path = nullptr;
  client_cfg second{};
  if (deserialize_cfg(&second_request, &second) != 0) std::abort();
  second.regional = first.regional;
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): both start zero-filled ({})
  if (std::memcmp(&first, &second, sizeof(first)) != 0) std::abort();
  return 0;
}

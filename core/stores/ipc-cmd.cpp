/*
 * Turns replies, update notices and connection records into packed protobuf commands, and a
 * received configuration back into a record. Text and protobuf replies both start from
 * reply_envelope, which adds the request id kept for the current thread; set_cmd_request_id
 * therefore has to run before the reply is built. Configurations take another path: the public
 * serialize_cfg variants all end in pack_cfg, which copies the record's texts, points the message
 * at the copies and packs it straight into the caller's buffer. deserialize_cfg does the reverse
 * and fills in from local files what the message does not carry.
 */
#include "ipc-cmd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "daemon-settings.h"
#include "store-log-modules.h"
#include "utils/base/vesk_text.h"

static log_desc* const ld = &ld_ipc_cmd;

namespace {

// One value per thread, so replies built at the same time on different threads do not pick up each
// other's id. It stays until the thread sets another: a thread that moves on to work outside a
// request has to set 0, or its next reply carries the old id.
thread_local uint32_t t_request_id = 0;

// deserialize_cfg passes these three limits to take_text in place of the size of the field, so
// they bound what a message can put there; fill_cfg reads the same fields up to their full
// declared size.
constexpr size_t kTelemetryPathUsed = 128;   // 127 characters and the NUL
constexpr size_t kPostureMockPathUsed = 96;  // 95 characters and the NUL
constexpr size_t kCountryCodeUsed = 3;       // 2 characters and the NUL

// Negates in 64 bits because the lowest int has no positive counterpart in 32: -22 gives 22, and
// -2147483648 becomes 2147483648 and is then cut to 2147483647.
int32_t magnitude(int code) {
  long long v = code;
  v = v < 0 ? -v : v;
  return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

// A reply: the id, the code's magnitude and the format always present, and the request id of
// the request this thread handles.
IPCCommand reply_envelope(IPCCommandId id, int code, IPCResponseFormat format) {
  IPCCommand cmd;
  ipc__command__init(&cmd);
  cmd.command_id = id;
  cmd.has_command_code = 1;
  cmd.command_code = magnitude(code);
  cmd.has_response_format = 1;
  cmd.response_format = format;
  // 0 stands for no request, so the field is left out of the message and not sent as 0.
  if (t_request_id != 0) {
    cmd.has_request_id = 1;
    cmd.request_id = t_request_id;
  }
  return cmd;
}

// A text of the message into a record field of `used` bytes (NUL included); an absent text
// leaves the field as it was.
void take_text(char* field, size_t used, const char* text) {
  if (text != nullptr) copy_bounded(field, used, text, std::strlen(text));
}

// The record's texts as the packed message points at them: copies that end within the field's
// width whatever the record holds.
struct CfgTexts {
  std::deque<std::string> texts;  // elements stay where they are as more are added
  // Returns a pointer that stays good as long as this object does. Short strings keep their
  // characters inside the std::string itself, so a container that moved its elements would break
  // pointers handed out earlier. An empty field gives null, which leaves the text out of the
  // message; on the receiving side take_text then keeps what the record already had.
  char* add(const char* field, size_t width) {
    size_t len = strnlen(field, width);
    if (len == 0) return nullptr;
    texts.emplace_back(field, len);
    return texts.back().data();
  }
};

// Points the message at texts owned by t, so t has to outlive the packing. Numbers and flags are
// sent even when zero, each with its has_ flag, since otherwise a receiver could not tell zero
// from not given. Without secrets, the password, the MFA PIN and the certificate password keep the
// null that init gave them. A new secret field needs the same condition here, or it ends up in the
// output of serialize_cfg_format_without_secrets.
void fill_cfg(const client_cfg* c, bool with_secrets, IPCCfg* m, CfgTexts* t) {
  m->has_custom_dev_id = 1;
  m->custom_dev_id = c->custom_dev_id;
  m->user = t->add(c->user, sizeof(c->user));
  m->account = t->add(c->account, sizeof(c->account));
  if (with_secrets) m->password = t->add(c->password, sizeof(c->password));
  m->reg_code = t->add(c->reg_code, sizeof(c->reg_code));
  m->server_addr = t->add(c->server_addr, sizeof(c->server_addr));
  m->has_server_port = 1;
  m->server_port = c->server_port;
  m->has_dns_status_port = 1;
  m->dns_status_port = c->dns_status_port;
  m->user_defined_cc = t->add(c->user_defined_cc, sizeof(c->user_defined_cc));
  m->has_reconnect_timeout_sec = 1;
  // Signed values travel as unsigned and are cast back in deserialize_cfg: -1 is sent as
  // 4294967295 and read as -1 again.
  m->reconnect_timeout_sec = static_cast<uint32_t>(c->reconnect_timeout_sec);
  m->has_to_tun_prefix = 1;
  m->to_tun_prefix = c->to_tun_prefix;
  m->has_to_tun_prefix_len = 1;
  m->to_tun_prefix_len = static_cast<uint32_t>(c->to_tun_prefix_len);
  m->has_route_metric = 1;
  m->route_metric = c->route_metric;
  m->has_dns_append = 1;
  m->dns_append = static_cast<uint32_t>(c->dns_append);
  m->has_use_systemd_resolv = 1;
  m->use_systemd_resolv = c->use_systemd_resolv != 0;
  if (with_secrets) m->mfa_pincode = t->add(c->mfa_pincode, sizeof(c->mfa_pincode));
  m->certificate_path = t->add(c->certificate_path, sizeof(c->certificate_path));
  m->cred_file_path = t->add(c->cred_file_path, sizeof(c->cred_file_path));
  m->telemetry_file_path = t->add(c->telemetry_file_path, sizeof(c->telemetry_file_path));
  m->working_path = t->add(c->working_path, sizeof(c->working_path));
  m->has_headless = 1;
  m->headless = c->headless;
  m->has_enable_tdt_login = 1;
  m->enable_tdt_login = c->enable_tdt_login;
  m->has_reset_cred = 1;
  m->reset_cred = c->reset_cred != 0;
  m->has_check_update = 1;
  m->check_update = c->check_update;
  m->has_tun_protocol = 1;
  m->tun_protocol = static_cast<uint32_t>(c->tun_protocol);
  m->device_posture_mock_file =
      t->add(c->device_posture_mock_file, sizeof(c->device_posture_mock_file));
  if (with_secrets) m->certificate_pass = t->add(c->certificate_pass, sizeof(c->certificate_pass));
  // Since this flag is set here, a record packed by this code brings its own choice, and
  // deserialize_cfg does not turn to the stored preference.
  m->has_office_mode_detection = 1;
  m->office_mode_detection = c->office_mode_detection;
  m->has_telemetry_failure_chains_enabled = 1;
  m->telemetry_failure_chains_enabled = c->telemetry_failure_chains_enabled;
}

size_t pack_cfg(IPCCommandId id, const client_cfg* cfg, IPCResponseFormat format, bool with_secrets,
                uint32_t request_id, uint8_t* buffer, size_t size) {
  if (cfg == nullptr || buffer == nullptr) return 0;
  IPCCfg msg_cfg;
  ipc__cfg__init(&msg_cfg);
  CfgTexts texts;
  fill_cfg(cfg, with_secrets, &msg_cfg, &texts);
  IPCCommand cmd;
  ipc__command__init(&cmd);
  cmd.command_id = id;
  cmd.has_response_format = 1;
  cmd.response_format = format;
  cmd.command_cfg = &msg_cfg;
  if (request_id != 0) {
    cmd.has_request_id = 1;
    cmd.request_id = request_id;
  }
  // ipc__command__pack takes no buffer size and writes as much as the message needs, so the size
  // has to be measured and compared first.
  size_t packed = ipc__command__get_packed_size(&cmd);
  if (packed > size) {
    VLOG_E(ld, "no enough space for cfg (%ld/%ld)", static_cast<long>(size),
           static_cast<long>(packed));
    return 0;
  }
  size_t written = ipc__command__pack(&cmd, buffer);
  // The message held the password and PIN; the copies are wiped with it (by libc: vesk-sdp,
  // which packs every request, has no other use for libcrypto and would load it at each call).
  for (std::string& s : texts.texts) explicit_bzero(s.data(), s.size());
  if (written != packed) {
    VLOG_E(ld, "error packing protobuf (cfg)");
    return 0;
  }
  return written;
}

}  // namespace

uint32_t get_cmd_request_id() { return t_request_id; }
void set_cmd_request_id(uint32_t request_id) { t_request_id = request_id; }

// Packs into a temporary buffer and copies only a complete result, so the caller's buffer is
// untouched when -1 is returned. A null buffer is an error here and not a way to ask for the size,
// unlike in serialize_cmd_protobuf.
ssize_t serialize_cmd_format(IPCCommandId id, int code, const char* payload,
                             IPCResponseFormat format, uint8_t* buffer, size_t size) {
  IPCCommand cmd = reply_envelope(id, code, format);
  if (payload != nullptr) {
    VLOG_V(ld, "in_buf length: %zu", std::strlen(payload));
    // The generated struct wants a non-const pointer; packing only reads through it, and the
    // command is gone before the function returns.
    cmd.command_payload = const_cast<char*>(payload);
  }
  size_t packed = ipc__command__get_packed_size(&cmd);
  std::vector<uint8_t> temporary(packed);
  if (ipc__command__pack(&cmd, temporary.data()) != packed) {
    VLOG_E(ld, "error packing protobuf");
    return -1;
  }
  if (buffer == nullptr || size < packed) {
    VLOG_E(ld, "no enough space for cmd (%ld/%ld)", static_cast<long>(size),
           static_cast<long>(packed));
    return -1;
  }
  if (packed > 0) std::memcpy(buffer, temporary.data(), packed);
  return static_cast<ssize_t>(packed);
}

ssize_t serialize_cmd(IPCCommandId id, int code, const char* payload, uint8_t* buffer,
                      size_t size) {
  return serialize_cmd_format(id, code, payload, IPC__RESPONSE__FORMAT__Text, buffer, size);
}

ssize_t serialize_cmd_protobuf(IPCCommandId id, int code, const uint8_t* payload, size_t length,
                               uint8_t* buffer, size_t size) {
  if (payload == nullptr && length != 0) return -EINVAL;
  IPCCommand cmd = reply_envelope(id, code, IPC__RESPONSE__FORMAT__Protobuf);
  // Stands in for a null payload of length 0, so the message holds a valid pointer and still
  // carries a payload field that is present but empty.
  static const uint8_t kEmpty = 0;
  cmd.has_protobuf_payload = 1;
  cmd.protobuf_payload.len = length;
  cmd.protobuf_payload.data = const_cast<uint8_t*>(payload != nullptr ? payload : &kEmpty);
  size_t packed = ipc__command__get_packed_size(&cmd);
  // For a message of 40 bytes, a null buffer with size 0 answers 40, a null buffer with size 10
  // answers -EMSGSIZE, and a null buffer with size 64 passes this test and answers 40 below.
  if (size < packed) {
    return buffer == nullptr && size == 0 ? static_cast<ssize_t>(packed) : -EMSGSIZE;
  }
  if (buffer == nullptr) return static_cast<ssize_t>(packed);
  if (ipc__command__pack(&cmd, buffer) != packed) {
    VLOG_E(ld, "error packing protobuf command payload");
    return -EPROTO;
  }
  return static_cast<ssize_t>(packed);
}

// Does not go through reply_envelope, so the message carries neither a command code nor the
// thread's request id. The inner update has to live until the packing is done, because the command
// only points at it.
size_t serialize_update_msg(UpdateStatus status, const char* version, const char* pkg_name,
                            uint8_t* buffer, size_t size) {
  IPCUpdate update;
  ipc__update__init(&update);
  update.has_status = 1;
  update.status = status;
  update.version = const_cast<char*>(version);
  update.pkg_name = const_cast<char*>(pkg_name);
  IPCCommand cmd;
  ipc__command__init(&cmd);
  cmd.command_id = IPC__COMMAND__ID__update_msg;
  cmd.update_msg = &update;
  size_t packed = ipc__command__get_packed_size(&cmd);
  if (buffer == nullptr || packed > size) {
    VLOG_E(ld, "no enough space for update msg (%ld/%ld)", static_cast<long>(size),
           static_cast<long>(packed));
    return 0;
  }
  if (ipc__command__pack(&cmd, buffer) != packed) {
    VLOG_E(ld, "error packing protobuf (update msg)");
    return 0;
  }
  return packed;
}

// Passes request id 0, so the message has no id even while this thread is handling a request;
// serialize_cfg_request is the form that takes one.
size_t serialize_cfg_format(IPCCommandId id, const client_cfg* cfg, IPCResponseFormat format,
                            uint8_t* buffer, size_t size) {
  return pack_cfg(id, cfg, format, true, 0, buffer, size);
}

size_t serialize_cfg(IPCCommandId id, const client_cfg* cfg, uint8_t* buffer, size_t size) {
  return serialize_cfg_format(id, cfg, IPC__RESPONSE__FORMAT__Text, buffer, size);
}

size_t serialize_cfg_format_without_secrets(IPCCommandId id, const client_cfg* cfg,
                                            IPCResponseFormat format, uint8_t* buffer,
                                            size_t size) {
  return pack_cfg(id, cfg, format, false, 0, buffer, size);
}

size_t serialize_cfg_request(IPCCommandId id, const client_cfg* cfg, IPCResponseFormat format,
                             uint32_t request_id, uint8_t* buffer, size_t size) {
  return pack_cfg(id, cfg, format, true, request_id, buffer, size);
}

// Absent texts keep what the record had, while numbers and flags, apart from the office-mode one,
// are copied without a look at their has_ flags and so overwrite it. This is why the record should
// be zeroed beforehand.
int deserialize_cfg(const IPCCfg* msg, client_cfg* cfg) {
  if (msg == nullptr || cfg == nullptr) {
    VLOG_E(ld, "empty ipcCfg");
    return -1;
  }
  cfg->custom_dev_id = msg->custom_dev_id;
  take_text(cfg->user, sizeof(cfg->user), msg->user);
  take_text(cfg->account, sizeof(cfg->account), msg->account);
  take_text(cfg->password, sizeof(cfg->password), msg->password);
  take_text(cfg->reg_code, sizeof(cfg->reg_code), msg->reg_code);
  take_text(cfg->server_addr, sizeof(cfg->server_addr), msg->server_addr);
  // Only the low 16 bits are kept: 70000 becomes 4464.
  cfg->server_port = static_cast<uint16_t>(msg->server_port);
  cfg->dns_status_port = static_cast<uint16_t>(msg->dns_status_port);
  take_text(cfg->user_defined_cc, kCountryCodeUsed, msg->user_defined_cc);
  cfg->reconnect_timeout_sec = static_cast<int32_t>(msg->reconnect_timeout_sec);
  cfg->to_tun_prefix = msg->to_tun_prefix;
  cfg->to_tun_prefix_len = static_cast<int32_t>(msg->to_tun_prefix_len);
  cfg->route_metric = static_cast<uint16_t>(msg->route_metric);
  cfg->dns_append = static_cast<int32_t>(msg->dns_append);
  cfg->use_systemd_resolv = msg->use_systemd_resolv ? 1 : 0;
  cfg->tun_protocol = static_cast<int32_t>(msg->tun_protocol);

  take_text(cfg->mfa_pincode, sizeof(cfg->mfa_pincode), msg->mfa_pincode);
  take_text(cfg->certificate_path, sizeof(cfg->certificate_path), msg->certificate_path);

  // The files a request names are read by its command once the caller's folder is known
  // (service_cfg_from_request), never while it is unpacked.
  take_text(cfg->cred_file_path, sizeof(cfg->cred_file_path), msg->cred_file_path);
  take_text(cfg->telemetry_file_path, kTelemetryPathUsed, msg->telemetry_file_path);

  // The message has no part in these values. The result can be ignored because a failed load still
  // leaves the record defined: empty URLs and an override of 1.
  vesk_regional_config_load_from_file_default(&cfg->regional);

  take_text(cfg->working_path, sizeof(cfg->working_path), msg->working_path);
  cfg->headless = static_cast<uint8_t>(msg->headless);
  cfg->enable_tdt_login = static_cast<uint8_t>(msg->enable_tdt_login);
  cfg->reset_cred = msg->reset_cred ? 1 : 0;
  cfg->check_update = msg->check_update != 0;

  // An explicit choice in the request wins over the stored preference, also when that choice is
  // false.
  if (msg->has_office_mode_detection) {
    cfg->office_mode_detection = msg->office_mode_detection != 0;
  } else {
    // The record's field means "detection off"; the stored preference means "detection on".
    bool detection_on = true;
    // The result is not looked at: if the call leaves the variable alone, true stands and the
    // record's field becomes false, so detection stays on.
    settings_get_bool(&detection_on);
    cfg->office_mode_detection = !detection_on;
  }

  cfg->telemetry_failure_chains_enabled = msg->telemetry_failure_chains_enabled != 0;
  take_text(cfg->device_posture_mock_file, kPostureMockPathUsed, msg->device_posture_mock_file);
  take_text(cfg->certificate_pass, sizeof(cfg->certificate_pass), msg->certificate_pass);
  return 0;
}

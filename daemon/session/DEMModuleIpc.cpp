/*
 * Turns calls on the DEM module into typed bus messages and hands them to the IPC manager. Most
 * calls create a message with its type, fill the matching body if there is one, and pass it to
 * sendMessageToDem, the one place that talks to the manager. The calls return nothing, so a failed
 * send shows up only in the logs. Free text is first made valid UTF-8, and IPv4 addresses become
 * plain numbers.
 */
#include "DEMModuleIpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "dem-common.h"

namespace vesk::dem {

namespace {

using Msg = dembus::Sdp2DemMsg;

// Continuation bytes have the bits 10xxxxxx, so the mask leaves 0x80: 0xA9 passes and 0x41 does
// not. An index past the end fails too, which rejects sequences cut off by the end of the text.
bool continuation_at(std::string_view text, size_t i) {
  return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
}

// A three-byte sequence led by lead: none for an overlong form or a surrogate.
size_t three_byte_length(std::string_view text, unsigned char lead) {
  if (!continuation_at(text, 1) || !continuation_at(text, 2)) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  // A smaller second byte encodes a value that fits in two bytes: E0 9F BF would be U+07FF.
  if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
  // ED A0 80 would be U+D800, the first surrogate; ED 9F BF, just below, is still accepted.
  if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
  return 3;
}

// A four-byte sequence led by lead: none for an overlong form or one above U+10FFFF.
size_t four_byte_length(std::string_view text, unsigned char lead) {
  if (!continuation_at(text, 1) || !continuation_at(text, 2) || !continuation_at(text, 3)) {
    return 0;
  }
  const auto second = static_cast<unsigned char>(text[1]);
  // F0 8F BF BF would be U+FFFF, which fits in three bytes.
  if (lead == 0xF0 && second < 0x90) return 0;   // overlong
  // F4 90 80 80 would be U+110000, one past the last code point.
  if (lead == 0xF4 && second >= 0x90) return 0;  // above U+10FFFF
  return 4;
}

// Length of the well-formed UTF-8 sequence at the start of text (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), 0 when there is none.
size_t utf8_sequence_length(std::string_view text) {
  // Reads the first byte unconditionally, so the text must not be empty; the loop in valid_utf8
  // ensures that.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only encode values below 0x80. They fall through to
  // 0, as do stray continuation bytes and leads above F4.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation_at(text, 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) return three_byte_length(text, lead);
  if (lead >= 0xF0 && lead <= 0xF4) return four_byte_length(text, lead);
  return 0;
}

// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = utf8_sequence_length(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a bad byte is kept. E2 82 41
      // gives two replacement characters and then A, as both E2 and 82 fail on their own. Each
      // replacement takes three bytes, so the result can be longer than the input.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

// The IPv4 address as the bus's number (first octet most significant); 0 for another family.
uint32_t bus_ipv4(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET) return 0;
  sockaddr_in ipv4{};
  // Copying into a real sockaddr_in avoids reading the storage through a pointer of another type.
  std::memcpy(&ipv4, &address, sizeof(ipv4));
  return ntohl(ipv4.sin_addr.s_addr);
}

Msg with_type(Msg::MsgType type) {
  Msg message;
  message.set_type(type);
  return message;
}

}  // namespace

DEMModuleIpc::DEMModuleIpc(const std::filesystem::path& log_directory, MessageCallback callback,
                           DemIpcSettings settings)
    : logDirectory_(log_directory),
      manager_(std::make_unique<DemIpcManager>(log_directory, kLocalEndpoint, kPeerEndpoint,
                                               std::move(callback), std::move(settings))) {}

// Takes over a ready-made manager. A null one is accepted; sends then only report the failure.
DEMModuleIpc::DEMModuleIpc(const std::filesystem::path& log_directory,
                           std::unique_ptr<IDEMIpcManager> manager)
    : logDirectory_(log_directory), manager_(std::move(manager)) {}

DEMModuleIpc::~DEMModuleIpc() = default;

void DEMModuleIpc::sendMessageToDem(const Msg& message) {
  // The monitoring daemon's own log ("main") gets the failures when this runs inside it; the
  // client daemon has none, and the manager's lines already record them.
  const auto report = [](const char* text) {
    try {
      // spdlog::get returns null when no logger has that name, so the report is silently dropped
      // there.
      if (auto main = spdlog::get("main")) main->error("{}", text);
    } catch (...) {  // a log line is never worth the operation
    }
  };
  if (!manager_) {
    report("DemModuleIpc is not initalized, failed to send message to DEM");
    return;
  }
  if (!manager_->sendMessageToDem(message)) report("Failed to send IPC message to DEM");
}

// For messages whose type says everything and which carry no body.
void DEMModuleIpc::sendType(Msg::MsgType type) { sendMessageToDem(with_type(type)); }

// The directory argument is ignored: the message carries the one given to the constructor. An
// absent device name or work folder leaves its field unset instead of sending an empty text.
void DEMModuleIpc::init(uint64_t device_id, const std::filesystem::path& /*log_directory*/,
                        const std::string& version, bool from_service,
                        const std::optional<std::string>& device_name,
                        const std::optional<std::filesystem::path>& work_folder) {
  Msg message = with_type(Msg::init);
  dembus::DemInitialization* body = message.mutable_dem_init();
  body->set_device_id(device_id);
  body->set_log_directory(valid_utf8(logDirectory_.string()));
  body->set_version(valid_utf8(version));
  body->set_service_enabled(from_service);
  if (device_name) body->set_device_name(valid_utf8(*device_name));
  if (work_folder) body->set_work_folder(valid_utf8(work_folder->string()));
  sendMessageToDem(message);
}

// Sends nothing.
void DEMModuleIpc::reserved(int /*value*/) {}

void DEMModuleIpc::anti_tampering_state(bool is_protected) {
  Msg message = with_type(Msg::antiTampering);
  message.mutable_anti_tampering_state()->set_is_protected(is_protected);
  sendMessageToDem(message);
}

void DEMModuleIpc::SupportsDisconnectedNoUsersAsPotentialOfficeMode(bool enabled) {
  Msg message = with_type(Msg::NoUsersOfficeMode);
  message.mutable_no_user_office_mode()->set_enabled(enabled);
  sendMessageToDem(message);
}

void DEMModuleIpc::start() { sendType(Msg::start); }

void DEMModuleIpc::update(const DemSdpState& state, bool traceroute_enabled) {
  Msg message = with_type(Msg::update);
  dembus::SdpUpdate* body = message.mutable_sdp_update();
  // Every field but the two texts is written, 0 where the source is missing.
  body->set_configure_interval(state.configure_interval);
  // An address that is not IPv4, an IPv6 one included, is sent as 0.
  body->set_oot_adapter_address(bus_ipv4(state.oot_adapter_address));
  body->set_oot_gw_address(bus_ipv4(state.oot_gw_address));
  body->set_pop_address(bus_ipv4(state.pop_address));
  body->set_pop_service_address(bus_ipv4(state.pop_service_address));
  body->set_tunnel_interface_address(bus_ipv4(state.tunnel_interface_address));
  body->set_pop_id(state.pop_id);
  body->set_tunnel_state(state.tunnel_state);
  body->mutable_enablers()->set_traceroute(traceroute_enabled);
  if (state.oot_interface_mac_address) {
    // A MAC address that cannot be normalised is left out, just like a missing one, and the rest
    // of the update is still sent.
    if (auto mac = normalizeMacAddress(*state.oot_interface_mac_address)) {
      body->set_oot_interface_mac_address(std::move(*mac));
    }
  }
  if (state.oot_interface_name) {
    body->set_oot_interface_name(valid_utf8(*state.oot_interface_name));
  }
  sendMessageToDem(message);
}

void DEMModuleIpc::stop() { sendType(Msg::stop); }

void DEMModuleIpc::start_hardware_counters() { sendType(Msg::startHwCounters); }

void DEMModuleIpc::stop_hardware_counters() { sendType(Msg::stopHwCounters); }

void DEMModuleIpc::spm_enabled(bool enabled) {
  Msg message = with_type(Msg::spmEnabled);
  message.mutable_spm_enabled()->set_enabled(enabled);
  sendMessageToDem(message);
}

void DEMModuleIpc::hw_enabled(bool enabled) {
  Msg message = with_type(Msg::hwEnabled);
  message.mutable_hw_enabled()->set_enabled(enabled);
  sendMessageToDem(message);
}

// Both flags travel in one message, so a caller changing one must also pass the current value of
// the other.
void DEMModuleIpc::pop_probe_enabled(bool out_of_tunnel, bool in_tunnel) {
  Msg message = with_type(Msg::popProbeEnabled);
  dembus::PopProbeEnabled* body = message.mutable_pop_probe_enabled();
  body->set_enabled_out_tunnel(out_of_tunnel);
  body->set_enabled_in_tunnel(in_tunnel);
  sendMessageToDem(message);
}

void DEMModuleIpc::update_device_id(uint64_t device_id) {
  Msg message = with_type(Msg::updateDeviceId);
  message.mutable_device_id()->set_device_id(device_id);
  sendMessageToDem(message);
}

void DEMModuleIpc::tunnel_api_ignore_private_ip(bool enabled) {
  Msg message = with_type(Msg::tunnelApiIgnorePrivateIp);
  message.mutable_tunnel_api_ignore_private_ip()->set_enabled(enabled);
  sendMessageToDem(message);
}

// Only the interval goes over the bus; the two collectors are not used. Without an interval the
// message is still sent, with its type but no body.
void DEMModuleIpc::init_hardware_counters(std::optional<uint32_t> upload_interval_sec,
                                          std::shared_ptr<perf::CounterCollector> /*counters*/,
                                          std::shared_ptr<NetworkAdapterCollector> /*adapters*/) {
  Msg message = with_type(Msg::initHwCounters);
  if (upload_interval_sec) {
    message.mutable_init_hw_counters()->set_datauploadintervals(*upload_interval_sec);
  }
  sendMessageToDem(message);
}

}  // namespace vesk::dem

/*
 * Turns each call on the module interface into one info line of text and has no other effect. The
 * methods share only the logger and keep no state between calls, so they depend on no order: an
 * update before init or start is logged like any other. Two helpers write absent values as "none",
 * and line() does the formatting and the logging for all of them.
 */
#include "LoggingDemModule.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <utility>

namespace vesk::dem {

namespace {

// Only IPv4 is written out, without the port. A zeroed storage or an IPv6 address gives "none", so
// "none" does not prove that no address was set.
std::string addressText(const sockaddr_storage& storage) {
  if (storage.ss_family != AF_INET) return "none";
  const auto& address = reinterpret_cast<const sockaddr_in&>(storage);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

// T must be a type fmt can format. A value that is present but empty, such as a device name of "",
// logs as nothing after the equals sign, not as "none".
template <typename T>
std::string optionalText(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "none";
}

class LoggingDemModule final : public IDEMModule {
 public:
  explicit LoggingDemModule(std::shared_ptr<rt::ILogger> logger) : logger_(std::move(logger)) {}

  void init(uint64_t device_id, const std::filesystem::path& log_directory,
            const std::string& version, bool from_service,
            const std::optional<std::string>& device_name,
            const std::optional<std::filesystem::path>& work_folder) override {
    // The paths are converted with string() here, so no fmt formatter for std::filesystem::path is
    // needed; that is why work_folder does not go through optionalText.
    line(
        "init: device_id={} log_directory={} version={} from_service={} device_name={} "
        "work_folder={}",
        device_id, log_directory.string(), version, from_service, optionalText(device_name),
        work_folder ? work_folder->string() : "none");
  }
  void reserved(int value) override { line("reserved: {}", value); }
  void anti_tampering_state(bool is_protected) override {
    line("anti_tampering_state: {}", is_protected);
  }
  void SupportsDisconnectedNoUsersAsPotentialOfficeMode(bool enabled) override {
    line("SupportsDisconnectedNoUsersAsPotentialOfficeMode: {}", enabled);
  }
  void start() override { line("start"); }
  void update(const DemSdpState& state, bool traceroute_enabled) override {
    line(
        "update: tunnel_state={} tunnel_interface={} pop={} pop_id={} oot_adapter={} oot_gw={} "
        "configure_interval={} pop_service={} mac={} interface={} traceroute={}",
        dembus::TunnelState_Name(state.tunnel_state), addressText(state.tunnel_interface_address),
        addressText(state.pop_address), state.pop_id, addressText(state.oot_adapter_address),
        addressText(state.oot_gw_address), state.configure_interval,
        addressText(state.pop_service_address), optionalText(state.oot_interface_mac_address),
        optionalText(state.oot_interface_name), traceroute_enabled);
  }
  void stop() override { line("stop"); }
  void start_hardware_counters() override { line("start_hardware_counters"); }
  void stop_hardware_counters() override { line("stop_hardware_counters"); }
  void spm_enabled(bool enabled) override { line("spm_enabled: {}", enabled); }
  void hw_enabled(bool enabled) override { line("hw_enabled: {}", enabled); }
  void pop_probe_enabled(bool out_of_tunnel, bool in_tunnel) override {
    line("pop_probe_enabled: out_of_tunnel={} in_tunnel={}", out_of_tunnel, in_tunnel);
  }
  void update_device_id(uint64_t device_id) override { line("update_device_id: {}", device_id); }
  void tunnel_api_ignore_private_ip(bool enabled) override {
    line("tunnel_api_ignore_private_ip: {}", enabled);
  }
  // The two collectors are unnamed and unused: this module keeps no reference, so its share of
  // them ends with the call.
  void init_hardware_counters(std::optional<uint32_t> upload_interval_sec,
                              std::shared_ptr<perf::CounterCollector>,
                              std::shared_ptr<NetworkAdapterCollector>) override {
    line("init_hardware_counters: upload_interval={}", optionalText(upload_interval_sec));
  }

 private:
  // The format string is checked against the argument types at compile time, so a placeholder
  // without an argument does not build.
  template <typename... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) {
    if (!logger_) return;
    try {
      const std::string text = fmt::format(format, std::forward<Args>(args)...);
      // The finished text goes in as the argument of "%s", never as the format itself: a device
      // name like "50%d" would otherwise be read as a conversion. __LINE__ is this line for every
      // message, so the method is told apart by the text.
      logger_->log(rt::LogLevel::Info, "module", __LINE__, "[module] %s", text.c_str());
    } catch (...) {  // logging is all this module does; a failed line changes nothing
    }
  }

  // May be null; line() then returns before formatting anything.
  std::shared_ptr<rt::ILogger> logger_;
};

}  // namespace

// A null logger is accepted and gives a module that answers every call silently.
std::unique_ptr<IDEMModule> makeLoggingDemModule(std::shared_ptr<rt::ILogger> logger) {
  return std::make_unique<LoggingDemModule>(std::move(logger));
}

}  // namespace vesk::dem

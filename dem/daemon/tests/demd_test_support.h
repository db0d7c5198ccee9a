// What the monitoring daemon's tests share: a log manager that keeps every line, a module that
// records each call it gets, and the host run on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationHost.h"
#include "DemApp.h"
#include "IDEMModule.h"
#include "ILogger.h"

namespace vesk::dem::test {

struct LogLine {
  std::string logger;
  rt::LogLevel level;
  std::string function;
  std::string text;
};

class RecordingLogManager : public rt::ILogManager {
 public:
  std::shared_ptr<rt::ILogger> getLogger(const char* name) override {
    std::lock_guard lock(mutex_);
    auto& logger = loggers_[name];
    if (!logger) logger = std::make_shared<Logger>(*this, name);
    return logger;
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const LogLine& line : lines()) n += line.text == text ? 1 : 0;
    return n;
  }
  // Texts in order, of one logger.
  std::vector<std::string> texts(const std::string& logger) const {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) {
      if (line.logger == logger) out.push_back(line.text);
    }
    return out;
  }

 private:
  class Logger : public rt::ILogger {
   public:
    Logger(RecordingLogManager& manager, std::string name)
        : manager_(manager), name_(std::move(name)) {}
    void log(rt::LogLevel level, const char* func, int, const char* fmt, ...) override
        __attribute__((format(printf, 5, 6))) {
      char text[4096];
      va_list ap;
      va_start(ap, fmt);
      std::vsnprintf(text, sizeof(text), fmt, ap);
      va_end(ap);
      std::lock_guard lock(manager_.mutex_);
      manager_.lines_.push_back({name_, level, func, text});
    }

   private:
    RecordingLogManager& manager_;
    std::string name_;
  };

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Logger>> loggers_;  // guarded by mutex_
  std::vector<LogLine> lines_;                              // guarded by mutex_
};

// Every call as one text ("init 7 /var/log 1.0 ..."), shared by all modules a test makes, with
// the telemetry sender of the newest one.
struct ModuleRecord {
  mutable std::mutex mutex;
  std::vector<std::string> calls;  // guarded by mutex
  std::vector<DemSdpState> updates;
  std::vector<std::filesystem::path> log_directories;
  TelemetrySender sender;
  int made = 0;
  int destroyed = 0;
  std::shared_ptr<perf::CounterCollector> counters;  // the last init_hardware_counters handed

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  int destroyedCount() const {
    std::lock_guard lock(mutex);
    return destroyed;
  }
  TelemetrySender currentSender() const {
    std::lock_guard lock(mutex);
    return sender;
  }
};

class RecordingModule final : public IDEMModule {
 public:
  explicit RecordingModule(std::shared_ptr<ModuleRecord> record) : record_(std::move(record)) {}
  ~RecordingModule() override {
    std::lock_guard lock(record_->mutex);
    ++record_->destroyed;
  }

  void init(uint64_t device_id, const std::filesystem::path& log_directory,
            const std::string& version, bool from_service,
            const std::optional<std::string>& device_name,
            const std::optional<std::filesystem::path>& work_folder) override {
    {
      std::lock_guard lock(record_->mutex);
      record_->log_directories.push_back(log_directory);
    }
    record_->add("init " + std::to_string(device_id) + " " + log_directory.string() + " " +
                 version + " " + (from_service ? "service" : "standalone") + " " +
                 device_name.value_or("-") + " " + (work_folder ? work_folder->string() : "-"));
  }
  void reserved(int) override { record_->add("reserved"); }
  void anti_tampering_state(bool on) override { record_->add(flag("anti_tampering_state", on)); }
  void SupportsDisconnectedNoUsersAsPotentialOfficeMode(bool on) override {
    record_->add(flag("no_users_office_mode", on));
  }
  void start() override { record_->add("start"); }
  void update(const DemSdpState& state, bool traceroute) override {
    {
      std::lock_guard lock(record_->mutex);
      record_->updates.push_back(state);
    }
    record_->add(flag("update", traceroute));
  }
  void stop() override { record_->add("stop"); }
  void start_hardware_counters() override { record_->add("start_hardware_counters"); }
  void stop_hardware_counters() override { record_->add("stop_hardware_counters"); }
  void spm_enabled(bool on) override { record_->add(flag("spm_enabled", on)); }
  void hw_enabled(bool on) override { record_->add(flag("hw_enabled", on)); }
  void pop_probe_enabled(bool out, bool in) override {
    record_->add(flag(flag("pop_probe_enabled", out), in));
  }
  void update_device_id(uint64_t id) override {
    record_->add("update_device_id " + std::to_string(id));
  }
  void tunnel_api_ignore_private_ip(bool on) override {
    record_->add(flag("tunnel_api_ignore_private_ip", on));
  }
  void init_hardware_counters(std::optional<uint32_t> interval,
                              std::shared_ptr<perf::CounterCollector> counters,
                              std::shared_ptr<NetworkAdapterCollector>) override {
    {
      std::lock_guard lock(record_->mutex);
      record_->counters = std::move(counters);
    }
    record_->add("init_hardware_counters " + (interval ? std::to_string(*interval) : "-"));
  }

 private:
  static std::string flag(const std::string& name, bool on) { return name + (on ? " on" : " off"); }
  std::shared_ptr<ModuleRecord> record_;
};

inline ModuleFactory recordingFactory(const std::shared_ptr<ModuleRecord>& record) {
  return [record](TelemetrySender sender) {
    {
      std::lock_guard lock(record->mutex);
      record->sender = std::move(sender);
      ++record->made;
    }
    return std::make_unique<RecordingModule>(record);
  };
}

// The host's run on a thread; joined (after stop) on destruction.
class HostThread {
 public:
  explicit HostThread(std::shared_ptr<platform::ApplicationHost> host) : host_(std::move(host)) {
    thread_ = std::thread([this] { host_->run(); });
  }
  // NOLINTNEXTLINE(bugprone-exception-escape): a join that fails ends the test run, as it should
  ~HostThread() { stop(); }
  // Runs fn on the host's thread and waits for it.
  template <typename Fn>
  auto call(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(host_->ioContext(), [&task] { task(); });
    return result.get();
  }
  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(host_->ioContext(), [host = host_] { host->stop(); });
    thread_.join();
  }

 private:
  std::shared_ptr<platform::ApplicationHost> host_;
  std::thread thread_;
};

}  // namespace vesk::dem::test

#include "DemLogger.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DemFileSink.h"
#include "DemLog.h"

namespace vesk::dem {

namespace {

constexpr std::size_t kMaxFileBytes = 1048576;
constexpr std::size_t kRotatedFiles = 10;
constexpr std::string_view kLoggerNames[] = {kHardwareLogger, kMainLogger, kCommLogger,
                                             kProbeLogger};

std::mutex sinksMutex;
std::vector<spdlog::sink_ptr> sharedSinks;  // guarded by sinksMutex

std::unique_ptr<spdlog::formatter> formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kDemLogPattern, spdlog::pattern_time_type::utc,
                                                     "\n");
}

spdlog::sink_ptr makeDemFileSink(const std::filesystem::path& directory, const std::string& prefix,
                                 const std::string& suffix) {
  try {
    auto sink = std::make_shared<DemFileSink>(directory, demLogFileName(prefix, suffix),
                                              kMaxFileBytes, kRotatedFiles,
                                              /*rotateOnOpen=*/true);
    sink->set_formatter(formatter());
    return sink;
  } catch (const std::exception&) {
    return nullptr;  // no file: the loggers write nowhere
  }
}

}  // namespace

std::string demLogFileName(const std::string& prefix, const std::string& suffix) {
  return fmt::format("{}vesk_dem{}.log", prefix, suffix);
}

void setupDemLogger(const std::filesystem::path& directory, const std::string& suffix) {
  spdlog::sink_ptr file = makeDemFileSink(directory, "", suffix);
  if (!file) {
    // sleep_for resumes after a signal until the whole time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    file = makeDemFileSink(directory, "", suffix);
    if (!file) file = makeDemFileSink(directory, "failback_", suffix);
  }
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  console->set_formatter(formatter());
  console->set_level(spdlog::level::off);
  spdlog::flush_every(std::chrono::seconds(1));

  std::lock_guard lock(sinksMutex);
  sharedSinks.clear();
  if (file) sharedSinks.push_back(std::move(file));
  sharedSinks.push_back(std::move(console));
  for (const std::string_view name : kLoggerNames) {
    // A logger of the same name left by a module that never stopped is replaced, not kept: it
    // would still write to the old file.
    spdlog::drop(std::string(name));
    auto logger =
        std::make_shared<spdlog::logger>(std::string(name), sharedSinks.begin(), sharedSinks.end());
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(std::move(logger));
  }
}

void shutdownDemLogger() {
  if (const auto main = spdlog::get(std::string(kMainLogger))) {
    for (const auto& sink : main->sinks()) {
      try {
        sink->flush();
      } catch (...) {  // a full disk at the last flush loses lines, not the stop
      }
    }
  }
  // Only our own loggers: shutting the whole registry down would drop the host's default
  // logger too, and its next line would find none.
  for (const std::string_view name : kLoggerNames) spdlog::drop(std::string(name));
  std::lock_guard lock(sinksMutex);
  sharedSinks.clear();
}

}  // namespace vesk::dem

// The monitoring module's own log: the four named loggers "hrdw", "main", "comm" and "prob" over
// one rotating file, "vesk_dem<suffix>.log" in the log directory ("vesk_dem_svc.log" for the
// service). Set up by the module's init before its first line, shut down as the last step of its
// stop. A directory that cannot be written leaves the loggers writing nowhere; no error reaches
// the caller.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::dem {

// The line pattern of the log (UTC time stamps).
inline constexpr const char* kDemLogPattern = "[%x %X.%e] [%^%L%$] [%-10!n] [%P] [%t] [%s:%#] %v";

// The file's name for a prefix ("" or "failback_") and suffix ("" or "_svc").
std::string demLogFileName(const std::string& prefix, const std::string& suffix);

// Registers the four loggers at info level, replacing any that are still registered under those
// names (a module deleted without its stop). The file is opened with rotation on open: an
// existing non-empty file moves to "vesk_dem<suffix>.1.log" first. Two attempts 200 ms apart,
// then the "failback_" name. The file is never reached through a link and must be a regular
// file of the daemon's user (DemFileSink); anything else at the name counts as a failed attempt.
// Every registered logger is flushed once a second.
void setupDemLogger(const std::filesystem::path& directory, const std::string& suffix);

// Flushes the loggers and drops the four of them; loggers of anyone else (the daemon host's)
// stay registered and usable.
void shutdownDemLogger();

}  // namespace vesk::dem

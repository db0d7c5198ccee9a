// The module's rotating log file, opened relative to a descriptor of its directory: the file is
// never reached through a link (symbolic or hard), only a regular file of this process's user is
// written, and a new file gets mode 0640 whatever the umask. Rotation works as spdlog's rotating
// file sink does (the rotated files "name.1.log" up to "name.<kept>.log", the oldest dropped, and
// with rotation on open a non-empty file moved away first), but renames within the same
// directory descriptor, so a link planted at a rotated name is replaced, never followed.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>

#include "vesk-unique.h"

namespace vesk::dem {

class DemFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The same mode as the client daemon's own log: not readable by other users.
  static constexpr mode_t kFileMode = 0640;

  // Opens (or creates) directory/fileName. Throws spdlog::spdlog_ex naming the cause when the
  // directory is not one (or is a link), or the file cannot be opened as described above.
  DemFileSink(const std::filesystem::path& directory, std::string fileName, std::size_t maxBytes,
              std::size_t keptFiles, bool rotateOnOpen);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}  // every line is written through at once

 private:
  // Opens the current file; its old content is dropped when truncate is set.
  void openCurrent(bool truncate);
  void rotate();
  std::string rotatedName(std::size_t index) const;

  UniqueFd directory_;
  std::string fileName_;
  std::size_t maxBytes_;
  std::size_t keptFiles_;
  UniqueFd file_;
  std::size_t currentSize_ = 0;
};

}  // namespace vesk::dem

#include "DemFileSink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/common.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vesk::dem {

DemFileSink::DemFileSink(const std::filesystem::path& directory, std::string fileName,
                         std::size_t maxBytes, std::size_t keptFiles, bool rotateOnOpen)
    : fileName_(std::move(fileName)), maxBytes_(maxBytes), keptFiles_(keptFiles) {
  const std::string where = directory.empty() ? "." : directory.string();
  directory_.reset(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory_) spdlog::throw_spdlog_ex("cannot open the log directory " + where, errno);
  openCurrent(/*truncate=*/false);
  if (rotateOnOpen && currentSize_ > 0) rotate();
}

void DemFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // A rotation that could not reopen the file left none: every line tries again.
  if (!file_) openCurrent(/*truncate=*/false);
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (currentSize_ + formatted.size() > maxBytes_) {
    // As spdlog's sink: the file's real size decides, so an empty file is never rotated away.
    struct stat st {};
    if (::fstat(file_.get(), &st) == 0 && st.st_size > 0) rotate();
  }
  const char* data = formatted.data();
  std::size_t left = formatted.size();
  while (left > 0) {
    const ssize_t written = ::write(file_.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      spdlog::throw_spdlog_ex("cannot write " + fileName_, errno);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
    currentSize_ += static_cast<std::size_t>(written);
  }
}

void DemFileSink::openCurrent(bool truncate) {
  // O_NONBLOCK: a FIFO planted at the name must not hold the caller; O_NOFOLLOW: nor a link.
  UniqueFd fd(::openat(
      directory_.get(), fileName_.c_str(),
      O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kFileMode));
  if (!fd) spdlog::throw_spdlog_ex("cannot open " + fileName_, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) spdlog::throw_spdlog_ex("cannot inspect " + fileName_, errno);
  // A second name would make the log another file's content; a file of another user is not ours
  // to write (or to truncate, so that happens only after this check).
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    spdlog::throw_spdlog_ex(fileName_ + " is not a regular file of the daemon's own");
  }
  if (::fchmod(fd.get(), kFileMode) != 0) {
    spdlog::throw_spdlog_ex("cannot set the mode of " + fileName_, errno);
  }
  if (truncate && ::ftruncate(fd.get(), 0) != 0) {
    spdlog::throw_spdlog_ex("cannot truncate " + fileName_, errno);
  }
  file_ = std::move(fd);
  currentSize_ = truncate ? 0 : static_cast<std::size_t>(st.st_size);
}

void DemFileSink::rotate() {
  file_.reset();
  for (std::size_t index = keptFiles_; index > 0; --index) {
    const std::string source = rotatedName(index - 1);
    const std::string target = rotatedName(index);
    // renameat replaces a link at the target and moves one at the source: neither is followed.
    if (::renameat(directory_.get(), source.c_str(), directory_.get(), target.c_str()) != 0 &&
        errno != ENOENT) {
      const int error = errno;
      // The file stays within its bound even when the rotated names cannot be written.
      openCurrent(/*truncate=*/true);
      spdlog::throw_spdlog_ex(fmt::format("cannot rename {} to {}", source, target), error);
    }
  }
  openCurrent(/*truncate=*/true);
}

std::string DemFileSink::rotatedName(std::size_t index) const {
  if (index == 0) return fileName_;
  const std::size_t dot = fileName_.rfind('.');
  if (dot == std::string::npos || dot == 0) return fileName_ + "." + std::to_string(index);
  return fileName_.substr(0, dot) + "." + std::to_string(index) + fileName_.substr(dot);
}

}  // namespace vesk::dem

#include "mockCommConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "DemLog.h"

namespace vesk::dem {

namespace {

// A configuration document is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxDocumentBytes = 1 << 20;

struct FileText {
  std::string text;  // empty when the file cannot be read
  std::optional<timespec> modified;
};

// The file's whole content and its modification time from the same descriptor. Not followed
// through a symbolic link, never blocking on a FIFO or device, regular files of a sane size
// only; anything else reads as empty text.
FileText readDocument(const std::filesystem::path& path) {
  FileText file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return file;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxDocumentBytes) {
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
      const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = got == 0;  // shrunk meanwhile: what was there
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    if (ok) {
      text.resize(done);
      file.text = std::move(text);
      file.modified = info.st_mtim;
    }
  }
  ::close(fd);
  return file;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether any source of this process has asked hasNewConfig yet (one source per process; the
// loop thread only).
std::atomic<bool> askedBefore{false};

}  // namespace

mockCommConfig::mockCommConfig(std::filesystem::path demConfigPath,
                               std::filesystem::path officeInfoPath)
    : demConfigPath_(std::move(demConfigPath)), officeInfoPath_(std::move(officeInfoPath)) {
  DEM_LOG(kCommLogger, debug, "loading json config file: {} {}", demConfigPath_.string(),
          officeInfoPath_.string());
  loadDemConfig();
}

bool mockCommConfig::loadDemConfig() {
  const FileText file = readDocument(demConfigPath_);
  parsedOk_ = utils_.parseDemConfigJson(file.text, storedConfig_);
  if (parsedOk_ && file.modified) lastWriteTime_ = *file.modified;
  return parsedOk_;
}

bool mockCommConfig::hasNewConfig() const {
  if (!askedBefore.exchange(true)) {
    DEM_LOG(kCommLogger, debug, "first time, returning true");
    return true;
  }
  struct stat info {};
  if (::stat(demConfigPath_.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot read the modification time of " + demConfigPath_.string());
  }
  return earlier(lastWriteTime_, info.st_mtim);
}

boost::asio::awaitable<CommResult<bool>> mockCommConfig::getSpmConfig(
    proto::SyntheticProbingConfig& config) {
  if (!hasNewConfig()) co_return CommResult<bool>{false, std::nullopt, ""};
  DEM_LOG(kCommLogger, debug, "loading json config file: {}", demConfigPath_.string());
  if (!loadDemConfig()) co_return CommResult<bool>{false, std::nullopt, ""};
  config = storedConfig_;
  co_return CommResult<bool>{true, std::nullopt, ""};
}

boost::asio::awaitable<CommResult<bool>> mockCommConfig::getDemConfig(OfficeInfo& info) {
  utils_.parseOfficeInfo(readDocument(officeInfoPath_).text, info);
  // A fresh revision on every run makes the configuration action ask for the DEM configuration
  // each time; hasNewConfig decides whether there is anything new.
  info.revision = static_cast<std::uint64_t>(std::rand() % 10000);
  co_return CommResult<bool>{true, std::nullopt, ""};
}

void mockCommConfig::reset() {
  parsedOk_ = false;
  storedConfig_.set_enabled(false);
  storedConfig_.clear_destinations();
  storedConfig_.clear_predefined_destinations();
}

}  // namespace vesk::dem

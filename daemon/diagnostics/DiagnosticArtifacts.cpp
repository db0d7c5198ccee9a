#include "DiagnosticArtifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics-log.h"
#include "platform-paths.h"

namespace vesk::diag {

namespace {

constexpr char kPrivatePrefix[] = ".diagnostics-";

bool isPlainName(std::string_view part) {
  return part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A listing of the directory fd, on a descriptor of its own; null when it cannot be read.
DIR* openListing(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) ::close(copy);
  return listing;
}

// Empties a private directory of the daemon's (files only: the writer makes nothing else) and
// removes it.
void removePrivateDirectory(int base_fd, const char* name) {
  vesk::UniqueFd dir(::openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  DIR* listing = openListing(dir.get());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ::unlinkat(dir.get(), entry->d_name, 0);
  }
  ::closedir(listing);
  if (::unlinkat(base_fd, name, AT_REMOVEDIR) != 0) {
    VLOG_W(&ld_diagnostics, "Cannot remove the diagnostics directory %s: %s", name,
           std::strerror(errno));
  }
}

}  // namespace

CallerArtifactFolder::CallerArtifactFolder(CallerFolder folder) : folder_(std::move(folder)) {}

std::shared_ptr<const IArtifactFolder> CallerArtifactFolder::openForCurrentCaller(
    const std::string& path) {
  if (path.empty()) return nullptr;
  CallerFolder folder;
  const int rc = caller_folder_open(path.c_str(), &folder);
  if (rc != 0) {
    VLOG_W(&ld_diagnostics,
           "Diagnostic artifacts stay with the daemon: %s is not the caller's (%s)", path.c_str(),
           std::strerror(-rc));
    return nullptr;
  }
  return std::make_shared<CallerArtifactFolder>(std::move(folder));
}

std::string CallerArtifactFolder::path() const { return folder_.path(); }

int CallerArtifactFolder::handOver(const std::string& folder, const std::string& name,
                                   std::string_view content) const {
  const int rc = folder_.make_folder(folder.c_str(), 0700);
  if (rc != 0) return rc;
  return folder_.write((folder + "/" + name).c_str(), content.data(), content.size(), 0600);
}

DiagnosticArtifacts::DiagnosticArtifacts(std::shared_ptr<const IArtifactFolder> destination)
    : DiagnosticArtifacts(std::move(destination), platform_opt_dir()) {}

DiagnosticArtifacts::DiagnosticArtifacts(std::shared_ptr<const IArtifactFolder> destination,
                                         std::string base)
    : destination_(std::move(destination)), base_(std::move(base)) {}

DiagnosticArtifacts::~DiagnosticArtifacts() {
  if (!private_fd_ || holds_artifact_) return;
  private_fd_.reset();
  if (::rmdir(private_path_.c_str()) != 0) {
    VLOG_W(&ld_diagnostics, "Cannot remove the diagnostics directory %s: %s", private_path_.c_str(),
           std::strerror(errno));
  }
}

std::string DiagnosticArtifacts::privateDirectory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return private_path_;
}

int DiagnosticArtifacts::privateDirectoryFd() {
  if (private_fd_) return private_fd_.get();
  std::string path = base_ + "/" + kPrivatePrefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    VLOG_E(&ld_diagnostics, "Cannot make a diagnostics directory below %s: %s", base_.c_str(),
           std::strerror(errno));
    return -1;
  }
  vesk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    VLOG_E(&ld_diagnostics, "Cannot open %s: %s", path.c_str(), std::strerror(errno));
    ::rmdir(path.c_str());
    return -1;
  }
  private_fd_ = std::move(fd);
  private_path_ = std::move(path);
  return private_fd_.get();
}

std::string DiagnosticArtifacts::write(std::string_view prefix, std::string_view extension,
                                       std::string_view content) {
  if (!isPlainName(prefix) || !isPlainName(extension)) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string name = std::string(prefix) + std::to_string(ms) + "." + std::string(extension);

  std::lock_guard<std::mutex> lock(mutex_);
  const int dir = privateDirectoryFd();
  if (dir < 0) return {};
  vesk::UniqueFd file(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file || !writeAll(file.get(), content) || file.close() != 0) {
    VLOG_E(&ld_diagnostics, "Cannot write the diagnostic artifact %s: %s", name.c_str(),
           std::strerror(errno));
    ::unlinkat(dir, name.c_str(), 0);
    return {};
  }
  std::string private_file = private_path_ + "/" + name;
  if (destination_ == nullptr) {
    holds_artifact_ = true;
    return private_file;
  }
  const int rc = destination_->handOver(kArtifactFolderName, name, content);
  if (rc != 0) {
    VLOG_E(&ld_diagnostics, "Cannot hand the diagnostic artifact %s over to %s: %s", name.c_str(),
           destination_->path().c_str(), std::strerror(-rc));
    holds_artifact_ = true;
    return private_file;
  }
  ::unlinkat(dir, name.c_str(), 0);
  return destination_->path() + "/" + kArtifactFolderName + "/" + name;
}

std::string writeDiagnosticArtifact(DiagnosticArtifacts* artifacts, std::string_view prefix,
                                    std::string_view extension, std::string_view content) {
  if (artifacts == nullptr) return {};
  try {
    return artifacts->write(prefix, extension, content);
  } catch (const std::exception& e) {
    VLOG_E(&ld_diagnostics, "Writing a diagnostic artifact failed: %s", e.what());
    return {};
  }
}

void removeStaleDiagnosticArtifacts(const std::string& base) {
  const std::string dir = base.empty() ? std::string(platform_opt_dir()) : base;
  vesk::UniqueFd base_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!base_fd) return;
  DIR* listing = openListing(base_fd.get());
  if (listing == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strncmp(entry->d_name, kPrivatePrefix, sizeof(kPrivatePrefix) - 1) == 0) {
      stale.emplace_back(entry->d_name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : stale) {
    VLOG_I(&ld_diagnostics, "Removing diagnostics left by an earlier run: %s", name.c_str());
    removePrivateDirectory(base_fd.get(), name.c_str());
  }
}

}  // namespace vesk::diag

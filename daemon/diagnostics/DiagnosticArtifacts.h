// Files a diagnostics run leaves for its caller (the posture dump). The daemon runs as root and a
// caller's folder is not to be trusted, so an artefact is first written into a directory of the
// daemon's own (root's, 0700, made with mkdtemp below the data directory for the run), then
// handed over into the working folder the request proved the caller's: its "Diagnostics"
// sub-folder, created relative to the folder's descriptor without following links, the file the
// folder owner's with mode 0600. The private directory goes once everything in it was handed
// over; what could not be (no working folder, or the hand-over failed) stays there until the
// daemon next starts (removeStaleDiagnosticArtifacts).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "caller-path.h"
#include "vesk-unique.h"

namespace vesk::diag {

// The sub-folder of the working folder that receives artefacts.
inline constexpr char kArtifactFolderName[] = "Diagnostics";

// A working folder proven to belong to the run's caller (the command channel's rule for caller
// folders), into which finished artefacts are handed. Called from the check threads of a run.
class IArtifactFolder {
 public:
  virtual ~IArtifactFolder() = default;
  // The folder's path, for the path an artefact is reported under.
  virtual std::string path() const = 0;
  // Writes content as folder/name below the folder: folder made (the owner's) when missing, the
  // file written through the folder's descriptor without following a link, the owner's, with
  // mode 0600. 0 or a negated errno.
  virtual int handOver(const std::string& folder, const std::string& name,
                       std::string_view content) const = 0;
};

// The working folder as the command channel proves it a caller's (CallerFolder).
class CallerArtifactFolder : public IArtifactFolder {
 public:
  explicit CallerArtifactFolder(CallerFolder folder);
  // Opens path as the folder of the caller whose request the calling thread handles
  // (caller_folder_open); null when the path is empty or the caller cannot prove it.
  static std::shared_ptr<const IArtifactFolder> openForCurrentCaller(const std::string& path);

  std::string path() const override;
  int handOver(const std::string& folder, const std::string& name,
               std::string_view content) const override;

 private:
  const CallerFolder folder_;
};

class DiagnosticArtifacts {
 public:
  // destination: the proven working folder, or null. base: the directory below which the
  // private directory is made (the daemon's data directory).
  explicit DiagnosticArtifacts(std::shared_ptr<const IArtifactFolder> destination);
  DiagnosticArtifacts(std::shared_ptr<const IArtifactFolder> destination, std::string base);
  // Removes the private directory unless it still holds an artefact.
  ~DiagnosticArtifacts();
  DiagnosticArtifacts(const DiagnosticArtifacts&) = delete;
  DiagnosticArtifacts& operator=(const DiagnosticArtifacts&) = delete;

  // Writes prefix + <milliseconds since the epoch> + "." + extension; returns the path it ended
  // up under (in the working folder, else in the private directory), or "" on any failure.
  std::string write(std::string_view prefix, std::string_view extension, std::string_view content);

  // The private directory ("" before the first write).
  std::string privateDirectory() const;

 private:
  // Makes the private directory on first use; its descriptor, or -1.
  int privateDirectoryFd();

  const std::shared_ptr<const IArtifactFolder> destination_;
  const std::string base_;
  mutable std::mutex mutex_;  // guards the three below
  vesk::UniqueFd private_fd_;
  std::string private_path_;
  bool holds_artifact_ = false;
};

// The spelling the checks use: artifacts->write, or "" without artefacts.
std::string writeDiagnosticArtifact(DiagnosticArtifacts* artifacts, std::string_view prefix,
                                    std::string_view extension, std::string_view content);

// Removes the private directories that runs left below base (the daemon's data directory when
// empty): called once at daemon start, before any run.
void removeStaleDiagnosticArtifacts(const std::string& base = {});

}  // namespace vesk::diag

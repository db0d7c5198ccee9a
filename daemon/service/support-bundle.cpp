/*
 * Assembles a support bundle in a private directory, packs it with tar and places the archive in
 * the user's folder. vesk_support_prepare drives the sequence: check the path and buffer, make the
 * directory, let collect fill it through a BundleBuilder, run tar, deliver the archive, remove the
 * directory. A collection step that fails is noted in failures.txt and the next one still runs,
 * while a failed tar or delivery makes the whole call return false. The tool settings are copied
 * once under their mutex, so one bundle works with one pair of values.
 */
#include "support-bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform-paths.h"
#include "service-build-config.h"
#include "service-log-modules.h"
#include "tool-run.h"
#include "update-client.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_support;

using vesk::UniqueFd;

namespace {

constexpr size_t kBundleDirMax = 255;
constexpr int kArchiveLimitMs = 120000;

std::mutex g_settings_mutex;  // guards the two settings below
std::string g_tool_path = "/usr/sbin:/usr/bin:/sbin:/bin";
int g_tool_limit_ms = 5000;

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether a file in that directory may be read into a bundle: the directory's owner, or root,
// placed it, or nobody but the directory's owner can place files there. Links are never
// followed, so what is read is always the file that was found there.
bool source_allowed(const struct stat& dir, const struct stat& file) {
  if (!S_ISREG(file.st_mode)) return false;
  if (file.st_uid == 0 || file.st_uid == dir.st_uid) return true;
  // Reached when the file belongs to neither root nor the directory's owner. With mode 0755 the
  // mask gives 0 and the file is accepted; with 1777 it gives 022 and the file is refused, since
  // others could have put it there.
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// One bundle being assembled in its (private) directory.
class BundleBuilder {
 public:
  BundleBuilder(int bundle_fd, std::string tool_path, int limit_ms)
      : bundle_fd_(bundle_fd), tool_path_(std::move(tool_path)), limit_ms_(limit_ms) {}

  // Copies the files of pattern (a directory and a name pattern) under their own names, or one
  // file under target. The step fails when nothing matches or a match cannot be copied.
  void copy(const std::string& pattern, const char* target = nullptr, bool keep_times = false) {
    // The text only labels the step in the log and in failures.txt. No cp is run; copy_matches
    // does the work.
    std::string text = std::string(keep_times ? "cp -p " : "cp ") + pattern;
    if (target != nullptr) text += std::string(" ") + target;
    if (!copy_matches(pattern, target, keep_times)) failed(text);
  }

  // Runs a tool with its standard output into output (and its standard error too, unless
  // quiet), within the tool limit when limited.
  void tool(const std::vector<std::string>& argv, const std::string& output, bool limited,
            bool quiet) {
    std::string text;
    for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
    // Opened before the tool starts, so whatever a failing or stopped tool has written so far
    // stays in the bundle beside its entry in failures.txt.
    UniqueFd out(::openat(bundle_fd_, output.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) {
      failed(text);
      return;
    }
    tool_run run;
    run.argv = argv;
    run.search_path = tool_path_;
    run.stdout_fd = out.get();
    run.stderr_fd = quiet ? -1 : out.get();
    run.limit_ms = limited ? limit_ms_ : 0;
    const int result = tool_run_wait(run);
    if (result == TOOL_RUN_NOT_FOUND) VLOG_D(ld, "%s: not installed", argv[0].c_str());
    if (result == TOOL_RUN_TIMED_OUT) VLOG_D(ld, "%s: stopped at its time limit", text.c_str());
    if (result != TOOL_RUN_OK) failed(text);
  }

  // The files of the user's folder that match name_pattern: only regular files of its owner
  // with one link are read.
  void copy_from(const CallerFolder& folder, const std::string& name_pattern) {
    const std::string text = "cp " + folder.path() + "/" + name_pattern;
    std::vector<std::string> names;
    bool ok = folder.list("", "", &names) == 0;
    size_t matched = 0;
    for (const std::string& name : names) {
      // The first file that cannot be copied ends the work for the remaining names, unlike
      // copy_matches, which tries them all. Files copied before it stay in the bundle.
      if (!ok || ::fnmatch(name_pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
      ++matched;
      UniqueFd in;
      struct stat st {};
      UniqueFd out;
      ok =
          folder.open_read(name.c_str(), &in, &st) == 0 &&
          (out = UniqueFd(::openat(bundle_fd_, name.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600))) &&
          vesk_support_copy_fd(in.get(), out.get());
    }
    if (!ok || matched == 0) failed(text);
  }

  void failed(const std::string& text) {
    VLOG_D(ld, "%s: Failed", text.c_str());
    // Created by the first failure and appended to by later ones, so a bundle whose steps all
    // succeeded has no failures.txt.
    UniqueFd f(::openat(bundle_fd_, "failures.txt",
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    const std::string line = text + ": Failed\n";
    if (!f || ::write(f.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      VLOG_E(ld, "Failed writing failures.txt: %s", std::strerror(errno));
    }
  }

 private:
  bool copy_matches(const std::string& pattern, const char* target, bool keep_times) {
    const std::string dir = dir_of(pattern);
    const std::string name_pattern = name_of(pattern);
    // The files are opened relative to this descriptor, so the directory whose owner and mode are
    // judged is the one they are read from, even if its path is renamed meanwhile.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    struct stat dir_st{};
    if (!dir_fd || ::fstat(dir_fd.get(), &dir_st) != 0) return false;
    std::vector<std::string> names;
    if (target != nullptr) {
      // With a target the last path component is taken as a literal file name and no matching is
      // done.
      names.push_back(name_pattern);
    } else {
      // closedir closes the descriptor it was given, so the listing gets a duplicate and dir_fd
      // stays open for copy_one.
      DIR* listing = ::fdopendir(::dup(dir_fd.get()));
      if (listing == nullptr) return false;
      while (const dirent* entry = ::readdir(listing)) {
        // FNM_PERIOD lets a leading dot match only a literal dot, which keeps ".", ".." and hidden
        // files out of a pattern such as "*.json".
        if (::fnmatch(name_pattern.c_str(), entry->d_name, FNM_PERIOD) == 0) {
          names.emplace_back(entry->d_name);
        }
      }
      ::closedir(listing);
      std::sort(names.begin(), names.end());
    }
    if (names.empty()) return false;
    bool all = true;
    for (const std::string& name : names) {
      // copy_one stands on the left of && so that it runs for every name; with all first, one
      // failure would skip the files after it.
      all = copy_one(dir_fd.get(), dir_st, name, target != nullptr ? target : name.c_str(),
                     keep_times) &&
            all;
    }
    return all;
  }

  bool copy_one(int dir_fd, const struct stat& dir_st, const std::string& name,
                const char* target, bool keep_times) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is checked
    // afterwards on the open descriptor, so the file tested is the file read.
    UniqueFd in(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (!in || ::fstat(in.get(), &st) != 0) return false;
    if (!source_allowed(dir_st, st)) {
      VLOG_W(ld, "Not collecting %s: not a regular file of a trusted owner", name.c_str());
      return false;
    }
    UniqueFd out(::openat(bundle_fd_, target,
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out || !vesk_support_copy_fd(in.get(), out.get())) return false;
    if (keep_times) {
      // Set after the copy because writing changes the modification time. st was taken before the
      // first read, so the access time is the one from before collection.
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(out.get(), times);
      ::fchmod(out.get(), st.st_mode & 0777);
    }
    return true;
  }

  // Borrowed, not owned: the caller keeps the descriptor open for as long as the builder is used
  // and closes it itself.
  const int bundle_fd_;
  const std::string tool_path_;
  const int limit_ms_;
};

// Each step needs an output name of its own, because outputs are opened with O_TRUNC and a later
// step with the same name would replace the earlier result.
void collect(BundleBuilder& b, const CallerFolder& user) {
  const bool igel = platform_is_igel();
  const std::string ui_log_dir = igel ? platform_ui_log_dir() : "/var/log/vesk-client-ui";
  b.copy_from(user, "vesk-sdp.log*");
  b.copy(std::string(platform_daemon_log_path()) + "*");
  b.copy(ui_log_dir + "/vesk-client-ui.log*", nullptr, true);
  b.copy(std::string(platform_log_dir()) + "/vesk_dem*.log");
  b.copy(std::string(platform_opt_dir()) + "/config/*.json");
  if (!igel) {
    b.copy(update_dir_path() + "/vesk_install*");
    b.copy("/var/log/vesk-postinstall-pak.log*");
  }
  // If this path is a link, the copy fails and is listed in failures.txt, since links are not
  // followed. The resolver's own file is therefore collected separately by the next step.
  b.copy("/etc/resolv.conf", "resolv.conf");
  b.copy("/run/systemd/resolve/resolv.conf", "systemd_resolv.conf");
  b.copy("/etc/systemd/resolved.conf", "systemd_resolved.conf");
  b.copy("/etc/hosts", "hosts.txt");
  b.tool({"systemd-resolve", "--status"}, "DNS_systemd.txt", true, true);
  b.tool({"ip", "route", "show"}, "routes.txt", true, false);
  for (const char* name : {vesk::service_config::kSupportServiceDomain,
                           vesk::service_config::kSupportSignInHost}) {
    b.tool({"dig", "+time=1", "+tries=1", name}, std::string("dns_") + name + ".txt", true,
           false);
  }
  b.tool({"ip", "addr"}, "ip_addr.txt", true, false);
  b.tool({"uname", "-a"}, "uname.txt", false, false);
  b.tool({"systemctl", "status", "vesk-client"}, "systemd_vesk_status.txt", true, false);
  // Files in /proc report a size of 0, which does no harm here: the copy reads until end of file
  // and does not look at the size.
  b.copy("/proc/version", "version.txt");
  b.tool({"df", "-l"}, "df.txt", false, false);
  b.copy("/proc/cpuinfo", "cpuinfo.txt");
  b.tool({"lspci"}, "lspci.txt", true, false);
  b.tool({"sysctl", "-a"}, "sysctl.txt", true, true);
}

// Moves the finished archive to <user>/support/<name>: a folder "support" of the user path's
// owner (made for them when missing), the file written under a temporary name, given to that
// owner with mode 0600, and renamed into place.
bool deliver(const CallerFolder& user, const std::string& archive, const std::string& name) {
  const std::string support_dir = user.path() + "/support";
  UniqueFd support_fd;
  if (user.make_folder("support", 0777) == 0) {
    // Reopened with O_DIRECTORY and O_NOFOLLOW, so a link or plain file named "support" is
    // refused. All later steps use this descriptor, not the path.
    support_fd.reset(
        ::openat(user.fd(), "support", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!support_fd) {
    VLOG_E(ld, "Failed to create folder: %s", support_dir.c_str());
    return false;
  }
  UniqueFd in(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // For the archive 1700000000.tar and process 42 this gives ".1700000000.tar.42.part". A leftover
  // of that name is removed first, because O_EXCL below refuses an existing file.
  const std::string part = "." + name + "." + std::to_string(::getpid()) + ".part";
  ::unlinkat(support_fd.get(), part.c_str(), 0);
  UniqueFd out(::openat(support_fd.get(), part.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Owner, mode and data are all settled before the rename, so the final name never shows a
  // partial archive or one that its owner cannot read.
  const bool written = in && out && vesk_support_copy_fd(in.get(), out.get()) &&
                       ::fchown(out.get(), user.owner(), user.group()) == 0 &&
                       ::fchmod(out.get(), 0600) == 0 && ::fsync(out.get()) == 0;
  if (!written || ::renameat(support_fd.get(), part.c_str(), support_fd.get(), name.c_str()) != 0) {
    VLOG_E(ld, "Failed to create support file %s/%s: %s", support_dir.c_str(), name.c_str(),
           std::strerror(errno));
    // Only a file this call created is removed; when the exclusive open failed, out is empty and
    // the name is left alone.
    if (out) ::unlinkat(support_fd.get(), part.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

bool vesk_support_path_is_safe(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  for (const char* c = path; *c != '\0'; ++c) {
    const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                    (*c >= '0' && *c <= '9') || std::strchr("+-./@_", *c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

bool vesk_support_copy_fd(int from, int to) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof(buffer));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take less than asked. If 65536 bytes were read and 40000 written, the next round
    // starts at offset 40000 with the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

void vesk_support_set_tool_path(const char* dirs) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_tool_path = dirs != nullptr ? dirs : "";
}

void vesk_support_set_tool_limit_ms(int limit_ms) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  // Kept at 1 or more because tool() passes 0 for a tool that has no limit; a setting of 0 or -5
  // becomes 1.
  g_tool_limit_ms = limit_ms > 0 ? limit_ms : 1;
}

bool vesk_support_prepare(const CallerFolder& user, char* out, size_t size) {
  const char* user_path = user.valid() ? user.path().c_str() : "";
  if (user_path[0] == '\0') {
    VLOG_E(ld, "Empty user path");
    return false;
  }
  if (!vesk_support_path_is_safe(user_path)) {
    VLOG_E(ld, "Rejecting unsafe support path");
    return false;
  }
  if (out == nullptr) {
    VLOG_E(ld, "Empty support file path");
    return false;
  }
  if (size == 0) {
    VLOG_E(ld, "max_file_path_size: zero");
    return false;
  }
  // Seconds since the epoch, digits only: the form that bundle_form in support-upload.cpp requires
  // of a name before the command channel uploads it.
  const std::string stamp = std::to_string(static_cast<long long>(std::time(nullptr)));
  const std::string bundle_name = std::string(user_path) + "/support/" + stamp;
  const std::string archive_name = stamp + ".tar";
  const std::string target = bundle_name + ".tar";
  // The first limit covers the whole path: "/support/" and a ten-digit stamp take 19 characters,
  // leaving 236 for the user path. The second uses >= to keep room for the terminating null, so
  // the final snprintf cannot cut the path short.
  if (bundle_name.size() > kBundleDirMax || target.size() >= size) {
    VLOG_E(ld, "Failed to create folder: %s", bundle_name.c_str());
    return false;
  }

  // The private workshop: root's own 0700 directory in the data directory.
  std::string work = std::string(platform_opt_dir()) + "/.support-XXXXXX";
  // mkdtemp replaces the X characters in place, so work holds the real directory name only after
  // this call. Every return below has to remove that directory.
  if (::mkdtemp(work.data()) == nullptr) {
    VLOG_E(ld, "Failed to create folder: %s", bundle_name.c_str());
    return false;
  }
  const std::string bundle_dir = work + "/" + stamp;
  UniqueFd bundle_fd;
  if (::mkdir(bundle_dir.c_str(), 0700) == 0) {
    bundle_fd.reset(::open(bundle_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  std::error_code ignored;
  if (!bundle_fd) {
    VLOG_E(ld, "Failed to create folder: %s", bundle_name.c_str());
    std::filesystem::remove_all(work, ignored);
    return false;
  }

  std::string tool_path;
  int limit_ms = 0;
  {
    // The lock is held only for the copy; collection can take many seconds and must not block the
    // setters.
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    tool_path = g_tool_path;
    limit_ms = g_tool_limit_ms;
  }
  BundleBuilder builder(bundle_fd.get(), tool_path, limit_ms);
  collect(builder, user);

  const std::string archive = work + "/" + archive_name;
  tool_run tar;
  // The archive lies beside bundle_dir, not in it, so tar does not pack its own output. With -C
  // and "." the entries carry relative names, without the private path.
  tar.argv = {"tar", "-cf", archive, "-C", bundle_dir, "."};
  tar.search_path = tool_path;
  tar.limit_ms = kArchiveLimitMs;
  const bool archived = tool_run_wait(tar) == TOOL_RUN_OK;
  if (!archived) builder.failed("tar -cf " + target + " -C " + bundle_name + " .");
  // The builder still holds this descriptor's number, so it must not be used from here on.
  bundle_fd.reset();
  std::filesystem::remove_all(bundle_dir, ignored);
  if (ignored) VLOG_D(ld, "rm -rf %s: Failed", bundle_name.c_str());

  // deliver copies the archive and leaves the original in place; removing work afterwards clears
  // it whether delivery succeeded or not.
  const bool delivered = archived && deliver(user, archive, archive_name);
  std::filesystem::remove_all(work, ignored);
  if (!delivered) return false;
  std::snprintf(out, size, "%s", target.c_str());
  VLOG_I(ld, "Support bundle ready: %s", target.c_str());
  return true;
}

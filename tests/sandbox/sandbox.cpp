/*
 * Runs a test body in a forked child whose root is a throwaway overlay over the host's. in_sandbox
 * forks, enter_sandbox builds the mounts and changes root, then the body runs; the outcome returns
 * to the parent as a text, where anything but "ok" fails the test. make_dirs and file_info act on
 * whatever root the calling process has.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.h"

namespace vesk::service_test {

namespace {

std::string failure(const char* step, const std::string& what) {
  // Saved first, since building the strings may change errno.
  int error = errno;
  return std::string("sandbox: ") + step + " " + what + ": " + std::strerror(error);
}

// Builds the private root and enters it; an empty text on success.
std::string enter_sandbox(const std::string& base, IgelMarker marker) {
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare", "");
  // Without this the mounts below could propagate back to the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("make private", "/");
  }
  if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0700") != 0) {
    return failure("mount tmpfs", base);
  }
  // Overlayfs wants the upper and work directories on one filesystem, here the tmpfs.
  const std::string upper = base + "/upper", work = base + "/work", root = base + "/root";
  for (const std::string& d : {upper, work, root}) {
    if (::mkdir(d.c_str(), 0755) != 0) return failure("mkdir", d);
  }
  std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", root.c_str(), "overlay", 0, options.c_str()) != 0) {
    return failure("mount overlay", root);
  }
  // The overlay's lower layer does not include filesystems mounted below /, so these are bound in,
  // with their submounts.
  for (const char* d : {"/proc", "/dev", "/sys", "/tmp"}) {
    std::string target = root + d;
    if (::mount(d, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return failure("bind", target);
    }
  }
  if (marker != IgelMarker::none) {
    std::string services = root + "/services";
    if (::mkdir(services.c_str(), 0755) != 0) return failure("mkdir", services);
    std::string path = services + "/vesk_client";
    if (marker == IgelMarker::directory) {
      if (::mkdir(path.c_str(), 0755) != 0) return failure("mkdir", path);
    } else {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) return failure("create", path);
      ::close(fd);
    }
  }
  if (::chroot(root.c_str()) != 0) return failure("chroot", root);
  // chroot leaves the working directory outside the new root, where relative paths would still
  // reach the host.
  if (::chdir("/") != 0) return failure("chdir", "/");
  return "";
}

}  // namespace

void in_sandbox(const std::function<void()>& body, IgelMarker marker) {
  vesk::test::TempDir base;
  std::string verdict = vesk::test::run_in_child([&]() -> std::string {
    std::string problem = enter_sandbox(base.path(), marker);
    if (!problem.empty()) return problem;
    body();
    // Failures recorded in the child's copy of gtest do not reach the parent, hence the text.
    return ::testing::Test::HasFailure() ? "expectations failed in the sandbox (above)" : "ok";
  });
  EXPECT_EQ(verdict, "ok");
}

void make_dirs(const std::string& path, unsigned mode) {
  // The search starts after the leading slash: /opt/vesk/a makes /opt, then /opt/vesk, and the
  // last call the full path. For directories that exist mkdir merely fails and the walk goes on.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    ::mkdir(path.substr(0, pos).c_str(), mode);
  }
  ::mkdir(path.c_str(), mode);
}

FileInfo file_info(const std::string& path) {
  struct stat st {};
  FileInfo info;
  if (::stat(path.c_str(), &st) != 0) return info;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  info.mode = static_cast<int>(st.st_mode & 07777);
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  return info;
}

}  // namespace vesk::service_test

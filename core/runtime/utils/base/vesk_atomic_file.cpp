/*
 * Writes the new bytes to a payload file inside a fresh 0700 directory next to the target, then
 * renames that file over the target. The parent folder is opened once and checked, and the later
 * steps work relative to its descriptor, so they stay in the folder that was checked. Helpers hand
 * back 0 or a positive error code, and the caller that made the temporary directory removes it on
 * failure. The sweep clears directories that a killed write left behind, recognising them by name,
 * owner, mode and content. The text functions turn a returned code into words for a log.
 */
#include "utils/base/vesk_atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vesk-unique.h"

namespace {

// Shares its number with EPERM; callers read it as the failed check.
constexpr int kSecurityCheckFailed = 1;
constexpr int kMaxAttempts = 128;
constexpr char kPayloadName[] = "payload";
constexpr char kTempPrefix[] = ".vesk-write-";
// Must match the %016llx in make_temp_dir, or the sweep would no longer recognise what a write
// leaves behind.
constexpr size_t kTempDigits = 16;

// Keeps a failed step from being reported as 0, which callers read as success.
int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

// Others must not be able to swap files under us, and the writer must be able to create in it
// by the same rule the kernel applies.
bool parent_is_safe(int dir_fd) {
  struct stat st;
  if (fstat(dir_fd, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  // Mode 01777 is refused too: the sticky bit does not offset the write bit for others.
  if ((st.st_mode & S_IWOTH) != 0) return false;
  // The owner's bit decides alone, as in the kernel: an owned folder of mode 0570 is refused even
  // if the group bits would allow writing.
  if (st.st_uid == getuid()) return (st.st_mode & S_IWUSR) != 0;
  if (st.st_gid == getgid() && (st.st_mode & S_IWGRP) != 0) return true;
  // Covers what the mode bits above do not show, such as supplementary groups, ACLs and a
  // privileged effective user.
  return faccessat(dir_fd, ".", W_OK, AT_EACCESS) == 0;
}

int random_u64(unsigned long long* out) {
  unsigned char bytes[sizeof(*out)];
  size_t have = 0;
  while (have < sizeof(bytes)) {
    // May deliver fewer bytes than asked for or be interrupted by a signal, so the loop runs until
    // all eight are filled.
    ssize_t n = getrandom(bytes + have, sizeof(bytes) - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_or(EIO);
    }
    if (n == 0) return EIO;
    have += static_cast<size_t>(n);
  }
  std::memcpy(out, bytes, sizeof(bytes));
  return 0;
}

// Creates and opens the private directory that holds the payload while it is written.
int make_temp_dir(int dir_fd, char* name, size_t name_size, vesk::UniqueFd* out_fd) {
  // mkdirat never reuses an existing entry, so a name already taken only costs an attempt; after
  // 128 collisions the result is EEXIST. The name takes 12 + 16 characters and a NUL, 29 bytes in
  // all.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    unsigned long long value = 0;
    int rc = random_u64(&value);
    if (rc != 0) return rc;
    int len = std::snprintf(name, name_size, ".vesk-write-%016llx", value);
    if (len < 0 || static_cast<size_t>(len) >= name_size) return ENAMETOOLONG;
    if (mkdirat(dir_fd, name, 0700) != 0) {
      if (errno == EEXIST) continue;
      return errno_or(EIO);
    }
    vesk::UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      rc = errno_or(EIO);
      unlinkat(dir_fd, name, AT_REMOVEDIR);
      return rc;
    }
    struct stat st;
    // Checks the directory actually opened, not the name, since the entry could have been
    // exchanged between mkdirat and openat.
    if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 07777) != 0700) {
      fd.reset();
      unlinkat(dir_fd, name, AT_REMOVEDIR);
      return kSecurityCheckFailed;
    }
    *out_fd = std::move(fd);
    return 0;
  }
  return EEXIST;
}

// Continues after short writes and signals. A len of 0 writes nothing and succeeds, which yields
// an empty file.
int write_all(int fd, const unsigned char* data, uint64_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_or(EIO);
    }
    if (n == 0) return EIO;
    data += n;
    len -= static_cast<uint64_t>(n);
  }
  return 0;
}

// Steps from the payload's creation to the rename; the caller undoes on failure.
int write_payload(int temp_fd, int dir_fd, const char* target, const void* data, uint64_t len,
                  unsigned mode) {
  vesk::UniqueFd fd(
      openat(temp_fd, kPayloadName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno_or(EIO);
  int rc = 0;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) {
    rc = kSecurityCheckFailed;
  }
  if (rc == 0) rc = write_all(fd.get(), static_cast<const unsigned char*>(data), len);
  // The final mode is set only once the content is complete, and through fchmod, so the umask does
  // not narrow it.
  if (rc == 0 && fchmod(fd.get(), mode) != 0) rc = errno_or(EIO);
  // The data must be on disk before the rename; otherwise a crash could leave the target name
  // pointing at an incomplete file.
  if (rc == 0 && fsync(fd.get()) != 0) rc = errno_or(EIO);
  if (fd.close() != 0 && rc == 0) rc = errno_or(EIO);
  if (rc != 0) return rc;
  if (fsync(temp_fd) != 0) return errno_or(EIO);
  // Both directories lie on the same filesystem, which rename needs. A symbolic link at the target
  // name is itself replaced, not followed.
  if (renameat(temp_fd, kPayloadName, dir_fd, target) != 0) return errno_or(EIO);
  return 0;
}

// Accepts exactly 28 characters: ".vesk-write-00000000000000ff" passes, while the same name ending
// in "FF" does not.
bool is_temp_name(const char* name) {
  const size_t prefix = sizeof(kTempPrefix) - 1;
  if (std::strncmp(name, kTempPrefix, prefix) != 0 || std::strlen(name) != prefix + kTempDigits) {
    return false;
  }
  for (const char* p = name + prefix; *p != '\0'; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

// The names in a directory, read through a descriptor of its own.
bool list_names(int dir_fd, std::vector<std::string>* names) {
  // closedir closes the descriptor it was given, so a duplicate keeps dir_fd usable for the
  // caller. Both share one read position, hence the rewind before reading.
  const int copy = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return false;
  }
  rewinddir(dir);
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names->emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  return true;
}

// Removes one temporary directory of a write that never ended; false when it is not one.
bool remove_leftover(int dir_fd, const char* name) {
  vesk::UniqueFd temp(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!temp || fstat(temp.get(), &st) != 0 || st.st_uid != geteuid() ||
      (st.st_mode & 07777) != 0700) {
    return false;
  }
  std::vector<std::string> inside;
  // A write creates at most one entry here, so a second one means the directory holds something
  // else and is left untouched.
  if (!list_names(temp.get(), &inside) || inside.size() > 1) return false;
  if (!inside.empty()) {
    if (inside[0] != kPayloadName ||
        fstatat(temp.get(), kPayloadName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || unlinkat(temp.get(), kPayloadName, 0) != 0) {
      return false;
    }
  }
  // AT_REMOVEDIR removes only an empty directory, so an entry that appeared since the listing
  // makes this fail rather than be lost.
  return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

int atomic_write_sweep(const char* dir) {
  if (dir == nullptr) return -EINVAL;
  vesk::UniqueFd dir_fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return -errno_or(EIO);
  std::vector<std::string> names;
  if (!list_names(dir_fd.get(), &names)) return -errno_or(EIO);
  int removed = 0;
  // The names were collected beforehand, so removals do not disturb a directory listing in
  // progress. Entries that cannot be removed are skipped and not counted.
  for (const std::string& name : names) {
    if (is_temp_name(name.c_str()) && remove_leftover(dir_fd.get(), name.c_str())) ++removed;
  }
  return removed;
}

int atomic_write_file(const char* path, const void* data, uint64_t len, unsigned mode) {
  // Only plain permission bits are accepted, so 04755 gives EINVAL. A null data pointer is refused
  // even when len is 0.
  if (path == nullptr || data == nullptr || mode > 0777) return EINVAL;

  // dirname and basename may change their argument, so each gets its own copy.
  vesk::malloc_ptr<char> dir_copy(strdup(path));
  vesk::malloc_ptr<char> base_copy(strdup(path));
  if (!dir_copy || !base_copy) return ENOMEM;
  const char* dir = dirname(dir_copy.get());
  const char* base = basename(base_copy.get());

  vesk::UniqueFd dir_fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    int rc = errno_or(EIO);
    // With O_DIRECTORY the kernel reports a symbolic link as "not a directory"; callers are
    // told what it is.
    struct stat st;
    if (rc == ENOTDIR && lstat(dir, &st) == 0 && S_ISLNK(st.st_mode)) rc = ELOOP;
    return rc;
  }
  if (!parent_is_safe(dir_fd.get())) return kSecurityCheckFailed;

  char temp_name[64];
  vesk::UniqueFd temp_fd;
  int rc = make_temp_dir(dir_fd.get(), temp_name, sizeof(temp_name), &temp_fd);
  if (rc != 0) return rc;

  rc = write_payload(temp_fd.get(), dir_fd.get(), base, data, len, mode);
  if (rc != 0) {
    // The payload goes first because the directory can be removed only when empty. Results are
    // ignored, so the caller gets the error of the step that failed.
    unlinkat(temp_fd.get(), kPayloadName, 0);
    temp_fd.reset();
    unlinkat(dir_fd.get(), temp_name, AT_REMOVEDIR);
    return rc;
  }

  // The target is replaced; what remains is tidying up and making the rename durable.
  if (temp_fd.close() != 0) rc = errno_or(EIO);
  unlinkat(dir_fd.get(), temp_name, AT_REMOVEDIR);
  // Makes the new directory entry durable. An error from here on is returned although the target
  // already has the new content, so a nonzero result does not prove the old file is still there.
  if (fsync(dir_fd.get()) != 0 && rc == 0) rc = errno_or(EIO);
  if (dir_fd.close() != 0 && rc == 0) rc = errno_or(EIO);
  return rc;
}

namespace {

// Why parent_is_safe refused the folder that holds path, as it stands now.
std::string refusal_reason(const char* path) {
  vesk::malloc_ptr<char> dir_copy(path != nullptr ? strdup(path) : nullptr);
  if (!dir_copy) return "the folder cannot be named";
  const std::string dir = dirname(dir_copy.get());
  vesk::UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!dir_fd || fstat(dir_fd.get(), &st) != 0) return dir + ": " + std::strerror(errno);
  char mode[16];
  std::snprintf(mode, sizeof(mode), "%o", static_cast<unsigned>(st.st_mode & 07777));
  if ((st.st_mode & S_IWOTH) != 0) return dir + " is writable by others, mode " + mode;
  if (!parent_is_safe(dir_fd.get())) {
    return dir + " is not writable by this process, owner " + std::to_string(st.st_uid) +
           ", mode " + mode;
  }
  // The folder passes the checks now, which leaves the checks on the temporary directory or
  // payload as the source of the code.
  return "a file made on the way in " + dir + " was not private";
}

}  // namespace

std::string atomic_write_error_text(const char* path, int code) {
  // Handled before strerror, which would describe the number 1 as EPERM.
  if (code == kSecurityCheckFailed) {
    return "directory security check failed: " + refusal_reason(path);
  }
  return std::string(atomic_write_strerror(code)) + " (" + std::strerror(code) + ")";
}

int atomic_write_file_private(const char* path, const void* data, uint64_t len) {
  return atomic_write_file(path, data, len, 0600);
}

// Returns string literals, which the caller must not free. Codes without a case, such as EEXIST
// after the last naming attempt, give "unknown error"; atomic_write_error_text adds the system's
// own wording.
const char* atomic_write_strerror(int code) {
  switch (code) {
    case 1:
      return "directory security check failed (insufficient permissions or unsafe directory)";
    case ENOENT:
      return "parent directory does not exist";
    case EIO:
      return "I/O error during write operation";
    case ENOMEM:
      return "out of memory";
    case EACCES:
      return "permission denied accessing parent directory";
    case ENOTDIR:
      return "parent path component is not a directory";
    case EINVAL:
      return "invalid arguments (null path or buffer)";
    case ENFILE:
    case EMFILE:
      return "too many open files";
    case ENOSPC:
      return "no space left on device";
    case EROFS:
      return "read-only filesystem";
    case ENAMETOOLONG:
      return "filename too long";
    case ELOOP:
      return "too many symbolic links";
    case EDQUOT:
      return "disk quota exceeded";
    default:
      return "unknown error";
  }
}

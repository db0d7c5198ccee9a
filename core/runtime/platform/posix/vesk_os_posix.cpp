/*
 * Appends timestamped lines to a log file kept near a size limit, beside a few thin wrappers over
 * libc calls. A write formats its message, sends the whole line in one writev and now and then
 * checks the size; the thread that finds the file too large rotates it while others go on logging.
 * All of them share one descriptor number, which a rotation keeps and points at a new file.
 * Closing frees the handle, so no writer may still be using it.
 */
#include "platform/posix/vesk_os_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

namespace {

constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr size_t kStackMessage = 2048;
constexpr int kDupAttempts = 8;
// The size is looked at only every this many writes, to keep fstat off the common path.
constexpr uint64_t kSizeCheckEvery = 16;

// The flag lets one thread rotate while the others return at once and keep writing, so the file
// can pass max_bytes by what arrives between checks.
void maybe_rotate(rotating_log_file* file) {
  struct stat st;
  if (fstat(file->fd.get(), &st) != 0 || st.st_size < file->max_bytes) return;
  bool expected = false;
  if (!file->rotating.compare_exchange_strong(expected, true)) return;
  // Measured again under the flag: another thread may have finished a rotation since the first
  // fstat, and rotating its nearly empty file would push an older log off the end.
  if (fstat(file->fd.get(), &st) == 0 && st.st_size >= file->max_bytes) {
    if (log_file_rotate(file) != 0) {
      // Keep within the size bound even when the rotated names cannot be written.
      [[maybe_unused]] int ignored = ftruncate(file->fd.get(), 0);
    }
  }
  file->rotating.store(false);
}

}  // namespace

rotating_log_file* log_file_open(const char* path, int64_t max_bytes, int32_t max_files) {
  if (path == nullptr || max_bytes <= 0 || max_files <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<rotating_log_file> file(new (std::nothrow) rotating_log_file());
  if (!file) {
    errno = ENOMEM;
    return nullptr;
  }
  try {
    file->path = path;
    file->rotated_names.reserve(static_cast<size_t>(max_files));
    for (int32_t i = 1; i <= max_files; i++) {
      file->rotated_names.push_back(file->path + "." + std::to_string(i));
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  } catch (...) {
    errno = EIO;
    return nullptr;
  }
  file->max_bytes = max_bytes;
  file->max_files = max_files;
  file->rotating.store(false);
  file->writes.store(0);
  file->fd.reset(open(path, kOpenFlags, kLogFileMode));
  if (!file->fd) return nullptr;
  return file.release();
}

int log_file_rotate(rotating_log_file* file) {
  // Starts at the oldest because rename replaces its target: with max_files 3, path.2 becomes
  // path.3, then path.1 becomes path.2. Missing names (ENOENT) are normal until enough rotations
  // have happened.
  for (int32_t i = file->max_files; i >= 2; i--) {
    if (rename(file->rotated_names[i - 2].c_str(), file->rotated_names[i - 1].c_str()) != 0 &&
        errno != ENOENT) {
      return -1;
    }
  }
  if (rename(file->path.c_str(), file->rotated_names[0].c_str()) != 0 && errno != ENOENT) {
    return -1;
  }
  vesk::UniqueFd fresh(open(file->path.c_str(), kOpenFlags, kLogFileMode));
  if (!fresh) return -1;
  // Other threads keep writing through the same descriptor number and reach the new file.
  for (int attempt = 0; attempt < kDupAttempts; attempt++) {
    // The number changes files in one step, so a concurrent write meets the old file or the new
    // one, not a closed descriptor.
    if (dup3(fresh.get(), file->fd.get(), O_CLOEXEC) >= 0) return 0;
    if (errno != EBUSY && errno != EINTR) break;
  }
  return -1;
}

ssize_t log_file_write(rotating_log_file* file, const char* prefix, size_t prefix_len,
                       const char* fmt, va_list ap) {
  if (file == nullptr || prefix == nullptr || fmt == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char stack_msg[kStackMessage];
  std::unique_ptr<char[]> heap_msg;
  const char* msg = stack_msg;
  va_list again;
  // The first vsnprintf uses up ap; a message too long for the stack buffer needs a second pass
  // over the arguments.
  va_copy(again, ap);
  int n = vsnprintf(stack_msg, sizeof(stack_msg), fmt, ap);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  // n leaves out the terminator: 2047 characters still fit the stack buffer, 2048 need 2049 bytes
  // of heap.
  if (static_cast<size_t>(n) >= sizeof(stack_msg)) {
    heap_msg.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (!heap_msg) {
      va_end(again);
      errno = ENOMEM;
      return -1;
    }
    int m = vsnprintf(heap_msg.get(), static_cast<size_t>(n) + 1, fmt, again);
    if (m != n) {
      va_end(again);
      errno = EINVAL;
      return -1;
    }
    msg = heap_msg.get();
  }
  va_end(again);

  char stamp[32];
  size_t stamp_len = 0;
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) {
    stamp_len = strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &local);
  }

  char newline = '\n';
  struct iovec iov[4] = {
      {stamp, stamp_len},
      {const_cast<char*>(prefix), prefix_len},
      {const_cast<char*>(msg), static_cast<size_t>(n)},
      {&newline, 1},
  };
  ssize_t written;
  do {
    written = writev(file->fd.get(), iov, 4);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return -1;

  // fetch_add gives the count before this write, so writes 1, 17, 33 and so on check the size.
  if (file->writes.fetch_add(1) % kSizeCheckEvery == 0) maybe_rotate(file);
  return written;
}

int log_file_close(rotating_log_file* file) {
  std::unique_ptr<rotating_log_file> owned(file);
  return owned ? owned->fd.close() : 0;
}

size_t format_bounded(char* buf, size_t size, const char* fmt, ...) {
  if (buf == nullptr || fmt == nullptr || size == 0) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  // A cut text reports what was stored: with size 8 and a 10-character result, 7 is returned.
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void vesk_os_init() {}

void vesk_set_thread_name(const char* /*name*/) {}

FILE* vesk_os_fopen(const char* path, const char* mode) { return fopen(path, mode); }

int vesk_os_ftruncate(int fd, off_t length) { return ftruncate(fd, length); }

int vesk_os_unlink(const char* path) { return unlink(path); }

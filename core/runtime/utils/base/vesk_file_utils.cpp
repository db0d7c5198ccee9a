#include "utils/base/vesk_file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vesk-unique.h"

namespace {

int negated_errno(int fallback) { return errno != 0 ? -errno : -fallback; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool file_exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

int ensure_dir(const char* path, mode_t mode) {
  if (path == nullptr || *path == '\0') return -EINVAL;
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  if (errno != ENOENT) return -errno;
  if (mkdir(path, mode) == 0) return 0;
  if (errno != EEXIST) return -errno;
  // Another thread or process made it meanwhile.
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return -ENOTDIR;
}

int write_file(const char* path, const void* data, size_t length) {
  errno = 0;
  vesk::file_ptr file(std::fopen(path, "wb"));
  if (!file) return negated_errno(EIO);
  int rc = 0;
  if (length > 0 && std::fwrite(data, length, 1, file.get()) != 1) rc = negated_errno(EIO);
  // Buffered data reaches the file only at close; a full disk shows up here.
  if (std::fclose(file.release()) != 0 && rc == 0) rc = negated_errno(EIO);
  return rc;
}

int read_whole_file(const char* path, char** buffer, size_t* length) {
  if (buffer == nullptr || length == nullptr) return -EINVAL;
  *buffer = nullptr;
  *length = 0;
  errno = 0;
  // Opened without waiting: a FIFO put in a file's place must not hold the reader up.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return negated_errno(EIO);
  vesk::file_ptr file(::fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    return negated_errno(EIO);
  }
  // A directory opens too, and seeks to a size no buffer can hold; a FIFO or device is no file.
  struct stat st;
  if (fstat(fileno(file.get()), &st) != 0) return negated_errno(EIO);
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0) return negated_errno(EIO);
  std::rewind(file.get());
  vesk::malloc_ptr<char> data(static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1)));
  if (!data) return -ENOMEM;
  if (size > 0 && std::fread(data.get(), static_cast<size_t>(size), 1, file.get()) != 1) {
    return std::ferror(file.get()) ? negated_errno(EIO) : -EIO;
  }
  data.get()[size] = '\0';
  *buffer = data.release();
  *length = static_cast<size_t>(size);
  return 0;
}

int copy_file(const char* source, const char* destination) {
  errno = 0;
  vesk::file_ptr in(std::fopen(source, "rb"));
  if (!in) return negated_errno(EIO);
  vesk::file_ptr out(std::fopen(destination, "wb"));
  if (!out) return negated_errno(EIO);
  int rc = 0;
  char block[1024];
  for (;;) {
    size_t n = std::fread(block, 1, sizeof(block), in.get());
    if (n == 0) {
      if (std::ferror(in.get())) rc = negated_errno(EIO);
      break;
    }
    if (std::fwrite(block, 1, n, out.get()) != n) {
      rc = negated_errno(EIO);
      break;
    }
  }
  in.reset();
  // The last blocks are written at close; a failure there is a failed copy.
  if (std::fclose(out.release()) != 0 && rc == 0) rc = negated_errno(EIO);
  return rc;
}

int file_older_than_minutes(const char* path, uint32_t minutes, bool* older) {
  struct stat st;
  errno = 0;
  if (stat(path, &st) != 0) {
    if (errno == 0) {
      *older = false;
      return 0;
    }
    return errno;
  }
  // The file's time can be finer than time()'s, which reads a clock that lags by up to a tick:
  // a file written a moment ago would seem to come from the future. Read the same fine clock.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age_ns = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1000000000LL +
                         (now.tv_nsec - st.st_mtim.tv_nsec);
  if (age_ns < 0) return 1;
  *older = static_cast<uint64_t>(age_ns / 1000000000LL) > static_cast<uint64_t>(minutes) * 60u;
  return 0;
}

const char* get_file_extension(const char* path) {
  static const char kEmpty[] = "";
  if (path == nullptr || *path == '\0') return kEmpty;
  const char* component = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') component = p + 1;
  }
  const char* dot = std::strrchr(component, '.');
  if (dot == nullptr || dot == component || dot[1] == '\0') return kEmpty;
  return dot;
}

int url_decode(char* destination, const char* source, size_t length) {
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(source[i]);
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < length) {
      int high = hex_value(static_cast<unsigned char>(source[i + 1]));
      int low = hex_value(static_cast<unsigned char>(source[i + 2]));
      if (high >= 0 && low >= 0) {
        c = static_cast<unsigned char>(high * 16 + low);
        i += 2;
      }
    }
    if (c == '\0') {
      destination[0] = '\0';
      return -EINVAL;
    }
    destination[out++] = static_cast<char>(c);
  }
  destination[out] = '\0';
  return 0;
}

void format_duration_hms(char* buffer, size_t size, int64_t seconds) {
  if (buffer == nullptr || size == 0) return;
  if (seconds < 0) seconds = 0;
  std::snprintf(buffer, size, "%02ld:%02ld:%02ld", static_cast<long>(seconds / 3600),
                static_cast<long>(seconds / 60 % 60), static_cast<long>(seconds % 60));
}

void format_megabytes(char* buffer, size_t size, uint64_t bytes) {
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%.1fMb", static_cast<double>(bytes) / 1048576.0);
}

void format_counters5(char* buffer, size_t size, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                      uint32_t c5) {
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%u/%u/%u/%u/%u", c1, c2, c3, c4, c5);
}

std::string truncate_utf8_with_ellipsis(const char* text, size_t length, size_t limit) {
  if (text == nullptr) return {};
  if (length <= limit) return std::string(text, length);
  static constexpr char kEllipsis[] = "\xE2\x80\xA6";
  constexpr size_t kEllipsisSize = sizeof(kEllipsis) - 1;
  size_t room = limit >= kEllipsisSize ? limit - kEllipsisSize : limit;
  // text[room] is the first byte left out; a continuation byte there means the character that
  // holds it starts inside the prefix, so the cut moves back to that character's lead byte.
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string result(text, cut);
  if (limit >= kEllipsisSize) result.append(kEllipsis, kEllipsisSize);
  return result;
}

uint64_t time_diff_or_zero(uint64_t later, uint64_t earlier) {
  return earlier > later ? 0 : later - earlier;
}

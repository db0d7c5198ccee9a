#include "steering-files.h"

#include <cerrno>
#include <cstdlib>

#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-unique.h"

std::string steering_cache_path(const char* folder, const std::string& name) {
  if (folder == nullptr || folder[0] == '\0') return {};
  std::string path(folder);
  if (path.back() != '/') path += '/';
  path += name;
  if (path.size() >= STEERING_PATH_SIZE) return {};
  return path;
}

int steering_read_file(const std::string& path, std::string* text) {
  char* data = nullptr;
  size_t length = 0;
  int rc = read_whole_file(path.c_str(), &data, &length);
  vesk::malloc_ptr<char> owned(data);
  if (rc != 0) return -rc;
  text->assign(data, length);
  return 0;
}

int steering_write_file(const std::string& path, const std::string& bytes) {
  return atomic_write_file_private(path.c_str(), bytes.data(), bytes.size());
}

int steering_copy_file(const std::string& source, const std::string& destination) {
  std::string text;
  int rc = steering_read_file(source, &text);
  return rc != 0 ? rc : steering_write_file(destination, text);
}

const char* steering_file_strerror(int code) { return atomic_write_strerror(code); }

/*
 * Opens the file first and judges the descriptor afterwards, against an owner taken from the
 * working folder.
 */
#include "caller-path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "service-log-modules.h"

vesk::UniqueFd caller_path_open(const char* path, const char* working_path) {
  if (path == nullptr || path[0] != '/') return vesk::UniqueFd();
  // Stays 0, which is root, when the folder is missing or cannot be opened.
  uid_t allowed = 0;
  if (working_path != nullptr && working_path[0] != '\0') {
    vesk::UniqueFd folder(::open(working_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (folder && ::fstat(folder.get(), &st) == 0) allowed = st.st_uid;
  }
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check.
  vesk::UniqueFd file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0) return vesk::UniqueFd();
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != allowed)) {
    VLOG_W(&ld_service, "Refusing %s: not a regular file of root or of the working folder's owner",
           path);
    return vesk::UniqueFd();
  }
  return file;
}

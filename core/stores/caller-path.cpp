#include "caller-path.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/posix/vesk_os_account.h"
#include "store-log-modules.h"

using vesk::UniqueFd;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

thread_local const caller_identity* t_current = nullptr;

int negated_errno() { return errno != 0 ? -errno : -EIO; }

// A folder below dir, not followed when it is a link (-ELOOP then).
int open_folder_at(int dir, const char* name, UniqueFd* out) {
  out->reset(::openat(dir, name, kDirFlags));
  if (out->valid()) return 0;
  const int rc = negated_errno();
  struct stat st {};
  if (rc == -ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return -ELOOP;
  }
  return rc;
}

// Nobody but the owner (and its own primary group) can change what the folder holds.
bool only_owner_writes(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || st.st_gid == vesk_os_primary_group(st.st_uid);
}

// What the daemon finds inside a caller's folder is the owner's, or root's: an earlier daemon
// wrote the sign-in files and the users folder as root without handing them over, and only root
// can leave a root-owned entry there (a hard link to another file of root's has two links).
bool owner_or_daemon(uid_t uid, uid_t owner) { return uid == owner || uid == 0; }

// A folder on the way down: root's or the owner's, and writable by no one else (entries of a
// root-owned sticky folder can be moved only by their own owners).
bool safe_above(const struct stat& st, uid_t owner) {
  if (st.st_uid != 0 && st.st_uid != owner) return false;
  if ((st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) return true;
  return only_owner_writes(st);
}

// The components of a relative name, or false for an empty, "." or ".." one.
bool split_name(const char* name, std::vector<std::string>* parts) {
  if (name == nullptr) return false;
  std::string rest(name);
  size_t start = 0;
  for (;;) {
    const size_t slash = rest.find('/', start);
    std::string part = rest.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts->push_back(std::move(part));
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string temporary_name(const std::string& leaf) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  char suffix[17];
  std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(generator()));
  return "." + leaf + ".vesk-" + suffix;
}

bool write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The rest of an open regular file, at most cap bytes.
int read_checked(int fd, const struct stat& st, size_t cap, std::string* out) {
  if (static_cast<uint64_t>(st.st_size) > cap) return -EFBIG;
  out->assign(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < out->size()) {
    const ssize_t n = ::read(fd, out->data() + have, out->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return negated_errno();
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out->resize(have);
  return 0;
}

// The names of an absolute path, from the root down; false for a name that is not one folder's
// (a dot or a dot-dot).
bool folder_path_parts(const char* path, std::vector<std::string>* parts) {
  const char* rest = path;
  while (*rest == '/') ++rest;
  if (*rest == '\0') return true;
  std::string trimmed(rest);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // Doubled slashes name nothing new; dots would.
  std::string collapsed;
  for (char c : trimmed) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  return split_name(collapsed.c_str(), parts);
}

}  // namespace

int CallerFolder::open(const char* path, CallerFolder* out) {
  if (out == nullptr || path == nullptr || path[0] != '/' || std::strlen(path) >= PATH_MAX) {
    return -EINVAL;
  }
  *out = CallerFolder();
  UniqueFd dir(::open("/", kDirFlags));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return negated_errno();
  std::vector<struct stat> above;
  std::string normal;
  std::vector<std::string> parts;
  if (!folder_path_parts(path, &parts)) return -EINVAL;
  for (const std::string& part : parts) {
    UniqueFd next;
    const int rc = open_folder_at(dir.get(), part.c_str(), &next);
    if (rc != 0) return rc;
    above.push_back(st);
    if (::fstat(next.get(), &st) != 0) return negated_errno();
    dir = std::move(next);
    normal += "/" + part;
  }
  if (!std::all_of(above.begin(), above.end(),
                   [&st](const struct stat& a) { return safe_above(a, st.st_uid); })) {
    VLOG_W(&ld_service, "Refusing folder %s: a folder above it is open to other users", path);
    return -EPERM;
  }
  if (!only_owner_writes(st)) {
    VLOG_W(&ld_service, "Refusing folder %s: other users may write into it", path);
    return -EPERM;
  }
  out->fd_ = std::move(dir);
  out->path_ = normal.empty() ? "/" : normal;
  out->device_ = st.st_dev;
  out->inode_ = st.st_ino;
  out->owner_ = st.st_uid;
  out->group_ = vesk_os_primary_group(st.st_uid).value_or(st.st_gid);
  return 0;
}

int CallerFolder::reopen(const char* path, const caller_folder_id& id, CallerFolder* out) {
  if (!id.set) return -ESTALE;
  const int rc = open(path, out);
  if (rc != 0) return rc;
  if (!same_folder(out->id(), id)) {
    VLOG_W(&ld_service, "Refusing folder %s: it is not the folder the request named", path);
    *out = CallerFolder();
    return -ESTALE;
  }
  return 0;
}

caller_folder_id CallerFolder::id() const {
  caller_folder_id id{};
  if (!valid()) return id;
  id.device = device_;
  id.inode = inode_;
  id.owner = owner_;
  id.set = true;
  return id;
}

std::string CallerFolder::relative(const char* path) const {
  if (!valid() || path == nullptr) return "";
  const std::string prefix = path_ == "/" ? "/" : path_ + "/";
  if (std::strncmp(path, prefix.c_str(), prefix.size()) != 0) return "";
  std::vector<std::string> parts;
  return split_name(path + prefix.size(), &parts) ? std::string(path + prefix.size()) : "";
}

int CallerFolder::parent_of(const char* name, UniqueFd* holder, int* dir, std::string* leaf) const {
  if (!valid()) return -EBADF;
  std::vector<std::string> parts;
  if (!split_name(name, &parts)) return -EINVAL;
  *dir = fd_.get();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next;
    const int rc = open_folder_at(*dir, parts[i].c_str(), &next);
    if (rc != 0) return rc;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return negated_errno();
    if (!owner_or_daemon(st.st_uid, owner_) || !only_owner_writes(st)) return -EPERM;
    *holder = std::move(next);
    *dir = holder->get();
  }
  *leaf = parts.back();
  return 0;
}

int CallerFolder::open_read(const char* name, UniqueFd* out, struct stat* st) const {
  UniqueFd holder;
  int dir = -1;
  std::string leaf;
  const int rc = parent_of(name, &holder, &dir, &leaf);
  if (rc != 0) return rc;
  UniqueFd file(::openat(dir, leaf.c_str(), kReadFlags));
  if (!file || ::fstat(file.get(), st) != 0) return negated_errno();
  if (!S_ISREG(st->st_mode) || !owner_or_daemon(st->st_uid, owner_) || st->st_nlink != 1) {
    VLOG_W(&ld_service, "Not reading %s/%s: not a file of the folder's owner", path_.c_str(), name);
    return -EPERM;
  }
  *out = std::move(file);
  return 0;
}

int CallerFolder::read(const char* name, size_t cap, std::string* out) const {
  UniqueFd file;
  struct stat st {};
  const int rc = open_read(name, &file, &st);
  return rc != 0 ? rc : read_checked(file.get(), st, cap, out);
}

int CallerFolder::write(const char* name, const void* data, size_t length, mode_t mode) const {
  UniqueFd holder;
  int dir = -1;
  std::string leaf;
  int rc = parent_of(name, &holder, &dir, &leaf);
  if (rc != 0) return rc;
  const std::string temporary = temporary_name(leaf);
  UniqueFd file(
      ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return negated_errno();
  const bool written = write_all(file.get(), data, length) && ::fchmod(file.get(), mode) == 0 &&
                       ::fchown(file.get(), owner_, group_) == 0 && ::fsync(file.get()) == 0 &&
                       file.close() == 0;
  rc = written ? 0 : negated_errno();
  if (rc == 0 && ::renameat(dir, temporary.c_str(), dir, leaf.c_str()) != 0) rc = negated_errno();
  if (rc != 0) ::unlinkat(dir, temporary.c_str(), 0);
  return rc;
}

int CallerFolder::remove(const char* name) const {
  UniqueFd holder;
  int dir = -1;
  std::string leaf;
  int rc = parent_of(name, &holder, &dir, &leaf);
  if (rc == -ENOENT) return 0;
  if (rc != 0) return rc;
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : negated_errno();
  }
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!owner_or_daemon(st.st_uid, owner_)) return -EPERM;
  if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) return negated_errno();
  return 0;
}

int rename_without_replacing(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return negated_errno();
  // A file system without the flag: a second name first, then the first one goes.
  if (::linkat(dir, from, dir, to, 0) != 0) return negated_errno();
  if (::unlinkat(dir, from, 0) != 0) return negated_errno();
  return 0;
}

int CallerFolder::rename_beside(const char* name, const char* new_leaf) const {
  std::vector<std::string> parts;
  if (!split_name(new_leaf, &parts) || parts.size() != 1) return -EINVAL;
  UniqueFd holder;
  int dir = -1;
  std::string leaf;
  const int rc = parent_of(name, &holder, &dir, &leaf);
  if (rc != 0) return rc;
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return negated_errno();
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!owner_or_daemon(st.st_uid, owner_)) return -EPERM;
  return rename_without_replacing(dir, leaf.c_str(), new_leaf);
}

int CallerFolder::make_folder(const char* name, mode_t mode) const {
  UniqueFd holder;
  int dir = -1;
  std::string leaf;
  int rc = parent_of(name, &holder, &dir, &leaf);
  if (rc != 0) return rc;
  const bool made = ::mkdirat(dir, leaf.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return negated_errno();
  UniqueFd folder(::openat(dir, leaf.c_str(), kDirFlags));
  struct stat st {};
  if (!folder || ::fstat(folder.get(), &st) != 0) return negated_errno();
  if (made && ::fchown(folder.get(), owner_, group_) != 0) return negated_errno();
  if (made) return 0;
  return owner_or_daemon(st.st_uid, owner_) && only_owner_writes(st) ? 0 : -EPERM;
}

int CallerFolder::stat(const char* name, struct stat* out) const {
  UniqueFd holder;
  int dir = -1;
  std::string leaf;
  int rc = parent_of(name, &holder, &dir, &leaf);
  if (rc != 0) return rc;
  return ::fstatat(dir, leaf.c_str(), out, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : negated_errno();
}

int CallerFolder::list(const char* name, const char* suffix,
                       std::vector<std::string>* names) const {
  if (!valid()) return -EBADF;
  UniqueFd folder;
  if (name == nullptr || name[0] == '\0') {
    folder.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  } else {
    UniqueFd holder;
    int dir = -1;
    std::string leaf;
    const int rc = parent_of(name, &holder, &dir, &leaf);
    if (rc != 0) return rc;
    folder.reset(::openat(dir, leaf.c_str(), kDirFlags));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0) return negated_errno();
    if (!owner_or_daemon(st.st_uid, owner_) || !only_owner_writes(st)) return -EPERM;
  }
  if (!folder) return negated_errno();
  DIR* listing = ::fdopendir(folder.get());
  if (listing == nullptr) return negated_errno();
  folder.release();  // the listing owns it now
  const size_t suffix_len = suffix != nullptr ? std::strlen(suffix) : 0;
  while (const dirent* entry = ::readdir(listing)) {
    const size_t len = std::strlen(entry->d_name);
    if (entry->d_name[0] == '.' && (len == 1 || (len == 2 && entry->d_name[1] == '.'))) continue;
    if (len < suffix_len || std::strcmp(entry->d_name + len - suffix_len, suffix) != 0) continue;
    names->emplace_back(entry->d_name);
  }
  ::closedir(listing);
  std::sort(names->begin(), names->end());
  return 0;
}

void caller_set_current(const caller_identity* who) { t_current = who; }

namespace {

// A missing folder of the caller is made inside its parent, when that parent is a folder of the
// same user that passes the rule, and given to that user.
int make_peer_folder(const char* path, uid_t peer) {
  const std::string text(path);
  const size_t slash = text.find_last_of('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return -ENOENT;
  CallerFolder parent;
  const int rc = CallerFolder::open(text.substr(0, slash).c_str(), &parent);
  if (rc != 0) return rc;
  if (parent.owner() != peer) return -EACCES;
  return parent.make_folder(text.substr(slash + 1).c_str(), 0770);
}

}  // namespace

int caller_folder_open(const char* path, CallerFolder* out) {
  if (t_current == nullptr || !t_current->peer_known) return -EACCES;
  int rc = CallerFolder::open(path, out);
  if (rc == -ENOENT && make_peer_folder(path, t_current->peer_uid) == 0) {
    rc = CallerFolder::open(path, out);
  }
  if (rc != 0) return rc;
  if (out->owner() == t_current->peer_uid) return 0;
  VLOG_W(&ld_service, "Refusing folder %s: it is not the folder of the caller (uid %u)", path,
         static_cast<unsigned>(t_current->peer_uid));
  *out = CallerFolder();
  return -EACCES;
}

int caller_prove_owner(const char* /*working_path*/, uid_t* owner) {
  if (t_current == nullptr || !t_current->peer_known) return -EACCES;
  *owner = t_current->peer_uid;
  return 0;
}

UniqueFd caller_file_open(const char* path, uid_t owner) {
  if (path == nullptr || path[0] != '/') return UniqueFd();
  UniqueFd file(::open(path, kReadFlags));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode) || st.st_uid != owner) {
    VLOG_W(&ld_service, "Refusing %s: not a regular file of the caller", path);
    return UniqueFd();
  }
  return file;
}

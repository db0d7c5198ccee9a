// The folders and files a command-channel caller names. The daemon runs as root and every path
// a caller hands it is hostile: it acts on a caller's files only through a CallerFolder, the
// open descriptor of a folder that was reached one component at a time without following a
// link, checked on that descriptor, and shown to belong to the caller. Everything inside it is
// opened relative to that descriptor, never again by its path.
//
// Who the caller is: the socket it asked on tells (the peer's uid, which the kernel recorded at
// its connect), the command line's as the UI's; a folder is the caller's when the caller owns it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk-unique.h"

// The refusal of a working folder that is not the caller's: code -84 and this text.
inline constexpr char kFolderRefusedText[] =
    "Access denied: the working folder is not the caller's own.";
inline constexpr int kFolderRefusedCode = -84;

// What identifies a folder across the requests and the run it started: it is opened again by
// its path and must be the same directory of the same owner.
struct caller_folder_id {
  uint64_t device;
  uint64_t inode;
  uint32_t owner;
  bool set;
};
inline bool same_folder(const caller_folder_id& a, const caller_folder_id& b) {
  return a.set && b.set && a.device == b.device && a.inode == b.inode && a.owner == b.owner;
}

class CallerFolder {
 public:
  CallerFolder() = default;
  CallerFolder(CallerFolder&&) = default;
  CallerFolder& operator=(CallerFolder&&) = default;

  // Opens an absolute path one component at a time (no "." or "..", no link followed). The
  // folder must not be writable by others, and by its group only when that is its owner's own
  // primary group; every folder above it must belong to root or the same owner and be writable
  // by no one else (a root-owned sticky folder such as /tmp excepted). 0, or a negated errno
  // (-EPERM when a folder breaks the rule, -ELOOP for a link).
  static int open(const char* path, CallerFolder* out);
  // open, and the result must be the folder id names (-ESTALE otherwise).
  static int reopen(const char* path, const caller_folder_id& id, CallerFolder* out);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  uid_t owner() const { return owner_; }
  // The group files the daemon makes here get: the owner's primary group.
  gid_t group() const { return group_; }
  const std::string& path() const { return path_; }
  caller_folder_id id() const;

  // The folder-relative name of a path below the folder ("a", "users/b.cfg"), or "" when the
  // path does not lie inside it. Only a classification: what is opened is opened relative to
  // the descriptor.
  std::string relative(const char* path) const;

  // Names are relative: components separated by "/", none empty, "." or "..". Every folder on
  // the way is opened without following links and must be the owner's, as the folder itself.
  //
  // A regular file of the owner with one link, at most cap bytes, opened without following a
  // link and without blocking (a FIFO never stalls the reader). 0, -ENOENT, or another
  // negated errno (-EPERM for a file that breaks the rule, -EFBIG over cap).
  int read(const char* name, size_t cap, std::string* out) const;
  // The same file as an open descriptor, for a reader that streams it (a support bundle).
  int open_read(const char* name, vesk::UniqueFd* out, struct stat* st) const;
  // Writes through a temporary file in the same folder, given to the owner with the mode, and
  // renamed over name: a link at name is replaced, never followed.
  int write(const char* name, const void* data, size_t length, mode_t mode) const;
  // Removes name (not a folder): 0 also when it was missing. A file of another owner than the
  // folder's or root's is refused (-EPERM) and stays.
  int remove(const char* name) const;
  // Renames name to new_leaf in the folder that holds it, never over an existing entry
  // (-EEXIST). An entry of another owner than the folder's or root's is refused (-EPERM), and
  // -ENOENT when name is missing.
  int rename_beside(const char* name, const char* new_leaf) const;
  // Creates the folder name (mode, the umask aside) and gives it to the owner; an existing
  // folder of the owner is fine.
  int make_folder(const char* name, mode_t mode) const;
  // The entry's metadata without following a link.
  int stat(const char* name, struct stat* out) const;
  // The names in the folder name ("" for the folder itself) that end in suffix, sorted.
  int list(const char* name, const char* suffix, std::vector<std::string>* names) const;

 private:
  // The folder that holds the last component of name, and that component.
  int parent_of(const char* name, vesk::UniqueFd* holder, int* dir, std::string* leaf) const;

  vesk::UniqueFd fd_;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

// Renames from to to within the folder dir without replacing an entry at to (-EEXIST): at no
// moment is the file under neither name, and nothing at to is lost. Where the file system
// cannot rename so, a link at to and the removal of from do the same. 0, or a negated errno.
int rename_without_replacing(int dir, const char* from, const char* to);

// Who sent the request the calling thread handles.
struct caller_identity {
  bool peer_known;  // peer_uid is the kernel's word for the socket's peer
  uid_t peer_uid;
  uint32_t request_id;  // the request's id, for the log
};
// The dispatcher sets it around each request; outside a request no caller is known.
void caller_set_current(const caller_identity* who);
// Opens path as the current caller's folder: the peer must own it. 0, or a negated errno
// (-EACCES when it is not the caller's, or no caller is known).
int caller_folder_open(const char* path, CallerFolder* out);

// The user the current caller acts for: the socket's peer. 0, or -EACCES when no caller is
// known. (working_path is not needed to tell; the parameter stays for its callers.)
int caller_prove_owner(const char* working_path, uid_t* owner);

// A file outside any folder a caller may name for reading (a certificate to import): a
// regular file of owner, opened without following a link and without blocking. Invalid when
// the path breaks the rule.
vesk::UniqueFd caller_file_open(const char* path, uid_t owner);

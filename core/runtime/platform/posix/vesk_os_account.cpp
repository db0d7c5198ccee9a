/*
 * Answers group questions from the system's account database. Both functions first fetch the
 * user's entry through account_of; the membership check then compares the primary group and,
 * failing that, searches the full group list.
 */
#include "platform/posix/vesk_os_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// The account entry of the user; the strings it points at live in the buffer.
bool account_of(uid_t uid, passwd* entry, std::vector<char>* buffer) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer->resize(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  passwd* found = nullptr;
  int error;
  // ERANGE means that the buffer was too small, so it doubles until it reaches 1 MiB: 4096 bytes
  // grow at most eight times.
  while ((error = ::getpwuid_r(uid, entry, buffer->data(), buffer->size(), &found)) == ERANGE &&
         buffer->size() < (1u << 20)) {
    buffer->resize(buffer->size() * 2);
  }
  // A missing user is reported as success with a null result, so both are checked.
  return error == 0 && found != nullptr;
}

}  // namespace

std::optional<gid_t> vesk_os_primary_group(uid_t uid) {
  passwd entry{};
  std::vector<char> buffer;
  if (!account_of(uid, &entry, &buffer)) return std::nullopt;
  return entry.pw_gid;
}

bool vesk_os_user_in_group(uid_t uid, gid_t group) {
  if (uid == 0) return true;
  passwd entry{};
  std::vector<char> buffer;
  if (!account_of(uid, &entry, &buffer)) return false;
  if (entry.pw_gid == group) return true;
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    // On a short buffer getgrouplist sets `count` to the number needed, say 40 for 32 slots; a
    // count that did not grow would repeat the same call forever.
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
  }
  return std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

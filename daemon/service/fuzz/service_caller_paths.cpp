// A caller's folder as a request names it: a small tree of folders, files, links, FIFOs and
// hard links of several owners, built in a temporary folder, and a request on it from the UI or
// from the command line. The folder is opened as the caller's, the files named are read through it,
// a file is written and removed there, and the dispatcher answers the request's command (only the
// commands that read: Status, Version, Users, Statistics, and numbers no command has). Nothing
// outside the folder is ever read, written or removed, no read waits, and whatever is read is a
// regular file of the folder's owner with one link.
//
// Input, one item a line:
//   d|f|l|p|h OWNER MODE NAME [REST]  a folder, a file (REST its content), a link (to REST), a
//                                     FIFO, a hard link (to the entry REST); OWNER o (the
//                                     folder's owner), x (another user) or r (root)
//   folder NAME                       the working folder the request names
//   cred NAME                         its credential file, relative to the tree
//   read NAME                         a name read through the folder
//   ui | pipe ID                      who asks: the folder owner's UI, or its command line with
//                                     request ID ("pipe" for the corpus kept from before)
//   id N | format N                   the request's command id and response format, as numbers
// Names are relative to the tree, of letters, digits and "._-/" (no "..").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "caller-path.h"
#include "fuzz_support.h"
#include "ipc-dispatch.h"
#include "service-replies.h"

namespace {

constexpr size_t kEntriesMax = 32;

bool safe_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '/' || name.find("..") != std::string::npos) {
    return false;
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("._-/", c) == nullptr) {
      return false;
    }
  }
  return true;
}

std::string below(const std::string& folder, const std::string& name) {
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

uid_t owner_of(char code) {
  if (::geteuid() != 0) return ::geteuid();  // without root every file is the runner's
  return code == 'o' ? 4321 : code == 'x' ? 4322 : 0;
}

struct Request {
  std::string folder;
  std::string cred;
  std::vector<std::string> reads;
  bool ui = true;
  uint32_t request_id = 0;
  int32_t id = IPC__COMMAND__ID__Users;
  int32_t format = IPC__RESPONSE__FORMAT__Json;
};

// What one input line was.
enum class Line {
  request,  // a line of the request, taken
  entry,    // no line of the request: an entry of the tree, perhaps
  refused,  // a line of the request whose name is refused
};

// The lines that say something of the request: the folder, its credential file, the names
// read, who asks, and the command.
Line take_request_line(const std::string& kind, std::istringstream& words, Request* request) {
  if (kind == "folder" || kind == "cred" || kind == "read") {
    std::string name;
    words >> name;
    if (!safe_name(name)) return Line::refused;
    if (kind == "folder") request->folder = name;
    if (kind == "cred") request->cred = name;
    if (kind == "read" && request->reads.size() < 8) request->reads.push_back(name);
    return Line::request;
  }
  if (kind == "ui") {
    request->ui = true;
    return Line::request;
  }
  if (kind == "pipe" || kind == "id" || kind == "format") {
    long long number = 0;
    words >> number;
    if (kind == "pipe") {
      request->ui = false;
      request->request_id = static_cast<uint32_t>(number);
    }
    if (kind == "id") request->id = static_cast<int32_t>(number);
    if (kind == "format") request->format = static_cast<int32_t>(number);
    return Line::request;
  }
  return Line::entry;
}

// The folder that holds name's last component, opened below root one component at a time
// without following a link, so that an entry the input made a link (to /etc, say) never takes
// a later entry out of the tree; -1 where a component is no folder. leaf gets the last one.
int open_parent(const std::string& root, const std::string& name, std::string* leaf) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  size_t start = 0;
  for (size_t slash = name.find('/'); dir >= 0 && slash != std::string::npos;
       slash = name.find('/', start)) {
    const std::string part = name.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  *leaf = name.substr(start);
  if (dir >= 0 && leaf->empty()) {
    ::close(dir);
    return -1;
  }
  return dir;
}

// Makes one entry, leaf in dir; 0, or -1 where the system refused it.
int make_entry(char kind, const std::string& root, int dir, const std::string& leaf,
               const std::string& rest) {
  switch (kind) {
    case 'd':
      return ::mkdirat(dir, leaf.c_str(), 0700);
    case 'f': {
      const int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      const int rc =
          fd >= 0 && ::write(fd, rest.data(), rest.size()) == static_cast<ssize_t>(rest.size())
              ? 0
              : -1;
      if (fd >= 0) ::close(fd);
      return rc;
    }
    case 'l':
      return ::symlinkat(rest.c_str(), dir, leaf.c_str());
    case 'p':
      return ::mkfifoat(dir, leaf.c_str(), 0600);
    default: {  // 'h': a second name of an entry of the tree, itself never followed
      std::string target_leaf;
      const int target = safe_name(rest) ? open_parent(root, rest, &target_leaf) : -1;
      if (target < 0) return -1;
      const int rc = ::linkat(target, target_leaf.c_str(), dir, leaf.c_str(), 0);
      ::close(target);
      return rc;
    }
  }
}

// One entry of the tree, of the given kind (one letter); false for a line that is none.
bool add_entry(const std::string& root, char kind, std::istringstream& words) {
  std::string owner, mode_text, name, rest;
  words >> owner >> mode_text >> name;
  std::getline(words, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  if (owner.size() != 1 || !safe_name(name) || mode_text.empty()) return false;
  if (std::string_view("dflph").find(kind) == std::string_view::npos) return false;
  const mode_t mode = static_cast<mode_t>(std::strtoul(mode_text.c_str(), nullptr, 8) & 07777);
  std::string leaf;
  const int dir = open_parent(root, name, &leaf);
  if (dir < 0) return true;  // a name under no folder, say
  if (make_entry(kind, root, dir, leaf, rest) == 0) {
    // Run as another user than root, the tree keeps its maker as owner.
    [[maybe_unused]] const int owned = ::fchownat(dir, leaf.c_str(), owner_of(owner[0]),
                                                  static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
    // The entry was just made and is no link ('l' keeps its mode).
    if (kind != 'l') {
      [[maybe_unused]] const int moded = ::fchmodat(dir, leaf.c_str(), mode, 0);
    }
  }
  ::close(dir);
  return true;
}

// Builds the tree below root; false for an input that is not one.
bool build(const std::string& root, std::string_view text, Request* request) {
  std::istringstream in{std::string(text)};
  std::string line;
  size_t entries = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    const Line taken = take_request_line(kind, words, request);
    if (taken == Line::refused) return false;
    if (taken == Line::request) continue;
    if (kind.size() != 1 || ++entries > kEntriesMax) return false;
    if (!add_entry(root, kind[0], words)) return false;
  }
  return !request->folder.empty();
}

// The folder opened as the caller's: each name read through it is a regular file of the owner
// (or of root, an earlier daemon's) with one link, and a file written there is the owner's.
void check_folder(const std::string& folder_path, const Request& request) {
  CallerFolder folder;
  if (caller_folder_open(folder_path.c_str(), &folder) != 0) return;
  for (const std::string& name : request.reads) {
    std::string content;
    const std::string path = below(folder_path, name);
    const std::string relative = folder.relative(path.c_str());
    if (relative.empty() || folder.read(relative.c_str(), 4096, &content) != 0) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != folder.owner() && st.st_uid != 0) || st.st_nlink != 1) {
      std::abort();  // read something that is no file of the owner (or an earlier daemon)
    }
  }
  if (folder.write("fuzz-written", "x", 1, 0600) != 0) return;
  struct stat st {};
  if (::lstat(below(folder_path, "fuzz-written").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != folder.owner()) {
    std::abort();
  }
  folder.remove("fuzz-written");
}

// The dispatcher on the request, for the commands that only read.
void dispatch_reading_command(const std::string& root, const std::string& folder_path,
                              const Request& request) {
  const int32_t id = request.id;
  const bool reads_only = id == IPC__COMMAND__ID__Status || id == IPC__COMMAND__ID__Version ||
                          id == IPC__COMMAND__ID__Users || id == IPC__COMMAND__ID__Statistics ||
                          id < 0 || id > IPC__COMMAND__ID__Statistics;
  if (!reads_only) return;
  std::string cred = request.cred.empty() ? "" : below(root, request.cred);
  IPCCfg cfg = IPC__CFG__INIT;
  cfg.working_path = const_cast<char*>(folder_path.c_str());
  cfg.cred_file_path = cred.empty() ? nullptr : cred.data();
  IPCCommand cmd = IPC__COMMAND__INIT;
  std::memcpy(&cmd.command_id, &id, sizeof(id));
  cmd.has_response_format = 1;
  std::memcpy(&cmd.response_format, &request.format, sizeof(request.format));
  cmd.has_request_id = request.request_id != 0;
  cmd.request_id = request.request_id;
  cmd.command_cfg = &cfg;
  const uid_t peer = owner_of('o');
  ipc_parser(&cmd, request.ui ? REPLY_SOURCE_UI : REPLY_SOURCE_CLI, &peer);
}

// The file beside the tree that nothing may touch.
void write_victim(const std::string& victim) {
  const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return;
  if (::write(fd, "victim", 6) != 6) std::abort();
  ::close(fd);
}

// What stands outside the tree, which nothing the requests do may touch.
std::string outside(const std::string& victim) {
  struct stat st {};
  if (::lstat(victim.c_str(), &st) != 0) return "gone";
  std::string text(static_cast<size_t>(st.st_size), '\0');
  const int fd = ::open(victim.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd >= 0) {
    if (::read(fd, text.data(), text.size()) < 0) text = "unread";
    ::close(fd);
  }
  return std::to_string(st.st_mode) + ":" + text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/vesk-fuzz-paths-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) return 0;
  ::chmod(base.c_str(), 0755);
  const std::string root = base + "/t";
  const std::string victim = base + "/victim";
  ::mkdir(root.c_str(), 0755);
  write_victim(victim);
  const std::string victim_before = outside(victim);

  Request request;
  if (build(root, vesk::fuzz::as_text(data, size), &request)) {
    const caller_identity who{true, owner_of('o'), request.request_id};
    caller_set_current(&who);
    const auto begin = std::chrono::steady_clock::now();
    const std::string folder_path = below(root, request.folder);
    check_folder(folder_path, request);
    dispatch_reading_command(root, folder_path, request);
    caller_set_current(nullptr);
    // No FIFO held anything up.
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(5)) std::abort();
  }
  if (outside(victim) != victim_before) std::abort();
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return 0;
}

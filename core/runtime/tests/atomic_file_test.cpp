/*
 * Exercises the atomic file writer on real directories: what it refuses, what readers see during a
 * replacement, what is left after a failure, and the order of its system calls. Writes return 0 or
 * an error number, and the tests compare these with fixed Linux values. Work that changes mounts
 * or user identity runs in a child process, which reports through one text that the parent
 * compares. Several tests also list the directory afterwards, since a leftover temporary directory
 * is a failure even when the target is right.
 */
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "utils/base/vesk_atomic_file.h"
#include "vesk-unique.h"

namespace atomic_file_test {

using vesk::test::read_file;
using vesk::test::run_in_child;
using vesk::test::TempDir;
using vesk::test::write_file;

// Serves as both user and group id. The expected text of the unprivileged test spells the number
// out, so the two must change together.
constexpr uid_t kNobody = 65534;

// Returns the writer's error number, 0 for success. The length comes from the string, so zero
// bytes in the text are written too.
int write_text(const std::string& path, const std::string& text, unsigned mode) {
  return atomic_write_file(path.c_str(), text.data(), text.size(), mode);
}

// A failed stat gives octal 10000, one above the largest value the mask can yield, so it never
// equals a real mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 07777 + 1;
  return st.st_mode & 07777;
}

// Names other than the expected ones, such as temporary directories left behind.
std::string entries(const std::string& dir) {
  // The iteration order is unspecified, so callers compare the result with an empty text or a
  // single name only.
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!names.empty()) names += ",";
    names += entry.path().filename().string();
  }
  return names;
}

// chmod after mkdir, so that the umask does not narrow the mode.
void make_dir(const std::string& path, mode_t mode) {
  EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
}

// A new mount namespace alone is not enough: where mounts are shared, a new one would still spread
// to the parent's namespace, so the whole tree is made private first. Needs root and is meant for
// a child process, as the change lasts as long as the process. On failure errno tells the caller
// why.
bool enter_private_mounts() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(AtomicWrite, RefusesBadArgumentsAndUnsafeParents) {
  TempDir tmp;
  const char data[] = "x";
  EXPECT_EQ(atomic_write_file(nullptr, data, 1, 0600), EINVAL);
  // A null buffer is refused even with length 0; an empty file needs a valid pointer, as in the
  // replacement test below.
  EXPECT_EQ(atomic_write_file(tmp.file("a").c_str(), nullptr, 0, 0600), EINVAL);
  // Only the nine permission bits are accepted. The sticky bit is an invalid argument, alone or
  // with a full mode.
  EXPECT_EQ(atomic_write_file(tmp.file("a").c_str(), data, 1, 01000), EINVAL);
  EXPECT_EQ(atomic_write_file(tmp.file("a").c_str(), data, 1, 01777), EINVAL);

  // Each row shapes one parent directory and names the error expected from a write below it. The
  // value 1 is the writer's answer to a parent whose owner or mode it does not accept.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;  // makes tmp/<name> in some shape
    const char* target;                               // below tmp/<name>
    int expected;
  };
  const Case cases[] = {
      {"world", [](const std::string& p) { make_dir(p, 0777); }, "/f", 1},
      {"sticky", [](const std::string& p) { make_dir(p, 01777); }, "/f", 1},
      // Our own directory without its owner-write bit: even root is refused.
      {"readonly", [](const std::string& p) { make_dir(p, 0555); }, "/f", 1},
      {"link",
       [&tmp](const std::string& p) {
         // The directory behind the link has an acceptable mode, so the link itself is the only
         // reason for the refusal.
         make_dir(tmp.file("real"), 0700);
         EXPECT_EQ(symlink(tmp.file("real").c_str(), p.c_str()), 0);
       },
       "/f", ELOOP},
      {"missing", [](const std::string&) {}, "/f", ENOENT},
      {"file", [](const std::string& p) { write_file(p, "plain"); }, "/f", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tmp.file(c.name);
    c.prepare(dir);
    std::string target = dir + c.target;
    EXPECT_EQ(write_text(target, "new", 0600), c.expected);
    EXPECT_FALSE(std::filesystem::exists(target));
    // In these rows dir is a real directory that must stay empty, without even a temporary entry.
    // The directory behind the link is checked after the loop, and the other rows have none to
    // list.
    if (c.expected == 1) {
      EXPECT_EQ(entries(dir), "");
    }
  }
  EXPECT_EQ(entries(tmp.file("real")), "");
}

TEST(AtomicWrite, ReplacesTargetWithExactModeWhileOldReadersKeepOldContent) {
  TempDir tmp;
  std::string target = tmp.file("settings.json");
  write_file(target, "old content");
  chmod(target.c_str(), 0644);
  // Opened before the replacement: the rename gives the name to a new inode, while this descriptor
  // keeps the old one. A writer that truncated the target in place would change what is read here.
  vesk::UniqueFd old_fd(open(target.c_str(), O_RDONLY));
  ASSERT_TRUE(old_fd);

  // The umask must not narrow the mode that was asked for.
  mode_t saved = umask(077);
  // A mode passed only at creation would come out as 0600 under this umask, not 0644.
  EXPECT_EQ(write_text(target, "new content", 0644), 0);
  // The umask belongs to the whole process, so it is put back before anything else creates files.
  umask(saved);
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0644u);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  // A single link shows that the file has no second name left over from its temporary place.
  EXPECT_EQ(st.st_nlink, 1u);

  char buf[32] = {};
  EXPECT_EQ(pread(old_fd.get(), buf, sizeof(buf) - 1, 0), 11);
  EXPECT_STREQ(buf, "old content");
  old_fd.reset();

  // The private form sets 0600 whatever the old target had, here 0644, and accepts an empty text.
  EXPECT_EQ(atomic_write_file_private(target.c_str(), "", 0), 0);
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(mode_of(target), 0600u);

  EXPECT_EQ(write_text(tmp.file("fresh"), "abc", 0440), 0);
  EXPECT_EQ(mode_of(tmp.file("fresh")), 0440u);
  // Even a read-only target is replaced: the rename needs only the directory.
  EXPECT_EQ(write_text(tmp.file("fresh"), "abcd", 0400), 0);
  EXPECT_EQ(read_file(tmp.file("fresh")), "abcd");
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(entry.path().filename().string().rfind(".vesk-write-", 0), std::string::npos);
  }
}

TEST(AtomicWrite, ConcurrentReaderSeesOnlyWholeFiles) {
  TempDir tmp;
  std::string target = tmp.file("store");
  // The two texts differ in letter and length, so a cut, mixed or empty read equals neither of
  // them.
  const std::string a(size_t{48} * 1024, 'a');
  const std::string b(size_t{80} * 1024, 'b');
  ASSERT_EQ(write_text(target, a, 0600), 0);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string seen = read_file(target);
      if (seen != a && seen != b) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 60; ++i) {
    // Even rounds write b and odd rounds a. The first round thus already changes the content, and
    // so does each later one.
    ASSERT_EQ(write_text(target, i % 2 ? a : b, 0600), 0);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Without at least one read the torn count would be 0 for no reason.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(entries(tmp.path()), "store");
}

TEST(AtomicWrite, FullDiskAndReadOnlyFilesystemKeepOldTarget) {
  VESK_NEED_ROOT();
  TempDir tmp;
  std::string mnt = tmp.file("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  // The tmpfs and its namespace end with the child, so the parent has nothing to unmount.
  std::string verdict = run_in_child([&]() -> std::string {
    if (!enter_private_mounts()) return std::string("no private mounts: ") + strerror(errno);
    // 64 KiB holds the three bytes of the first write but not the 1 MiB of the second, which
    // therefore fails partway through.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      return std::string("tmpfs: ") + strerror(errno);
    }
    std::string target = mnt + "/cred";
    std::string out;
    out += "first=" + std::to_string(write_text(target, "old", 0600));
    const std::string big(size_t{1024} * 1024, 'z');
    out += " full=" + std::to_string(write_text(target, big, 0600));
    out += " content=" + read_file(target) + " left=" + entries(mnt);
    // The remount keeps the files, so the read-only case starts with the same old target.
    if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return out + " remount: " + strerror(errno);
    }
    out += " ro=" + std::to_string(write_text(target, "new", 0600));
    out += " content=" + read_file(target) + " left=" + entries(mnt);
    return out;
  });
  // 28 is ENOSPC and 30 is EROFS. Only cred is listed after either failure, so the temporary
  // directory has been removed on the full disk and none was made on the read-only one.
  EXPECT_EQ(verdict, "first=0 full=28 content=old left=cred ro=30 content=old left=cred");
  EXPECT_STREQ(atomic_write_strerror(28), "no space left on device");
  EXPECT_STREQ(atomic_write_strerror(30), "read-only filesystem");
}

TEST(AtomicWrite, UnprivilegedUserOwnsWhatItWritesAndMeetsTheParentChecks) {
  VESK_NEED_ROOT();
  TempDir tmp;
  // Let the other user through the test directory without letting it list or write there.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0711), 0);
  std::string own = tmp.file("own"), shared = tmp.file("shared"), foreign = tmp.file("foreign");
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0770), 0);
  // Root owns this directory and the other user reaches it through its group. The write is
  // expected to succeed, so ownership by the writer is not required.
  ASSERT_EQ(chown(shared.c_str(), 0, kNobody), 0);
  // mkdir narrows its mode by the umask, and a usual 022 would remove the group write bit this
  // case depends on.
  ASSERT_EQ(chmod(shared.c_str(), 0770), 0);
  ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
  // The user owns this directory but has no write bit on it, so the writer must refuse it with 1.
  std::string noowner = tmp.file("noowner");
  ASSERT_EQ(mkdir(noowner.c_str(), 0500), 0);
  ASSERT_EQ(chown(noowner.c_str(), kNobody, kNobody), 0);

  std::string verdict = run_in_child([&]() -> std::string {
    // The order matters: once the user id is dropped, the process may no longer change its groups.
    // Clearing the supplementary groups keeps root's own from granting access.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      return std::string("cannot drop privileges: ") + strerror(errno);
    }
    std::string out;
    out += "own=" + std::to_string(write_text(own + "/f", "mine", 0640));
    struct stat st {};
    stat((own + "/f").c_str(), &st);
    out += " uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid);
    char mode[8];
    snprintf(mode, sizeof(mode), "%o", st.st_mode & 07777);
    out += std::string(" mode=") + mode;
    out += " shared=" + std::to_string(write_text(shared + "/f", "ours", 0600));
    out += " foreign=" + std::to_string(write_text(foreign + "/f", "x", 0600));
    out += " noowner=" + std::to_string(write_text(noowner + "/f", "x", 0600));
    return out;
  });
  EXPECT_EQ(verdict, "own=0 uid=65534 gid=65534 mode=640 shared=0 foreign=1 noowner=1");
  // The parent is still root and can read the files whatever their modes are.
  EXPECT_EQ(read_file(own + "/f"), "mine");
  EXPECT_EQ(read_file(shared + "/f"), "ours");
  EXPECT_EQ(entries(own), "f");
  EXPECT_EQ(entries(foreign), "");
}

// The file is flushed before the rename and the directory after it, so that after a crash the
// target holds either its old or its whole new content. strace shows the calls as the kernel
// saw them; the test program runs itself under strace and writes one file.
TEST(AtomicWrite, FlushesFileBeforeRenameAndParentAfterIt) {
  // This branch runs in the traced copy of the program, which the test starts below with the
  // variable set. It makes one write and returns, otherwise it would start strace again.
  if (const char* target = std::getenv("VESK_ATOMIC_TRACE_TARGET")) {
    EXPECT_EQ(write_text(target, "traced", 0640), 0);
    return;
  }
  std::string out;
  if (vesk::test::run_command("strace -V", &out) != 0) GTEST_SKIP() << "needs strace";
  char self[4096] = {};
  // readlink adds no terminator. The zeroed buffer and the size reduced by one provide it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  TempDir tmp;
  std::string trace = tmp.file("trace");
  std::string command =
      "VESK_ATOMIC_TRACE_TARGET=" + tmp.file("target") + " strace -f -qq -o " + trace +
      " -e trace=mkdirat,openat,fchmod,fsync,renameat,renameat2,unlinkat " + self +
      " --gtest_filter=AtomicWrite.FlushesFileBeforeRenameAndParentAfterIt";
  int rc = vesk::test::run_command(command, &out);
  // strace can be installed and still be barred from tracing, as in some containers. That skips
  // the test rather than failing it.
  if (rc != 0 && out.find("ptrace") != std::string::npos) GTEST_SKIP() << "cannot trace: " << out;
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(read_file(tmp.file("target")), "traced");
  EXPECT_EQ(mode_of(tmp.file("target")), 0640u);

  // The calls from the temporary directory's creation on, by name.
  std::vector<std::string> calls;
  std::istringstream lines(read_file(trace));
  std::string line;
  bool started = false;
  while (std::getline(lines, line)) {
    // Everything before this is program start-up. The writer's own work begins with the creation
    // of its temporary directory.
    if (line.find("mkdirat(") != std::string::npos &&
        line.find(".vesk-write-") != std::string::npos) {
      started = true;
    }
    // With -f strace may split one call into an unfinished and a resumed line. Dropping the second
    // half counts the call once.
    if (!started || line.find("resumed") != std::string::npos) continue;
    // With -f each line starts with the process id, so "1234 fsync(5) = 0" has to be reduced to
    // "fsync".
    size_t name_start = line.find_first_not_of("0123456789 ");
    size_t paren = line.find('(', name_start);
    if (name_start == std::string::npos || paren == std::string::npos) continue;
    std::string call = line.substr(name_start, paren - name_start);
    // Only the opening of the payload has a fixed place in the sequence. Other openat calls are
    // dropped, so the expected text does not depend on how directories are opened.
    if (call == "openat" && line.find("\"payload\"") != std::string::npos) call = "open-payload";
    if (call == "openat") continue;
    // Either rename call is accepted, as both do the same step in the sequence.
    if (call == "renameat2") call = "renameat";
    calls.push_back(call);
  }
  std::string joined;
  for (const auto& call : calls) joined += call + " ";
  // What follows is the test program's own clean-up at exit.
  const std::string expected = "mkdirat open-payload fchmod fsync fsync renameat unlinkat fsync ";
  // An fsync must come before renameat and another after it; swapping or losing one changes the
  // joined text.
  EXPECT_EQ(joined.substr(0, expected.size()), expected);
}

// What a write killed midway leaves goes at the next start; nothing else of that name does.
TEST(AtomicWrite, SweepRemovesOnlyTheWritersOwnLeftovers) {
  // Root is needed to give one of the directories to another owner.
  VESK_NEED_ROOT();
  TempDir tmp;
  const std::string dir = tmp.file("d");
  make_dir(dir, 0700);
  const std::string left = dir + "/.vesk-write-0123456789abcdef";
  // Returns the full path, so that a caller can put files into the directory in the same
  // statement.
  auto temp_dir = [&](const std::string& name, mode_t mode = 0700) {
    make_dir(dir + "/" + name, mode);
    return dir + "/" + name;
  };
  // Left by writes: with the payload written, and before the payload existed.
  write_file(temp_dir(".vesk-write-0123456789abcdef") + "/payload", "half");
  temp_dir(".vesk-write-fedcba9876543210");
  // Not ours: other names, modes, contents or owners.
  temp_dir(".vesk-write-0123456789ABCDEF");
  // The accepted suffix is sixteen lowercase hex digits; this one is too short and the one above
  // has capitals.
  temp_dir(".vesk-write-0123");
  temp_dir(".vesk-write-1111111111111111", 0755);
  write_file(temp_dir(".vesk-write-2222222222222222") + "/other", "x");
  // A payload alone would make this a leftover. The second file must save both, so the content has
  // to be judged before anything is deleted.
  const std::string two = temp_dir(".vesk-write-3333333333333333");
  write_file(two + "/payload", "x");
  write_file(two + "/other", "x");
  const std::string linked = temp_dir(".vesk-write-4444444444444444");
  // The payload has to be a plain file. A link in its place keeps the directory, and its
  // destination must not be touched.
  ASSERT_EQ(symlink("/etc/passwd", (linked + "/payload").c_str()), 0);
  const std::string foreign = temp_dir(".vesk-write-5555555555555555");
  ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);
  write_file(dir + "/.vesk-write-6666666666666666", "a file");
  ASSERT_EQ(symlink(tmp.path().c_str(), (dir + "/.vesk-write-7777777777777777").c_str()), 0);
  write_file(dir + "/settings.json", "{}");

  // The result counts removed directories: the one with a payload and the empty one.
  EXPECT_EQ(atomic_write_sweep(dir.c_str()), 2);
  EXPECT_NE(access(left.c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/.vesk-write-fedcba9876543210").c_str(), F_OK), 0);
  for (const char* kept :
       {".vesk-write-0123456789ABCDEF", ".vesk-write-0123", ".vesk-write-1111111111111111",
        ".vesk-write-2222222222222222/other", ".vesk-write-3333333333333333/payload",
        ".vesk-write-4444444444444444", ".vesk-write-5555555555555555",
        ".vesk-write-6666666666666666", ".vesk-write-7777777777777777", "settings.json"}) {
    // lstat looks at the entry itself, so the symbolic link kept here is found without following
    // it.
    struct stat st {};
    EXPECT_EQ(lstat((dir + "/" + kept).c_str(), &st), 0) << kept;
  }
  EXPECT_EQ(atomic_write_sweep(dir.c_str()), 0);
  // Errors come back negative, which keeps them apart from the count of removed directories.
  EXPECT_EQ(atomic_write_sweep(tmp.file("missing").c_str()), -ENOENT);
}

// The codes are Linux errno values, and 23 and 24 share one text. Codes without an entry,
// including 0, fall back to the last text. A negative code is not turned positive first, so the
// result of a failed sweep has to be negated by the caller.
TEST(AtomicWrite, ErrorTexts) {
  const std::pair<int, const char*> cases[] = {
      {1, "directory security check failed (insufficient permissions or unsafe directory)"},
      {2, "parent directory does not exist"},
      {5, "I/O error during write operation"},
      {12, "out of memory"},
      {13, "permission denied accessing parent directory"},
      {20, "parent path component is not a directory"},
      {22, "invalid arguments (null path or buffer)"},
      {23, "too many open files"},
      {24, "too many open files"},
      {36, "filename too long"},
      {40, "too many symbolic links"},
      {122, "disk quota exceeded"},
      {21, "unknown error"},
      {0, "unknown error"},
      {-1, "unknown error"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(atomic_write_strerror(code), text) << code;
}

}  // namespace atomic_file_test

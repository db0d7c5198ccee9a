// The folder type the daemon reaches a caller's files through, against real trees of folders,
// files, links, FIFOs and hard links of several owners (made as root in a temporary folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "caller-path.h"
#include "sandbox.h"
#include "test_support.h"

namespace {

using vesk::service_test::TestCaller;
using vesk::test::read_file;
using vesk::test::TempDir;
using vesk::test::write_file;

constexpr uid_t kOwner = 4321;  // no account: its files get the folder's group
constexpr uid_t kOther = 4322;

// Runs a shell line in the test folder.
void sh(const TempDir& dir, const std::string& line) {
  ASSERT_EQ(std::system(("cd " + dir.path() + " && " + line).c_str()), 0) << line;
}

TEST(CallerFolder, OpensOnlyFoldersNobodyElseControls) {
  VESK_NEED_ROOT();
  TempDir dir;
  sh(dir,
     "mkdir u n ng w gw other other/u sticky sticky/u open open/u && touch file && "
     "ln -s u link && chown 4321 u w gw sticky/u open/u other/u && chown 4322 other && "
     "chmod 0777 w && chmod 0775 gw && chmod 1777 sticky && chmod 0777 open && "
     "chown 65534:65534 n && chmod 0775 n && chown 65534:4444 ng && chmod 0775 ng");
  struct Case {
    std::string path;
    int rc;
  };
  const std::string& t = dir.path();
  const Case cases[] = {
      {t + "/u", 0},
      {t + "//u/", 0},
      {t + "/n", 0},          // group-writable by its owner's own primary group
      {t + "/ng", -EPERM},    // group-writable by another group
      {t + "/gw", -EPERM},    // the owner has no account, so no primary group to allow
      {t + "/w", -EPERM},     // writable by everyone
      {t + "/link", -ELOOP},  // a link is never followed
      {t + "/u/../u", -EINVAL},
      {"u", -EINVAL},
      {t + "/file", -ENOTDIR},
      {t + "/missing", -ENOENT},
      {t + "/other/u", -EPERM},  // another user could swap it
      {t + "/open/u", -EPERM},   // anybody could swap it
      {t + "/sticky/u", 0},      // only its owner can move it out of a root-owned sticky folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CallerFolder folder;
    EXPECT_EQ(CallerFolder::open(c.path.c_str(), &folder), c.rc);
    EXPECT_EQ(folder.valid(), c.rc == 0);
  }
  CallerFolder u;
  ASSERT_EQ(CallerFolder::open((t + "//u/").c_str(), &u), 0);
  EXPECT_EQ(u.owner(), kOwner);
  EXPECT_EQ(u.path(), t + "/u");
  EXPECT_EQ(u.relative((t + "/u/users/a.cfg").c_str()), "users/a.cfg");
  EXPECT_EQ(u.relative((t + "/u/../x").c_str()), "");
  EXPECT_EQ(u.relative((t + "/ux").c_str()), "");

  // The same folder again by its path, and not another one put in its place.
  const caller_folder_id id = u.id();
  CallerFolder again;
  EXPECT_EQ(CallerFolder::reopen((t + "/u").c_str(), id, &again), 0);
  sh(dir, "mv u u.old && mkdir u && chown 4321 u");
  EXPECT_EQ(CallerFolder::reopen((t + "/u").c_str(), id, &again), -ESTALE);
  EXPECT_FALSE(again.valid());
}

TEST(CallerFolder, FilesAreTheOwnersAndReachedWithoutLinks) {
  VESK_NEED_ROOT();
  TempDir dir;
  write_file(dir.file("victim"), "victim");
  sh(dir,
     "mkdir -p u/users u/foreign && printf own >u/own && printf big >u/big && "
     "printf x >u/root-file && printf theirs >u/theirs && printf hard >u/hard && "
     "ln u/hard hard2 && ln -s ../victim u/link && mkfifo u/fifo && printf s >u/users/a.cfg && "
     "mkdir u/old && printf o >u/old/b.cfg && printf rh >u/root-hard && ln u/root-hard rh2 && "
     "chown -R 4321 u && chown 4322 u/theirs u/foreign && chown -R root u/root-file u/old && "
     "chown root u/root-hard");
  CallerFolder u;
  ASSERT_EQ(CallerFolder::open(dir.file("u").c_str(), &u), 0);
  struct Case {
    const char* name;
    size_t cap;
    int rc;
    const char* content;
  };
  const Case cases[] = {
      {"own", 16, 0, "own"},
      {"users/a.cfg", 16, 0, "s"},
      {"big", 2, -EFBIG, ""},
      // root's: left by an earlier daemon, which did not hand its files over
      {"root-file", 16, 0, "x"},
      {"old/b.cfg", 16, 0, "o"},
      {"root-hard", 16, -EPERM, ""},
      {"theirs", 16, -EPERM, ""},
      {"hard", 16, -EPERM, ""},
      {"link", 16, -ELOOP, ""},
      {"fifo", 16, -EPERM, ""},
      {"missing", 16, -ENOENT, ""},
      {"../victim", 16, -EINVAL, ""},
      {"foreign/x", 16, -EPERM, ""},
      {"", 16, -EINVAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(u.read(c.name, c.cap, &content), c.rc);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    if (c.rc == 0) {
      EXPECT_EQ(content, c.content);
    }
  }

  // Written through a new file of the owner: a link in the way is replaced, never followed.
  ASSERT_EQ(u.write("link", "new", 3, 0660), 0);
  EXPECT_EQ(read_file(dir.file("victim")), "victim");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("u/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  std::string content;
  EXPECT_EQ(u.read("link", 16, &content), 0);
  EXPECT_EQ(content, "new");
  EXPECT_EQ(u.write("foreign/x", "x", 1, 0600), -EPERM);

  // Removed: the owner's and the daemon's own; another user's stays; a link goes, not its
  // target; nothing there is no failure.
  sh(dir, "ln -s ../victim u/link2");
  EXPECT_EQ(u.remove("own"), 0);
  EXPECT_EQ(u.remove("root-file"), 0);
  EXPECT_EQ(u.remove("theirs"), -EPERM);
  EXPECT_EQ(u.remove("link2"), 0);
  EXPECT_EQ(u.remove("missing"), 0);
  EXPECT_EQ(u.remove("users"), -EISDIR);
  EXPECT_EQ(read_file(dir.file("victim")), "victim");
  EXPECT_EQ(read_file(dir.file("u/theirs")), "theirs");

  // Folders made for the owner; one of another user is not taken.
  EXPECT_EQ(u.make_folder("made", 0750), 0);
  ASSERT_EQ(::stat(dir.file("u/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(u.make_folder("made", 0750), 0);
  EXPECT_EQ(u.make_folder("foreign", 0750), -EPERM);
  std::vector<std::string> names;
  EXPECT_EQ(u.list("users", ".cfg", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"a.cfg"});
  EXPECT_EQ(u.list("foreign", "", &names), -EPERM);
}

TEST(CallerFolder, TheCallerIsTheUiPeerOrProvesTheFolder) {
  VESK_NEED_ROOT();
  TempDir dir;
  sh(dir,
     "mkdir u home && chown 4321 u home && printf c >u/cert.p12 && chown 4321 u/cert.p12 && "
     "printf r >root.p12 && ln -s u/cert.p12 link.p12 && mkfifo -m 600 u/fifo.p12 && "
     "chown 4321 u/fifo.p12");
  const std::string u = dir.file("u");
  CallerFolder folder;
  EXPECT_EQ(caller_folder_open(u.c_str(), &folder), -EACCES) << "outside a request: nobody";
  uid_t owner = 0;
  {
    const TestCaller ui = TestCaller::ui(kOwner);
    EXPECT_EQ(caller_folder_open(u.c_str(), &folder), 0);
    EXPECT_EQ(caller_prove_owner("", &owner), 0);
    EXPECT_EQ(owner, kOwner);
    // A missing folder of the UI's user is made in that user's own parent, and given to it.
    EXPECT_EQ(caller_folder_open(dir.file("home/.vesk").c_str(), &folder), 0);
    EXPECT_EQ(folder.owner(), kOwner);
    // Not in a folder of root's.
    EXPECT_EQ(caller_folder_open(dir.file("missing").c_str(), &folder), -ENOENT);
  }
  {
    const TestCaller other = TestCaller::ui(kOther);
    EXPECT_EQ(caller_folder_open(u.c_str(), &folder), -EACCES);
    EXPECT_FALSE(folder.valid());
  }
  {
    // A caller whose uid nobody knows owns nothing.
    const caller_identity unknown{false, 0, 9};
    caller_set_current(&unknown);
    EXPECT_EQ(caller_folder_open(u.c_str(), &folder), -EACCES);
    EXPECT_EQ(caller_prove_owner(u.c_str(), &owner), -EACCES);
    caller_set_current(nullptr);
  }

  // A file named outside any folder: a regular file of that owner, read without a link.
  EXPECT_TRUE(caller_file_open((u + "/cert.p12").c_str(), kOwner).valid());
  EXPECT_FALSE(caller_file_open(dir.file("root.p12").c_str(), kOwner).valid());
  EXPECT_FALSE(caller_file_open(dir.file("link.p12").c_str(), kOwner).valid());
  EXPECT_FALSE(caller_file_open((u + "/fifo.p12").c_str(), kOwner).valid());
  EXPECT_FALSE(caller_file_open("u/cert.p12", kOwner).valid());
}

}  // namespace

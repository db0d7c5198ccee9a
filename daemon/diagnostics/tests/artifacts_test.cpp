// Diagnostic artefacts: written into a private directory of the daemon's, handed into the
// working folder the request proved the caller's, and what could not be handed over kept until
// the next start removes it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "DiagnosticArtifacts.h"
#include "DiagnosticRunOptions.h"
#include "test_support.h"

namespace vesk::diag {
namespace {

constexpr char kPrefix[] = "vesk-diagnostics-posture-";

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// A working folder that records what it is handed, or refuses it.
class RecordingFolder : public IArtifactFolder {
 public:
  explicit RecordingFolder(int answer = 0) : answer_(answer) {}
  std::string path() const override { return "/home/user/work"; }
  int handOver(const std::string& folder, const std::string& name,
               std::string_view content) const override {
    handed.push_back(folder + "/" + name + "=" + std::string(content));
    return answer_;
  }
  mutable std::vector<std::string> handed;

 private:
  int answer_;
};

TEST(DiagnosticArtifacts, KeptPrivateWithoutAWorkingFolder) {
  vesk::test::TempDir base;
  std::string path;
  std::string private_dir;
  {
    DiagnosticArtifacts artifacts(nullptr, base.path());
    path = writeDiagnosticArtifact(&artifacts, kPrefix, "json", "{\"a\":1}");
    private_dir = artifacts.privateDirectory();
  }
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::regex_match(
      path,
      std::regex(base.path() + R"(/\.diagnostics-\w{6}/vesk-diagnostics-posture-\d{13}\.json)")))
      << path;
  EXPECT_EQ(vesk::test::read_file(path), "{\"a\":1}");
  struct stat dir_stat {};
  struct stat file_stat {};
  ASSERT_EQ(::lstat(private_dir.c_str(), &dir_stat), 0);
  ASSERT_EQ(::lstat(path.c_str(), &file_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 07777, 0700u);
  EXPECT_EQ(file_stat.st_mode & 07777, 0600u);
  EXPECT_EQ(dir_stat.st_uid, ::geteuid());

  // The next start removes what runs left, and nothing else.
  vesk::test::write_file(base.file("settings.json"), "{}");
  ASSERT_EQ(::mkdir(base.file("diagnostics-not-ours").c_str(), 0700), 0);
  removeStaleDiagnosticArtifacts(base.path());
  std::vector<std::string> left = entries(base.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"diagnostics-not-ours", "settings.json"}));
}

TEST(DiagnosticArtifacts, HandedIntoTheWorkingFolder) {
  vesk::test::TempDir base;
  auto folder = std::make_shared<RecordingFolder>();
  std::string path;
  {
    DiagnosticArtifacts artifacts(folder, base.path());
    path = artifacts.write(kPrefix, "json", "posture");
    EXPECT_TRUE(entries(artifacts.privateDirectory()).empty());
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(path, "/home/user/work/Diagnostics/" + name);
  EXPECT_EQ(folder->handed, std::vector<std::string>{"Diagnostics/" + name + "=posture"});
  // Everything was handed over: the private directory went with the run.
  EXPECT_TRUE(entries(base.path()).empty());
}

TEST(DiagnosticArtifacts, KeptWhenTheHandOverFails) {
  vesk::test::TempDir base;
  std::string path;
  {
    DiagnosticArtifacts artifacts(std::make_shared<RecordingFolder>(-EACCES), base.path());
    path = artifacts.write(kPrefix, "json", "posture");
  }
  EXPECT_EQ(path.rfind(base.path() + "/.diagnostics-", 0), 0u) << path;
  EXPECT_EQ(vesk::test::read_file(path), "posture");
}

// Runs a shell line in the folder.
void sh(const vesk::test::TempDir& dir, const std::string& line) {
  ASSERT_EQ(vesk::test::run_command("cd " + dir.path() + " && " + line), 0) << line;
}

// The hand-over into a real caller folder of another owner, as the UI socket's peer proves it.
TEST(DiagnosticArtifacts, HandedIntoAProvenCallerFolder) {
  VESK_NEED_ROOT();
  vesk::test::TempDir base;
  vesk::test::TempDir home;
  sh(home,
     "mkdir user linked theirs target && ln -s ../target linked/Diagnostics && "
     "mkdir theirs/Diagnostics && chown -R 4321 user linked theirs && chown 4322 "
     "theirs/Diagnostics");
  const caller_identity peer{true, 4321, 0};
  caller_set_current(&peer);
  const auto user = CallerArtifactFolder::openForCurrentCaller(home.file("user"));
  const auto linked = CallerArtifactFolder::openForCurrentCaller(home.file("linked"));
  const auto theirs = CallerArtifactFolder::openForCurrentCaller(home.file("theirs"));
  const caller_identity stranger{true, 4322, 0};
  caller_set_current(&stranger);
  EXPECT_EQ(CallerArtifactFolder::openForCurrentCaller(home.file("user")), nullptr);
  caller_set_current(nullptr);
  ASSERT_TRUE(user && linked && theirs);

  std::string path;
  {
    DiagnosticArtifacts artifacts(user, base.path());
    path = artifacts.write(kPrefix, "json", "posture");
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(path, home.file("user/Diagnostics/" + name));
  struct stat folder_stat {};
  struct stat file_stat {};
  ASSERT_EQ(::lstat(home.file("user/Diagnostics").c_str(), &folder_stat), 0);
  ASSERT_EQ(::lstat(path.c_str(), &file_stat), 0);
  EXPECT_EQ(folder_stat.st_uid, 4321u);
  EXPECT_EQ(file_stat.st_uid, 4321u);
  EXPECT_EQ(file_stat.st_mode & 07777, 0600u);
  EXPECT_EQ(vesk::test::read_file(path), "posture");
  EXPECT_TRUE(entries(base.path()).empty());

  // A link in place of the folder is not followed, a folder of another owner not written into:
  // the artefact stays with the daemon.
  for (const auto& folder : {linked, theirs}) {
    DiagnosticArtifacts artifacts(folder, base.path());
    const std::string kept = artifacts.write(kPrefix, "json", "posture");
    EXPECT_EQ(kept.rfind(base.path() + "/.diagnostics-", 0), 0u) << kept;
  }
  EXPECT_TRUE(entries(home.file("target")).empty());
  EXPECT_TRUE(entries(home.file("theirs/Diagnostics")).empty());
}

TEST(DiagnosticArtifacts, Failures) {
  vesk::test::TempDir base;
  EXPECT_EQ(writeDiagnosticArtifact(nullptr, kPrefix, "json", "x"), "");
  DiagnosticArtifacts missing_base(nullptr, base.file("absent"));
  EXPECT_EQ(missing_base.write(kPrefix, "json", "x"), "");
  DiagnosticArtifacts artifacts(nullptr, base.path());
  EXPECT_EQ(artifacts.write("../escape-", "json", "x"), "");
  EXPECT_EQ(artifacts.write(kPrefix, "j/son", "x"), "");

  // A run's options carry the request's folder to its artefacts.
  DiagnosticsRequest request;
  request.workingFolder = std::make_shared<RecordingFolder>();
  EXPECT_NE(DiagnosticRunOptions(request).artifacts, nullptr);
}

}  // namespace
}  // namespace vesk::diag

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

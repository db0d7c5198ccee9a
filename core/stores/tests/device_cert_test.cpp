#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "device-cert.h"
#include "sandbox.h"
#include "test_support.h"
#include "vesk_cert.h"

namespace {

using vesk::service_test::file_info;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::test::read_file;
using vesk::test::run_command;
using vesk::test::write_file;

const char kCertDir[] = "/opt/vesk/client_cert";
const char kImported[] = "/opt/vesk/client_cert/device_cert.p12";

// A PKCS#12 file under password "pw" with a key, a certificate for cn and the alias, as the
// openssl tool exports it (its current defaults, or the legacy RC2/3DES form).
std::string make_p12(const std::string& dir, const std::string& cn, bool legacy) {
  std::string base = dir + "/" + cn + (legacy ? "-legacy" : "");
  std::string cmd = "cd " + dir +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                    "-nodes -keyout " +
                    base + ".key -out " + base + ".pem -subj /CN=" + cn +
                    " -days 2 2>&1 && openssl pkcs12 -export " + (legacy ? "-legacy " : "") +
                    "-inkey " + base + ".key -in " + base + ".pem -name alias-" + cn +
                    " -passout pass:pw -out " + base + ".p12 2>&1";
  std::string out;
  EXPECT_EQ(run_command(cmd, &out), 0) << out;
  return base + ".p12";
}

// What the openssl tool reads from a file without a password.
std::string openssl_info(const std::string& path) {
  std::string out;
  EXPECT_EQ(run_command("openssl pkcs12 -in " + path + " -passin pass: -nodes -info 2>&1", &out), 0)
      << out;
  return out;
}

TEST(DeviceCertificates, ImportRepackagesWithoutPassword) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/in");
    char dir[256];
    ::umask(0);
    ASSERT_EQ(vesk_cert_ensure_device_cert_dir(dir, sizeof(dir)), 0);
    EXPECT_STREQ(dir, kCertDir);
    EXPECT_EQ(file_info("/opt/vesk").mode, 0755);
    EXPECT_EQ(file_info(kCertDir).mode, 0770);
    ::umask(022);

    for (bool legacy : {false, true}) {
      SCOPED_TRACE(legacy ? "legacy" : "modern");
      std::string cn = legacy ? "second" : "first";
      std::string input = make_p12("/in", cn, legacy);
      ASSERT_EQ(vesk_convert_certificate(input.c_str(), "pw", kImported), 0);
      vesk::service_test::FileInfo info = file_info(kImported);
      EXPECT_EQ(info.mode, 0400);
      EXPECT_EQ(info.uid, 0u);
      std::string text = openssl_info(kImported);
      EXPECT_NE(text.find("friendlyName: alias-" + cn), std::string::npos) << text;
      EXPECT_NE(text.find("CN = " + cn), std::string::npos) << text;  // a second import replaces
      EXPECT_NE(text.find("BEGIN PRIVATE KEY"), std::string::npos);
      // The library the session uses opens it without a password, key included.
      uint8_t der[kCertDerBufferSize];
      EVP_PKEY* key = nullptr;
      EXPECT_GT(vesk_cert_get_certificate(kImported, nullptr, der, &key), 0u);
      EXPECT_NE(key, nullptr);
      EVP_PKEY_free(key);
    }
    // Nothing but the imported file is left in the directory.
    std::string out;
    run_command(std::string("ls -A ") + kCertDir, &out);
    EXPECT_EQ(out, "device_cert.p12\n");
  });
}

TEST(DeviceCertificates, FailedImportWritesNothing) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/in");
    char dir[256];
    ASSERT_EQ(vesk_cert_ensure_device_cert_dir(dir, sizeof(dir)), 0);
    std::string input = make_p12("/in", "dev", false);
    write_file("/in/garbage.p12", "not a pkcs12 file");
    struct Case {
      std::string input;
      const char* password;
      const char* log_line;
    };
    const Case cases[] = {
        {input, "wrong", "PKCS12 password doesn't match"},
        {input, nullptr, "PKCS12 password doesn't match"},
        {"/in/garbage.p12", "pw", "Error reading PKCS#12 file"},
        {"/in/missing.p12", "pw", "Error opening file /in/missing.p12"},
    };
    for (const Case& c : cases) {
      vesk::test::LogCapture log;
      EXPECT_EQ(vesk_convert_certificate(c.input.c_str(), c.password, kImported), -1);
      EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
      std::string out;
      run_command(std::string("ls -A ") + kCertDir, &out);
      EXPECT_EQ(out, "");
    }
    // An existing regular file where the directory belongs.
    ASSERT_EQ(::rmdir(kCertDir), 0);
    write_file(kCertDir, "");
    EXPECT_EQ(vesk_cert_ensure_device_cert_dir(dir, sizeof(dir)), -ENOTDIR);
  });
}

// 1 when the current user can read a byte of the file at path.
int readable_byte(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return 0;
  char c;
  const int got = ::read(fd, &c, 1) == 1 ? 1 : 0;
  ::close(fd);
  return got;
}

// One look at every entry of /open, and at a payload inside each: the bytes read.
int bytes_readable_in_open() {
  int read_bytes = 0;
  DIR* d = ::opendir("/open");
  while (d != nullptr) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string path = std::string("/open/") + e->d_name;
    for (const std::string& p : {path, path + "/payload"}) read_bytes += readable_byte(p);
  }
  if (d != nullptr) ::closedir(d);
  return read_bytes;
}

// The other user's side, in a child: as nobody, it says so on ready_fd and looks again and
// again until /open/done appears (10 s at most). The bytes it read.
int bytes_read_by_other_user(int ready_fd) {
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 0;
  [[maybe_unused]] ssize_t w = ::write(ready_fd, "r", 1);
  int read_bytes = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::access("/open/done", F_OK) != 0 && std::chrono::steady_clock::now() < end) {
    read_bytes += bytes_readable_in_open();
  }
  return read_bytes;
}

// Another user may look at the directory all the time the file is written and rewritten, and
// never reads a byte of it.
TEST(DeviceCertificates, NeverReadableByOthers) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    make_dirs("/in");
    make_dirs("/open", 0755);  // traversable by anyone, unlike the certificate directory
    std::string input = make_p12("/in", "dev", false);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      ::close(ready[0]);
      _exit(bytes_read_by_other_user(ready[1]) == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(vesk_convert_certificate(input.c_str(), "pw", "/open/device_cert.p12"), 0);
    }
    write_file("/open/done", "");
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user read the key";
    EXPECT_EQ(file_info("/open/device_cert.p12").mode, 0400);
  });
}

// The certificate presented is the last acceptable ".p12" file by name: a regular file (links
// followed) of root, group root or "vesk-client", mode 0400.
TEST(DeviceCertificates, SelectionRules) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    std::string groups = read_file("/etc/group") + "vesk-client:x:4242:\n";
    write_file("/etc/group", groups);
    char dir[256];
    ASSERT_EQ(vesk_cert_ensure_device_cert_dir(dir, sizeof(dir)), 0);
    auto place = [](const std::string& name, unsigned mode, uid_t uid = 0, gid_t gid = 0) {
      std::string path = std::string(kCertDir) + "/" + name;
      write_file(path, "x");
      EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
      EXPECT_EQ(::chmod(path.c_str(), mode), 0);
      return path;
    };
    struct Case {
      std::string name;
      unsigned mode;
      uid_t uid;
      gid_t gid;
      const char* refusal;  // null: accepted
    };
    const Case cases[] = {
        {"ok.p12", 0400, 0, 0, nullptr},
        {"group.p12", 0400, 0, 4242, nullptr},
        {"shared.p12", 0440, 0, 0, "bad file permission (needed 400 r--------) file: "},
        {"rw.p12", 0600, 0, 0, "bad file permission (needed 400 r--------) file: "},
        {"noread.p12", 0000, 0, 0, "file not readable by root: "},
        {"user.p12", 0400, 54321, 0, "Bad User: (54321) expected (0)"},
        {"daemon.p12", 0400, 1, 0, "Bad User: [daemon] expected [root]"},
        {"grp.p12", 0400, 0, 4321, "Bad Group: id:[4321] expected [vesk-client]"},
        {"named-grp.p12", 0400, 0, 1, "Bad Group: [daemon] expected [vesk-client]"},
    };
    for (const Case& c : cases) {
      std::string path = place(c.name, c.mode, c.uid, c.gid);
      vesk::test::LogCapture log;
      EXPECT_EQ(check_device_certificate_permission(path.c_str()), c.refusal == nullptr) << c.name;
      EXPECT_TRUE(c.refusal == nullptr || log.contains(c.refusal)) << c.name;
      ::unlink(path.c_str());
    }
    make_dirs(std::string(kCertDir) + "/dir.p12");
    EXPECT_FALSE(check_device_certificate_permission((std::string(kCertDir) + "/dir.p12").c_str()));
    ::rmdir((std::string(kCertDir) + "/dir.p12").c_str());

    char out[4096];
    vesk::test::LogCapture log;
    EXPECT_EQ(get_device_certificate_file(out, sizeof(out)), -1);
    EXPECT_TRUE(
        log.contains("No device certificate (p12 file) was found at: /opt/vesk/client_cert"));

    place("a.p12", 0400);
    place("b.p12", 0400);
    place("c.p12", 0440);  // refused, so b.p12 is the last acceptable one
    place("d.P12", 0400);
    place("README", 0400);
    ASSERT_EQ(get_device_certificate_file(out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/opt/vesk/client_cert/b.p12");
    EXPECT_EQ(get_device_certificate_file(out, 20), -1);  // the path would not fit

    make_dirs("/elsewhere");
    write_file("/elsewhere/real", "x");
    ASSERT_EQ(::chmod("/elsewhere/real", 0400), 0);
    ASSERT_EQ(::symlink("/elsewhere/real", (std::string(kCertDir) + "/z.p12").c_str()), 0);
    ASSERT_EQ(get_device_certificate_file(out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/opt/vesk/client_cert/z.p12");
  });
}

}  // namespace

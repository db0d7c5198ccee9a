#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sandbox.h"
#include "store-build-config.h"
#include "test_support.h"
#include "token-crypt.h"
#include "vesk-cred.h"
#include "vesk_machine_id.h"

namespace {

using vesk::service_test::file_info;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;
using vesk::test::read_file;
using vesk::test::write_file;

const char kCred[] = "/w/vesk_cred.cfg";
const char kToken[] = "/w/vesk_cred.cfg.tk";
const char kLatestToken[] = "/opt/vesk/latest_cred.cfg.tk";

void prepare() {
  make_dirs("/opt/vesk");
  make_dirs("/w");
}

std::string decrypt(const char* cred = kCred) {
  char out[kCredTokenSize];
  std::memset(out, 'x', sizeof(out));
  if (!vesk_decrypt_token(cred, out, sizeof(out))) return "<failed>";
  return out;
}

// The token files of one call are equal, laid out as version, nonce, ciphertext and tag, and
// python's AES-GCM opens them with the installation key, which only root can read.
TEST(TokenFiles, EncryptedUnderTheInstallationKey) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    const std::string token = "eyJhbGciOi.token-text.signature";
    vesk::test::LogCapture log;
    ASSERT_TRUE(vesk_encrypt_token(token.c_str(), kCred));
    std::string file = read_file(kToken);
    EXPECT_EQ(read_file(kLatestToken), file);
    EXPECT_EQ(file_info(kToken).mode, 0660);
    ASSERT_EQ(file.size(), 1 + 12 + token.size() + 16);
    EXPECT_EQ(file[0], '\x01');
    EXPECT_EQ(file.find(token), std::string::npos);

    vesk::service_test::FileInfo key = file_info("/opt/vesk/vesk_token.key");
    EXPECT_EQ(key.mode, 0600);
    EXPECT_EQ(key.uid, 0u);
    std::string key_bytes = read_file("/opt/vesk/vesk_token.key");
    ASSERT_EQ(key_bytes.size(), 32u);

    std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "data = open(sys.argv[2], 'rb').read()\n"
        "key = bytes.fromhex(sys.argv[1])\n"
        "sys.stdout.write(AESGCM(key).decrypt(data[1:13], data[13:], data[:1]).decode())\n";
    write_file("/w/open.py", script);
    std::string out;
    ASSERT_EQ(vesk::test::run_command(
                  VESK_PYTHON3 " /w/open.py " + vesk::test::to_hex(key_bytes) + " " + kToken, &out),
              0)
        << out;
    EXPECT_EQ(out, token);

    EXPECT_EQ(decrypt(), token);
    EXPECT_EQ(decrypt("/opt/vesk/latest_cred.cfg"), token);
    EXPECT_FALSE(log.contains(token));

    // A second token gets a fresh nonce under the same key.
    ASSERT_TRUE(vesk_encrypt_token(token.c_str(), kCred));
    EXPECT_NE(read_file(kToken), file);
    EXPECT_EQ(read_file("/opt/vesk/vesk_token.key"), key_bytes);
  });
}

// The key outlives the process: another process (a restart) reads tokens the first one wrote.
TEST(TokenFiles, KeyIsKeptAcrossRestarts) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    std::string first = vesk::test::run_in_child(
        [] { return vesk_encrypt_token("restart-token", kCred) ? "ok" : "encrypt failed"; });
    ASSERT_EQ(first, "ok");
    std::string second = vesk::test::run_in_child([] { return decrypt(); });
    EXPECT_EQ(second, "restart-token");
  });
}

TEST(TokenFiles, SizeLimitsApplyToTheTokenText) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    std::string longest(kTokenTextMax, 'a');
    ASSERT_TRUE(vesk_encrypt_token(longest.c_str(), kCred));
    EXPECT_EQ(read_file(kToken).size(), kTokenFileMax);
    EXPECT_EQ(decrypt(), longest);

    vesk::test::LogCapture log;
    std::string too_long(kTokenTextMax + 1, 'a');
    EXPECT_FALSE(vesk_encrypt_token(too_long.c_str(), kCred));
    EXPECT_TRUE(log.contains("no enough space"));
    EXPECT_EQ(decrypt(), longest);  // the stored token stays

    // A file larger than any token file is not read.
    log.clear();
    write_file(kToken, std::string(kTokenFileMax + 1, 'z'));
    EXPECT_EQ(decrypt(), "<failed>");
    EXPECT_TRUE(log.contains("No enough space: 4109/4108"));
    EXPECT_TRUE(log.contains("Failed reading token "));
  });
}

TEST(TokenFiles, RefusedFiles) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    // A missing file is no error of its own.
    vesk::test::LogCapture log;
    EXPECT_EQ(decrypt(), "<failed>");
    EXPECT_TRUE(log.contains("Failed reading token "));
    EXPECT_FALSE(log.contains("Failed reading file from path"));
    EXPECT_FALSE(log.contains("Token file"));

    ASSERT_TRUE(vesk_encrypt_token("tamper-me", kCred));
    std::string good = read_file(kToken);
    for (size_t at : {size_t{0}, size_t{5}, size_t{15}, good.size() - 1}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ 0x01);
      write_file(kToken, bad);
      log.clear();
      EXPECT_EQ(decrypt(), "<failed>") << at;
      EXPECT_TRUE(
          log.contains("Token file \"/w/vesk_cred.cfg.tk\" is damaged, or sealed under a "
                       "token key that was replaced"));
    }
    write_file(kToken, good.substr(0, good.size() - 1));
    EXPECT_EQ(decrypt(), "<failed>");
    write_file(kToken, "");
    EXPECT_EQ(decrypt(), "<failed>");

    // A path whose token file name would pass 131 characters.
    std::string long_cred = "/w/" + std::string(126, 'c');
    log.clear();
    EXPECT_FALSE(vesk_encrypt_token("t", long_cred.c_str()));
    EXPECT_TRUE(log.contains("Credential token path is too long"));
  });
}

// Files of the earlier layout (CBC under the machine identity, as openssl enc writes them) are
// read once and rewritten under the installation key.
TEST(TokenFiles, EarlierLayoutIsReadOnceAndRewritten) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    char identity[kMachineUuidSize] = {};
    static log_desc test_ld = LOG_DESC_INIT("test", LOG_LEVEL_NUM);
    ASSERT_EQ(get_machine_uuid(&test_ld, identity, sizeof(identity)), 0);
    std::string key_hex = vesk::test::to_hex(std::string(identity, 32));
    std::string iv_hex = vesk::test::to_hex(
        std::string(reinterpret_cast<const char*>(vesk::store_config::kLegacyTokenIv), 16));
    write_file("/w/plain", "legacy-token-value");
    std::string out;
    ASSERT_EQ(vesk::test::run_command("openssl enc -aes-256-cbc -K " + key_hex + " -iv " + iv_hex +
                                          " -in /w/plain -out " + kToken,
                                      &out),
              0)
        << out;
    ASSERT_EQ(read_file(kToken).size(), 32u);

    EXPECT_EQ(decrypt(), "legacy-token-value");
    std::string rewritten = read_file(kToken);
    EXPECT_EQ(rewritten.size(), 1 + 12 + 18 + 16u);
    EXPECT_EQ(rewritten[0], '\x01');
    EXPECT_EQ(file_info(kToken).mode, 0660);
    EXPECT_EQ(decrypt(), "legacy-token-value");
    EXPECT_EQ(read_file(kToken), rewritten);  // read in the current layout, not again rewritten

    // Under another machine identity the old file is refused.
    std::string other_key = std::string(64, '1');
    ASSERT_EQ(vesk::test::run_command("openssl enc -aes-256-cbc -K " + other_key + " -iv " +
                                          iv_hex + " -in /w/plain -out " + kToken,
                                      &out),
              0);
    EXPECT_EQ(decrypt(), "<failed>");
  });
}

// A key file others could read is no secret: it is replaced, and tokens under it are lost.
TEST(TokenFiles, KeyFileOpenToOthersIsReplaced) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    prepare();
    write_file("/opt/vesk/vesk_token.key", std::string(32, 'k'));
    ASSERT_EQ(::chmod("/opt/vesk/vesk_token.key", 0644), 0);
    vesk::test::LogCapture log;
    ASSERT_TRUE(vesk_encrypt_token("fresh", kCred));
    EXPECT_TRUE(log.contains("is not a private key of this installation; replacing it"));
    EXPECT_EQ(file_info("/opt/vesk/vesk_token.key").mode, 0600);
    EXPECT_NE(read_file("/opt/vesk/vesk_token.key"), std::string(32, 'k'));
    EXPECT_EQ(decrypt(), "fresh");
  });
  // So is one of the wrong size or a link.
  in_sandbox([] {
    prepare();
    write_file("/w/elsewhere", std::string(32, 'k'));
    ASSERT_EQ(::symlink("/w/elsewhere", "/opt/vesk/vesk_token.key"), 0);
    ASSERT_TRUE(vesk_encrypt_token("fresh", kCred));
    struct stat st {};
    ASSERT_EQ(::lstat("/opt/vesk/vesk_token.key", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file("/w/elsewhere"), std::string(32, 'k'));
  });
}

}  // namespace

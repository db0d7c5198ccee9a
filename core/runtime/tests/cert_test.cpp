/*
 * Checks that a device certificate and key can be loaded from a PKCS#12 file and that the key
 * decrypts a server's challenge. The openssl tool makes the identities, containers and challenges
 * anew for each test, so the expected bytes come from outside the code under test. The usual path
 * is identity, export, load into a buffer and key, encryption with the tool, then decryption. Both
 * output buffers are filled with a pattern before each call, so bytes the code failed to write
 * show up. Failures are judged by the result 0, the state of the outputs and the captured log.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"
#include "vesk-unique.h"
#include "vesk_cert.h"

namespace cert_test {

using vesk::test::read_file;
using vesk::test::run_command;

// Goes unquoted into command lines, so it must not contain blanks or characters special to the
// shell.
constexpr char kPassword[] = "s3cret-pass";
// Printable, so that a log line holding it would be found.
constexpr char kChallenge[] = "device-challenge-0123456789abcdef";

using Key = vesk::evp_pkey_ptr;

bool all_zero(const uint8_t* data, size_t len) {
  return std::all_of(data, data + len, [](uint8_t b) { return b == 0; });
}

// Keys, certificates, PKCS#12 files and challenges made with the openssl tool for each test.
class DeviceCert : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return tmp_.file(name); }

  // ASSERT returns from this function only. A failed command marks the test as failed, but the
  // caller carries on with its next step.
  void sh(const std::string& command) {
    std::string out;
    ASSERT_EQ(run_command(command, &out), 0) << command << "\n" << out;
  }

  // key <name>.key, certificate <name>.pem and its DER form <name>.der
  void make_identity(const std::string& name, int bits = 2048, const std::string& extra = "") {
    // The key is stored without a passphrase, so the later tool calls can read it without asking.
    // The DER form is what the loaded certificate is compared with.
    sh("openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " +
       file(name + ".key") + " -out " + file(name + ".pem") + " -subj /CN=device-" + name +
       " -days 2 -set_serial 1 " + extra);
    sh("openssl x509 -in " + file(name + ".pem") + " -outform DER -out " + file(name + ".der"));
  }

  void export_p12(const std::string& name, const std::string& out, const std::string& options) {
    sh("openssl pkcs12 -export " + options + " -in " + file(name + ".pem") + " -inkey " +
       file(name + ".key") + " -out " + file(out) + " -passout pass:" + kPassword);
  }

  // The challenge encrypted for <name>'s key with the given padding mode.
  std::string encrypt_for(const std::string& name, const std::string& plain_file,
                          const std::string& padding) {
    // The file name carries the padding mode. oaep_challenge reads the sealed file again under the
    // name ending in "-oaep.bin", so the two must stay in step.
    std::string out = file(name + "-" + padding + ".bin");
    sh("openssl pkeyutl -encrypt -inkey " + file(name + ".key") + " -in " + plain_file + " -out " +
       out + " -pkeyopt rsa_padding_mode:" + padding);
    return read_file(out);
  }

  // A challenge sealed with OAEP for `name` that does not also read as a PKCS#1 v1.5 block.
  // About one OAEP block in 400 starts 00 02 and ends its padding by chance, which no decoder
  // can tell from a real one; such a block is sealed anew.
  std::string oaep_challenge(const std::string& name, const std::string& plain_file) {
    std::string sealed;
    // Decrypting without padding removal shows the raw block, and any block whose second byte is 2
    // is thrown away. That rejects about one in 256, slightly more than needed, so twenty attempts
    // practically always suffice.
    for (int attempt = 0; attempt < 20; attempt++) {
      sealed = encrypt_for(name, plain_file, "oaep");
      const std::string raw = file(name + "-oaep.raw");
      std::string decrypt = "openssl pkeyutl -decrypt -inkey ";
      decrypt.append(file(name + ".key")).append(" -in ").append(file(name + "-oaep.bin"));
      decrypt.append(" -out ").append(raw).append(" -pkeyopt rsa_padding_mode:none");
      sh(decrypt);
      const std::string block = read_file(raw);
      if (block.size() < 2 || block[1] != '\x02') break;
    }
    return sealed;
  }

  // A null key asks for the certificate alone. Otherwise the caller's key takes ownership of what
  // the loader returned. After a failure the raw pointer is expected to be still null, which
  // leaves the key empty.
  size_t load(const std::string& p12, const char* password, Key* key) {
    std::fill(std::begin(der_), std::end(der_), 0xAB);
    EVP_PKEY* raw = nullptr;
    size_t len = vesk_cert_get_certificate(file(p12).c_str(), password, der_,
                                           key != nullptr ? &raw : nullptr);
    if (key != nullptr) key->reset(raw);
    return len;
  }

  // With the pattern in place, a buffer of zeros afterwards proves that decrypt_challenge cleared
  // it.
  size_t decrypt(const Key& key, const std::string& challenge) {
    std::fill(std::begin(plain_), std::end(plain_), 0xAB);
    return decrypt_challenge(key.get(), reinterpret_cast<const uint8_t*>(challenge.data()),
                             challenge.size(), plain_);
  }

  vesk::test::TempDir tmp_;
  // Has to hold one byte more than the certificate, for the zero written after the DER bytes.
  uint8_t der_[kCertDerBufferSize];
  uint8_t plain_[kChallengeBufferSize];
};

TEST_F(DeviceCert, CurrentAndLegacyFilesGiveCertificateAndKey) {
  make_identity("dev");
  vesk::test::write_file(file("challenge"), kChallenge);
  export_p12("dev", "current.p12", "");
  // RC2 and 3DES, as older tools write them: readable only with the legacy provider.
  export_p12("dev", "legacy.p12", "-legacy");
  std::string info;
  run_command("openssl pkcs12 -info -noout -legacy -passin pass:" + std::string(kPassword) +
                  " -in " + file("legacy.p12"),
              &info);
  // If the tool had used newer ciphers despite the option, the legacy case would pass without
  // testing the legacy provider.
  ASSERT_NE(info.find("RC2"), std::string::npos) << info;

  const std::string der = read_file(file("dev.der"));
  for (const char* p12 : {"current.p12", "legacy.p12"}) {
    SCOPED_TRACE(p12);
    Key key;
    size_t len = load(p12, kPassword, &key);
    ASSERT_EQ(len, der.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der_), len), der);
    // The buffer held 0xAB before the call, so this zero was written by the loader.
    EXPECT_EQ(der_[len], 0);
    ASSERT_NE(key, nullptr);

    vesk::test::LogCapture log;
    size_t n = decrypt(key, encrypt_for("dev", file("challenge"), "pkcs1"));
    // The challenge text has 33 characters without its terminator, the number the log line shows
    // as well.
    ASSERT_EQ(n, sizeof(kChallenge) - 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain_), n), kChallenge);
    EXPECT_TRUE(all_zero(plain_ + n, sizeof(plain_) - n));
    EXPECT_TRUE(log.contains("decrypt_challenge Done (33)"));
    // The plaintext proves the device's key: it never reaches the log.
    EXPECT_FALSE(log.contains("device-challenge"));
  }
  // The certificate alone, without asking for the key.
  EXPECT_EQ(load("current.p12", kPassword, nullptr), der.size());
}

TEST_F(DeviceCert, WrongPasswordAndUnreadableFilesFail) {
  make_identity("dev");
  export_p12("dev", "current.p12", "");
  export_p12("dev", "legacy.p12", "-legacy");
  // A file with a key but no certificate. It opens and parses, so it reaches a later step than the
  // garbage file does.
  sh("openssl pkcs12 -export -nocerts -inkey " + file("dev.key") + " -out " + file("nocert.p12") +
     " -passout pass:" + kPassword);
  vesk::test::write_file(file("garbage.p12"), "this is not DER at all");

  vesk::test::LogCapture log;
  for (const char* p12 : {"current.p12", "legacy.p12"}) {
    Key key;
    EXPECT_EQ(load(p12, "wrong", &key), 0u) << p12;
    EXPECT_EQ(key, nullptr);
  }
  EXPECT_TRUE(log.contains("Error parsing PKCS#12 file ("));

  // Emptied so that the messages of the wrong passwords cannot satisfy or spoil the checks that
  // follow.
  log.clear();
  EXPECT_EQ(load("missing.p12", kPassword, nullptr), 0u);
  EXPECT_TRUE(log.contains("Error opening file " + file("missing.p12")));
  EXPECT_EQ(load("garbage.p12", kPassword, nullptr), 0u);
  EXPECT_TRUE(log.contains("Error reading PKCS#12 file ("));

  log.clear();
  Key key;
  EXPECT_EQ(load("nocert.p12", kPassword, &key), 0u);
  // The file does hold a key, but it must not be handed out when the certificate is absent.
  EXPECT_EQ(key, nullptr);
  EXPECT_FALSE(log.contains("Error"));
  EXPECT_FALSE(log.contains("i2d_X509"));
}

// A comment extension pads the certificate until its DER form has the wanted size.
TEST_F(DeviceCert, DerOf4095BytesFitsAnd4096DoesNot) {
  sh("openssl genrsa -out " + file("pad.key") + " 2048");
  // Each round corrects the comment by the size error: if 3000 characters gave 3800 bytes and 4095
  // are wanted, the next try uses 3295. A longer length field can shift the result slightly, hence
  // several rounds. The shared key and fixed serial keep the rest of the certificate at a steady
  // size.
  auto make_sized = [&](const std::string& name, size_t wanted) {
    size_t comment = 3000;
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string text(comment, 'A');
      // NOLINTBEGIN(performance-inefficient-string-concatenation): one command line per attempt
      sh("openssl req -x509 -key " + file("pad.key") + " -out " + file(name + ".pem") +
         " -subj /CN=pad -days 2 -set_serial 1 -addext nsComment=" + text);
      // NOLINTEND(performance-inefficient-string-concatenation)
      sh("openssl x509 -in " + file(name + ".pem") + " -outform DER -out " + file(name + ".der"));
      size_t size = read_file(file(name + ".der")).size();
      if (size == wanted) return true;
      comment = comment + wanted - size;
    }
    return false;
  };
  ASSERT_TRUE(make_sized("c4095", 4095));
  ASSERT_TRUE(make_sized("c4096", 4096));
  for (const char* name : {"c4095", "c4096"}) {
    sh(std::string("openssl pkcs12 -export -in ") + file(std::string(name) + ".pem") + " -inkey " +
       file("pad.key") + " -out " + file(std::string(name) + ".p12") +
       " -passout pass:" + kPassword);
  }
  // 4095 bytes and the closing zero make 4096, the limit shown in the message for the larger file.
  EXPECT_EQ(load("c4095.p12", kPassword, nullptr), 4095u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der_), 4095), read_file(file("c4095.der")));

  vesk::test::LogCapture log;
  Key key;
  EXPECT_EQ(load("c4096.p12", kPassword, &key), 0u);
  // The size is refused even though the key in the file is usable, and no key may be returned with
  // a failed certificate.
  EXPECT_EQ(key, nullptr);
  EXPECT_TRUE(log.contains("file too large(4096/4096)"));
}

TEST_F(DeviceCert, ChallengeWithOtherPaddingOrForAnotherKeyGivesZeroedOutput) {
  make_identity("dev");
  make_identity("other");
  export_p12("dev", "dev.p12", "");
  vesk::test::write_file(file("challenge"), kChallenge);
  Key key;
  ASSERT_GT(load("dev.p12", kPassword, &key), 0u);

  // The challenges are wrong in padding, key or length; the truncated one has 100 of the 256 bytes
  // that a 2048-bit key needs.
  const std::pair<const char*, std::string> cases[] = {
      {"oaep", oaep_challenge("dev", file("challenge"))},
      {"other key", encrypt_for("other", file("challenge"), "pkcs1")},
      {"truncated", encrypt_for("dev", file("challenge"), "pkcs1").substr(0, 100)},
      {"empty", ""},
  };
  for (const auto& [name, challenge] : cases) {
    vesk::test::LogCapture log;
    EXPECT_EQ(decrypt(key, challenge), 0u) << name;
    // The whole buffer is checked, so no partly decrypted bytes may remain after a failure.
    EXPECT_TRUE(all_zero(plain_, sizeof(plain_))) << name;
    EXPECT_TRUE(log.contains("EVP_PKEY_decrypt failed")) << name;
  }
  // Without a key the call must still clear the output before it gives up.
  EXPECT_EQ(decrypt(Key(), "x"), 0u);
  EXPECT_TRUE(all_zero(plain_, sizeof(plain_)));
}

TEST_F(DeviceCert, LargestChallengeOfA4096BitKeyFits) {
  make_identity("big", 4096);
  export_p12("big", "big.p12", "");
  // PKCS#1 v1.5 padding takes at least 11 bytes, so a 4096-bit key with its 512-byte block carries
  // at most 501.
  std::string plain(501, '\0');
  // The step 31 is odd, so the bytes run through all 256 values, zero included. A length taken
  // from the first zero byte would come out too short.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + 7);
  vesk::test::write_file(file("plain501"), plain);
  Key key;
  ASSERT_GT(load("big.p12", kPassword, &key), 0u);
  size_t n = decrypt(key, encrypt_for("big", file("plain501"), "pkcs1"));
  ASSERT_EQ(n, 501u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain_), n), plain);
}

}  // namespace cert_test

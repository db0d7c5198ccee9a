// Crypto services against the standard vectors, and the installer's ownership rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "vesk-crypto.h"

namespace crypto_test {

// Reads two digits per byte. A single digit left at the end is dropped, so "abc" gives just 0xab,
// and stoul throws if a pair does not start with a hex digit.
std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The count is in units, not characters: rep("0b", 20) is 40 characters and becomes 20 bytes after
// unhex.
std::string rep(const std::string& unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Passes the length along with the pointer, so zero bytes inside a digest do not cut the text
// short.
std::string hex(const uint8_t* data, size_t length) {
  return vesk::test::to_hex({reinterpret_cast<const char*>(data), length});
}

// The inputs cover a short message, an empty one and one of 56 bytes. The last needs a second
// 64-byte block, because SHA-256 padding adds at least 9 bytes and 56 + 9 = 65.
TEST(Sha256, StandardVectors) {
  OpenSSLCryptoProvider provider;
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    uint8_t out[VESK_SHA256_LEN];
    ASSERT_TRUE(
        provider.sha256(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), out));
    EXPECT_EQ(hex(out, sizeof(out)), c.digest) << c.input;
  }
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates the output and is checked by prefix).
TEST(HmacSha256, Rfc4231Vectors) {
  OpenSSLCryptoProvider provider;
  // 131 bytes is more than the 64-byte block of SHA-256, so HMAC has to hash this key before using
  // it. The two cases with this key cover that path, once with short data and once with long.
  const std::string key131 = rep("aa", 131);
  const struct {
    std::string key_hex;
    std::string data_hex;
    const char* mac;
  } cases[] = {
      {rep("0b", 20), "4869205468657265",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {rep("aa", 20), rep("dd", 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819", rep("cd", 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {key131,
       "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368"
       "204b6579204669727374",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {key131,
       "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a"
       "65206b657920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865"
       "206b6579206e6565647320746f20626520686173686564206265666f7265206265696e672075736564206279"
       "2074686520484d414320616c676f726974686d2e",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> key = unhex(c.key_hex);
    std::vector<uint8_t> data = unhex(c.data_hex);
    uint8_t mac[VESK_SHA256_LEN];
    // Works in both directions: it brings in the room available in mac and comes back as the
    // length written. It therefore has to be set again before each call.
    unsigned int mac_length = sizeof(mac);
    ASSERT_TRUE(
        provider.hmacSha256(key.data(), key.size(), data.data(), data.size(), mac, &mac_length));
    EXPECT_EQ(mac_length, VESK_SHA256_LEN);
    EXPECT_EQ(hex(mac, mac_length), c.mac);
  }
  // Case 5: output truncated to 128 bits.
  std::vector<uint8_t> key(20, 0x0c);
  const std::string text = "Test With Truncation";
  uint8_t mac[VESK_SHA256_LEN];
  unsigned int mac_length = sizeof(mac);
  // The provider still gets room for the full MAC and is not asked to truncate; the comparison
  // below takes only the first 16 bytes, which are the 128 bits of the vector.
  ASSERT_TRUE(provider.hmacSha256(key.data(), key.size(),
                                  reinterpret_cast<const uint8_t*>(text.data()), text.size(), mac,
                                  &mac_length));
  EXPECT_EQ(hex(mac, 16), "a3b6167473100ee06e0c796c2955552b");
}

// 16 bytes cannot hold a 32-byte MAC, so the call must fail on the size passed in mac_length and
// not write past the buffer.
TEST(HmacSha256, RefusesTooSmallDigestRoom) {
  OpenSSLCryptoProvider provider;
  uint8_t mac[16];
  unsigned int mac_length = sizeof(mac);
  EXPECT_FALSE(provider.hmacSha256(reinterpret_cast<const uint8_t*>("k"), 1,
                                   reinterpret_cast<const uint8_t*>("d"), 1, mac, &mac_length));
}

TEST(OpenSslInit, SecondCallDoesNothingAndLogsNothing) {
  // This first call may or may not log, depending on whether an earlier test already initialised
  // OpenSSL. Capture therefore starts after it, and only the second call is judged.
  vesk_openssl_init();
  vesk::test::LogCapture log;
  vesk_openssl_init();
  EXPECT_FALSE(log.contains("init openssl"));
  // Needs the OpenSSL provider to be the installed one. That holds because the tests that install
  // a fake do so in a child process.
  EXPECT_NE(std::string(crypto().versionString()).find("OpenSSL 3"), std::string::npos);
  EXPECT_EQ(std::string(crypto_version_string()), crypto().versionString());
}

// Recognisable by its version text, and reports its own destruction through the flag, which makes
// ownership visible from outside. Its crypto operations always fail.
class FakeProvider final : public ICryptoServices {
 public:
  explicit FakeProvider(bool* destroyed) : destroyed_(destroyed) {}
  ~FakeProvider() override { *destroyed_ = true; }
  const char* versionString() const override { return "fake"; }
  void clearErrors() const override {}
  bool sha256(const uint8_t*, size_t, uint8_t*) const override { return false; }
  bool hmacSha256(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*,
                  unsigned int*) const override {
    return false;
  }

 private:
  // Not owned; the bool has to outlive the provider, since the destructor writes to it.
  bool* destroyed_;
};

// Runs in a fresh process: the provider installed first must be the fake one.
TEST(OpenSslInit, EarlierProviderStaysAndInitSaysNo) {
  // The threadsafe style runs the test binary again for the child, so a provider installed earlier
  // in the parent is not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent sees only the exit status, so all the conditions are folded into one bool. A
  // successful install empties the caller's pointer, and the later OpenSSL initialisation must log
  // "no" and leave the fake both active and alive.
  EXPECT_EXIT(
      {
        bool destroyed = false;
        std::unique_ptr<ICryptoServices> fake = std::make_unique<FakeProvider>(&destroyed);
        bool installed = set_crypto_services(fake, false);
        vesk::test::LogCapture log;
        vesk_openssl_init();
        bool ok = installed && !fake && std::string(crypto().versionString()) == "fake" &&
                  log.contains("OpenSSL registered as crypto provider: no") && !destroyed;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// set_crypto_services empties the caller's pointer only when it accepts the provider. A null
// pointer is refused even when replacing is allowed. The order matters: first has to be installed
// before second can be turned away without the replace flag, and then accepted with it, which
// destroys first.
TEST(SetCryptoServices, OwnershipRules) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Installing providers changes state for the whole process, so it happens in a child and the
  // other tests keep theirs.
  EXPECT_EXIT(
      {
        std::unique_ptr<ICryptoServices> none;
        bool ok = !set_crypto_services(none, true);
        bool first_destroyed = false;
        bool second_destroyed = false;
        std::unique_ptr<ICryptoServices> first = std::make_unique<FakeProvider>(&first_destroyed);
        std::unique_ptr<ICryptoServices> second = std::make_unique<FakeProvider>(&second_destroyed);
        ok = ok && set_crypto_services(first, false);
        // Not replacing: the caller keeps its provider and both stay alive.
        ok = ok && !set_crypto_services(second, false) && second != nullptr && !first_destroyed &&
             !second_destroyed;
        // Replacing: the previous provider is deleted.
        ok = ok && set_crypto_services(second, true) && second == nullptr && first_destroyed &&
             !second_destroyed;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace crypto_test

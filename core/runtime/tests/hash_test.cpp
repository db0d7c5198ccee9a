#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "test_support.h"
#include "utils/base/vesk_hash.h"
#include "vesk-unique.h"

namespace hash_test {

std::string sha1_hex(const std::string& data) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, reinterpret_cast<const uint8_t*>(data.data()),
              static_cast<uint32_t>(data.size()));
  uint8_t digest[20];
  sha1_final(&ctx, digest);
  char hex[41] = {};
  hex_encode(hex, digest, 20);
  return hex;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(HashSha1, StandardVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [message, digest] : cases) {
    EXPECT_EQ(lower(sha1_hex(message)), digest) << message.size() << " bytes";
  }
}

TEST(HashSha1, PiecesGiveTheSameDigestAsOneUpdate) {
  std::string message;
  for (int i = 0; i < 400; ++i) message += static_cast<char>(i * 7);
  const std::string whole = sha1_hex(message);
  for (size_t piece : {1u, 63u, 64u, 65u}) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    for (size_t at = 0; at < message.size(); at += piece) {
      size_t n = std::min(piece, message.size() - at);
      sha1_update(&ctx, reinterpret_cast<const uint8_t*>(message.data() + at),
                  static_cast<uint32_t>(n));
    }
    uint8_t digest[20];
    sha1_final(&ctx, digest);
    char hex[41] = {};
    hex_encode(hex, digest, 20);
    EXPECT_EQ(hex, whole) << "pieces of " << piece;
  }
}

// The padding boundaries (55, 56, 63, 64 bytes and their neighbours) against sha1sum.
TEST(HashSha1, AgreesWithSha1sum) {
  vesk::test::TempDir tmp;
  std::mt19937 random(42);
  for (size_t size : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u, 70001u}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    std::string path = tmp.file("f" + std::to_string(size));
    vesk::test::write_file(path, data);
    std::string out;
    ASSERT_EQ(vesk::test::run_command("sha1sum " + path, &out), 0) << out;
    EXPECT_EQ(lower(sha1_hex(data)), out.substr(0, 40)) << size << " bytes";
  }
}

TEST(HashHexEncode, UpperCaseHighNibbleFirstNoTerminator) {
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9c};
  char out[9];
  std::memset(out, '#', sizeof(out));
  hex_encode(out, bytes, 2);
  EXPECT_EQ(std::string(out, 5), "0AFF#");
  hex_encode(out, bytes, 4);
  EXPECT_EQ(std::string(out, 9), "0AFF009C#");
  std::memset(out, '#', sizeof(out));
  hex_encode(out, bytes, 0);
  hex_encode(out, bytes, -3);
  EXPECT_EQ(out[0], '#');
}

}  // namespace hash_test

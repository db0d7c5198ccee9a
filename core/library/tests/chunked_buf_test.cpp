#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "vesk-chunked-buf.h"

namespace {

using BufPtr = buf_chain_ptr;
BufPtr make_buf() { return BufPtr(buf_chain_new()); }

std::string contents(const buf_chain* buf) {
  std::string out(buf->length, '\0');
  EXPECT_EQ(buf_chain_read_at(buf, out.data(), out.size(), 0), out.size());
  return out;
}

TEST(ChunkedBuf, ChunksFillBeforeANewOneIsAdded) {
  auto buf = make_buf();
  const std::string ten = "0123456789";
  for (int i = 0; i < 200; ++i) ASSERT_NE(buf_chain_append(buf.get(), ten.data(), 10), nullptr);
  EXPECT_EQ(buf->length, 2000u);
  ASSERT_EQ(buf_chain_chunk_count(buf.get()), 2u);
  EXPECT_EQ(buf_chain_chunk_capacity(buf.get(), 0), 1024u);
  EXPECT_EQ(buf_chain_chunk_capacity(buf.get(), 1), 1024u);
  EXPECT_EQ(buf->capacity, 2048u);
}

TEST(ChunkedBuf, LargeAppendGetsAChunkOfItsOwnSize) {
  auto buf = make_buf();
  const std::string big(5000, 'x');
  buf_chain_append(buf.get(), big.data(), big.size());
  ASSERT_EQ(buf_chain_chunk_count(buf.get()), 1u);
  EXPECT_EQ(buf_chain_chunk_capacity(buf.get(), 0), 5000u);
  EXPECT_EQ(contents(buf.get()), big);
}

TEST(ChunkedBuf, PartlyFilledChunkIsNotToppedUp) {
  auto buf = make_buf();
  const std::string a(974, 'a'), b(100, 'b');
  buf_chain_append(buf.get(), a.data(), a.size());  // 50 bytes stay free
  buf_chain_append(buf.get(), b.data(), b.size());
  ASSERT_EQ(buf_chain_chunk_count(buf.get()), 2u);
  EXPECT_EQ(buf->capacity, 2048u);
  EXPECT_EQ(contents(buf.get()), a + b);
}

TEST(ChunkedBuf, ReadAtWalksAcrossChunks) {
  auto buf = make_buf();
  std::string model;
  for (int i = 0; i < 3; ++i) {
    std::string piece(1000, static_cast<char>('a' + i));
    buf_chain_append(buf.get(), piece.data(), piece.size());
    model += piece;
  }
  char out[1500];
  EXPECT_EQ(buf_chain_read_at(buf.get(), out, sizeof(out), 1200), 1500u);
  EXPECT_EQ(std::string(out, 1500), model.substr(1200, 1500));
  EXPECT_EQ(buf_chain_read_at(buf.get(), out, sizeof(out), 2800), 200u);
  EXPECT_EQ(buf_chain_read_at(buf.get(), out, sizeof(out), 3000), 0u);
}

TEST(ChunkedBuf, MoveSplicesAndEmptiesTheSource) {
  auto dst = make_buf(), src = make_buf(), empty = make_buf();
  buf_chain_move(dst.get(), empty.get());
  EXPECT_EQ(dst->length, 0u);
  EXPECT_EQ(buf_chain_chunk_count(dst.get()), 0u);

  buf_chain_append(src.get(), "body", 4);
  buf_chain_move(dst.get(), src.get());  // into an empty destination
  EXPECT_EQ(contents(dst.get()), "body");
  EXPECT_EQ(src->length, 0u);
  EXPECT_EQ(src->capacity, 0u);
  EXPECT_EQ(src->chunks.next, &src->chunks);

  auto head = make_buf();
  buf_chain_append(head.get(), "head:", 5);
  buf_chain_move(head.get(), dst.get());
  EXPECT_EQ(contents(head.get()), "head:body");
  EXPECT_EQ(head->capacity, 2048u);
  // The source stays usable after the move.
  buf_chain_append(dst.get(), "again", 5);
  EXPECT_EQ(contents(dst.get()), "again");
}

TEST(ChunkedBuf, PrintfIsCutAt4095Bytes) {
  auto buf = make_buf();
  const std::string big(5000, 'z');
  buf_chain_printf(buf.get(), "%s", big.c_str());
  EXPECT_EQ(buf->length, 4095u);
  buf_chain_printf(buf.get(), "[%d]", 42);
  EXPECT_EQ(contents(buf.get()).substr(4095), "[42]");
}

// Random appends and reads agree with a plain string holding the same bytes.
TEST(ChunkedBuf, AgreesWithAStringModel) {
  std::mt19937 rng(7);
  auto buf = make_buf();
  std::string model;
  for (int round = 0; round < 400; ++round) {
    std::string piece(rng() % 1500, '\0');
    for (char& c : piece) c = static_cast<char>(rng());
    buf_chain_append(buf.get(), piece.data(), piece.size());
    model += piece;
    const uint64_t offset = model.empty() ? 0 : rng() % (model.size() + 10);
    std::string out(rng() % 2000, '\0');
    const size_t n = buf_chain_read_at(buf.get(), out.data(), out.size(), offset);
    const std::string want = offset < model.size() ? model.substr(offset, out.size()) : "";
    ASSERT_EQ(std::string(out.data(), n), want) << "round " << round;
  }
  EXPECT_EQ(buf->length, model.size());
}

}  // namespace

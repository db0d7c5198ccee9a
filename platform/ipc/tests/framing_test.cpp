#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "IpcFraming.h"
#include "IpcRecords.h"
#include "ipc_test_util.h"

namespace framing_test {

using vesk::ipc_test::frame;
using vesk::platform::ipc_socket_dir;
using vesk::platform::ipc_socket_path;
using vesk::platform::impl::IpcFrameReader;
using vesk::platform::impl::kIpcMaxMessageSize;
using Step = IpcFrameReader::Step;

TEST(IpcSocketPath, DirectoryFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "/var/run/dem-app.sock"},
      {"", "/var/run/dem-app.sock"},
      {"/run/vesk", "/run/vesk/dem-app.sock"},
      {"/run/vesk/", "/run/vesk//dem-app.sock"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("VESK_IPC_SOCKET_DIR");
    } else {
      setenv("VESK_IPC_SOCKET_DIR", c.value, 1);
    }
    EXPECT_EQ(ipc_socket_path("dem-app"), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv("VESK_IPC_SOCKET_DIR");
  EXPECT_EQ(ipc_socket_dir(), "/var/run");
  EXPECT_EQ(ipc_socket_path("/tmp/x", "vesk-sdp-ui"), "/tmp/x/vesk-sdp-ui.sock");
}

// Feeds the stream through the reader in chunks of the given size and collects the messages.
std::vector<std::string> reassemble(const std::string& stream, size_t chunk, Step* last) {
  IpcFrameReader reader;
  std::vector<std::string> messages;
  size_t at = 0;
  *last = Step::NeedHeader;
  while (at < stream.size()) {
    uint8_t* into = reader.next_data();
    size_t n = std::min({chunk, reader.next_size(), stream.size() - at});
    std::copy_n(stream.data() + at, n, into);
    at += n;
    *last = reader.commit(n);
    if (*last == Step::Message) messages.emplace_back(reader.message());
    if (*last == Step::Oversized) break;
  }
  return messages;
}

// Every cut of a stream of frames (an empty one, small ones, one across many reads) gives the
// same messages; no read reaches past the frame in progress.
TEST(IpcFrameReader, ReassemblesFramesCutAnywhere) {
  const std::vector<std::string> bodies = {"hello", "", std::string(5000, 'x'),
                                           "a",     "", std::string("\0\1\2", 3)};
  std::string stream;
  for (const auto& b : bodies) stream += frame(b);
  for (size_t chunk : {1, 2, 3, 4, 5, 7, 4096, 100000}) {
    Step last;
    EXPECT_EQ(reassemble(stream, chunk, &last), bodies) << "chunk " << chunk;
    EXPECT_EQ(last, Step::Message);
  }
}

TEST(IpcFrameReader, RefusesLengthsAboveTheLimit) {
  struct Case {
    uint32_t length;
    bool accepted;
  };
  const Case cases[] = {
      {kIpcMaxMessageSize, true},
      {kIpcMaxMessageSize + 1, false},
      {0x80000000u, false},
      {0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    IpcFrameReader reader;
    uint8_t* header = reader.next_data();
    ASSERT_EQ(reader.next_size(), 4u);
    header[0] = static_cast<uint8_t>(c.length >> 24);
    header[1] = static_cast<uint8_t>(c.length >> 16);
    header[2] = static_cast<uint8_t>(c.length >> 8);
    header[3] = static_cast<uint8_t>(c.length);
    Step step = reader.commit(4);
    EXPECT_EQ(step, c.accepted ? Step::NeedBody : Step::Oversized) << c.length;
    if (c.accepted) {
      EXPECT_EQ(reader.next_size(), c.length);
    }
  }
}

TEST(IpcFrameReader, FramesCarryABigEndianLength) {
  auto bytes = vesk::platform::impl::ipc_frame_message(std::string(0x010203, 'z'));
  ASSERT_EQ(bytes->size(), 4u + 0x010203);
  EXPECT_EQ((*bytes)[0], 0x00);
  EXPECT_EQ((*bytes)[1], 0x01);
  EXPECT_EQ((*bytes)[2], 0x02);
  EXPECT_EQ((*bytes)[3], 0x03);
  EXPECT_EQ(*vesk::platform::impl::ipc_frame_message(""), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// The resident memory of this process.
long resident_bytes() {
  long size = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The thread sanitizer's runtime keeps shadow memory for what the program writes, so what a
// reader holds is a figure of the other builds.
#if defined(VESK_SANITIZE_THREAD)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

void put_header(IpcFrameReader& reader, uint32_t length) {
  const std::string header =
      std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                  static_cast<char>(length >> 8), static_cast<char>(length)};
  std::copy_n(header.data(), 4, reader.next_data());
}

// A header costs nothing of the body it announces: 32 readers told of 4 MiB bodies hold
// next to nothing until bytes come, then about what came; the body still arrives whole. A
// reader with a smaller limit refuses a header above it as soon as the header is complete.
TEST(IpcFrameReader, ABodyCostsOnlyWhatHasArrivedOfIt) {
  constexpr long kMiB = 1 << 20;
  const std::string body = std::string(kIpcMaxMessageSize - 1, 'b') + "e";
  std::vector<std::unique_ptr<IpcFrameReader>> readers;
  const long before = resident_bytes();
  for (int i = 0; i < 32; ++i) {
    readers.push_back(std::make_unique<IpcFrameReader>());
    put_header(*readers.back(), kIpcMaxMessageSize);
    ASSERT_EQ(readers.back()->commit(4), Step::NeedBody);
  }
  if (kMemoryIsMeasured) {
    EXPECT_LT(resident_bytes() - before, 4 * kMiB);
  }
  IpcFrameReader& reader = *readers.front();
  size_t at = 0;
  for (; at < body.size() / 4; at += 65536) {
    std::copy_n(body.data() + at, 65536, reader.next_data());
    ASSERT_EQ(reader.commit(65536), Step::NeedBody);
  }
  const long grown = resident_bytes() - before;
  EXPECT_GE(grown, kMiB - kMiB / 8);
  if (kMemoryIsMeasured) {
    EXPECT_LT(grown, 3 * kMiB);
  }
  Step step = Step::NeedBody;
  for (; at < body.size(); at += 65536) {
    std::copy_n(body.data() + at, 65536, reader.next_data());
    step = reader.commit(65536);
  }
  ASSERT_EQ(step, Step::Message);
  EXPECT_EQ(reader.message(), body);
  readers.clear();
  if (kMemoryIsMeasured) {
    EXPECT_LT(resident_bytes() - before, kMiB);
  }

  for (const auto& [length, expected] :
       {std::pair{4092u, Step::NeedBody}, std::pair{4093u, Step::Oversized},
        std::pair{kIpcMaxMessageSize, Step::Oversized}}) {
    IpcFrameReader limited(4092);
    put_header(limited, length);
    EXPECT_EQ(limited.commit(4), expected) << length;
  }
}

}  // namespace framing_test

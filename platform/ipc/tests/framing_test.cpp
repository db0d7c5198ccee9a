#include <algorithm>
#include <cstdlib>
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

}  // namespace framing_test

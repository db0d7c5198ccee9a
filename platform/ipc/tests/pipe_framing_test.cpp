// The command pipes' frames over a real pipe: glued and split frames, a writer that does not
// frame, bodies at and past the limit, and many writers at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "PipeFraming.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace pipe_framing_test {

using vesk::UniqueFd;
using vesk::platform::ipc_pipe_write_frame;
using vesk::platform::kPipeBodyMax;
using vesk::platform::PipeFrameReader;

// Both ends are non-blocking, so one thread can fill the pipe and then read it: an empty or full
// pipe gives EAGAIN instead of hanging the test.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
  // Puts bytes in the pipe with no header added. A failed ASSERT here leaves only this helper; the
  // calling test goes on.
  void raw(std::string_view bytes) const {
    ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
};

std::vector<std::string> read_all(PipeFrameReader& reader, int fd) {
  std::vector<std::string> bodies;
  // The bound turns a reader that never reports a stop into a failed comparison rather than an
  // endless loop.
  for (int round = 0; round < 1000; ++round) {
    PipeFrameReader::Pull pull = reader.pull(fd);
    std::string_view body;
    while (reader.next(&body)) bodies.emplace_back(body);
    // Checked only after the inner loop, because the pull that reports the stop may also have
    // brought complete frames.
    if (pull.drained || pull.end || pull.error != 0) break;
  }
  return bodies;
}

TEST(PipeFraming, FramesWrittenBackToBackComeApart) {
  Pipe pipe;
  const std::vector<std::string> sent = {"status", "", std::string(kPipeBodyMax, 'x'), "users"};
  for (const std::string& body : sent) {
    ASSERT_EQ(ipc_pipe_write_frame(pipe.write_end.get(), body.data(), body.size()),
              static_cast<ssize_t>(body.size() + 4));
  }
  PipeFrameReader reader;
  EXPECT_EQ(read_all(reader, pipe.read_end.get()), sent);
  EXPECT_EQ(reader.dropped(), 0u);
}

TEST(PipeFraming, BodyOverTheLimitIsNotWritten) {
  Pipe pipe;
  const std::string body(kPipeBodyMax + 1, 'x');
  // The error comes back as a negative errno value, not as -1 with errno set.
  EXPECT_EQ(ipc_pipe_write_frame(pipe.write_end.get(), body.data(), body.size()), -EMSGSIZE);
  char byte;
  // The write end is still open, so EAGAIN means the pipe is empty: not even a header was written.
  EXPECT_EQ(::read(pipe.read_end.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(PipeFraming, FullPipeTakesNothingOfAFrame) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 4096);
  const std::string body(3000, 'a');
  ASSERT_GT(ipc_pipe_write_frame(pipe.write_end.get(), body.data(), body.size()), 0);
  // The first frame takes 3000 + 4 = 3004 of the 4096 bytes, leaving 1092. The second needs 3004
  // again and must be refused whole, since a part of it would spoil the framing.
  EXPECT_EQ(ipc_pipe_write_frame(pipe.write_end.get(), body.data(), body.size()), -EAGAIN);
  PipeFrameReader reader;
  EXPECT_EQ(read_all(reader, pipe.read_end.get()), std::vector<std::string>{body});
}

// What a writer that does not frame leaves in the pipe is dropped up to the point where the
// pipe was found empty; the frames written after it are read as sent.
TEST(PipeFraming, ReaderStartsAgainAfterBytesThatAreNoFrame) {
  struct Case {
    const char* name;
    std::string garbage;
  };
  // Binary headers are built with an explicit length of 4, as a plain C string would end at its
  // first zero byte. The cut frame announces 9 bytes and brings 4. The first four letters of the
  // plain text, taken as a length, give over a billion.
  const Case cases[] = {
      {"length over the limit", std::string("\x00\x00\x10\x00", 4) + "abc"},
      {"top bit set", std::string("\xff\xff\xff\xff", 4) + "xyz"},
      {"cut frame", std::string("\x00\x00\x00\x09", 4) + "shor"},
      {"plain text", "printf status > vesk-sdp.o\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    ASSERT_GT(ipc_pipe_write_frame(pipe.write_end.get(), "before", 6), 0);
    pipe.raw(c.garbage);
    PipeFrameReader reader;
    EXPECT_EQ(read_all(reader, pipe.read_end.get()), std::vector<std::string>{"before"});
    EXPECT_GT(reader.dropped(), 0u);
    ASSERT_GT(ipc_pipe_write_frame(pipe.write_end.get(), "after", 5), 0);
    // The same reader goes on. Had it kept the cut frame, the 4 header bytes and the "a" of this
    // one would have filled the 5 missing bytes.
    EXPECT_EQ(read_all(reader, pipe.read_end.get()), std::vector<std::string>{"after"});
  }
}

// Bytes fed one at a time (as a reader that reads itself might) still give whole frames.
TEST(PipeFraming, FeedAcrossHeaderAndBody) {
  uint8_t frame[64];
  const ssize_t n = vesk::platform::ipc_pipe_frame("hello", 5, frame, sizeof(frame));
  ASSERT_EQ(n, 9);
  // The frame needs 4 + 5 = 9 bytes, so a buffer of 8 is one short.
  EXPECT_EQ(vesk::platform::ipc_pipe_frame("hello", 5, frame, 8), -EMSGSIZE);
  PipeFrameReader reader;
  std::string_view body;
  for (ssize_t i = 0; i < n; ++i) {
    // Asked before each byte goes in, so no body may appear with 0 to 8 bytes fed; the ninth
    // completes it.
    EXPECT_FALSE(reader.next(&body));
    reader.feed(frame + i, 1);
  }
  ASSERT_TRUE(reader.next(&body));
  EXPECT_EQ(body, "hello");
  EXPECT_FALSE(reader.next(&body));
}

// Several processes write full-size frames into one pipe at once; every frame arrives whole.
TEST(PipeFraming, ConcurrentWritersNeverInterleave) {
  int fds[2];
  // Blocking, unlike Pipe: a writer waits while the pipe is full, where -EAGAIN would make it exit
  // with 1.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  constexpr int kWriters = 4;
  constexpr int kFrames = 200;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string body(kPipeBodyMax, static_cast<char>('a' + w));
      for (int i = 0; i < kFrames; ++i) {
        if (ipc_pipe_write_frame(write_end.get(), body.data(), body.size()) < 0) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // The parent's copy must go before the loop, or read() would never report the end after the
  // children exit.
  write_end.reset();
  PipeFrameReader reader;
  std::map<char, int> counts;
  uint8_t chunk[3000];  // smaller than a frame: frames are reassembled across reads
  for (;;) {
    const ssize_t n = ::read(read_end.get(), chunk, sizeof(chunk));
    if (n <= 0) break;
    reader.feed(chunk, static_cast<size_t>(n));
    std::string_view body;
    while (reader.next(&body)) {
      ASSERT_EQ(body.size(), kPipeBodyMax);
      ASSERT_EQ(body.find_first_not_of(body[0]), std::string_view::npos);
      ++counts[body[0]];
    }
  }
  // Reaped only after reading, since a child blocked on a full pipe could not exit before it was
  // drained.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The loop below sees only letters that arrived; this catches a writer with no frames at all.
  ASSERT_EQ(counts.size(), static_cast<size_t>(kWriters));
  for (const auto& [writer, count] : counts) EXPECT_EQ(count, kFrames) << writer;
  EXPECT_EQ(reader.dropped(), 0u);
}

}  // namespace pipe_framing_test

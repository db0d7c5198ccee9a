// The command pipes as the daemon makes and uses them, in the sandbox's /var/run: modes and
// group in each mode, stale files at the paths, the wait's results, and a reply pipe that no
// client reads.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "PipeFraming.h"
#include "ipc-com.h"
#include "sandbox.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace {

using vesk::UniqueFd;
using vesk::platform::PipeFrameReader;
using vesk::service_test::file_info;
using vesk::service_test::IgelMarker;
using vesk::service_test::in_sandbox;
using vesk::service_test::make_dirs;

// Both pipes as the daemon opens them, in the sandbox's /var/run.
struct DaemonPipes {
  UniqueFd request;
  UniqueFd reply;
  DaemonPipes() {
    ipc_init_paths();
    make_dirs("/var/run");
    request.reset(ipc_start(IPC_PIPE_REQUEST, O_RDWR | O_NONBLOCK, false, true));
    reply.reset(ipc_start(IPC_PIPE_REPLY, O_RDWR | O_NONBLOCK, false, true));
    EXPECT_TRUE(request.valid() && reply.valid());
  }
};

// The group the pipes are given, made in the sandbox's /etc.
gid_t add_client_group() {
  if (const group* g = ::getgrnam("vesk-client")) return g->gr_gid;
  EXPECT_EQ(std::system("groupadd -f vesk-client >/dev/null 2>&1"), 0);
  const group* g = ::getgrnam("vesk-client");
  EXPECT_NE(g, nullptr);
  return g != nullptr ? g->gr_gid : 0;
}

TEST(IpcCom, PipesAreMadeWithTheModeAndGroupOfEachFlavour) {
  VESK_NEED_ROOT();
  struct Case {
    IgelMarker marker;
    bool debug;
    int mode;
    bool client_group;
  };
  for (const Case& c : {Case{IgelMarker::none, false, 0660, true},
                        Case{IgelMarker::none, true, 0666, false},
                        Case{IgelMarker::directory, false, 0660, false}}) {
    SCOPED_TRACE(testing::Message() << "igel " << (c.marker != IgelMarker::none) << " debug "
                                    << c.debug);
    in_sandbox(
        [&] {
          const gid_t client_gid = add_client_group();
          ::umask(077);
          ipc_init_paths();
          const std::string run_dir = c.marker == IgelMarker::none
                                          ? "/var/run"
                                          : "/services_rw/vesk_client/igel/var/run";
          make_dirs(run_dir);
          EXPECT_EQ(ipc_pipe_path(IPC_PIPE_REQUEST), run_dir + "/vesk-sdp.o");
          EXPECT_EQ(ipc_pipe_path(IPC_PIPE_REPLY), run_dir + "/vesk-sdp.i");
          for (int kind : {IPC_PIPE_REQUEST, IPC_PIPE_REPLY}) {
            UniqueFd fd(ipc_start(kind, O_RDWR | O_NONBLOCK, c.debug, true));
            ASSERT_TRUE(fd.valid());
            EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
            struct stat st{};
            ASSERT_EQ(::stat(ipc_pipe_path(kind), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.mode);
            EXPECT_EQ(st.st_gid == client_gid, c.client_group);
          }
        },
        c.marker);
  }
}

TEST(IpcCom, StaleFilesAtThePathsAreReplaced) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    ipc_init_paths();
    make_dirs("/var/run");
    // A regular file with content, and a symbolic link to a file elsewhere.
    ASSERT_EQ(std::system("echo stale > /var/run/vesk-sdp.o && echo keep > /etc/vesk-target && "
                          "ln -sf /etc/vesk-target /var/run/vesk-sdp.i"),
              0);
    for (int kind : {IPC_PIPE_REQUEST, IPC_PIPE_REPLY}) {
      UniqueFd fd(ipc_start(kind, O_RDWR | O_NONBLOCK, false, true));
      ASSERT_TRUE(fd.valid());
      struct stat st{};
      ASSERT_EQ(::lstat(ipc_pipe_path(kind), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_EQ(file_info("/etc/vesk-target").mode, 0644);
    // Without recreate, something that is not a pipe is refused, and a link is not followed.
    ::unlink("/var/run/vesk-sdp.i");
    ASSERT_EQ(::symlink("/etc/vesk-target", "/var/run/vesk-sdp.i"), 0);
    EXPECT_EQ(ipc_start(IPC_PIPE_REPLY, O_RDWR | O_NONBLOCK, false, false), -1);
    ::unlink("/var/run/vesk-sdp.i");
    ASSERT_EQ(std::system("echo x > /var/run/vesk-sdp.i"), 0);
    EXPECT_EQ(ipc_start(IPC_PIPE_REPLY, O_RDWR | O_NONBLOCK, false, false), -1);
  });
}

TEST(IpcCom, WaitReportsRequestWakeAndBoth) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    DaemonPipes pipes;
    const UniqueFd& request = pipes.request;
    const UniqueFd& reply = pipes.reply;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(wake.valid());

    EXPECT_EQ(ipc_wait_for_request(-1, wake.get()), -EBADF);
    EXPECT_EQ(ipc_wait_for_request(request.get(), -1), -EBADF);

    ASSERT_EQ(ipc_wake(wake.get()), 0);
    ASSERT_EQ(ipc_wake(wake.get()), 0);
    EXPECT_EQ(ipc_wait_for_request(request.get(), wake.get()), IPC_WAIT_WAKE);

    // A client writes through its own write-only descriptor, as the command-line client does.
    UniqueFd client(::open(ipc_pipe_path(IPC_PIPE_REQUEST), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(client.valid());
    ASSERT_GT(vesk::platform::ipc_pipe_write_frame(client.get(), "status", 6), 0);
    EXPECT_EQ(ipc_wait_for_request(request.get(), wake.get()), IPC_WAIT_REQUEST);
    ASSERT_EQ(ipc_wake(wake.get()), 0);
    EXPECT_EQ(ipc_wait_for_request(request.get(), wake.get()),
              IPC_WAIT_REQUEST | IPC_WAIT_WAKE);
    // The wake-up was drained; the request is still there.
    EXPECT_EQ(ipc_wait_for_request(request.get(), wake.get(), reply.get()),
              IPC_WAIT_REQUEST | IPC_WAIT_REPLY_ROOM);

    PipeFrameReader reader;
    reader.pull(request.get());
    std::string_view body;
    ASSERT_TRUE(reader.next(&body));
    EXPECT_EQ(body, "status");

    // A descriptor that is not open is reported, not waited on.
    const int closed = ::dup(wake.get());
    ::close(closed);
    EXPECT_EQ(ipc_wait_for_request(request.get(), closed), -EBADF);
  });
}

// Nobody reads the reply pipe: sends never block, the queue stays bounded, and a client that
// comes later reads whole frames, the newest among them.
TEST(IpcCom, UnreadRepliesNeverBlockTheDaemon) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    ipc_init_paths();
    make_dirs("/var/run");
    UniqueFd reply(ipc_start(IPC_PIPE_REPLY, O_RDWR | O_NONBLOCK, false, true));
    ASSERT_TRUE(reply.valid());
    ASSERT_EQ(::fcntl(reply.get(), F_SETPIPE_SZ, 8192), 8192);
    std::atomic<int> wakes{0};
    PipeReplyQueue queue(4);
    EXPECT_EQ(queue.send("x", 1), -EBADF);
    queue.attach(reply.get(), [&] { ++wakes; });

    const std::string big(3000, 'r');
    constexpr int kSent = 20;
    for (int i = 0; i < kSent; ++i) {
      std::string body = std::to_string(i) + ":" + big;
      EXPECT_GT(queue.send(body.data(), body.size()), 0);
    }
    EXPECT_TRUE(queue.waiting());
    EXPECT_EQ(wakes.load(), 1);  // once, when frames started waiting
    // Two frames fit the pipe, four wait; the rest were dropped, oldest first.
    EXPECT_EQ(queue.dropped(), static_cast<uint64_t>(kSent - 2 - 4));
    const std::string too_big(vesk::platform::kPipeBodyMax + 1, 'x');
    EXPECT_EQ(queue.send(too_big.data(), too_big.size()), -EMSGSIZE);

    // A client reads what is there; the queue then flushes into the room.
    UniqueFd client(::open(ipc_pipe_path(IPC_PIPE_REPLY), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(client.valid());
    PipeFrameReader reader;
    std::vector<std::string> got;
    for (int round = 0; round < 10 && got.size() < 6; ++round) {
      reader.pull(client.get());
      std::string_view body;
      while (reader.next(&body)) got.emplace_back(body.substr(0, body.find(':')));
      queue.flush();
    }
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "16", "17", "18", "19"}));
    EXPECT_FALSE(queue.waiting());
    EXPECT_EQ(reader.dropped(), 0u);
    queue.detach();
  });
}

// The daemon holds both ends of the reply pipe: a client that wrote a request and left before
// reading leaves the reply for the next reader. A shell client works as well.
TEST(IpcCom, ReplyOutlivesAClientThatLeft) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    DaemonPipes pipes;
    const UniqueFd& request = pipes.request;
    const UniqueFd& reply = pipes.reply;
    // A frame of five bytes "hello" written by the shell.
    ASSERT_EQ(std::system("printf '\\000\\000\\000\\005hello' > /var/run/vesk-sdp.o"), 0);
    PipeFrameReader reader;
    reader.pull(request.get());
    std::string_view body;
    ASSERT_TRUE(reader.next(&body));
    EXPECT_EQ(body, "hello");
    ASSERT_GT(vesk::platform::ipc_pipe_write_frame(reply.get(), "answer", 6), 0);
    const std::string out = "/var/run/reply.out";
    ASSERT_EQ(std::system(("timeout 5 dd if=/var/run/vesk-sdp.i bs=10 count=1 of=" + out +
                           " status=none")
                              .c_str()),
              0);
    const std::string read_back = vesk::test::read_file(out);
    EXPECT_EQ(read_back, std::string("\x00\x00\x00\x06" "answer", 10));
  });
}

}  // namespace

// The lanes while the process that runs them exits: a request answered on a lane is still being
// answered when the program ends without stopping the lanes, and reads what its answer reads
// only after the exit has destroyed the statics made since the program began. Nothing it reads
// may be gone by then: the sanitizer builds report a use after free.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "answer-later.h"
#include "common/ipc.pb-c.h"
#include "ipc-dispatch.h"
#include "sandbox.h"
#include "service-replies.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using vesk::service_test::in_sandbox;

// Opened by the program's exit once the statics made after it was set up are destroyed. Never
// destroyed itself: it is used while the program exits.
struct ExitGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};
ExitGate* exit_gate = nullptr;

// Opens the gate, and lets the lanes end what they hold.
void open_exit_gate() {
  {
    const std::lock_guard<std::mutex> lock(exit_gate->mutex);
    exit_gate->open = true;
    exit_gate->opened.notify_all();
  }
  service_answer_later_stop();
}

// Holds its lane until the gate opens (or two seconds have passed).
void wait_for_exit() {
  std::unique_lock<std::mutex> lock(exit_gate->mutex);
  exit_gate->opened.wait_for(lock, 2s, [] { return exit_gate->open; });
}

void update_command() {
  IPCCommand cmd = IPC__COMMAND__INIT;
  cmd.command_id = IPC__COMMAND__ID__update_cmd;
  EXPECT_EQ(ipc_parser(&cmd, REPLY_SOURCE_CLI), 0);
}

// The program that exits: an update command (the tenant allows none, so it is answered as soon
// as its lane takes it) and a request whose handling goes on on the service thread after its
// wait, each answered once before, and again across the exit.
[[noreturn]] void exit_while_a_lane_answers() {
  exit_gate = new ExitGate;
  if (std::atexit(open_exit_gate) != 0) std::_Exit(2);
  update_command();
  service_answer_later_then(
      service_lane::update, [] {}, [] {});
  service_answer_later_stop();

  service_answer_later_then(service_lane::update, wait_for_exit, [] {});
  update_command();
  std::exit(0);
}

TEST(AnswerLaterAtExit, ARequestStillAnsweredWhenTheProgramExits) {
  VESK_NEED_ROOT();
  in_sandbox([] {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) exit_while_a_lane_answers();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  });
}

}  // namespace

// The daemon's reply pipe in the sandbox, attached to the send family, and a reader of the
// framed replies that arrive on it (for tests that call the dispatcher in process).
#pragma once

#include <fcntl.h>

#include <optional>
#include <string>
#include <string_view>

#include "PipeFraming.h"
#include "common/ipc.pb-c.h"
#include "ipc-com.h"
#include "platform-paths.h"
#include "sandbox.h"
#include "service-replies.h"
#include "vesk-unique.h"

namespace vesk::service_test {

struct Reply {
  IPCCommandId id;
  int code;
  std::string payload;
  uint32_t request_id;
  // An update message's status (-1 without one), version and package.
  int update_status = -1;
  std::string update_version;
  std::string update_package;
};

class ReplyChannel {
 public:
  ReplyChannel() {
    make_dirs(platform_run_dir());
    make_dirs(platform_opt_dir());
    ipc_init_paths();
    fd_.reset(ipc_start(IPC_PIPE_REPLY, O_RDWR | O_NONBLOCK, false, true));
    queue_.attach(fd_.get(), [] {});
    service_replies_attach(&queue_, nullptr);
  }
  ~ReplyChannel() {
    service_replies_detach();
    queue_.detach();
  }
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  // The next reply already in the pipe, if any.
  std::optional<Reply> next() {
    reader_.pull(fd_.get());
    std::string_view body;
    if (!reader_.next(&body)) return std::nullopt;
    IPCCommand* cmd = ipc__command__unpack(nullptr, body.size(),
                                           reinterpret_cast<const uint8_t*>(body.data()));
    if (cmd == nullptr) return std::nullopt;
    Reply r{cmd->command_id, cmd->has_command_code ? cmd->command_code : 0,
            cmd->command_payload != nullptr ? cmd->command_payload : "",
            cmd->has_request_id ? cmd->request_id : 0};
    if (const IPCUpdate* update = cmd->update_msg; update != nullptr && update->has_status) {
      r.update_status = update->status;
      r.update_version = update->version != nullptr ? update->version : "";
      r.update_package = update->pkg_name != nullptr ? update->pkg_name : "";
    }
    ipc__command__free_unpacked(cmd, nullptr);
    return r;
  }

 private:
  UniqueFd fd_;
  PipeReplyQueue queue_;
  platform::PipeFrameReader reader_;
};

}  // namespace vesk::service_test

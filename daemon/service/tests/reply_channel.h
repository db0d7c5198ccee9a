// The daemon's command-line socket in the sandbox, attached to the send family, with one peer
// connected to it as a run of vesk-sdp is, and a reader of the framed replies that arrive on it
// (for tests that call the dispatcher in process). parse() hands a request to the dispatcher as
// coming from that peer; next() returns its replies in order. The peer holds the session and
// the updates, as the run that started them would.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "UiIpcServer.h"
#include "common/ipc.pb-c.h"
#include "ipc-dispatch.h"
#include "platform-paths.h"
#include "sandbox.h"
#include "service-replies.h"
#include "test_support.h"
#include "ui_peer.h"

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
    vesk::uiipc::UiIpcServerOptions options;
    options.runDirectory = platform_run_dir();
    options.endpoint = vesk::uiipc::UiIpcServer::kCommandLineEndpoint;
    options.keepsCurrent = false;
    server_ = std::make_unique<vesk::uiipc::UiIpcServer>(
        [this](const uint8_t*, size_t, uid_t, int32_t connection) {
          std::lock_guard<std::mutex> lock(mutex_);
          connection_ = connection;
        },
        options);
    service_replies_attach(server_.get(), nullptr);
    peer_ = std::make_unique<vesk::test::UiPeer>(vesk::uiipc::UiIpcServer::socketPath(
        platform_run_dir(), vesk::uiipc::UiIpcServer::kCommandLineEndpoint));
    peer_->send(IPC__COMMAND__ID__Version);
    vesk::test::eventually([this] { return connection() >= 0; });
    // The peer stands for the one run a test drives: the session's and the updates' messages
    // are its own.
    hold_session();
    service_reply_context_begin(reply_target{REPLY_SOURCE_CLI, connection(), 0, true}, 0);
    service_replies_claim_update();
    service_reply_context_end();
  }
  ~ReplyChannel() {
    service_replies_detach();
    server_->stop();
  }
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  int32_t connection() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
  }
  // The dispatcher's result for the request, sent by the peer as user uid. Every reply it sent
  // is readable by next() when it returns.
  int parse(const IPCCommand* cmd, uid_t uid = 0) {
    const int rc = ipc_parser(cmd, REPLY_SOURCE_CLI, &uid, connection());
    barrier();
    return rc;
  }
  // The session's messages go to this channel's peer from now on, as when its connect started
  // a run.
  void hold_session(uid_t uid = 0) {
    service_reply_context_begin(reply_target{REPLY_SOURCE_CLI, connection(), uid, true}, 0);
    service_replies_claim_session();
    service_reply_context_end();
  }
  // The next reply, waiting up to timeout_ms for one that a worker sends later.
  std::optional<Reply> wait(int timeout_ms) {
    if (queued_.empty() && !read_one(timeout_ms)) return std::nullopt;
    return next();
  }
  // The next reply that came, if any: those of a request at once, others waited for briefly.
  std::optional<Reply> next() {
    if (queued_.empty() && !read_one(300)) return std::nullopt;
    const std::string body = std::move(queued_.front());
    queued_.pop_front();
    IPCCommand* cmd =
        ipc__command__unpack(nullptr, body.size(), reinterpret_cast<const uint8_t*>(body.data()));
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
  // Everything sent so far has arrived: an empty frame behind it (no reply is empty) came back.
  void barrier() {
    server_->sendTo(connection(), std::string());
    for (;;) {
      const std::optional<std::string> body = peer_->frame(5000);
      if (!body || body->empty()) return;
      queued_.push_back(*body);
    }
  }
  bool read_one(int timeout_ms) {
    for (;;) {
      const std::optional<std::string> body = peer_->frame(timeout_ms);
      if (!body) return false;
      if (body->empty()) continue;
      queued_.push_back(*body);
      return true;
    }
  }

  std::mutex mutex_;
  int32_t connection_ = -1;
  std::unique_ptr<vesk::uiipc::UiIpcServer> server_;
  std::unique_ptr<vesk::test::UiPeer> peer_;
  std::deque<std::string> queued_;
};

}  // namespace vesk::service_test

// The service's two sockets as a test sets them up: the command line's and the UI's, both in a
// temporary folder and attached to the service's replies, with peers that connect to them and
// learn the connection id the server gave them (the id a request's answers go back on). Call
// open() from SetUp and close() from TearDown.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "UiIpcServer.h"
#include "service-replies.h"
#include "test_support.h"
#include "ui_peer.h"

namespace vesk::test {

struct ReplyChannels {
  // A connected peer and who it is to the server.
  struct Peer {
    std::unique_ptr<UiPeer> peer;
    int32_t connection = -1;
    reply_target target() const { return reply_target{source, connection, uid, true}; }
    int source = REPLY_SOURCE_CLI;
    uid_t uid = 0;
  };

  void open() {
    vesk::uiipc::UiIpcServerOptions options;
    options.runDirectory = dir.path();
    // The peers pose as users who are no members of any group here.
    options.openAccess = true;
    ui = std::make_unique<vesk::uiipc::UiIpcServer>(recorder(), options);
    options.endpoint = vesk::uiipc::UiIpcServer::kCommandLineEndpoint;
    options.keepsCurrent = false;
    cli = std::make_unique<vesk::uiipc::UiIpcServer>(recorder(), options);
    service_replies_attach(cli.get(), ui.get());
  }
  void close() {
    service_replies_detach();
    if (ui) ui->stop();
    if (cli) cli->stop();
  }
  std::string uiSocket() const { return vesk::uiipc::UiIpcServer::socketPath(dir.path()); }
  std::string cliSocket() const {
    return vesk::uiipc::UiIpcServer::socketPath(dir.path(),
                                                vesk::uiipc::UiIpcServer::kCommandLineEndpoint);
  }

  // A peer of that user on that socket, once the server has taken its first frame (which is not
  // answered).
  Peer connect(int source, uid_t uid = 0) {
    Peer p;
    p.source = source;
    p.uid = uid;
    p.peer = std::make_unique<UiPeer>(source == REPLY_SOURCE_UI ? uiSocket() : cliSocket(), uid);
    EXPECT_TRUE(p.peer->connected());
    std::set<int32_t>& seen = source == REPLY_SOURCE_UI ? ui_seen : cli_seen;
    std::set<int32_t> before;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = seen;
    }
    p.peer->send(IPC__COMMAND__ID__Version);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (int32_t id : seen) {
        if (before.count(id) == 0) {
          p.connection = id;
          return true;
        }
      }
      return false;
    }));
    return p;
  }

  // The first server made is the UI's.
  vesk::uiipc::UiIpcServer::RequestCallback recorder() {
    std::set<int32_t>* seen = ui_made ? &cli_seen : &ui_seen;
    ui_made = true;
    return [this, seen](const uint8_t*, size_t, uid_t, int32_t connection) {
      std::lock_guard<std::mutex> lock(mutex);
      seen->insert(connection);
    };
  }

  TempDir dir;
  std::unique_ptr<vesk::uiipc::UiIpcServer> ui;
  std::unique_ptr<vesk::uiipc::UiIpcServer> cli;
  bool ui_made = false;
  std::mutex mutex;
  std::set<int32_t> ui_seen;  // the connections that sent something, per server
  std::set<int32_t> cli_seen;
};

}  // namespace vesk::test

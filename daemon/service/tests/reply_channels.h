// The service's two reply channels as a test sets them up: the CLI's reply pipe (a FIFO in a
// temporary folder, which the test reads back) and the UI socket server in the same folder, both
// attached to the service's replies. Call open() from SetUp and close() from TearDown.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "UiIpcServer.h"
#include "ipc-com.h"
#include "service-replies.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace vesk::test {

struct ReplyChannels {
  void open() {
    const std::string path = dir.file("vesk-sdp.i");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    pipe.reset(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(pipe.valid());
    queue.attach(pipe.get(), [] {});
    vesk::uiipc::UiIpcServerOptions options;
    options.runDirectory = dir.path();
    ui = std::make_unique<vesk::uiipc::UiIpcServer>([](const uint8_t*, size_t, uid_t) {}, options);
    service_replies_attach(&queue, ui.get());
  }
  void close() {
    service_replies_detach();
    if (ui) ui->stop();
    queue.detach();
  }
  std::string uiSocket() const { return vesk::uiipc::UiIpcServer::socketPath(dir.path()); }

  TempDir dir;
  UniqueFd pipe;
  PipeReplyQueue queue;
  std::unique_ptr<vesk::uiipc::UiIpcServer> ui;
};

}  // namespace vesk::test

// The IPC manager: one endpoint it listens on, outbound connections to others, connection ids
// from one counter (from 0, never reused), and the three event topics. It has no thread of its
// own; all socket work runs on the I/O context its user owns and runs.
//
// Which thread publishes: accepted connections, every message and closings caused by the peer
// or an I/O error on the I/O thread; connect's new-connection event, and the closings of
// close_connection, stop and the destructor on the caller's thread. No map lock is held while
// it publishes or calls into a connection, so subscribers may call data_send,
// close_connection and connect.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ConcurrentMap.h"
#include "IIpc.h"
#include "IpcAcceptor.h"
#include "IpcSocketConnection.h"

namespace vesk::platform::impl {

class IpcMgr : public IIpc, public std::enable_shared_from_this<IpcMgr> {
 public:
  // Use CreateIpc, which also arms the acceptor; the manager must live in a shared_ptr.
  IpcMgr(boost::asio::io_context& io, std::string name, std::shared_ptr<rt::ILogger> logger,
         IpcOptions options);
  ~IpcMgr() override;
  IpcMgr(const IpcMgr&) = delete;
  IpcMgr& operator=(const IpcMgr&) = delete;

  rt::NotificationsTopic<IpcEventNewConnection>& onNewConnection() override;
  rt::NotificationsTopic<IpcEventDataReceived>& onDataReceived() override;
  rt::NotificationsTopic<IpcEventConnectionClosed>& onConnectionClosed() override;

  int32_t connect(const std::string& service) override;
  void data_send(const int32_t& connectionId, std::string_view data) override;
  void close_connection(const int32_t& connectionId) override;
  void stop() override;

  void init_acceptor();

 private:
  using Socket = boost::asio::local::stream_protocol::socket;
  using ConnectionPtr = std::shared_ptr<IpcSocketConnection>;

  std::optional<int32_t> register_connection(Socket socket, const std::string& name,
                                             SessionType type);
  // news: whether the failure, when there is one, is the first of its kind (set there).
  std::optional<Socket> create_connected_socket(const std::string& service,
                                                std::optional<bool>& news);
  void close_all();

  // A peer that stays away is retried for as long as it does: its failure is logged at the
  // levels of a failure once, and at trace level while it repeats the same way, so an absent
  // peer costs a few lines rather than a few every retry.
  bool retrying(const std::string& service);
  // True when this failure of service is news: none was noted, or another reason was.
  bool note_failure(const std::string& service, const std::string& why);
  void note_connected(const std::string& service);

  const std::string name_;
  boost::asio::io_context& io_;
  std::shared_ptr<rt::ILogger> logger_;
  const IpcOptions options_;
  std::atomic<int32_t> next_id_{0};
  ConcurrentMap<int32_t, ConnectionPtr> connections_;
  std::shared_ptr<IpcAcceptor> acceptor_;
  rt::NotificationsTopicPublisher<IpcEventNewConnection> new_connection_;
  rt::NotificationsTopicPublisher<IpcEventDataReceived> data_received_;
  rt::NotificationsTopicPublisher<IpcEventConnectionClosed> connection_closed_;
  std::mutex failures_mutex_;
  std::map<std::string, std::string>
      failures_;  // service -> why it failed last; guarded by failures_mutex_
};

}  // namespace vesk::platform::impl

#include "IpcSocketConnection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "ipc-log.h"

namespace vesk::platform::impl {

using rt::LogLevel;

IpcSocketConnection::IpcSocketConnection(boost::asio::io_context& io, SessionType type,
                                         Socket socket, int32_t id, std::string name,
                                         std::shared_ptr<rt::ILogger> logger,
                                         ClosingFunction on_closed, DataFunction on_data,
                                         Limits limits)
    : socket_(std::move(socket)),
      reader_(limits.max_message_size),
      id_(id),
      on_closed_(std::move(on_closed)),
      on_data_(std::move(on_data)),
      name_(std::move(name)),
      logger_(std::move(logger)),
      io_(io),
      type_(type),
      max_queued_bytes_(limits.max_queued_bytes),
      read_pause_bytes_(limits.read_pause_bytes) {}

IpcSocketConnection::~IpcSocketConnection() {
  if (open_.load()) close_socket();
}

void IpcSocketConnection::start() { read_header(); }

void IpcSocketConnection::read_header() { read_part(true); }

void IpcSocketConnection::read_body() { read_part(false); }

// Each read asks for no more than the rest of the current header or body, so nothing of the
// next frame is taken from the socket before this one has been delivered.
void IpcSocketConnection::read_part(bool header) {
  auto self = shared_from_this();
  std::lock_guard lock(socket_mutex_);
  socket_.async_read_some(boost::asio::buffer(reader_.next_data(), reader_.next_size()),
                          [self, header](const boost::system::error_code& error, size_t received) {
                            self->on_read(error, received, header);
                          });
}

void IpcSocketConnection::on_read(const boost::system::error_code& error, size_t received,
                                  bool header) {
  if (error == boost::asio::error::operation_aborted) {
    if (header) {
      IPC_LOG(*logger_, LogLevel::Debug, "Aborting read_header");
    } else {
      IPC_LOG(*logger_, LogLevel::Debug, "Aborting read_body");
    }
    return;
  }
  if (error) {
    on_read_error(error);
    return;
  }
  switch (reader_.commit(received)) {
    case IpcFrameReader::Step::NeedHeader:
      read_header();
      return;
    case IpcFrameReader::Step::NeedBody:
      read_body();
      return;
    case IpcFrameReader::Step::Oversized:
      IPC_LOG(*logger_, LogLevel::Error,
              "Attempting to receive message larger than buffer. Close connection.");
      close_steps();
      return;
    case IpcFrameReader::Step::Message:
      // The view stays valid through the delivery: the body buffer is written again only by
      // the body read of a later frame, which starts after the next header.
      on_data_(IpcEventDataReceived{id_, reader_.message()});
      read_next_frame();
      return;
  }
}

// A peer that ends the connection between two frames has simply finished; one that ends it
// inside a frame cut a message short.
void IpcSocketConnection::on_read_error(const boost::system::error_code& error) {
  const bool ended =
      error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
  if (ended && reader_.between_frames()) {
    IPC_LOG(*logger_, LogLevel::Debug, "The peer closed the connection");
  } else {
    IPC_LOG(*logger_, LogLevel::Error, "encountered error: {}", error.message());
  }
  close_steps();
}

void IpcSocketConnection::read_next_frame() {
  if (read_pause_bytes_ != 0 && queued_bytes_ >= read_pause_bytes_) {
    IPC_LOG(*logger_, LogLevel::Debug, "{} bytes wait to be written: the next frame waits",
            queued_bytes_);
    reading_paused_ = true;
    return;
  }
  read_header();
}

void IpcSocketConnection::on_frame_written(size_t size) {
  IPC_LOG_IN("write_frame", *logger_, LogLevel::Verbose, "Sent {} bytes", size);
  queued_bytes_ -= size;
  write_queue_.pop_front();
  write_offset_ = 0;
  if (!write_queue_.empty()) write_frame();
  if (reading_paused_ && queued_bytes_ < read_pause_bytes_) {
    reading_paused_ = false;
    read_header();
  }
}

void IpcSocketConnection::send(std::string_view message) {
  auto frame = ipc_frame_message(message);
  auto self = shared_from_this();
  // Always queued, also on the I/O thread itself, so frames keep the order of the calls.
  boost::asio::post(
      io_, [self, frame = std::move(frame)]() mutable { self->enqueue(std::move(frame)); });
}

void IpcSocketConnection::enqueue(std::shared_ptr<std::vector<uint8_t>> frame) {
  // Sends queued before a close (its own, when the queue overflowed) have nowhere to go.
  if (!open_.load()) return;
  if (max_queued_bytes_ != 0 && !write_queue_.empty() &&
      queued_bytes_ + frame->size() > max_queued_bytes_) {
    IPC_LOG(*logger_, LogLevel::Error, "Write queue full ({} bytes waiting). Close connection.",
            queued_bytes_);
    write_queue_.clear();
    queued_bytes_ = 0;
    close_steps();
    return;
  }
  bool idle = write_queue_.empty();
  queued_bytes_ += frame->size();
  write_queue_.push_back(std::move(frame));
  if (idle) {
    write_offset_ = 0;
    write_frame();
  }
}

void IpcSocketConnection::write_frame() {
  auto self = shared_from_this();
  auto frame = write_queue_.front();
  std::lock_guard lock(socket_mutex_);
  // Writes on a stream socket are sent with MSG_NOSIGNAL, so a peer that has gone shows as a
  // write error rather than SIGPIPE.
  socket_.async_write_some(
      boost::asio::buffer(frame->data() + write_offset_, frame->size() - write_offset_),
      [self, frame](const boost::system::error_code& error, size_t written) {
        if (error == boost::asio::error::operation_aborted) {
          IPC_LOG_IN("write_frame", *self->logger_, LogLevel::Debug, "Write aborted");
          return;
        }
        // A write that completed just before the connection was closed on this thread (its
        // queue overflowed) finds the queue cleared: nothing of it is left to account for.
        if (!self->open_.load()) return;
        if (error) {
          // A peer that ended its connection with answers still on their way has gone, as a
          // peer does; any other failure is one.
          if (error == boost::asio::error::broken_pipe ||
              error == boost::asio::error::connection_reset) {
            IPC_LOG_IN("write_frame", *self->logger_, LogLevel::Debug,
                       "The peer closed the connection with {} bytes unwritten",
                       self->queued_bytes_ - self->write_offset_);
          } else {
            IPC_LOG_IN("write_frame", *self->logger_, LogLevel::Error, "Write error: {}",
                       error.message());
          }
          self->write_queue_.clear();
          self->queued_bytes_ = 0;
          self->close_steps();
          return;
        }
        self->write_offset_ += written;
        if (self->write_offset_ < frame->size()) {
          self->write_frame();
          return;
        }
        self->on_frame_written(frame->size());
      });
}

void IpcSocketConnection::close() { close_steps(); }

void IpcSocketConnection::close_steps() {
  if (!open_.exchange(false)) return;
  close_socket();
  if (on_closed_) on_closed_(IpcConnection{id_});
}

void IpcSocketConnection::close_socket() {
  std::lock_guard lock(socket_mutex_);
  if (!socket_.is_open()) {
    IPC_LOG(*logger_, LogLevel::Debug, "Attempted to close a closed socket");
    return;
  }
  boost::system::error_code error;
  socket_.shutdown(Socket::shutdown_both, error);
  if (error)
    IPC_LOG(*logger_, LogLevel::Warning, "Error shutting down socket: {}", error.message());
  // Closing withdraws the socket from the I/O context: a pending read or write completes with
  // operation_aborted.
  socket_.close(error);
  if (error) IPC_LOG(*logger_, LogLevel::Warning, "Error closing socket: {}", error.message());
}

}  // namespace vesk::platform::impl

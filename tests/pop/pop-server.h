// The test PoP's server: one client at a time over DTLS 1.2 (UDP) or TLS (TCP), the tunnel
// messages of that client, a tun device of its own, and scripted commands and faults.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "pop-wire.h"

namespace pop {

struct Options {
  bool dtls = true;
  std::string listen_address = "0.0.0.0";
  uint16_t port = 4443;
  std::string cert;
  std::string key;
  std::string chain;    // certificates sent after the leaf, in order
  std::string tun;      // tun device to create ("" for none)
  std::string control;  // FIFO of control lines ("" for none)
};

class Server {
 public:
  explicit Server(Options options) : options_(std::move(options)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool init();
  // Runs until a "quit" control line or a fatal error; returns the exit status.
  int run();

 private:
  // Transport
  bool open_listener();
  bool accept_session();
  void end_session(const char* why);
  bool send_message(const std::string& message);
  bool write_all(const std::string& bytes);
  void read_session();
  // Messages from the client
  void handle_message(uint16_t type, uint16_t sequence, const std::string& payload);
  void handle_command(const std::string& envelope);
  // Control lines and tun
  void read_control();
  void run_control(const std::string& line);
  void read_tun();
  bool open_tun();

  Options options_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int listen_fd_ = -1;  // TCP listener, or the UDP socket waiting for a first datagram
  int session_fd_ = -1;
  int tun_fd_ = -1;
  int control_fd_ = -1;
  bool quit_ = false;
  std::string stream_;  // TLS bytes not yet a whole message
  std::string control_buffer_;
  // Faults
  bool silence_ = false;
  bool duplicate_ = false;
  int loss_percent_ = 0;
  unsigned loss_seed_ = 12345;
  uint16_t send_sequence_ = 0;

 public:
  // Counters printed by the "stats" control line.
  uint64_t rx_data_ = 0;
  uint64_t tx_data_ = 0;
};

}  // namespace pop

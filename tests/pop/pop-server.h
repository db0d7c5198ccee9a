// The test PoP's server: one client at a time over DTLS 1.2 (UDP) or TLS (TCP), the tunnel
// messages of that client, a tun device of its own, and scripted commands and faults.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/vesk_os_packet_writer.h"
#include "pop-control-plane.h"
#include "pop-hello-verify.h"
#include "pop-http.h"
#include "pop-register.h"
#include "pop-tdt.h"
#include "pop-tun.h"
#include "pop-wire.h"
#include "vesk-unique.h"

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
  // Packets moved in batches both ways: TCP segments from the client merged into large tun
  // writes (pop-tun.h), and what a pass sends the client leaving together (the datagrams in
  // one sendmmsg, runs of equal size as one segmented send; the records in one write). Off,
  // every packet moves alone: one tun write, one datagram or one record's write each.
  bool merge = true;
  // With merge off: the session's datagrams or records are written by a thread of their own,
  // still one write each and in order, so that the PoP's one thread is not what bounds a fast
  // client's download (each send runs the kernel's path up to the client's socket).
  bool send_thread = false;
  // Receive and send buffers of the session socket in bytes, as set with SO_RCVBUF and
  // SO_SNDBUF (the kernel doubles them); 0 leaves the system's default.
  int receive_buffer = 8 << 20;
  int send_buffer = 8 << 20;
};

class Server {
 public:
  explicit Server(Options options);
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
  // The steps of accepting: the client's socket (a TCP accept, or the UDP socket connected to
  // the first client that is no probe), the datagram BIO below the DTLS session, and the
  // handshake with what a session that is up starts.
  bool take_client();
  BIO* datagram_bio();
  bool handshake();
  void session_up();
  void end_session(const char* why);
  void start_sender();
  bool send_message(const std::string& message);
  bool send_message(const uint8_t* message, size_t length);
  bool write_all(const uint8_t* bytes, size_t length);
  void read_session();
  // One datagram of n bytes in receive_; n more bytes of the TLS stream, false when the session
  // ended while they were handled.
  void take_datagram(int n);
  bool take_stream(int n);
  // Messages from the client
  void handle_message(uint16_t type, uint16_t sequence, const uint8_t* payload, size_t length);
  void handle_command(const std::string& envelope);
  // Control lines and tun
  void read_control();
  void run_control(const std::string& line);
  // The control lines by kind, each false for a verb it does not know or a line it refuses:
  // requests sent to the client, frames and transport events, faults and the PoP's own state,
  // and the scripts of the other routes.
  bool run_request_control(const std::string& verb, std::istringstream& in);
  bool run_wire_control(const std::string& verb, std::istringstream& in);
  bool run_fault_control(const std::string& verb, std::istringstream& in);
  bool run_script_control(const std::string& verb, std::istringstream& in);
  void send_request(uint32_t id, uint32_t corr, std::optional<std::string> payload);
  // What one pass of run() serves once poll returned.
  void serve_pass(const std::vector<pollfd>& fds, int tun_index, int control_index,
                  size_t http_from);
  void read_tun();
  bool open_tun();
  bool load_chain();
  // Worker-search probes on the DTLS port, and the datagrams that wait for their time.
  bool answer_probe();
  void send_delayed();
  int next_wait_ms() const;

  Options options_;
  vesk::ssl_ctx_ptr ctx_;
  vesk::ssl_ptr ssl_;
  // The session's sending thread (Options::send_thread), below ssl_'s writes.
  std::unique_ptr<vesk::PacketWriter> sender_;
  // The TCP listener, or the UDP socket waiting for a first datagram (then the session's).
  vesk::UniqueFd listen_fd_;
  vesk::UniqueFd accepted_fd_;  // the TCP session
  int session_fd_ = -1;         // the session's socket: one of the two above
  TunDevice tun_;
  vesk::UniqueFd control_fd_;
  bool quit_ = false;
  // Data messages go through these without allocating. Over TLS `receive_` also keeps the
  // bytes of a message not yet whole (`stream_length_` bytes from its start).
  uint8_t receive_[2 * kMaxMessage];
  // The last read of the session stopped at its bound: more may wait where no poll sees it.
  bool session_more_ = false;
  size_t stream_length_ = 0;
  uint8_t send_[kMaxMessage];
  std::string control_buffer_;
  // Faults
  bool silence_ = false;
  bool duplicate_ = false;
  int loss_percent_ = 0;
  unsigned loss_seed_ = 12345;
  uint16_t send_sequence_ = 0;
  // The worker the session's source port belongs to (-1 before a session).
  int session_worker_ = -1;
  HelloVerifyScript hello_verify_;
  RegisterScript register_;
  struct Delayed {
    int64_t due_ms;  // monotonic
    sockaddr_in to;
    std::string bytes;
  };
  std::deque<Delayed> delayed_;
  // The in-tunnel request transport's peer (pop-tdt.h): its packets never reach the tun.
  TdtPeer tdt_;
  ControlPlaneScript control_plane_;
  // HTTP over TCP on the PoP's side: the routes for in-tunnel TCP, and a browser's relay.
  HttpEndpoints http_;

 public:
  // Counters printed by the "stats" control line.
  uint64_t rx_data_ = 0;
  uint64_t tx_data_ = 0;
};

}  // namespace pop

// The PoP's side of the in-tunnel request transport, written from the packet layout alone:
// synthetic IPv4/UDP packets between the client's 169.254.1.3 and a service address, each with
// a 5-byte header (version 1, final-block flag, 16-bit little-endian block number, data/ACK
// flag) before at most 767 bytes of an HTTP message. Every block is acknowledged with the
// number of the block wanted next; the sender waits for that ACK before the next block and
// resends on a timer.
//
// Two roles: it serves the client's requests (to port 5050 of any service address) from routes
// set by path, and it sends requests of its own to the client's port 5050 and reports what
// came back. It checks what the client sends (header checksum, lengths) and says so.
//
// No clock and no socket of its own: time comes in with every call (milliseconds, any origin),
// packets leave through the send function, and faults (loss, duplication, a fixed drop
// pattern) are seeded so that a run can be repeated.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace pop {

struct TdtRequest {
  std::string method;
  std::string target;  // path and query
  std::string content_type;
  std::string body;
};

struct TdtAnswer {
  bool answer = true;  // false: nothing comes back
  int delay_ms = 0;
  bool raw = false;  // the body alone, without an HTTP head
  int status = 200;
  std::string body;
};

using TdtRoute = std::function<TdtAnswer(const TdtRequest&)>;

// An HTTP request message as the PoP reads it: the request line, the content type, and the
// bytes after the head as the body. `head_complete` says whether the head's blank line came;
// `version` and `content_length` are the request line's and that header's texts ("" when
// absent).
struct HttpRequestMessage {
  TdtRequest request;
  bool head_complete = false;
  std::string version;
  std::string content_length;
};
HttpRequestMessage read_http_request(const std::string& message);

// How a request the PoP sent to the client ended.
struct TdtResult {
  uint32_t id = 0;
  bool answered = false;  // false: given up (retries or deadline)
  int status = 0;
  std::string head;
  std::string body;
};

// FNV-1a over the bytes: how tests and the control lines name a body.
uint32_t tdt_body_sum(const std::string& bytes);
// The bytes of a test body of that size (a fixed pattern, the same everywhere).
std::string tdt_pattern_body(size_t size);

class TdtPeer {
 public:
  using Send = std::function<void(const uint8_t* packet, size_t length)>;
  using Log = std::function<void(const std::string& line)>;

  TdtPeer(Send send, Log log);

  // Takes a packet the client sent into the tunnel when it is transport traffic; false leaves
  // it to whoever else wants it.
  bool take(const uint8_t* packet, size_t length, int64_t now_ms);
  // Resends, delayed answers and deadlines that are due.
  void tick(int64_t now_ms);
  // When tick should run next; -1 for nothing pending.
  int64_t next_due_ms() const;
  // Drops every flow: they belong to the tunnel session that ended, and a finished one kept
  // to absorb late copies would take the next session's first request on the same port.
  void forget_flows() { flows_.clear(); }

  // The answer to every request for `path` (the target up to any "?"); requests without a
  // route get a 404.
  void route(const std::string& path, TdtRoute route);
  // What the routes answer to a request (a 404 where none is set).
  TdtAnswer answer(const TdtRequest& request) const;
  // Sends a request to the client's local server; the result comes through on_result. With a
  // `save_to` path the answer's body is also written there (whole, or not at all) before the
  // answer's line is logged, so that a script waiting for the line finds the file complete.
  uint32_t request(const std::string& method, const std::string& target, const std::string& body,
                   int64_t now_ms, const std::string& save_to = "");
  std::function<void(const TdtResult&)> on_result;

  // The messages an answer and a request of the PoP are sent as.
  static std::string answer_bytes(const TdtAnswer& answer);
  static std::string request_bytes(const std::string& method, const std::string& target,
                                   const std::string& body);

  // One packet of the PoP to the client (169.254.1.3), from `source` (network order).
  static std::string packet(uint32_t source, uint16_t source_port, uint16_t client_port,
                            uint16_t block, bool is_data, bool final_block, const char* data,
                            size_t length, uint16_t identification = 1);

  // Control lines after "tdt" (see the .cpp); false for an unknown one.
  bool run_control(std::istringstream& in, int64_t now_ms);

  // Retransmission timer of the PoP's own blocks, and the retries before it gives up.
  int resend_ms = 200;
  int max_retries = 10;
  // A flow that has not ended this long after it began is given up.
  int flow_deadline_ms = 30000;
  // The address the PoP's requests come from (network order), and the source port of the next.
  uint32_t request_source;
  uint16_t next_request_port = 40000;
  // Faults: a percentage of packets lost each way, every packet sent twice, every n-th packet
  // dropped each way.
  int loss_percent = 0;
  bool duplicate = false;
  int drop_every = 0;
  uint64_t served = 0;       // requests of the client handed to a route
  uint64_t bad_packets = 0;  // client packets whose headers did not check out

 private:
  struct Flow {
    bool serving;          // true: a client request to the PoP; false: a PoP request
    uint32_t service;      // the PoP's address of the flow (network order)
    uint16_t pop_port;     // 5050 when serving, else the PoP's request port
    uint16_t client_port;  // the client's port, 5050 for PoP requests
    std::string in;        // the message being received
    uint16_t next_in = 0;  // the block wanted next
    bool in_done = false;
    std::string out;       // the message being sent
    size_t out_block = 0;  // the block in flight
    bool sending = false;
    bool out_done = false;
    int retries = 0;
    int64_t resend_at = -1;
    int64_t answer_at = -1;  // a delayed answer waits for this
    int64_t deadline = -1;
    int64_t forget_at = -1;  // a finished flow stays to absorb late copies
    uint32_t id = 0;
    std::string save_to;  // a PoP request's answer body goes to this file
  };

  bool faulted_out();
  bool faulted_in();
  // The flow a client packet belongs to (the last that matches), or null; a new flow for a
  // request of the client to the service address.
  Flow* flow_of(uint32_t destination, uint16_t source_port, uint16_t destination_port);
  Flow* open_served_flow(uint32_t service, uint16_t client_port, int64_t now_ms);
  void emit(const Flow& f, uint16_t block, bool is_data, bool final_block, const char* data,
            size_t length);
  void send_block(Flow& f, int64_t now_ms);
  void ack(const Flow& f, uint16_t next);
  void on_data(Flow& f, uint16_t block, bool final_block, const char* data, size_t length,
               int64_t now_ms);
  void on_ack(Flow& f, uint16_t next, int64_t now_ms);
  void serve(Flow& f, int64_t now_ms);
  void start_answer(Flow& f, int64_t now_ms);
  void finish_request(Flow& f, bool answered);

  Send send_;
  Log log_;
  std::map<std::string, TdtRoute> routes_;
  std::vector<Flow> flows_;

  uint32_t next_request_id_ = 1;
  uint64_t count_in_ = 0;
  uint64_t count_out_ = 0;
  uint16_t identification_ = 0;
  std::mt19937 random_{4242};
};

}  // namespace pop

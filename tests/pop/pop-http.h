// Plain HTTP/1.1 over TCP on the PoP's side of the tunnel, one request per connection, for two
// kinds of peer:
//   serve  clients that speak TCP inside the tunnel (the client's in-tunnel TCP endpoint, which
//          the PoP's tun hands to its own stack): their requests are answered from the routes
//          of the in-tunnel request transport's peer (pop-tdt.h), as that transport answers;
//   relay  a browser on the PoP's side: each request goes on to the client's local server
//          through the in-tunnel request transport, and the client's answer comes back whole.
// Single-threaded: the PoP's loop polls the descriptors listed here and hands back what they
// report. Every request prints one "pop: http ..." line.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pop-tdt.h"
#include "vesk-unique.h"

namespace pop {

class HttpEndpoints {
 public:
  using Log = std::function<void(const std::string& line)>;
  // `connected` says whether a tunnel session is up (relayed requests need one).
  HttpEndpoints(TdtPeer* tdt, std::function<bool()> connected, Log log);

  // Opens a listener on address:port (bound freely: the address may be added later); false,
  // with a log line, when it cannot.
  bool listen(const std::string& address, uint16_t port, bool relay);
  // Appends the descriptors to watch; handle() takes them back with their events.
  void add_pollfds(std::vector<pollfd>* fds) const;
  void handle(const pollfd* fds, size_t count, int64_t now_ms);
  // The answer of a request relayed to the client (TdtPeer::on_result).
  void on_result(const TdtResult& result);
  // The tunnel session ended: relayed requests still waiting get 502.
  void session_ended();

 private:
  struct Connection {
    vesk::UniqueFd fd;
    bool relay = false;
    std::string in;
    std::string out;
    size_t sent = 0;
    uint32_t waiting_for = 0;  // the relayed request's id while its answer is awaited
    bool done = false;         // close once `out` is written
  };
  struct Listener {
    vesk::UniqueFd fd;
    bool relay = false;
  };

  void accept_from(const Listener& listener);
  // Reads what came; false when the connection is to be closed now.
  bool read_from(Connection& c, int64_t now_ms);
  bool write_to(Connection& c);
  void answer(Connection& c, const std::string& bytes);
  void dispatch(Connection& c, const TdtRequest& request, int64_t now_ms);

  TdtPeer* tdt_;
  std::function<bool()> connected_;
  Log log_;
  std::vector<Listener> listeners_;
  std::map<int, Connection> connections_;  // by descriptor
};

}  // namespace pop

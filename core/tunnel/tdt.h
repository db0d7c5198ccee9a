// The in-tunnel request transport: HTTP requests and answers cut into numbered blocks, each in
// one synthetic IPv4/UDP packet (tdt-packet.h) carried by a tunnel data message, and
// acknowledged block by block: the sender sends the next block only when the previous one is
// acknowledged, and a timer on the context's timer list resends or gives up. It plays both
// roles at once:
//   client: the library's requests to UDP port 5050 of a PoP service address, from source
//           ports 6666 to 10001 (one flow per request, through ITunnelHttp.h or sendRequestEx);
//   server: the PoP's requests to port 5050 of 169.254.1.3, accepted only from the PoP service
//           addresses and handed whole to the local HTTP server, whose answer goes back the
//           same way.
// Every flow that ends reports its outcome once (destroy alone ends flows silently). An answer's
// status line is read and handed to the request, which decides whether it completes it.
//
// One thread: every operation, packet and timer of a transport runs on the client thread that
// runs the tunnel loop or the registration wait, and so does the completion of a page that
// answers later (post it to the loop); nothing here takes a lock. Logs on "vesktdt".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ITunnelHttp.h"

struct tunnel_link;
struct VeskContext;

namespace vesk::vesklib {

// A message received by one flow (head and body) stays below this many bytes.
constexpr size_t TDT_RECEIVE_LIMIT = 262144;
// Requests of the PoP served at the same time; a further one is dropped until one ends.
constexpr size_t TDT_SERVER_SESSIONS_MAX = 8;
constexpr uint16_t TDT_FIRST_CLIENT_PORT = 6666;
constexpr uint16_t TDT_LAST_CLIENT_PORT = 10001;
constexpr uint32_t TDT_BLOCK_TIMEOUT_MS = 800;
constexpr uint32_t TDT_FINAL_BLOCK_TIMEOUT_MS = 800;
constexpr uint32_t TDT_RESPONSE_TIMEOUT_MS = 3000;
// Resends of a block before its flow fails (the next expiry ends it).
constexpr uint8_t TDT_MAX_RETRIES = 3;

// Time-outs of one flow in milliseconds; 0 takes the default.
struct tdt_timeouts {
  uint32_t block_ms;        // an upload block over a datagram tunnel
  uint32_t final_block_ms;  // the last upload block over a datagram tunnel
  uint32_t response_ms;     // everything else
};

// Outcome of a flow started with sendRequestEx. The completion hears the answer's status
// (HTTP_STATUS_NONE for an answer without a head) and its body, valid only during the call.
using tdt_completion_fn = void (*)(void* user_data, int32_t status, const uint8_t* body,
                                   size_t length);
using tdt_failure_fn = void (*)(void* user_data);

struct tdt_session;
// The id cancelRequest takes; a session pointer is valid only until its flow ends.
uint64_t tdt_session_request_id(const tdt_session* session);

class TDT : public ITunnelHttpRequestHandler {
 public:
  // A flow of the caller's own: GET (data becomes the query) or POST (data is the body, sent
  // as an upload; form_encoded picks the form content type over "application/binary").
  // server_address in network order, 0 for 169.254.254.253. A 2xx answer (or one without a
  // head) goes to completion, any other to failure, unless any_status hands every answer to
  // completion. Null when the request was refused (no callback follows then).
  virtual tdt_session* sendRequestEx(tunnel_link* context, uint32_t server_address,
                                     const char* path, bool is_get, const void* data,
                                     size_t data_length, bool upload, bool form_encoded,
                                     void* user_data, tdt_completion_fn completion,
                                     tdt_failure_fn failure, const tdt_timeouts* timeouts,
                                     bool any_status) = 0;
  // A packet for 169.254.1.3 from UDP port 5050 (an answer to one of our flows), or to port
  // 5050 (the PoP's request), starting at its IPv4 header. 0 when it ended its flow, 1
  // otherwise (also when it was dropped).
  virtual int handleClient(tunnel_link* context, const uint8_t* packet, size_t length) = 0;
  virtual int handleServer(tunnel_link* context, const uint8_t* packet, size_t length) = 0;
  // Advances the context's timer list by the time that passed, running what is due (for the
  // registration wait, which runs before the loop drives the list).
  virtual void handleTimers(long elapsed_sec, long elapsed_usec) = 0;
  // Ends the client flow of that id: the request is cancelled and hears onFailure.
  virtual void cancelRequest(uint64_t request_id) = 0;
  // Ends every flow as failed.
  virtual void closeAll() = 0;
};

// The transport of one library context: `link` is the tunnel record its packets go through
// and whose timer list it takes at init; `http_context` is handed to the local HTTP server's
// pages (may be null). Delete it before the timer list it was initialised with.
std::unique_ptr<TDT> createTdt(tunnel_link* link, VeskContext* http_context);

}  // namespace vesk::vesklib

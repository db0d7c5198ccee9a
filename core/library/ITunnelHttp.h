// The interfaces both in-tunnel transports implement (the datagram transport and the TCP
// endpoint), and that every control-plane request and the local HTTP server program against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vesk-chunked-buf.h"

struct HttpRequestParser;
struct tunnel_link;

namespace vesk::vesklib {

// Request states; plain integers so that transports and requests can store them as such.
enum HttpRequestState : int32_t {
  HTTP_REQUEST_CREATED = 0,
  HTTP_REQUEST_SENT = 1,
  HTTP_REQUEST_COMPLETED = 2,
  HTTP_REQUEST_CANCELLED = 3,
  HTTP_REQUEST_FAILED = 4,
  HTTP_REQUEST_ABORTED = 5,
};

// The status of an answer that came without an HTTP head (a raw protobuf answer).
constexpr int32_t HTTP_STATUS_NONE = 0;

// A 2xx status, or an answer without a head.
inline bool httpStatusIsSuccess(int32_t status) {
  return status == HTTP_STATUS_NONE || (status >= 200 && status < 300);
}

enum HttpRequestMethod : int32_t {
  HTTP_METHOD_GET = 1,
  HTTP_METHOD_POST = 2,
};

class IHttpRequest;

class IHttpRequestCallback {
 public:
  virtual ~IHttpRequestCallback() = default;
  // Called once on success; the body is valid only during the call.
  virtual void onCompletion(IHttpRequest& request, const uint8_t* body, size_t length) = 0;
  // Called once on failure, cancellation or abort; the request's state tells which.
  virtual void onFailure(IHttpRequest& request) = 0;
};

class IHttpRequest {
 public:
  virtual ~IHttpRequest() = default;
  // IPv4 in network order; 0 means the default service address 169.254.254.253.
  virtual uint32_t serverAddress() const = 0;
  virtual int32_t method() const = 0;
  virtual IHttpRequestCallback* callback() const = 0;
  virtual int32_t state() const = 0;
  virtual void setState(int32_t state) = 0;
  // The path with any query string.
  virtual std::string_view path() const = 0;
  // Empty means the transport's default.
  virtual std::string_view contentType() const = 0;
  virtual size_t bodySize() const = 0;
  virtual const uint8_t* body() const = 0;
  // The transport reads the status line of the answer and asks the request whether it takes an
  // answer with that status: yes, and the status is stored and onCompletion follows with the
  // body; no, and the request fails. Requests whose answers carry their result in the body
  // whatever the status take every status and read it in onCompletion.
  virtual bool acceptsStatus(int32_t status) const = 0;
  virtual int32_t responseStatus() const = 0;
  virtual void setResponseStatus(int32_t status) = 0;
};

class ITunnelHttpRequestHandler {
 public:
  virtual ~ITunnelHttpRequestHandler() = default;
  // Answers the request id, or 0 when the request was not started (it is then in state 4 and
  // no callback follows). The transport keeps its own reference while the flow runs.
  virtual uint64_t sendRequestAsync(std::shared_ptr<IHttpRequest> request) = 0;
  virtual int init() = 0;
  virtual void destroy() = 0;
};

// The client half of the datagram transport (core/tunnel's TDT), as the library context holds
// it and tunnel connect drives it while it reads the tunnel itself, before the loop runs: the
// packets that come from the PoP's request port, the transport's timers, and the end of every
// flow.
class ITunnelDatagramClient : public ITunnelHttpRequestHandler {
 public:
  // A packet for 169.254.1.3 from UDP port 5050 through the tunnel of `link` (an answer to one
  // of our flows), starting at its IPv4 header; 0 when it ended its flow, 1 otherwise (also
  // when it was dropped).
  virtual int handleClient(tunnel_link* link, const uint8_t* packet, size_t length) = 0;
  // Advances the transport's timers (the context's timer list) by the time elapsed, running
  // what is due (for the registration wait, which runs before the loop drives the list).
  virtual void handleTimers(long elapsed_sec, long elapsed_usec) = 0;
  // Ends every flow as failed.
  virtual void closeAll() = 0;
};

// The in-tunnel TCP endpoint (lwIP on 169.254.1.3): an HTTP server on port 80 whose requests
// go to the local HTTP server, and HTTP/1.1 client connections that carry the library's
// requests to port 80 of a PoP service address. The tunnel loop feeds it the TCP packets for
// 169.254.1.3 and runs its timers; every call is made on the client thread.
class VeskLwip : public ITunnelHttpRequestHandler {
 public:
  virtual bool isInitialized() const = 0;
  // One IPv4 packet for 169.254.1.3, starting at its header.
  virtual void inputPacket(const uint8_t* packet, size_t length) = 0;
  // The loop's wait in ms, lowered to the endpoint's next timer (+1 ms); a negative current
  // value means no limit.
  virtual int nextTimeoutMs(int current_timeout_ms) = 0;
  // Runs the endpoint's timers that are due.
  virtual void processTimeouts() = 0;
};

// One request received from the PoP and served by the local HTTP server.
class IHttpServerSession {
 public:
  virtual ~IHttpServerSession() = default;
  virtual const HttpRequestParser& request() const = 0;
  virtual void sendResponse(buf_chain_ptr response) = 0;
  // True while a handler will answer later.
  virtual void setResponsePending(bool pending) = 0;
};

// The fields every request shares; the derived class sets callback_ to its own callback part.
class HttpRequestBase : public IHttpRequest {
 public:
  uint32_t serverAddress() const override { return serverAddress_; }
  IHttpRequestCallback* callback() const override { return callback_; }
  int32_t state() const override { return state_; }
  void setState(int32_t state) override { state_ = state; }
  std::string_view path() const override { return path_; }
  std::string_view contentType() const override { return {}; }
  size_t bodySize() const override { return 0; }
  const uint8_t* body() const override { return nullptr; }
  // A request expects success unless it says otherwise.
  bool acceptsStatus(int32_t status) const override { return httpStatusIsSuccess(status); }
  int32_t responseStatus() const override { return responseStatus_; }
  void setResponseStatus(int32_t status) override { responseStatus_ = status; }

 protected:
  IHttpRequestCallback* callback_ = nullptr;
  int32_t state_ = HTTP_REQUEST_CREATED;
  std::string path_;
  uint32_t serverAddress_ = 0;
  int32_t responseStatus_ = HTTP_STATUS_NONE;
};

class HttpGetRequest : public HttpRequestBase {
 public:
  int32_t method() const override { return HTTP_METHOD_GET; }
};

class HttpPostRequest : public HttpRequestBase {
 public:
  int32_t method() const override { return HTTP_METHOD_POST; }
  std::string_view contentType() const override { return "application/binary"; }
};

}  // namespace vesk::vesklib

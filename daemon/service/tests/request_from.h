// The reply context of a request from one of the daemon's sockets, open for as long as it lives,
// as the dispatcher opens it around a handler: for tests that call a handler directly and look
// at the answer it gives that socket.
#pragma once

#include <sys/types.h>

#include "service-replies.h"

namespace vesk::service_test {

class RequestFrom {
 public:
  RequestFrom(int source, uid_t uid) {
    service_reply_context_begin(reply_target{source, -1, uid, true}, 0);
  }
  ~RequestFrom() { service_reply_context_end(); }
  RequestFrom(const RequestFrom&) = delete;
  RequestFrom& operator=(const RequestFrom&) = delete;
};

}  // namespace vesk::service_test

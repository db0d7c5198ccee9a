// Pages of the local HTTP server that the transport's tests ask through the PoP: "sized"
// answers n bytes of the test pattern (?n=N) and keeps the sum of the request's body; "later"
// goes pending and leaves its response to the test.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk-http-server.h"

namespace vesk::tdt_test {

extern std::atomic<int> g_sized_calls;
extern std::string g_sized_request_sum;  // of the last call, on the thread that served it
extern std::vector<vesk::http::Response*> g_later;

std::string hex32(uint32_t value);

}  // namespace vesk::tdt_test

// Set-up shared by the tests of the HTTP wrappers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "https_server.h"
#include "vesk-curl-internal.h"
#include "vesk-curl.h"

namespace curl_test {

// Global libcurl state for the process and trust in the test CA only.
inline void init_with_test_ca(const vesk::test::HttpsServer& server) {
  static bool done = [] {
    vesk_curl_global_init();
    return true;
  }();
  (void)done;
  // Verbose lines carry URLs: tests see every line that could leak a query.
  log_level_store(&g_veskcurl_ld.level, LOG_LEVEL_VERBOSE);
  vesk_curl_set_ca_file(server.ca_file().c_str());
}

inline vesk::test::HttpResponse answer(int status, std::string body = "",
                                       vesk::test::HttpHeaders headers = {}) {
  vesk::test::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

}  // namespace curl_test

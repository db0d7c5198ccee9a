// Set-up shared by the tests of the HTTP wrappers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <fstream>
#include <string>

#include "https_server.h"
#include "vesk-curl-internal.h"
#include "vesk-curl.h"
#include "vesk-unique.h"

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

// Whether a thread of this process is asleep in the kernel (state S): the sign that code with
// no other signal of its own has reached a wait.
inline bool thread_is_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may hold blanks; the state follows its closing one.
  size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Frees what a request left in a body record and empties the record.
inline void drop_body(memory_struct* chunk) {
  vesk::malloc_ptr<char> received(chunk->memory);
  *chunk = {nullptr, 0};
}

inline vesk::test::HttpResponse answer(int status, std::string body = "",
                                       vesk::test::HttpHeaders headers = {}) {
  return vesk::test::http_answer(status, std::move(body), std::move(headers));
}

}  // namespace curl_test

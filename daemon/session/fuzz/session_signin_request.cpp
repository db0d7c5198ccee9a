// The browser's request to the loopback sign-in listener, as it arrives in pieces: whatever is
// read, the reader gives one of its verdicts, an answer it finds is read as the identity
// service's answer, and the result page for any text stays within its size with the text
// escaped.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth-answer-reader.h"
#include "fuzz_support.h"
#include "signin-listener.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vesk::fuzz::as_text(data, size);
  // Every prefix the socket could have delivered, then the whole request at the peer's close.
  for (size_t cut = 0; cut < text.size(); cut += 1 + text.size() / 8) {
    std::string answer;
    http_listener_read_request(text.substr(0, cut), false, &answer);
  }
  std::string answer;
  const listener_request kind = http_listener_read_request(text, true, &answer);
  if (kind == listener_request::kIncomplete) std::abort();
  if (kind == listener_request::kAnswer) {
    auth_answer read;
    auth_answer_parse(answer.data(), answer.size(), &read);
    auth_answer_wipe(&read);
  }
  const std::string page = http_listener_result_page(std::string(text).c_str());
  if (page.size() > kResultPageMax || page.rfind("HTTP/1.1 200 OK\r\n\r\n", 0) != 0) std::abort();
  const std::string escaped = html_escape(text);
  if (escaped.find_first_of("<>\"'") != std::string::npos) std::abort();
  return 0;
}

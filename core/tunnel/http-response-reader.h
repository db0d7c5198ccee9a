// The reader of one HTTP/1.1 answer that arrives in pieces over a TCP connection of the
// in-tunnel TCP endpoint: interim 1xx answers (other than 101) are passed over, the final
// answer's status and body are kept, and bytes after its end are ignored.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HttpResponseReader {
  enum : int32_t { READING = 0, COMPLETE = 1, FAILED = 2 };

  http_parser parser;
  std::vector<uint8_t> body;
  uint32_t status = 0;  // of the final answer, once complete
  int32_t state = READING;
  // Why it failed: the parser's error name, or the text of an exception that stopped it.
  std::string error;
  bool exception = false;  // the failure was an exception while storing the body

  void init();
  // Answers the state after these bytes.
  int32_t feed(const void* data, size_t length);
  // The connection ended: an answer that runs to the end of the stream is complete now.
  int32_t finish();
};

/*
 * Splits a received answer into status and body without copying. http_answer_read looks for the
 * "HTTP/" start and the blank line, then lets http-parser check the head alone, and the callback
 * reports through a flag that the head was complete. The body pointer refers to the caller's
 * bytes, which must outlive the result.
 */
#include "vesk-http-answer.h"

#include <http_parser.h>

#include <cstring>
#include <string_view>

#include "ITunnelHttp.h"

namespace {

// Reports through the bool behind parser->data. The pause leaves an error code in the parser even
// for a good head, so the flag is what http_answer_read tests, not the parser's result.
int on_headers_complete(http_parser* parser) {
  *static_cast<bool*>(parser->data) = true;
  http_parser_pause(parser, 1);  // the status is all that is wanted of the head
  return 0;
}

}  // namespace

http_answer http_answer_read(const uint8_t* data, size_t length) {
  http_answer answer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), length);
  // substr shortens itself on short input, so an answer of fewer than five bytes, even an empty
  // one, counts as all body.
  if (bytes.substr(0, 5) != "HTTP/") {
    answer.readable = true;
    answer.status = vesk::vesklib::HTTP_STATUS_NONE;
    answer.body = data;
    answer.body_length = length;
    return answer;
  }
  const size_t blank = bytes.find("\r\n\r\n");
  // No blank line means the head has no end; the default result goes back, with `readable` false.
  if (blank == std::string_view::npos) return answer;
  // The four bytes of the blank line belong to the head. For "HTTP/1.1 200 OK\r\n\r\nabc" the
  // match is at 15, the head is 19 bytes long and the body is the last 3 of 22.
  const size_t head_length = blank + 4;

  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_headers_complete = on_headers_complete;
    return s;
  }();
  bool head_done = false;
  http_parser parser;
  http_parser_init(&parser, HTTP_RESPONSE);
  parser.data = &head_done;
  // Only the head is passed in, so body bytes never reach the parser, whatever they contain.
  http_parser_execute(&parser, &settings, bytes.data(), head_length);
  // A malformed head never reaches the callback, so the flag stays false and the answer is
  // returned as unreadable.
  if (!head_done) return answer;
  answer.readable = true;
  answer.status = int32_t(parser.status_code);
  answer.body = data + head_length;
  answer.body_length = length - head_length;
  return answer;
}

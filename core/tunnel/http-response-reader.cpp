/*
 * Feeds the pieces of one HTTP answer to http_parser and turns its callbacks and error number into
 * READING, COMPLETE or FAILED. init must come first; feed then takes the bytes and finish reports
 * the end of the stream, while the callbacks write to the reader through the parser's data
 * pointer. Once the state has left READING, later calls return it without parsing.
 */
#include "http-response-reader.h"

#include <exception>

namespace {

HttpResponseReader* reader_of(http_parser* p) { return static_cast<HttpResponseReader*>(p->data); }

int on_body(http_parser* p, const char* at, size_t length) {
  HttpResponseReader* reader = reader_of(p);
  try {
    reader->body.insert(reader->body.end(), reinterpret_cast<const uint8_t*>(at),
                        reinterpret_cast<const uint8_t*>(at) + length);
    return 0;
  } catch (const std::exception& e) {
    reader->error = e.what();
  } catch (...) {
    reader->error = "unknown exception";
  }
  // The flag makes feed keep the text stored above; the nonzero return stops the parser with a
  // callback error whose name would otherwise replace it.
  reader->exception = true;
  return 1;
}

int on_message_complete(http_parser* p) {
  const unsigned status = p->status_code;
  // An interim answer (100 Continue, 102 Processing) is followed by the real one; 101 ends
  // HTTP on this connection, so it is the answer.
  if (status / 100 == 1 && status != 101) return 0;
  HttpResponseReader* reader = reader_of(p);
  reader->status = status;
  reader->state = HttpResponseReader::COMPLETE;
  // Pausing keeps the parser from reading past this answer. It leaves HPE_PAUSED as the error,
  // which feed and finish ignore because the state is already COMPLETE.
  http_parser_pause(p, 1);
  return 0;
}

const http_parser_settings& parser_settings() {
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
  }();
  return settings;
}

}  // namespace

void HttpResponseReader::init() {
  body.clear();
  status = 0;
  state = READING;
  error.clear();
  exception = false;
  http_parser_init(&parser, HTTP_RESPONSE);
  // The callbacks find the reader by this address, so it must not be moved or copied while it is
  // being fed.
  parser.data = this;
}

int32_t HttpResponseReader::feed(const void* data, size_t length) {
  if (state != READING) return state;
  // A zero length means the end of the stream to the parser; only finish() says that.
  if (length == 0) return state;
  http_parser_execute(&parser, &parser_settings(), static_cast<const char*>(data), length);
  const auto err = HTTP_PARSER_ERRNO(&parser);
  if (state == READING && err != HPE_OK) {
    if (!exception) error = http_errno_name(err);
    state = FAILED;
  }
  return state;
}

int32_t HttpResponseReader::finish() {
  if (state != READING) return state;
  // A stream that ended before any byte of an answer is no parser error, so READING can still be
  // returned.
  http_parser_execute(&parser, &parser_settings(), nullptr, 0);
  const auto err = HTTP_PARSER_ERRNO(&parser);
  if (state == READING && err != HPE_OK) {
    error = http_errno_name(err);
    state = FAILED;
  }
  return state;
}

// The web probes' response reader on any bytes, the parser every exchange reads with (its head
// and body limits): the first byte says how large the reads are that the rest arrives in, then
// the end of the stream. A body never grows past its limit, a parser that failed stays failed,
// and a finished response goes on through the probe's reading of it (a redirect's Location)
// and the redirect rule.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdlib>
#include <string>

#include "HTTPBase.h"
#include "HTTPRequest.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  const std::string_view stream = vesk::fuzz::as_text(data + 1, size - 1);

  vesk::dem::ResponseParser parser;
  vesk::dem::limitResponseParser(parser);
  std::string buffered;
  boost::system::error_code error;
  bool broken = false;
  for (size_t at = 0; at < stream.size() && !broken && !parser.is_done(); at += chunk) {
    buffered.append(stream.substr(at, chunk));
    while (!buffered.empty() && !parser.is_done()) {
      const size_t used = parser.put(boost::asio::buffer(buffered), error);
      buffered.erase(0, used);
      if (error == http::error::need_more) break;
      if (error) {
        broken = true;
        break;
      }
    }
    if (parser.get().body().size() > vesk::dem::kResponseBodyLimit) abort();
  }
  if (!broken && !parser.is_done()) {
    parser.put_eof(error);
    broken = static_cast<bool>(error);
  }
  if (broken) {
    if (parser.is_done()) abort();
    return 0;
  }
  if (!parser.is_done()) return 0;
  vesk::dem::ResponseEx response;
  response.response = parser.release();
  if (response.response.result_int() > 999) abort();
  const auto result = vesk::dem::HTTPProbeBase::handleResponse(response);
  if (!result.location) return 0;
  const unsigned status = response.response.result_int();
  if (status < 300 || status > 399 || result.location->empty()) abort();
  vesk::dem::HTTPProbeBase::RequestTarget from;
  from.host = "probe.test";
  from.target = "/a/b?c";
  vesk::dem::HTTPProbeBase::parseLocation(from, *result.location);
  return 0;
}

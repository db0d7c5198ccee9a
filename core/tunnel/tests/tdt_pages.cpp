#include "tdt_pages.h"

#include <cstdio>

#include "pop-tdt.h"

namespace vesk::tdt_test {

std::atomic<int> g_sized_calls{0};
std::string g_sized_request_sum;
std::vector<vesk::http::Response*> g_later;

std::string hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%08x", value);
  return text;
}

namespace {

void sized_page(VeskContext*, const vesk::http::Request& req, vesk::http::Response& res) {
  g_sized_calls++;
  const std::vector<uint8_t>& body = req.parsed->body;
  g_sized_request_sum = hex32(pop::tdt_body_sum(std::string(body.begin(), body.end())));
  size_t n = 0;
  for (const auto& arg : req.args) {
    if (arg.name == "n") n = std::stoul(arg.value);
  }
  const std::string answer = pop::tdt_pattern_body(n);
  res.contentType = CONTENT_TYPE_APPLICATION_BINARY;
  vesk_http_res_append(&res, answer.data(), answer.size());
}

void later_page(VeskContext*, const vesk::http::Request&, vesk::http::Response& res) {
  vesk_http_res_set_pending(&res);
  g_later.push_back(&res);
}

const vesk::http::HandlerRegistrar kPages("tdt-test",
                                          {{"sized", CONTENT_TYPE_APPLICATION_BINARY, sized_page},
                                           {"later", CONTENT_TYPE_TEXT_PLAIN, later_page}});

}  // namespace

}  // namespace vesk::tdt_test

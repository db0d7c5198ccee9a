#include "pop-register.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <cstdio>

#include "pop-wire.h"

namespace pop {

namespace {

uint32_t address(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

int64_t now_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace

RegisterReply answer_registration(const std::string& request, const RegisterScript& script,
                                  int worker_id) {
  std::printf("pop: register request %s\n", hex(request).c_str());
  const auto fields = parse_fields(request);
  if (!fields) {
    std::printf("pop: register request does not parse\n");
  } else {
    std::string numbers;
    for (const Field& f : *fields) numbers += (numbers.empty() ? "" : ",") + std::to_string(f.number);
    std::printf("pop: register request fields %s\n", numbers.c_str());
  }
  RegisterReply reply;
  reply.delay_ms = script.delay_ms;
  reply.status = script.status;
  Writer w;
  switch (script.mode) {
    case RegisterScript::kSilent:
      return reply;
    case RegisterScript::kUnreadable:
      // A length-delimited field whose length runs past the end.
      reply.answer = true;
      reply.body = std::string("\x32\x7f", 2) + "short";
      return reply;
    case RegisterScript::kRefuse:
      w.varint(5, uint32_t(script.result));
      if (!script.result_msg.empty()) w.bytes(6, script.result_msg);
      break;
    case RegisterScript::kSuccess:
      w.varint(1, 0).varint(2, address(script.ip)).varint(3, address(script.dns1));
      w.varint(4, address(script.dns2)).varint(5, 0);
      if (!script.domain.empty()) w.bytes(7, script.domain);
      if (!script.range_from.empty() && !script.range_to.empty()) {
        w.varint(8, address(script.range_from)).varint(9, address(script.range_to));
      }
      w.bytes(11, script.pop_name).varint(12, script.pop_id).bytes(13, script.pop_group);
      if (worker_id >= 0) w.varint(14, uint32_t(worker_id));
      w.varint(16, address("10.99.0.1")).varint(17, uint64_t(now_ms()));
      break;
  }
  reply.answer = true;
  reply.body = w.str();
  return reply;
}

bool run_register_control(std::istringstream& in, RegisterScript* script) {
  std::string what;
  in >> what;
  if (what == "success") {
    script->mode = RegisterScript::kSuccess;
  } else if (what == "refuse") {
    script->mode = RegisterScript::kRefuse;
    in >> script->result;
    script->result_msg.clear();
    std::getline(in >> std::ws, script->result_msg);
  } else if (what == "unreadable") {
    script->mode = RegisterScript::kUnreadable;
  } else if (what == "silent") {
    script->mode = RegisterScript::kSilent;
  } else if (what == "delay") {
    in >> script->delay_ms;
  } else if (what == "status") {
    in >> script->status;
  } else if (what == "pop") {
    in >> script->pop_name >> script->pop_id >> script->pop_group;
  } else if (what == "range") {
    in >> script->range_from >> script->range_to;
    if (script->range_from == "none") script->range_from.clear();
  } else {
    return false;
  }
  return true;
}

}  // namespace pop

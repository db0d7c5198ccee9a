// The in-tunnel request transport against the test PoP's peer of it, in process on the rig's
// clock: requests both ways under loss and duplication, the time-outs and resends, what an
// answer's status does to a request, and what the server side refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ITunnelHttp.h"
#include "tdt_pages.h"
#include "tdt_rig.h"
#include "vesk-errors.h"
#include "vesk-http-server.h"
#include "vesk-pop-services.h"

namespace {

using vesk::tdt_test::g_later;
using vesk::tdt_test::g_sized_calls;
using vesk::tdt_test::g_sized_request_sum;
using vesk::tdt_test::GetProbe;
using vesk::tdt_test::hex32;
using vesk::tdt_test::PostProbe;
using vesk::tdt_test::Probe;
using vesk::tdt_test::TdtRig;
using namespace vesk::vesklib;

// The body size that makes a message of `total` bytes under a head whose length depends on it.
template <typename Head>
size_t body_for_message(size_t total, Head head) {
  for (size_t body = total + 1; body-- > 0;) {
    if (head(body).size() + body == total) return body;
  }
  ADD_FAILURE() << "no body makes a message of " << total << " bytes";
  return 0;
}

std::string client_post_head(size_t body) {
  return "POST /tdt/sized HTTP/1.1\r\nHost: 169.254.254.253:5050\r\n"
         "Content-Type: application/binary\r\nContent-Length: " +
         std::to_string(body) + "\r\nAccept: */*\r\n\r\n";
}
std::string pop_answer_head(size_t body) {
  pop::TdtAnswer a;
  a.body.assign(body, 'x');
  const std::string message = pop::TdtPeer::answer_bytes(a);
  return message.substr(0, message.size() - body);
}

// Messages of these sizes: a head alone, exactly one block, one byte over, the largest a flow
// may receive.
struct SizeCase {
  const char* name;
  size_t message;  // 0: no body at all
};
const SizeCase kSizes[] = {
    {"empty body", 0}, {"one block", 767}, {"one byte over", 768}, {"largest", 262143}};

struct FaultCase {
  const char* name;
  int loss_percent;
  bool duplicate;
  int drop_every;
  bool every_request_completes;  // false: random loss may exhaust a block's retries
};
const FaultCase kFaults[] = {
    {"clean", 0, false, 0, true},
    {"duplicated", 0, true, 0, true},
    {"every 5th lost", 0, false, 5, true},
    {"10% lost and duplicated", 10, true, 0, false},
};

// Runs a check for every size on a rig with every fault.
void for_each_fault_and_size(
    const std::function<void(const FaultCase&, const SizeCase&, TdtRig&)>& check) {
  for (const FaultCase& fault : kFaults) {
    for (const SizeCase& size : kSizes) {
      SCOPED_TRACE(std::string(fault.name) + ", " + size.name);
      TdtRig rig;
      rig.pop.loss_percent = fault.loss_percent;
      rig.pop.duplicate = fault.duplicate;
      rig.pop.drop_every = fault.drop_every;
      check(fault, size, rig);
    }
  }
}

// The body of a message of that size case under a head that depends on the body's length.
template <typename Head>
size_t body_for(const SizeCase& size, Head head) {
  return size.message == 0 ? 0 : body_for_message(size.message, head);
}

TEST(Tdt, ClientRequestsCompleteOnceUnderLossAndDuplication) {
  for_each_fault_and_size([](const FaultCase& fault, const SizeCase& size, TdtRig& rig) {
    const size_t request_body = body_for(size, client_post_head);
    const size_t answer_body = body_for(size, pop_answer_head);
    rig.pop.route("/tdt/sized", [&](const pop::TdtRequest&) {
      pop::TdtAnswer a;
      a.body = pop::tdt_pattern_body(answer_body);
      return a;
    });
    const std::string body = pop::tdt_pattern_body(request_body);
    auto request = std::make_shared<PostProbe>("/tdt/sized", body);
    const uint64_t id = rig.tdt->sendRequestAsync(request);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(request->state(), HTTP_REQUEST_SENT);
    rig.run([&] { return request->ended(); });
    rig.run([] { return false; });  // let every resend and late copy play out

    EXPECT_EQ(request->completions + request->failures, 1);
    EXPECT_LE(rig.pop.served, 1u);
    if (request->completions == 1) {
      EXPECT_EQ(request->end_state, HTTP_REQUEST_COMPLETED);
      EXPECT_EQ(request->responseStatus(), 200);
      EXPECT_TRUE(request->answer == pop::tdt_pattern_body(answer_body));
      ASSERT_EQ(rig.pop_lines("tdt request POST").size(), 1u);
      EXPECT_NE(rig.pop_lines("tdt request POST")[0].find("bytes " + std::to_string(request_body) +
                                                          " sum " + hex32(pop::tdt_body_sum(body))),
                std::string::npos);
    } else {
      EXPECT_EQ(request->end_state, HTTP_REQUEST_FAILED);
    }
    if (fault.every_request_completes) {
      EXPECT_EQ(request->completions, 1);
      // The blocks the request went out in: full ones, the last one final, none empty
      // behind a full one.
      std::vector<uint16_t> numbers;
      size_t bytes = 0;
      bool final_seen = false;
      for (const tdt_packet& b : rig.data_blocks_from(TDT_FIRST_CLIENT_PORT)) {
        if (!numbers.empty() && numbers.back() == b.block_number) continue;  // a resend
        numbers.push_back(b.block_number);
        bytes += b.payload_length;
        final_seen = b.is_final_block;
        EXPECT_EQ(b.payload_length, final_seen ? b.payload_length : TDT_BLOCK_PAYLOAD);
      }
      EXPECT_TRUE(final_seen);
      EXPECT_EQ(bytes, client_post_head(request_body).size() + request_body);
      EXPECT_EQ(numbers.size(), (bytes + TDT_BLOCK_PAYLOAD - 1) / TDT_BLOCK_PAYLOAD);
    }
  });
}

std::string local_answer_head(size_t body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/binary\r\nContent-Length: " +
         std::to_string(body) + "\r\nConnection: close\r\n\r\n";
}

TEST(Tdt, PopRequestsToTheLocalServerCompleteOnceUnderLossAndDuplication) {
  for_each_fault_and_size([](const FaultCase& fault, const SizeCase& size, TdtRig& rig) {
    const size_t answer_body = body_for(size, local_answer_head);
    const std::string target = "/tdt-test/sized?n=" + std::to_string(answer_body);
    const size_t request_body = body_for(size, [&](size_t n) {
      const std::string message = pop::TdtPeer::request_bytes("POST", target, std::string(n, 'x'));
      return message.substr(0, message.size() - n);
    });
    const std::string body = pop::tdt_pattern_body(request_body);
    std::vector<pop::TdtResult> results;
    rig.pop.on_result = [&](const pop::TdtResult& r) { results.push_back(r); };
    g_sized_calls = 0;
    rig.pop.request("POST", target, body, rig.now_ms);
    rig.run([&] { return !results.empty(); });
    rig.run([] { return false; });

    ASSERT_EQ(results.size(), 1u);
    EXPECT_LE(g_sized_calls, 1);
    if (results[0].answered) {
      EXPECT_EQ(g_sized_calls, 1);
      EXPECT_EQ(g_sized_request_sum, hex32(pop::tdt_body_sum(body)));
      EXPECT_EQ(results[0].status, 200);
      EXPECT_TRUE(results[0].body == pop::tdt_pattern_body(answer_body));
    }
    if (fault.every_request_completes) {
      EXPECT_TRUE(results[0].answered);
      size_t bytes = 0;
      for (const tdt_packet& b : rig.data_blocks_from(TDT_PORT)) {
        bytes = std::max(bytes, size_t(b.block_number) * TDT_BLOCK_PAYLOAD + b.payload_length);
      }
      EXPECT_EQ(bytes, local_answer_head(answer_body).size() + answer_body);
    }
  });
}

// ---- time-outs and resends ----

struct ExOutcome {
  TdtRig* rig = nullptr;
  int completions = 0;
  int failures = 0;
  int32_t status = -1;
  std::string body;
  int64_t ended_ms = -1;
};
void ex_completion(void* user_data, int32_t status, const uint8_t* body, size_t length) {
  auto* o = static_cast<ExOutcome*>(user_data);
  o->completions++;
  o->status = status;
  o->body.assign(reinterpret_cast<const char*>(body), length);
  o->ended_ms = o->rig->now_ms;
}
void ex_failure(void* user_data) {
  auto* o = static_cast<ExOutcome*>(user_data);
  o->failures++;
  o->ended_ms = o->rig->now_ms;
}

std::vector<int64_t> send_times(const TdtRig& rig) {
  std::vector<int64_t> out;
  for (const auto& p : rig.client_sent) out.push_back(p.at_ms);
  return out;
}

TEST(Tdt, ResendsAndTimeOutsOfAPopThatHearsNothing) {
  const tdt_timeouts custom{100, 250, 1000};
  struct Case {
    const char* name;
    int tcp;
    bool is_get;
    size_t body;
    const tdt_timeouts* timeouts;
    std::vector<int64_t> sent_at;
    int64_t failed_at;
  } cases[] = {
      // An upload block is sent four times; the fourth expiry ends the flow.
      {"final block, defaults", 0, false, 10, nullptr, {0, 800, 1600, 2400}, 3200},
      {"final block", 0, false, 10, &custom, {0, 250, 500, 750}, 1000},
      {"first of several blocks", 0, false, 2000, &custom, {0, 100, 200, 300}, 400},
      // Over TCP the tunnel does not lose blocks: uploads wait the response time-out.
      {"upload over tcp", 1, false, 2000, &custom, {0, 1000, 2000, 3000}, 4000},
      // A request that is not uploading is never resent.
      {"get", 0, true, 0, &custom, {0}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdtRig rig(c.tcp);
    rig.pop.drop_every = 1;  // nothing reaches the peer, nothing comes back
    ExOutcome outcome;
    outcome.rig = &rig;
    const std::string data(c.body, 'd');
    tdt_session* s = rig.tdt->sendRequestEx(
        &rig.link, 0, "/tdt/none", c.is_get, c.is_get ? nullptr : data.data(), data.size(),
        !c.is_get, false, &outcome, ex_completion, ex_failure, c.timeouts, false);
    ASSERT_NE(s, nullptr);
    rig.run([] { return false; });
    EXPECT_EQ(send_times(rig), c.sent_at);
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.completions, 0);
    EXPECT_EQ(outcome.ended_ms, c.failed_at);
  }
}

TEST(Tdt, AnswerThatNeverComesEndsTheRequestOnce) {
  // A GET fails at the first response time-out; a POST whose upload was acknowledged waits
  // four times the response time-out for the first block of the answer.
  for (const bool is_get : {true, false}) {
    SCOPED_TRACE(is_get ? "get" : "post");
    TdtRig rig;
    rig.pop.route("/tdt/silent", [](const pop::TdtRequest&) {
      pop::TdtAnswer a;
      a.answer = false;
      return a;
    });
    int64_t ended_at = -1;
    std::shared_ptr<IHttpRequest> request;
    if (is_get) {
      request = std::make_shared<GetProbe>("/tdt/silent");
    } else {
      request = std::make_shared<PostProbe>("/tdt/silent", "body");
    }
    ASSERT_NE(rig.tdt->sendRequestAsync(request), 0u);
    rig.run([&] {
      if (request->state() == HTTP_REQUEST_FAILED && ended_at < 0) ended_at = rig.now_ms;
      return false;
    });
    EXPECT_EQ(request->state(), HTTP_REQUEST_FAILED);
    EXPECT_EQ(ended_at, is_get ? TDT_RESPONSE_TIMEOUT_MS : 4 * TDT_RESPONSE_TIMEOUT_MS);
    if (is_get) {
      EXPECT_EQ(static_cast<GetProbe&>(*request).failures, 1);
    } else {
      EXPECT_EQ(static_cast<PostProbe&>(*request).failures, 1);
    }
    EXPECT_EQ(rig.data_blocks_from(TDT_FIRST_CLIENT_PORT).size(), 1u);
  }
}

TEST(Tdt, CancelCloseAllAndDestroyEndFlowsAsDocumented) {
  TdtRig rig;
  rig.pop.route("/tdt/silent", [](const pop::TdtRequest&) {
    pop::TdtAnswer a;
    a.answer = false;
    return a;
  });
  auto cancelled = std::make_shared<GetProbe>("/tdt/silent");
  auto closed = std::make_shared<PostProbe>("/tdt/silent", "x");
  const uint64_t id = rig.tdt->sendRequestAsync(cancelled);
  ASSERT_NE(rig.tdt->sendRequestAsync(closed), 0u);
  rig.pump();
  rig.tdt->cancelRequest(0);
  rig.tdt->cancelRequest(id + 100);
  EXPECT_FALSE(cancelled->ended());
  rig.tdt->cancelRequest(id);
  EXPECT_EQ(cancelled->failures, 1);
  EXPECT_EQ(cancelled->end_state, HTTP_REQUEST_CANCELLED);
  rig.tdt->cancelRequest(id);  // already gone
  EXPECT_EQ(cancelled->failures, 1);

  rig.tdt->closeAll();
  EXPECT_EQ(closed->failures, 1);
  EXPECT_EQ(closed->end_state, HTTP_REQUEST_FAILED);
  EXPECT_FALSE(timer_has_tasks(rig.link.timers));

  // destroy ends what is in flight without a word; the transport takes nothing until init.
  auto silent = std::make_shared<GetProbe>("/tdt/silent");
  ASSERT_NE(rig.tdt->sendRequestAsync(silent), 0u);
  rig.tdt->destroy();
  EXPECT_FALSE(timer_has_tasks(rig.link.timers));
  rig.run([] { return false; });
  EXPECT_FALSE(silent->ended());
  EXPECT_EQ(silent->state(), HTTP_REQUEST_SENT);
  auto refused = std::make_shared<GetProbe>("/tdt/silent");
  EXPECT_EQ(rig.tdt->sendRequestAsync(refused), 0u);
  EXPECT_EQ(refused->state(), HTTP_REQUEST_FAILED);
  EXPECT_EQ(rig.tdt->init(), 0);
  EXPECT_EQ(rig.tdt->init(), 0);  // the same timer list: nothing changes
  EXPECT_NE(rig.tdt->sendRequestAsync(std::make_shared<GetProbe>("/tdt/silent")), 0u);
}

// ---- answers ----

TEST(Tdt, TheAnswersStatusIsHandedToTheRequestWhichDecides) {
  struct Case {
    const char* name;
    bool raw;
    int status;
    std::string body;
    int32_t read_status;  // what the request hears, -1: the answer is unreadable
    std::string read_body;
  } cases[] = {
      {"200", false, 200, "ok", 200, "ok"},
      {"204 without a body", false, 204, "", 204, ""},
      {"404", false, 404, "missing", 404, "missing"},
      {"500", false, 500, "", 500, ""},
      // Without a head the whole answer is the body, even where it holds a blank line.
      {"raw protobuf", true, 0, std::string("\x08\x01\r\n\r\nxy", 8), HTTP_STATUS_NONE,
       std::string("\x08\x01\r\n\r\nxy", 8)},
      {"head without its end", true, 0, "HTTP/1.1 200 OK\r\nContent-Length: 2", -1, ""},
      {"head that is not HTTP", true, 0, "HTTP/x\r\n\r\nbody", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool success =
        c.read_status == HTTP_STATUS_NONE || (c.read_status >= 200 && c.read_status < 300);
    TdtRig rig;
    rig.pop.route("/tdt/answer", [&](const pop::TdtRequest&) {
      pop::TdtAnswer a;
      a.raw = c.raw;
      a.status = c.status;
      a.body = c.body;
      return a;
    });
    auto expects_success = std::make_shared<GetProbe>("/tdt/answer");
    auto takes_any = std::make_shared<GetProbe>("/tdt/answer");
    takes_any->any_status = true;
    ExOutcome ex_success, ex_any;
    ex_success.rig = ex_any.rig = &rig;
    ASSERT_NE(rig.tdt->sendRequestAsync(expects_success), 0u);
    ASSERT_NE(rig.tdt->sendRequestAsync(takes_any), 0u);
    rig.tdt->sendRequestEx(&rig.link, 0, "/tdt/answer", true, nullptr, 0, false, false, &ex_success,
                           ex_completion, ex_failure, nullptr, false);
    rig.tdt->sendRequestEx(&rig.link, 0, "/tdt/answer", true, nullptr, 0, false, false, &ex_any,
                           ex_completion, ex_failure, nullptr, true);
    rig.run([] { return false; });

    EXPECT_EQ(expects_success->completions, success ? 1 : 0);
    EXPECT_EQ(expects_success->failures, success ? 0 : 1);
    EXPECT_EQ(ex_success.completions, success ? 1 : 0);
    EXPECT_EQ(ex_success.failures, success ? 0 : 1);
    const bool readable = c.read_status >= 0;
    EXPECT_EQ(takes_any->completions, readable ? 1 : 0);
    EXPECT_EQ(ex_any.completions, readable ? 1 : 0);
    EXPECT_EQ(takes_any->failures + takes_any->completions, 1);
    EXPECT_EQ(ex_any.failures + ex_any.completions, 1);
    if (readable) {
      EXPECT_EQ(takes_any->responseStatus(), c.read_status);
      EXPECT_EQ(takes_any->answer, c.read_body);
      EXPECT_EQ(ex_any.status, c.read_status);
      EXPECT_EQ(ex_any.body, c.read_body);
      EXPECT_EQ(expects_success->responseStatus(), c.read_status);
    }
    EXPECT_EQ(expects_success->end_state, success ? HTTP_REQUEST_COMPLETED : HTTP_REQUEST_FAILED);
  }
}

TEST(Tdt, AnAnswerMustStayBelowTheReceiveLimit) {
  for (const size_t message : {TDT_RECEIVE_LIMIT - 1, TDT_RECEIVE_LIMIT}) {
    TdtRig rig;
    const size_t body = body_for_message(message, pop_answer_head);
    rig.pop.route("/tdt/big", [&](const pop::TdtRequest&) {
      pop::TdtAnswer a;
      a.body = pop::tdt_pattern_body(body);
      return a;
    });
    auto request = std::make_shared<GetProbe>("/tdt/big");
    ASSERT_NE(rig.tdt->sendRequestAsync(request), 0u);
    rig.run([] { return false; });
    EXPECT_EQ(request->completions, message < TDT_RECEIVE_LIMIT ? 1 : 0) << message;
    EXPECT_EQ(request->failures, message < TDT_RECEIVE_LIMIT ? 0 : 1) << message;
  }
}

// ---- requests ----

TEST(Tdt, RequestHeadsAsThePopReadsThem) {
  TdtRig rig;
  rig.pop.route("/tdt/p", [](const pop::TdtRequest&) { return pop::TdtAnswer{}; });
  ExOutcome outcome;
  outcome.rig = &rig;
  ASSERT_NE(rig.tdt->sendRequestAsync(std::make_shared<PostProbe>("/tdt/p", "abc")), 0u);
  rig.tdt->sendRequestEx(&rig.link, 0, "/tdt/p", false, "a=1", 3, true, true, &outcome,
                         ex_completion, ex_failure, nullptr, false);
  rig.tdt->sendRequestEx(&rig.link, 0, "/tdt/p", false, "a=1", 3, true, false, &outcome,
                         ex_completion, ex_failure, nullptr, false);
  rig.tdt->sendRequestEx(&rig.link, 0, "/tdt/p", true, "q=2&r", 5, false, false, &outcome,
                         ex_completion, ex_failure, nullptr, false);
  // A POST always uploads and a GET never does; a path is needed.
  EXPECT_EQ(rig.tdt->sendRequestEx(&rig.link, 0, "/tdt/p", true, nullptr, 0, true, false, &outcome,
                                   ex_completion, ex_failure, nullptr, false),
            nullptr);
  EXPECT_EQ(rig.tdt->sendRequestEx(&rig.link, 0, "", true, nullptr, 0, false, false, &outcome,
                                   ex_completion, ex_failure, nullptr, false),
            nullptr);
  // A request that would tell nobody how it ended is not sent.
  class Unheard final : public HttpGetRequest {};
  auto unheard = std::make_shared<Unheard>();
  EXPECT_EQ(rig.tdt->sendRequestAsync(unheard), 0u);
  EXPECT_EQ(unheard->state(), HTTP_REQUEST_FAILED);
  EXPECT_EQ(rig.tdt->sendRequestAsync(nullptr), 0u);
  rig.run([] { return false; });
  EXPECT_EQ(outcome.completions, 3);
  const auto lines = rig.pop_lines("tdt request ");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("POST /tdt/p from 169.254.254.253 port 6666 type application/binary "
                          "bytes 3"),
            std::string::npos);
  EXPECT_NE(lines[1].find("type application/x-www-form-urlencoded bytes 3"), std::string::npos);
  EXPECT_NE(lines[2].find("type application/binary bytes 3"), std::string::npos);
  EXPECT_NE(lines[3].find("GET /tdt/p?q=2&r from"), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find("malformed"), std::string::npos) << line;
}

TEST(Tdt, RequestToAnotherServiceAddress) {
  TdtRig rig;
  rig.pop.route("/tdt/p", [](const pop::TdtRequest&) { return pop::TdtAnswer{}; });
  ExOutcome outcome;
  outcome.rig = &rig;
  rig.tdt->sendRequestEx(&rig.link, inet_addr("10.254.254.5"), "/tdt/p", true, nullptr, 0, false,
                         false, &outcome, ex_completion, ex_failure, nullptr, false);
  rig.run([] { return false; });
  EXPECT_EQ(outcome.completions, 1);
  EXPECT_EQ(rig.client_sent.at(0).view.destination, inet_addr("10.254.254.5"));
  ASSERT_EQ(rig.pop_lines("tdt request GET /tdt/p from 10.254.254.5").size(), 1u);
}

TEST(Tdt, TooLongAHeadIsRefusedWithoutAFlow) {
  // "GET " + path + " HTTP/1.1\r\nHost: 169.254.254.253:5050\r\nAccept: */*\r\n\r\n"
  const size_t fixed =
      std::string("GET  HTTP/1.1\r\nHost: 169.254.254.253:5050\r\nAccept: */*\r\n\r\n").size();
  const std::string fits = "/" + std::string(TDT_BLOCK_PAYLOAD - fixed - 1, 'p');
  TdtRig rig;
  auto too_long = std::make_shared<GetProbe>(fits + "p");
  EXPECT_EQ(rig.tdt->sendRequestAsync(too_long), 0u);
  EXPECT_EQ(too_long->state(), HTTP_REQUEST_FAILED);
  EXPECT_FALSE(too_long->ended());
  EXPECT_TRUE(rig.client_sent.empty());
  rig.pump();
  EXPECT_TRUE(rig.client_sent.empty());
  auto fitting = std::make_shared<GetProbe>(fits);
  EXPECT_NE(rig.tdt->sendRequestAsync(fitting), 0u);
  rig.pump();
  ASSERT_GE(rig.client_sent.size(), 1u);
  EXPECT_EQ(rig.client_sent[0].view.payload_length, TDT_BLOCK_PAYLOAD);
  EXPECT_TRUE(rig.client_sent[0].view.is_final_block);
}

TEST(Tdt, ClientPortsRunFrom6666To10001AndWrap) {
  TdtRig rig;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3337; i++) {
    auto request = std::make_shared<GetProbe>("/tdt/p");
    const uint64_t id = rig.tdt->sendRequestAsync(request);
    ASSERT_EQ(id, uint64_t(i + 1));
    rig.tdt->cancelRequest(id);
  }
  rig.pump();
  ASSERT_EQ(rig.client_sent.size(), 3337u);
  EXPECT_EQ(rig.client_sent[0].view.source_port, 6666);
  EXPECT_EQ(rig.client_sent[3335].view.source_port, 10001);
  EXPECT_EQ(rig.client_sent[3336].view.source_port, 6666);
  // init starts the count again.
  rig.tdt->destroy();
  ASSERT_EQ(rig.tdt->init(), 0);
  EXPECT_EQ(rig.tdt->sendRequestAsync(std::make_shared<GetProbe>("/tdt/p")), 1u);
}

// ---- the server side ----

// One request of the PoP to the local server; the peer's result once it ended.
pop::TdtResult ask_local(TdtRig& rig, const std::string& target, int64_t within_ms = 60000) {
  std::vector<pop::TdtResult> results;
  rig.pop.on_result = [&](const pop::TdtResult& r) { results.push_back(r); };
  rig.pop.request("GET", target, "", rig.now_ms);
  rig.run([&] { return !results.empty(); }, rig.now_ms + within_ms);
  rig.pop.on_result = nullptr;
  return results.empty() ? pop::TdtResult{} : results[0];
}

TEST(Tdt, TheLocalServerAnswersOnlyThePopServiceAddresses) {
  struct Case {
    const char* source;
    bool served;
  } cases[] = {
      {"169.254.254.253", true},                              // the transport's service address
      {"10.254.254.253", true},                               // the web server of the service table
      {"10.254.254.1", true},     {"10.254.254.250", false},  // in the range, but no service
      {"169.254.254.252", false}, {"10.1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    TdtRig rig;
    rig.pop.request_source = inet_addr(c.source);
    rig.pop.max_retries = 2;
    g_sized_calls = 0;
    const pop::TdtResult result = ask_local(rig, "/tdt-test/sized?n=5");
    EXPECT_EQ(result.answered, c.served);
    EXPECT_EQ(g_sized_calls, c.served ? 1 : 0);
    if (c.served) {
      EXPECT_EQ(result.body, pop::tdt_pattern_body(5));
      EXPECT_EQ(rig.client_sent.back().view.destination, inet_addr(c.source));
    } else {
      EXPECT_TRUE(rig.client_sent.empty());  // not even an ACK
    }
  }
}

void complete_later(size_t index, const std::string& text) {
  vesk::http::Response* res = g_later.at(index);
  vesk_http_res_append(res, text.data(), text.size());
  vesk_http_response_complete(res);
}

TEST(Tdt, ServedRequestsAreCappedAndALateAnswerOutlivesNoSession) {
  g_later.clear();
  TdtRig rig;
  rig.pop.max_retries = 2;
  std::vector<pop::TdtResult> results;
  rig.pop.on_result = [&](const pop::TdtResult& r) { results.push_back(r); };
  for (size_t i = 0; i <= TDT_SERVER_SESSIONS_MAX; i++) {
    rig.pop.request("GET", "/tdt-test/later", "", rig.now_ms);
  }
  rig.run([] { return false; }, rig.now_ms + 5000);
  EXPECT_EQ(g_later.size(), TDT_SERVER_SESSIONS_MAX);
  ASSERT_EQ(results.size(), 1u);  // the one over the cap was never heard
  EXPECT_FALSE(results[0].answered);
  EXPECT_EQ(results[0].id, TDT_SERVER_SESSIONS_MAX + 1);

  // An answer that comes later goes out and frees its place.
  complete_later(0, "first");
  rig.run([] { return false; }, rig.now_ms + 5000);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].id, 1u);
  EXPECT_EQ(results[1].status, 200);
  EXPECT_EQ(results[1].body, "first");
  rig.pop.request("GET", "/tdt-test/later", "", rig.now_ms);
  rig.run([] { return false; }, rig.now_ms + 5000);
  EXPECT_EQ(g_later.size(), TDT_SERVER_SESSIONS_MAX + 1);

  // Sessions that end before their answer: the answers are dropped, nothing is sent.
  rig.tdt->closeAll();
  const size_t sent = rig.client_sent.size();
  for (size_t i = 1; i < g_later.size(); i++) complete_later(i, "too late");
  rig.pump();
  EXPECT_EQ(rig.client_sent.size(), sent);
  g_later.clear();

  rig.pop.request("GET", "/tdt-test/later", "", rig.now_ms);
  rig.run([] { return false; }, rig.now_ms + 1000);
  ASSERT_EQ(g_later.size(), 1u);
  rig.tdt->destroy();
  complete_later(0, "too late");
  rig.pump();
  EXPECT_EQ(rig.client_sent.size(), sent + 1);  // only the ACK of the last request
  g_later.clear();
}

TEST(Tdt, RepeatedFinalRequestBlockIsAcknowledgedNotServedAgain) {
  g_later.clear();
  TdtRig rig;
  rig.pop.duplicate = true;
  std::vector<pop::TdtResult> results;
  rig.pop.on_result = [&](const pop::TdtResult& r) { results.push_back(r); };
  rig.pop.request("GET", "/tdt-test/later", "", rig.now_ms);
  rig.pump();
  ASSERT_EQ(g_later.size(), 1u);
  ASSERT_EQ(rig.client_sent.size(), 2u);  // one ACK for each copy
  EXPECT_FALSE(rig.client_sent[1].view.is_data);
  EXPECT_EQ(rig.client_sent[1].view.block_number, 1);
  // The answer may take its time: nothing ends the waiting session meanwhile.
  rig.run([] { return false; }, rig.now_ms + 20000);
  complete_later(0, "late but fine");
  rig.run([&] { return !results.empty(); });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, "late but fine");
  EXPECT_EQ(g_later.size(), 1u);
  g_later.clear();
}

TEST(Tdt, APopRequestFromTheSamePortAsAClientFlowIsNotItsAnswer) {
  TdtRig rig;
  rig.pop.route("/tdt/silent", [](const pop::TdtRequest&) {
    pop::TdtAnswer a;
    a.answer = false;
    return a;
  });
  auto waiting = std::make_shared<GetProbe>("/tdt/silent");
  ASSERT_NE(rig.tdt->sendRequestAsync(waiting), 0u);
  rig.pump();
  ASSERT_EQ(rig.client_sent.at(0).view.source_port, TDT_FIRST_CLIENT_PORT);
  rig.pop.next_request_port = TDT_FIRST_CLIENT_PORT;
  g_sized_calls = 0;
  const pop::TdtResult result = ask_local(rig, "/tdt-test/sized?n=3", 1000);
  EXPECT_TRUE(result.answered);
  EXPECT_EQ(result.body, pop::tdt_pattern_body(3));
  EXPECT_FALSE(waiting->ended());
  rig.run([] { return false; });
  EXPECT_EQ(waiting->failures, 1);
  EXPECT_EQ(waiting->completions, 0);
}

// ---- packets that do not add up ----

std::string with16(std::string packet, size_t offset, uint16_t value) {
  packet[offset] = char(value >> 8);
  packet[offset + 1] = char(value & 0xff);
  return packet;
}

TEST(Tdt, PacketsWhoseLengthsDisagreeAreDroppedUnread) {
  const uint32_t service = htonl(TDT_DEFAULT_SERVER_ADDRESS);
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\nok";
  const std::string request = "GET /tdt-test/sized?n=2 HTTP/1.1\r\n\r\n";
  const std::string to_client = pop::TdtPeer::packet(service, TDT_PORT, TDT_FIRST_CLIENT_PORT, 0,
                                                     true, true, answer.data(), answer.size());
  const std::string to_server =
      pop::TdtPeer::packet(service, 41000, TDT_PORT, 0, true, true, request.data(), request.size());
  struct Case {
    const char* name;
    std::function<std::string(std::string)> mangle;
  } cases[] = {
      {"udp length past the packet",
       [](const std::string& p) { return with16(p, 24, uint16_t(p.size() - 19)); }},
      {"udp length short of the packet",
       [](const std::string& p) { return with16(p, 24, uint16_t(p.size() - 21)); }},
      {"udp length below its header", [](std::string p) { return with16(std::move(p), 24, 7); }},
      {"udp length below the transport header",
       [](std::string p) { return with16(std::move(p), 24, 12); }},
      {"ip length past the packet",
       [](const std::string& p) { return with16(p, 2, uint16_t(p.size() + 1)); }},
      {"ip length short of the packet",
       [](const std::string& p) { return with16(p, 2, uint16_t(p.size() - 1)); }},
      {"cut after the udp header", [](const std::string& p) { return p.substr(0, 30); }},
      {"header with options",
       [](std::string p) {
         p[0] = 0x46;
         return p;
       }},
      {"fragment", [](std::string p) { return with16(std::move(p), 6, 0x2000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdtRig rig;
    rig.pop.route("/tdt/silent", [](const pop::TdtRequest&) {
      pop::TdtAnswer a;
      a.answer = false;
      return a;
    });
    auto waiting = std::make_shared<GetProbe>("/tdt/silent");
    ASSERT_NE(rig.tdt->sendRequestAsync(waiting), 0u);
    rig.pump();
    const size_t sent = rig.client_sent.size();
    g_sized_calls = 0;
    // Exactly as long as received, so that a read past the end is a fault the sanitizers see.
    for (const auto& [packet, is_server] :
         {std::pair{c.mangle(to_client), false}, std::pair{c.mangle(to_server), true}}) {
      std::vector<uint8_t> bytes(packet.begin(), packet.end());
      EXPECT_EQ(is_server ? rig.tdt->handleServer(&rig.link, bytes.data(), bytes.size())
                          : rig.tdt->handleClient(&rig.link, bytes.data(), bytes.size()),
                1);
      rig.deliver(packet);  // and through the loop's routing
    }
    rig.pump();
    EXPECT_FALSE(waiting->ended());
    EXPECT_EQ(g_sized_calls, 0);
    EXPECT_EQ(rig.client_sent.size(), sent);
    // The same packets as sent are taken.
    rig.deliver(to_client);
    rig.deliver(to_server);
    rig.pump();
    EXPECT_EQ(waiting->completions, 1);
    EXPECT_EQ(waiting->answer, "ok");
    EXPECT_EQ(g_sized_calls, 1);
  }
}

}  // namespace

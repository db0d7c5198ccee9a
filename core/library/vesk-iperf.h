// Throughput tests with libiperf (iperf3), started by the "run_iperf.json" page: the test
// parameters read from its query, the access requests to the PoP that come before some tests,
// and the runner, which runs one test per process on a thread named "iperf" and answers the
// page's pending response with libiperf's JSON result or a small JSON error object. Starting
// and completion run on the client thread (the completion comes back through the worker pipe);
// the test itself runs on its own thread. Logs on "iperf" (the runner) and "tdtserv" (the page
// and the access requests).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "vesk-http-server.h"

struct VeskContext;

// The caller zeroes the record before it is filled.
struct vesk_iperf_params {
  const char* server;  // borrowed; the runner copies it
  int32_t is_tcp;      // 0: UDP
  int32_t is_reverse;
  int32_t is_in_tunnel;
  int32_t zero_copy;
  int32_t port;     // host order; 0: none
  int32_t blksize;  // 0: libiperf's default
  int32_t rate;     // bits per second, UDP only
  int32_t n_streams;
  int32_t duration_sec;
};

enum vesk_iperf_error : int {
  IPERF_ERROR_OK = 0,
  IPERF_ERROR_ALREADY_RUNNING = 1,
  IPERF_ERROR_CREATE_FAILED = 2,
  IPERF_ERROR_MISSING_SERVER_IP = 3,
  IPERF_ERROR_MISSING_SERVER_PORT = 4,
  IPERF_ERROR_RPF_ENTRY_FAILED = 5,
  IPERF_ERROR_ALLOW_HOSTS_FAILED = 6,
  IPERF_ERROR_CONNECT_FAILED = 7,
  IPERF_ERROR_BEHIND_EDGEBOX = 8,
};

const char* get_iperf_err_desc(int index);
// "{\n\t\"error_desc\":\"<text>\"\n}", the page's and the access requests' error body.
std::string vesk_iperf_error_body(int index);

// The port of a PoP's access answer ("external_port", a whole number or a decimal text) when it
// lies in 0..65535, as the answer writes it (before its bytes are swapped).
bool vesk_iperf_port_value(const nlohmann::json& value, uint16_t* port);

// Reads the first argument of each name; server points into the arguments.
void vesk_iperf_parse_args(const std::vector<vesk::http::Arg>& args, vesk_iperf_params* out);

bool vesk_iperf_is_running();
// Starts the test whose result answers `res` (pending) through `body` (its body). 1 when the
// test thread runs, else 0 with the error body appended (the caller completes the response).
int __vesk_iperf_test_init(VeskContext* context, vesk::http::Response* res, buf_chain* body,
                           const vesk_iperf_params* params);
// Ends a test of this context: its connection to the server is shut, its thread joined, its
// response completed with an error (dropped when its session has ended). The context calls it
// before it goes, after its in-tunnel transports have ended their sessions.
void vesk_iperf_stop(VeskContext* context);

// The access requests' paths, and the in-tunnel server the allow-hosts road tests against.
constexpr const char* IPERF_RPF_ENTRY_PATH =
    "/api_v1/create_iperf_rpf_entry?allow_external_tunnel_ip=true";
constexpr const char* IPERF_ALLOW_HOSTS_PATH =
    "/a/set_param?param=LMMT_ALLOW_HOSTS_TIMEOUT_SEC&value=60";
constexpr const char* IPERF_IN_TUNNEL_SERVER = "10.254.254.253";
constexpr int32_t IPERF_IN_TUNNEL_PORT = 5200;

// The answers of the access requests (their onCompletion): each completes the pending
// response, or starts the test that will.
void vesk_iperf_on_rpf_entry_answer(VeskContext* context, vesk::http::Response* res,
                                    const uint8_t* answer, size_t length);
void vesk_iperf_on_allow_hosts_answer(VeskContext* context, vesk::http::Response* res);

// Sends the access request for a test to a public server (`external`: the reverse-path entry)
// or inside the tunnel (the allow-hosts request) through the context's in-tunnel request
// handler; its answer or failure completes the pending `res`. False when it was not sent.
bool vesk_iperf_request_access(VeskContext* context, vesk::http::Response* res, bool external);

// The root pages of the local HTTP server that the PoP (or a browser going through it) reads
// the client's status and statistics from, and delivers user notifications through.
#include "vesk-status-pages.h"

#include <cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "VeskContext.h"
#include "dtls_commands_v2.pb-c.h"
#include "vesk-connection-control.h"
#include "vesk-http-server.h"
#include "vesk-iperf.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-seq-tracker.h"
#include "vesk-status.h"
#include "vesk-unique.h"

static log_desc& ld = ld_tdtserv;

namespace {

using vesk::http::Request;
using vesk::http::Response;
using json = nlohmann::ordered_json;

constexpr size_t kTimeSeriesBufferSize = 8196;

uint64_t seconds_since(uint64_t then) {
  const auto now = uint64_t(time(nullptr));
  return now > then ? now - then : 0;
}

void status_json(VeskContext* context, json& doc) {
  doc["version"]["vesklib"] = {{"pbs_git_revision", get_pbs_git_revision()},
                               {"build_date", get_build_date()}};
  char pop_name[1024];
  vesk_get_server_name(context, pop_name, sizeof(pop_name));
  sockaddr_storage pop{};
  vesk_get_server_addr(context, &pop);
  uint32_t pop_ipv4 = 0;
  if (pop.ss_family == AF_INET) {
    pop_ipv4 = reinterpret_cast<const sockaddr_in*>(&pop)->sin_addr.s_addr;
  }
  uint32_t internal_ip = 0, dns1 = 0, dns2 = 0;
  vesk_get_internal_ip(context, &internal_ip);
  vesk_get_dns_server1(context, &dns1);
  vesk_get_dns_server2(context, &dns2);
  doc["info"] = {{"pop_id", vesk_get_pop_id(context)},
                 {"pop_name", pop_name},
                 {"pop_address", vesk::http::ipv4ToText(pop_ipv4)},
                 {"internal_ip", vesk::http::ipv4ToText(internal_ip)},
                 {"dns1", vesk::http::ipv4ToText(dns1)},
                 {"dns2", vesk::http::ipv4ToText(dns2)}};

  const uint64_t rx = vesk_get_bio_rx_bytes(context);
  const uint64_t tx = vesk_get_bio_tx_bytes(context);
  uint32_t rtt_n = 0, rtt_min = 0, rtt_max = 0, rtt_avg = 0, rtt_last = 0;
  vesk_get_rtt(context, &rtt_n, &rtt_min, &rtt_max, &rtt_avg, &rtt_last);
  counters_t counters{};
  vesk_get_counters(context, &counters);
  json& stats = doc["stats"];
  stats = {
      {"duration", vesk::http::secondsToClockText(
                       seconds_since(uint64_t(vesk_get_session_start_time(context))))},
      {"bio_rx_bytes", rx},
      {"bio_tx_bytes", tx},
      {"bio_rx_bytes_Mb", vesk::http::bytesToMebibyteText(rx)},
      {"bio_tx_bytes_Mb", vesk::http::bytesToMebibyteText(tx)},
      {"rx_packets", vesk_get_rx_pkts(context)},
      {"tx_packets", vesk_get_tx_pkts(context)},
      {"rtt_n", rtt_n},
      {"rtt_min", rtt_min},
      {"rtt_max", rtt_max},
      {"rtt_avg", rtt_avg},
      {"rtt_last", rtt_last},
      {"last_read_sec", vesk::http::secondsToClockText(
                            seconds_since(uint64_t(vesk_get_last_read_sec(context))))},
      {"sub_sessions_num", vesk_get_sub_sessions_num(context)},
      {"sessions_num", vesk_get_sessions_num(context)},
      {"state", vesk_get_state_str(context)},
      {"connected_via_office", vesk_get_is_in_vesk_env(context) != 0 ? "yes" : "no"},
  };
  stats["info"] = {{"COUNTER_ERR_SSL_WRITE", counters.COUNTER_ERR_SSL_WRITE},
                   {"COUNTER_ERR_SSL_READ", counters.COUNTER_ERR_SSL_READ},
                   {"COUNTER_KEEPALIVES", counters.COUNTER_KEEPALIVES},
                   {"COUNTER_WRN_KEEPALIVE_TIMEOUT", counters.COUNTER_WRN_KEEPALIVE_TIMEOUT},
                   {"COUNTER_ERR_UNKNOWN_TUN_CMD_V2", counters.COUNTER_ERR_UNKNOWN_TUN_CMD_V2},
                   {"COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2",
                    counters.COUNTER_ERR_UNSUPPORTED_TUN_CMD_V2}};
}

void stats_json(VeskContext* context, json& doc) {
  const vesk_seq_tracker_totals* t = vesk_seq_tracker_stats(context_get_seq_tracker(context));
  doc = {{"incoming_seq", t->received}, {"missing_seq", t->lost}, {"ofo_seq", t->out_of_order}};
}

void stats_pb(VeskContext* context, const vesk_http_req* req, vesk_http_res* res) {
  const vesk_http_str body = vesk_http_req_get_body(req);
  vesk::pbc_ptr<Proto__DtlsCmdV2__VpnStats> stats(proto__dtls_cmd_v2__vpn_stats__unpack(
      nullptr, body.len, reinterpret_cast<const uint8_t*>(body.ptr)));
  if (!stats) {
    VLOG_W(&ld, "failed unpacking getstats.pb request body to VpnStats protobuf");
    vesk_http_res_set_status(res, 400);
    return;
  }
  const vesk_seq_tracker_totals* t = vesk_seq_tracker_stats(context_get_seq_tracker(context));
  Proto__DtlsCmdV2__SeqTrackerStats client = PROTO__DTLS_CMD_V2__SEQ_TRACKER_STATS__INIT;
  client.has_incoming_seq = client.has_missing_seq = client.has_ofo_seq = 1;
  client.incoming_seq = t->received;
  client.missing_seq = t->lost;
  client.ofo_seq = t->out_of_order;
  // The PoP's own part of the message stays as it came; only ours is set.
  Proto__DtlsCmdV2__SeqTrackerStats* theirs = stats->client_stats;
  stats->client_stats = &client;
  std::string packed(proto__dtls_cmd_v2__vpn_stats__get_packed_size(stats.get()), '\0');
  proto__dtls_cmd_v2__vpn_stats__pack(stats.get(), reinterpret_cast<uint8_t*>(packed.data()));
  stats->client_stats = theirs;  // freed with the message
  vesk_http_res_append(res, packed.data(), packed.size());
}

void stats_timeseries_json(VeskContext* context, const Request&, Response& res) {
  vesk::cjson_ptr doc(cJSON_CreateObject());
  if (doc) vesk_seq_tracker_jsonprint(context_get_seq_tracker(context), doc.get());
  char text[kTimeSeriesBufferSize];
  if (!doc || !cJSON_PrintPreallocated(doc.get(), text, int(sizeof(text)), 0)) {
    VLOG_W(&ld, "cJSON_PrintPreallocated for getstatus.txt failed");
    vesk_http_res_set_status(&res, 500);
    return;
  }
  res.contentType = CONTENT_TYPE_APPLICATION_JSON;
  vesk_http_res_append(&res, text, std::strlen(text));
}

void notify(VeskContext* context, const Proto__DtlsCmdV2__UserNotification* message) {
  vesk_call_callback(context, &callbacks::on_user_notification, static_cast<void*>(context),
                     message);
}

void user_notification_pb(VeskContext* context, const vesk_http_req* req, vesk_http_res* res) {
  if (!context->args.support_user_notifications) {
    VLOG_W(&ld, "Unexpected notification was received");
    return;
  }
  const vesk_http_str body = vesk_http_req_get_body(req);
  vesk::pbc_ptr<Proto__DtlsCmdV2__UserNotification> message(
      proto__dtls_cmd_v2__user_notification__unpack(nullptr, body.len,
                                                    reinterpret_cast<const uint8_t*>(body.ptr)));
  if (!message) {
    VLOG_W(&ld, "failed unpacking user_notification.pb request body");
    vesk_http_res_set_status(res, 400);
    return;
  }
  VLOG_I(&ld, "Received user notification");
  vesk_http_res_append(res, "OK", 2);
  notify(context, message.get());
}

std::string query_text(const Request& req, const char* name) {
  for (const auto& arg : req.args) {
    if (arg.name == name) return arg.hasValue ? arg.value : std::string();
  }
  return {};
}

void user_notification_test(VeskContext* context, const Request& req, Response& res) {
  if (!context->args.support_user_notifications) {
    VLOG_W(&ld, "Unexpected test notification was received");
    vesk_http_res_set_status(&res, 400);
    return;
  }
  std::string title = query_text(req, "title");
  std::string body = query_text(req, "body");
  Proto__DtlsCmdV2__UserNotification message = PROTO__DTLS_CMD_V2__USER_NOTIFICATION__INIT;
  message.title = title.data();
  message.body = body.data();
  VLOG_I(&ld, "Received test user notification");
  vesk_http_res_append(&res, "OK", 2);
  notify(context, &message);
}

const vesk::http::Arg* first_arg(const Request& req, const char* name) {
  for (const auto& arg : req.args) {
    if (arg.name == name) return &arg;
  }
  return nullptr;
}

bool arg_is_true(const vesk::http::Arg* arg) {
  return arg != nullptr && (arg->value == "1" || strcasecmp(arg->value.c_str(), "true") == 0);
}

void append_error(Response& res, int error) {
  const std::string body = vesk_iperf_error_body(error);
  vesk_http_res_append(&res, body.data(), body.size());
}

void run_iperf(VeskContext* context, const Request& req, Response& res) {
  vesk_http_res_set_status(&res, 200);
  res.contentType = CONTENT_TYPE_APPLICATION_JSON;
  VLOG_I(&ld, "Iperf test request");
  if (vesk_iperf_is_running()) {
    VLOG_W(&ld, "Discarding run_iperf request because iperf test instance is already running");
    append_error(res, IPERF_ERROR_ALREADY_RUNNING);
    return;
  }
  const bool external = arg_is_true(first_arg(req, "open_rpf"));
  if (external || arg_is_true(first_arg(req, "is_in_tunnel"))) {
    VLOG_I(&ld, external ? "Out of tunnel iperf test, requesting external tunnel access"
                         : "Internal tunnel iperf test, requesting internal tunnel access");
    vesk_http_res_set_pending(&res);
    if (!vesk_iperf_request_access(context, &res, external)) {
      append_error(res, external ? IPERF_ERROR_RPF_ENTRY_FAILED : IPERF_ERROR_ALLOW_HOSTS_FAILED);
      vesk_http_response_complete(&res);
    }
    return;
  }
  vesk_iperf_params params{};
  vesk_iperf_parse_args(req.args, &params);
  if (params.server == nullptr) {
    VLOG_W(&ld, "Discarding run_iperf request because server_ip query param is missing or invalid");
    append_error(res, IPERF_ERROR_MISSING_SERVER_IP);
    return;
  }
  if (params.port == 0) {
    VLOG_W(&ld,
           "Discarding run_iperf request because server_port query param is missing or invalid");
    append_error(res, IPERF_ERROR_MISSING_SERVER_PORT);
    return;
  }
  // Pending first: the test may end, and answer, before this handler returns.
  vesk_http_res_set_pending(&res);
  if (__vesk_iperf_test_init(context, &res, res.body.get(), &params) == 0) {
    VLOG_W(&ld, "Failed creating an iperf test instance to %s:%d", params.server,
           int(params.port));
    vesk_http_response_complete(&res);  // with the runner's error body
    return;
  }
  VLOG_I(&ld, "Started iperf test to public server %s:%d", params.server, int(params.port));
}

// Every page reads the context: a server without one (a transport run on its own) answers 500.
vesk::http::HandlerCallback with_context(vesk::http::HandlerCallback page) {
  return [page = std::move(page)](VeskContext* context, const Request& req, Response& res) {
    if (context == nullptr) {
      vesk_http_res_set_status(&res, 500);
      return;
    }
    page(context, req, res);
  };
}

const vesk::http::HandlerRegistrar kStatusPages(
    "", {{"getstatus.json", CONTENT_TYPE_APPLICATION_JSON,
          with_context(vesk::http::jsonAdapter(status_json))},
         {"getstats.json", CONTENT_TYPE_APPLICATION_JSON,
          with_context(vesk::http::jsonAdapter(stats_json))},
         {"getstats.pb", CONTENT_TYPE_APPLICATION_PROTOBUF,
          with_context(vesk::http::rawAdapter(stats_pb))},
         {"getstats_timeseries.json", CONTENT_TYPE_APPLICATION_JSON,
          with_context(stats_timeseries_json)},
         {"user_notification.pb", CONTENT_TYPE_TEXT_PLAIN,
          with_context(vesk::http::rawAdapter(user_notification_pb))},
         {"user_notification_test", CONTENT_TYPE_TEXT_PLAIN, with_context(user_notification_test),
          1},
         {"run_iperf.json", CONTENT_TYPE_APPLICATION_JSON, with_context(run_iperf)}});

}  // namespace

void vesk_status_pages_link() {}

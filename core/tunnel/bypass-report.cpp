#include "bypass-report.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "dtls_commands_v2.pb-c.h"
#include "tun-cmd-payloads.h"
#include "tunnel-cmd.h"
#include "utils/base/vesk_atomic_file.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"
#include "vesk-unique.h"

static log_desc& ld = ld_veskapi;

namespace {

constexpr size_t kMaxStoredText = 2048;
constexpr int kSenderWaitSec = 3;

// The one lock of the pending file: every read-modify-write and read-remove holds it.
std::mutex g_file_mutex;
// Wakes senders that wait for the PoP's answer.
std::mutex g_sent_mutex;
std::condition_variable g_sent_cond;
uint64_t g_sent_generation = 0;

// What a sent report needs to come back to the file when its answer does not come.
struct sent_report {
  tunnel_link* link;
  bypass_report report;
  bool resent;  // read back from the pending file: its first send was not answered
};

bool read_whole_file(const std::string& path, std::string* out, bool* missing) {
  *missing = false;
  vesk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *missing = errno == ENOENT;
    return false;
  }
  out->clear();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof(buf))) > 0) out->append(buf, size_t(n));
  return n == 0;
}

vesk::cjson_ptr report_to_json(const bypass_report* r) {
  vesk::cjson_ptr o(cJSON_CreateObject());
  if (!o) return o;
  cJSON_AddNumberToObject(o.get(), "bypass_duration_sec", double(r->bypass_duration_sec));
  cJSON_AddNumberToObject(o.get(), "bypass_method", double(r->bypass_method));
  cJSON_AddStringToObject(o.get(), "bypass_reason", r->bypass_reason);
  cJSON_AddNumberToObject(o.get(), "bypass_timestamp", double(r->bypass_timestamp));
  return o;
}

bool report_from_json(const cJSON* o, bypass_report* r) {
  const cJSON* duration = cJSON_GetObjectItemCaseSensitive(o, "bypass_duration_sec");
  const cJSON* method = cJSON_GetObjectItemCaseSensitive(o, "bypass_method");
  const cJSON* reason = cJSON_GetObjectItemCaseSensitive(o, "bypass_reason");
  const cJSON* stamp = cJSON_GetObjectItemCaseSensitive(o, "bypass_timestamp");
  if (!cJSON_IsNumber(duration) || !cJSON_IsNumber(method) || !cJSON_IsString(reason) ||
      !cJSON_IsNumber(stamp)) {
    return false;
  }
  r->bypass_duration_sec = uint32_t(duration->valuedouble);
  r->bypass_method = int32_t(method->valuedouble);
  r->bypass_timestamp = uint64_t(stamp->valuedouble);
  std::snprintf(r->bypass_reason, sizeof(r->bypass_reason), "%s", reason->valuestring);
  return true;
}

int store_locked(tunnel_link* link, const bypass_report* report) {
  if (link->work_folder_path.empty()) {
    VLOG_W(&ld, "work_folder_path is NULL!!!");
    return 0;
  }
  vesk::cjson_ptr object = report_to_json(report);
  if (!object) {
    VLOG_W(&ld, "json object is NULL");
    return 0;
  }
  const std::string path = bypass_report_file_path(link);
  std::string text;
  bool missing = false;
  vesk::cjson_ptr array;
  if (!read_whole_file(path, &text, &missing)) {
    if (missing) {
      VLOG_D(&ld, "file does not exist %s", path.c_str());
    } else {
      VLOG_W(&ld, "error reading file %s", path.c_str());
    }
  } else {
    array.reset(cJSON_Parse(text.c_str()));
    if (!array) {
      VLOG_D(&ld, "reading json to array error, creating new array");
    } else if (!cJSON_IsArray(array.get())) {
      VLOG_W(&ld, "json object is not an array!");
      return 0;
    }
  }
  if (!array) array.reset(cJSON_CreateArray());
  cJSON_AddItemToArray(array.get(), object.release());
  vesk::malloc_ptr<char> printed(cJSON_Print(array.get()));
  if (!printed) {
    VLOG_W(&ld, "error converting json to string");
    return 0;
  }
  if (std::strlen(printed.get()) > kMaxStoredText) {
    // The file holds whole reports only; the new one does not fit.
    VLOG_W(&ld, "pending bypass reports would exceed %zu bytes, report not stored", kMaxStoredText);
    return 0;
  }
  // Replaced in one step: a crash leaves the old list or the new one, never a cut one.
  int rc = atomic_write_file_private(path.c_str(), printed.get(), std::strlen(printed.get()));
  if (rc != 0) {
    VLOG_W(&ld, "error writing to file %s (%s)", path.c_str(), atomic_write_strerror(rc));
    return 0;
  }
  return 1;
}

void store_and_log(tunnel_link* link, const bypass_report* report) {
  if (bypass_report_store_to_file(link, report) == 1) {
    VLOG_I(&ld, "write bypass report to file SUCCEEDED!!!");
  } else {
    VLOG_W(&ld, "write bypass report to file failed!!!");
  }
}

}  // namespace

std::string bypass_report_file_path(const tunnel_link* link) {
  const std::string& folder = link->work_folder_path;
  const char* separator = !folder.empty() && folder.back() == '/' ? "" : "/";
  char path[1024];
  std::snprintf(path, sizeof(path), "%s%sbypass-%u-%u.json", folder.c_str(), separator,
                link->account_id, link->user_id);
  return path;
}

void bypass_report_sync_init() {}
void bypass_report_sync_destroy() {}

int bypass_report_store_to_file(tunnel_link* link, const bypass_report* report) {
  std::lock_guard<std::mutex> lock(g_file_mutex);
  return store_locked(link, report);
}

void bypass_report_sent_cb(uint32_t, bool timed_out, void* arg, const void*) {
  std::unique_ptr<sent_report> sent(static_cast<sent_report*>(arg));
  if (timed_out && sent != nullptr) {
    // No answer (or never sent): the PoP may not have seen it. A first send is kept for the
    // next authenticated tunnel; a report that already came back from the file is given up,
    // so that none is sent more than twice.
    if (sent->resent) {
      VLOG_W(&ld, "bypass report (timestamp %llu) was not answered after its second send, "
             "dropping it", (unsigned long long)sent->report.bypass_timestamp);
    } else {
      VLOG_W(&ld, "bypass report was not answered, keeping it for a later send");
      store_and_log(sent->link, &sent->report);
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_sent_mutex);
    g_sent_generation++;
  }
  g_sent_cond.notify_all();
  VLOG_I(&ld, "broadcast bypass report is sent!");
}

namespace {

// Builds the tunnel message of command 25 for one report into out (*size: its size on
// entry, the message's on success).
bool build_report_command(const bypass_report* report, uint32_t corr, uint8_t* out, size_t* size) {
  static const char* fn = "vesk_report_always_on_bypass_ex";
  bypass_report_entry entry{int64_t(report->bypass_timestamp), report->bypass_method,
                            report->bypass_duration_sec, report->bypass_reason};
  std::vector<uint8_t> packed;
  if (bypass_report_pack(&entry, &packed) != 0) {
    VLOG_E(&ld, "%s: error packing protobuf %s", fn,
           proto__dtls_cmd_v2__report_never_off_bypass_req__descriptor.name);
    return false;
  }
  int rc = prepare_tun_cmd_v2(PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass,
                              TUN_CMD_REQUEST, packed.data(), packed.size(), out, size, corr);
  if (rc != 0) {
    VLOG_E(&ld, "%s: prepare_tun_cmd_req_v2 failed: %d", fn, rc);
    return false;
  }
  return true;
}

// Hands the report to the worker thread; false when it could not (nothing was sent).
bool post_report(tunnel_link* link, const bypass_report* report, bool wait, bool resent) {
  const uint32_t corr = tun_cmd_correlation_id_now();
  uint8_t message[TUN_CMD_BYPASS_REPORT_BUFFER_SIZE];
  size_t size = sizeof(message);
  if (!build_report_command(report, corr, message, &size)) return false;
  VLOG_D(&ld, "Dispatching bypass_report message to worker thread");
  auto sent = std::make_unique<sent_report>(sent_report{link, *report, resent});
  tunnel_cmd_msg h{};
  h.correlation_id = corr;
  h.command_id = PROTO__DTLS_CMD_V2__COMMAND__ID__report_never_off_bypass;
  h.packed_length = uint32_t(size);
  h.response_timeout_sec = TUN_CMD_BYPASS_REPORT_TIMEOUT_SEC;
  h.total_wait_sec = TUN_CMD_BYPASS_REPORT_TIMEOUT_SEC;
  h.completion = bypass_report_sent_cb;
  h.completion_arg = sent.get();
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(g_sent_mutex);
    generation = g_sent_generation;
  }
  const int write_fd = link->pipe != nullptr ? link->pipe->write_fd.get() : -1;
  if (worker_pipe_write_tunnel_cmd(write_fd, h, message) != 0) {
    VLOG_E(&ld, "vesk_report_always_on_bypass_ex: dispatch_tun_cmd_v2_msg_to_worker_thread failed");
    return false;
  }
  static_cast<void>(sent.release());  // the command's completion owns it now
  if (!wait) {
    VLOG_D(&ld, "send report without waiting");
    return true;
  }
  auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(g_sent_mutex);
  g_sent_cond.wait_for(lock, std::chrono::seconds(kSenderWaitSec),
                       [&] { return g_sent_generation != generation; });
  VLOG_I(&ld, "waited for bypass_report send: %ld",
         long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               start)
                  .count()));
  return true;
}

// 1 when handed to the worker thread; 0 when stored, or dropped after its second send.
int send_or_store(tunnel_link* link, const bypass_report* report, bool wait, bool resent) {
  if (link->state.load() == STATE_AUTHENTICATED &&
      post_report(link, report, wait, resent)) {
    return 1;
  }
  store_and_log(link, report);
  return 0;
}

}  // namespace

int vesk_report_always_on_bypass_ex(tunnel_link* link, const bypass_report* report, bool wait) {
  if (report == nullptr) {
    VLOG_E(&ld, "vesk_report_always_on_bypass_ex: invalid input data");
    return 0;
  }
  return send_or_store(link, report, wait, false);
}

int check_and_send_bypass_report_pending(tunnel_link* link) {
  if (link->work_folder_path.empty()) {
    VLOG_W(&ld, "work folder path is null");
    return 0;
  }
  const std::string path = bypass_report_file_path(link);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    bool missing = false;
    bool ok = read_whole_file(path, &text, &missing);
    if (missing) return 0;
    unlink(path.c_str());
    if (!ok) {
      VLOG_W(&ld, "error reading file %s", path.c_str());
      return 0;
    }
  }
  vesk::cjson_ptr array(cJSON_Parse(text.c_str()));
  if (!array) {
    VLOG_D(&ld, "error reading file %s -- invalid json", path.c_str());
    return 0;
  }
  if (!cJSON_IsArray(array.get())) {
    VLOG_W(&ld, "json object is not an array!");
    return 0;
  }
  int handed = 0;
  bool bad = false;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, array.get()) {
    if (!cJSON_IsObject(element)) continue;
    bypass_report report;
    if (!report_from_json(element, &report)) {
      // One bad entry costs only itself: the others are still sent.
      VLOG_W(&ld, "json object is NULL");
      bad = true;
      continue;
    }
    handed += send_or_store(link, &report, false, true);
  }
  return handed > 0 && !bad ? 1 : 0;
}

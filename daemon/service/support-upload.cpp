/*
 * Uploads support bundles for two callers with separate state: the command channel, which names an
 * existing bundle, and the web console page, which has a background thread make one first. Both
 * draw a random reference ID, take the address from get_logs_upload_url and send through the
 * registered uploader. The command channel uploads from a private copy and starts its waiting time
 * only after a success, while the page starts its own when the request is handled. The page's
 * state is guarded by g_page_mutex, and log_upload_join waits for its thread.
 */
#include "support-upload.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "platform-paths.h"
#include "regional-config.h"
#include "service-build-config.h"
#include "service-log-modules.h"
#include "support-bundle.h"
#include "vesk-api-log.h"
#include "vesk-curl.h"
#include "vesk-http-server.h"
#include "vesk-unique.h"
#include "platform/posix/vesk_os_thread.h"

using vesk::UniqueFd;

namespace {

std::atomic<support_log_uploader> g_uploader{nullptr};

uint32_t draw_reference_id() {
  static std::mutex mutex;
  // Shared by the service thread and the page's handler. The generator changes state on each draw,
  // so the mutex is needed.
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  // Both bounds are inclusive, hence the -1: with a limit of 1000 the IDs would run from 0 to 999.
  return std::uniform_int_distribution<uint32_t>(0, kReferenceIdLimit - 1)(generator);
}

int upload_file(const char* path, uint32_t reference_id, const char* url) {
  const support_log_uploader uploader = g_uploader.load();
  // Without a registered uploader the result is -1, which callers treat like any other failed
  // upload.
  return uploader != nullptr ? uploader(path, reference_id, url) : -1;
}

// The last successful upload of the command channel (service thread only).
bool g_support_uploaded = false;
uint64_t g_support_upload_ms = 0;
uint32_t g_support_reference_id = 0;

// Whether the path has the form of a bundle the daemon made: <folder>/support/<digits>.tar.
bool bundle_form(const std::string& path) {
  const std::string marker = "/support/";
  const size_t at = path.rfind(marker);
  if (at == std::string::npos || at == 0 || path.size() < 4 ||
      path.compare(path.size() - 4, 4, ".tar") != 0) {
    return false;
  }
  // For "/a/support/12.tar" at is 2 and the size 17, so the stamp starts at 11 and has 17 - 4 - 2
  // - 9 = 2 characters. The length cannot go below zero: the marker ends in '/', which ".tar" does
  // not contain, so the two never overlap.
  const std::string stamp = path.substr(at + marker.size(), path.size() - 4 - at - marker.size());
  if (stamp.empty()) return false;
  for (char c : stamp) {
    if (c < '0' || c > '9') return false;
  }
  // The character test accepts dots and slashes, so "." and ".." as path components are refused
  // here separately.
  return vesk_support_path_is_safe(path.c_str()) && path.find("/../") == std::string::npos &&
         path.find("/./") == std::string::npos;
}

// A private copy (root's 0700 directory in the data directory, same file name) of the bundle
// name in the folder, which must be a regular file of the folder's owner with one link. The
// directory's path, or "" when the file is not acceptable.
std::string private_copy(const CallerFolder& folder, const std::string& name, std::string* copy) {
  UniqueFd in;
  struct stat st {};
  // open_read applies the folder's rules and yields a descriptor; the copy is made from that, so
  // replacing the name later does not change what is uploaded.
  if (folder.open_read(name.c_str(), &in, &st) != 0) return "";
  std::string dir = std::string(platform_opt_dir()) + "/.upload-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return "";
  *copy = dir + name.substr(name.rfind('/'));
  UniqueFd out(::open(copy->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out || !vesk_support_copy_fd(in.get(), out.get())) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return "";
  }
  return dir;
}

// Text beyond 2047 characters is cut off.
__attribute__((format(printf, 1, 2))) std::string format_text(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char text[2048];
  std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  return text;
}

}  // namespace

void support_set_log_uploader(support_log_uploader uploader) { g_uploader.store(uploader); }

// The buffer must be exactly kLogsUploadUrlSize bytes. An empty result means there is nowhere to
// upload to, and both callers then skip the upload.
void get_logs_upload_url(char* buffer, size_t size) {
  if (buffer == nullptr) return;
  if (size != kLogsUploadUrlSize) {
    VLOG_I(&ld_wconsole, "Invalid log upload service url size: %ld != %d",
           static_cast<long>(size), static_cast<int>(kLogsUploadUrlSize));
    if (size > 0) buffer[0] = '\0';
    return;
  }
  buffer[0] = '\0';
  const char* fallback = vesk::service_config::kLogsUploadDefaultUrl;
  regional_config config{};
  // Without a readable regional configuration the default address is used. With one, the default
  // needs the override flag set to 1; otherwise a missing or invalid regional address leaves the
  // buffer empty.
  if (!vesk_regional_config_load_from_file_default(&config)) {
    std::snprintf(buffer, size, "%s", fallback);
    return;
  }
  const char* regional = config.multi_region_client_logs_upload_url;
  const bool fallback_allowed = config.multi_region_is_enabled_override == 1;
  if (regional[0] != '\0') {
    const int check = check_regional_service_url(regional, "client-logs");
    if (check == REGIONAL_URL_OK) {
      std::snprintf(buffer, size, "%s", regional);
    } else if (fallback_allowed) {
      std::snprintf(buffer, size, "%s", fallback);
    } else {
      VLOG_I(&ld_wconsole, "Invalid regional log upload service url: %s, res: %d", regional, check);
    }
    return;
  }
  if (fallback_allowed) std::snprintf(buffer, size, "%s", fallback);
}

// Turns "/home/u/support/12.tar" into "/home/u", the folder that held the bundle; null or a path
// of another form gives "".
std::string support_bundle_folder(const char* path) {
  if (path == nullptr || !bundle_form(path)) return "";
  const std::string text(path);
  return text.substr(0, text.rfind("/support/"));
}

// path must not be null, while a null folder leads to a refusal. Whatever goes wrong, the text
// then names the file so that the user can send it by hand.
upload_result service_server_upload_support_file(const CallerFolder* folder, const char* path,
                                                 bool log) {
  upload_result result;
  result.reference_id = g_support_reference_id;
  const uint64_t now = monotonic_ms();
  // Only a success sets these values, so a failed upload can be repeated at once. No new ID is
  // drawn during the wait, so the reply carries the ID of the upload that succeeded.
  if (g_support_uploaded && now - g_support_upload_ms < kUploadThrottleMs) {
    VLOG_D(&ld_service, "Support upload blocked by throttle, reference ID: %u", result.reference_id);
    result.text = format_text("Logs uploaded. ID: %u. Wait at least 5 min to upload again.",
                              result.reference_id);
    result.success = true;
    return result;
  }
  vesk_curl_stop_upload();
  result.reference_id = g_support_reference_id = draw_reference_id();
  if (log) {
    VLOG_D(&g_veskapi_log, "vesk_upload_logs: %s, reference ID: %u", path, result.reference_id);
  }
  char url[kLogsUploadUrlSize];
  get_logs_upload_url(url, sizeof(url));
  std::string copy;
  const std::string name = folder != nullptr ? folder->relative(path) : "";
  const std::string private_dir =
      bundle_form(path) && !name.empty() ? private_copy(*folder, name, &copy) : "";
  if (private_dir.empty()) {
    VLOG_W(&ld_service, "Refusing to upload %s: not a support bundle", path);
  } else if (url[0] != '\0') {
    // The uploader gets the private copy, which the folder's owner cannot alter while it is being
    // sent; messages go on naming the original path.
    const int uploaded = upload_file(copy.c_str(), result.reference_id, url);
    if (uploaded == 0) {
      result.text = format_text("Logs uploaded. Reference ID: %u.", result.reference_id);
      g_support_uploaded = true;
      g_support_upload_ms = monotonic_ms();
      result.success = true;
    }
  }
  if (!private_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(private_dir, ignored);
  }
  if (!result.success) {
    char text[2048];
    std::snprintf(text, sizeof(text), "Can't upload logs. Send this file to your IT: %s", path);
    result.text = text;
  }
  return result;
}

// The web console's upload (its own state: the page may start an upload while the command
// channel's throttle is running, and the other way round).
namespace {

std::mutex g_page_mutex;  // guards the page's state below and the thread handle
bool g_page_started = false;
uint64_t g_page_start_ms = 0;
uint32_t g_page_reference_id = 0;
std::thread g_upload_thread;
std::atomic<bool> g_upload_running{false};

void upload_proc(uint32_t reference_id) {
  ::pthread_setname_np(::pthread_self(), "upload");
  VLOG_D(&ld_wconsole, "upload_proc");
  char bundle[4096];
  CallerFolder data_dir;
  if (CallerFolder::open(platform_opt_dir(), &data_dir) != 0 ||
      !vesk_support_prepare(data_dir, bundle, sizeof(bundle))) {
    VLOG_I(&ld_wconsole, "Error creating support file");
  } else {
    char url[kLogsUploadUrlSize];
    get_logs_upload_url(url, sizeof(url));
    if (url[0] == '\0') {
      VLOG_I(&ld_wconsole, "Failed to upload file: [%s], service url is empty", bundle);
    } else if (upload_file(bundle, reference_id, url) != 0) {
      VLOG_I(&ld_wconsole, "Failed to upload file: [%s]", bundle);
    }
  }
  // Must stay the last step: the handler takes a clear flag to mean that joining this thread will
  // not keep it waiting.
  g_upload_running.store(false);
}

void answer(vesk::http::Response& res, const std::string& text) {
  vesk_http_res_append(&res, text.data(), text.size());
}

}  // namespace

void handle_log_upload_request(VeskContext* /*ctx*/, const vesk::http::Request& req,
                               vesk::http::Response& res) {
  const vesk_http_str url = vesk_http_req_get_url(&req);
  VLOG_D(&ld_wconsole, "Got request to LogUpload webconsole page \"%.*s\"",
         static_cast<int>(url.len), url.ptr);
  // Held to the end of the request, so two requests cannot both start a thread. upload_proc does
  // not take this mutex, so the join below cannot deadlock.
  std::lock_guard<std::mutex> lock(g_page_mutex);
  if (g_page_started && monotonic_ms() - g_page_start_ms < kUploadThrottleMs) {
    answer(res, format_text("Your logs were already uploaded, reference ID [%u] (please wait at "
                            "least 5 minutes to upload again)",
                            g_page_reference_id));
    return;
  }
  if (g_upload_running.load()) {
    VLOG_I(&ld_wconsole, "upload thread already running, ID:[%lX]",
           static_cast<unsigned long>(g_upload_thread.native_handle()));
    answer(res, format_text("Logs upload, reference ID [%u] is in progress", g_page_reference_id));
    return;
  }
  // Assigning to a std::thread that is still joinable ends the process, so the finished one is
  // joined before the handle is reused.
  if (g_upload_thread.joinable()) g_upload_thread.join();  // ended: its flag is clear
  g_page_reference_id = draw_reference_id();
  VLOG_D(&ld_wconsole, "vesk_upload_logs: %s, reference ID: %u", platform_opt_dir(),
         g_page_reference_id);
  VLOG_I(&ld_wconsole, "upload_proc - running thread");
  // Set before the thread exists. Set afterwards, it could overwrite the clearing done by a thread
  // that ended quickly, and the upload would seem to run for good.
  g_upload_running.store(true);
  int started = 0;
  try {
    g_upload_thread = std::thread(upload_proc, g_page_reference_id);
  } catch (const std::system_error& e) {
    started = e.code().value();
    // No thread was created to clear the flag, so it is cleared here; otherwise later requests
    // would be told an upload is in progress.
    g_upload_running.store(false);
  }
  VLOG_I(&ld_wconsole, "upload thread created:(%d), ID:[%lX]", started,
         static_cast<unsigned long>(started == 0 ? g_upload_thread.native_handle() : 0));
  g_page_started = true;
  g_page_start_ms = monotonic_ms();
  answer(res, format_text("Logs upload, reference ID [%u] started", g_page_reference_id));
}

void register_web_console_handlers() {
  vesk::http::HttpHandler page;
  page.name = "uploadlogs";
  page.callback = handle_log_upload_request;
  vesk::http::registerHandlers("", {page});
}

void log_upload_join() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(g_page_mutex);
    // The handle is moved out under the lock and joined outside it, so a page request is not
    // blocked while an upload finishes. Calling this with no thread, or twice, does nothing.
    thread = std::move(g_upload_thread);
  }
  if (thread.joinable()) thread.join();
}

// Uploads of buffers and files, and downloads into files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "vesk-curl-internal.h"
#include "vesk-curl.h"

namespace {

constexpr long kUploadDataTimeoutMs = 60000;
constexpr long kUploadConnectTimeoutS = 10;
constexpr long kUploadFileDefaultTimeoutS = 120;
constexpr long kDownloadTimeoutMs = 11000;
constexpr long kDownloadConnectTimeoutS = 7;

// Stops every file upload that is running; cleared by each upload as it starts. The mutex
// and condition only serve to wake the pause between attempts.
AtomicStopFlag g_upload_stop;
std::mutex g_pause_mutex;
std::condition_variable g_pause_wake;
std::atomic<long> g_retry_pause_ms{5000};

// Builds the header list; a count of 0 or less means none. False when out of memory.
bool make_header_list(const char* const* headers, int count, vesk::curl_slist_ptr* out) {
  vesk::curl_slist_ptr list;
  for (int i = 0; headers != nullptr && i < count; ++i) {
    if (headers[i] != nullptr && !curl_list_append(&list, headers[i])) return false;
  }
  *out = std::move(list);
  return true;
}

const char* detail_or_default(const char* detail) {
  return detail[0] != '\0' ? detail : "(no extra detail)";
}

// Waits out the pause between attempts; true when a stop request cut it short.
bool pause_between_attempts() {
  std::unique_lock<std::mutex> lock(g_pause_mutex);
  return g_pause_wake.wait_for(lock, std::chrono::milliseconds(g_retry_pause_ms.load()),
                               [] { return g_upload_stop.isStopRequested(); });
}

struct download_sink {
  FILE* file;
  uint64_t written;
  bool too_big;
};

size_t write_download(void* data, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<download_sink*>(userp);
  size_t n = size * nmemb;
  if (sink->written + n > VESK_CURL_MAX_DOWNLOAD) {
    sink->too_big = true;
    return 0;
  }
  size_t put = fwrite(data, 1, n, sink->file);
  sink->written += put;
  return put;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void log_download_failure(CURL* h, CURLcode res) {
  switch (res) {
    case CURLE_HTTP_RETURNED_ERROR:
      VLOG_E(&g_veskcurl_ld, "download file failed: %s (http status: %ld)", curl_easy_strerror(res),
             curl_response_status(h));
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      VLOG_E(&g_veskcurl_ld, "download file failed, CURLE_PEER_FAILED_VERIFICATION: %s",
             curl_easy_strerror(res));
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      VLOG_D(&g_veskcurl_ld, "aborted request due to client interrupt");
      break;
    default:
      VLOG_E(&g_veskcurl_ld, "download file failed(%d): %s", res, curl_easy_strerror(res));
      break;
  }
}

// Makes the complete download durable and puts it in the target's place.
CURLcode store_download(vesk::file_ptr file, const std::string& temp, const std::string& target) {
  FILE* raw = file.get();
  if (fflush(raw) != 0 || fsync(fileno(raw)) != 0 || fchmod(fileno(raw), 0644) != 0) {
    VLOG_E(&g_veskcurl_ld, "download file failed to store: %s", strerror(errno));
    return CURLE_WRITE_ERROR;
  }
  file.reset();
  if (rename(temp.c_str(), target.c_str()) != 0) {
    VLOG_E(&g_veskcurl_ld, "download file failed to replace %s: %s", target.c_str(),
           strerror(errno));
    return CURLE_WRITE_ERROR;
  }
  return CURLE_OK;
}

}  // namespace

void vesk_curl_stop_upload() {
  VLOG_I(&g_veskcurl_ld, "vesk_curl_stop_upload");
  {
    std::lock_guard<std::mutex> lock(g_pause_mutex);
    g_upload_stop.set();
  }
  g_pause_wake.notify_all();
}

void vesk_curl_set_upload_retry_pause_ms(long ms) { g_retry_pause_ms.store(ms < 0 ? 0 : ms); }

size_t read_file_callback(char* dest, size_t size, size_t nmemb, void* userp) {
  if (g_upload_stop.isStopRequested()) return CURL_READFUNC_ABORT;
  size_t n = fread(dest, size, nmemb, static_cast<FILE*>(userp));
  VLOG_V(&g_veskcurl_ld, "*** read (%zu bytes) from file", n);
  return n;
}

size_t discard_write_callback(void*, size_t size, size_t nmemb, void*) { return size * nmemb; }

int vesk_curl_upload_data(const void* body, uint64_t body_len, const char* url,
                          const char* const* headers, int header_count,
                          const ICancellation* cancel) {
  vesk::curl_easy_ptr curl(curl_easy_init());
  if (!curl) return CURLE_FAILED_INIT;
  vesk::curl_slist_ptr header_list;
  if (!make_header_list(headers, header_count, &header_list)) return CURLE_OUT_OF_MEMORY;

  char detail[CURL_ERROR_SIZE] = "";
  upload_cursor cursor{static_cast<const char*>(body), body != nullptr ? body_len : 0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_callback);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_write_callback);  // the answer is not ours to print
  curl_easy_setopt(h, CURLOPT_READDATA, &cursor);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kUploadDataTimeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kUploadConnectTimeoutS);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cursor.left));
  if (CURLcode rc = curl_apply_ca_file(h); rc != CURLE_OK) return rc;
  curl_watch_cancel(h, cancel);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);

  curl_perform_args args;
  args.url = url;
  args.cancel = cancel;
  args.timeout_ms = kUploadDataTimeoutMs;
  CURLcode res = curl_perform_exact(h, args);
  if (res != CURLE_OK) {
    VLOG_E(&g_veskcurl_ld, "upload_data failed: res: %d %s, details: %s", res,
           curl_easy_strerror(res), detail_or_default(detail));
    if (res == CURLE_HTTP_RETURNED_ERROR) {
      VLOG_E(&g_veskcurl_ld, "upload_data failed with http status: %ld", curl_response_status(h));
    }
  } else {
    VLOG_V(&g_veskcurl_ld, "file been uploaded");
  }
  return res;
}

CURLcode vesk_curl_post_on(CURL* curl, const vesk_curl_post_args& args, long* status,
                           char* detail) {
  if (status != nullptr) *status = 0;
  if (detail != nullptr) detail[0] = '\0';
  if (curl == nullptr || args.url == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  curl_easy_reset(curl);
  upload_cursor cursor{static_cast<const char*>(args.body), args.body != nullptr ? args.body_len : 0};
  if (detail != nullptr) curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_URL, args.url);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_callback);
  curl_easy_setopt(curl, CURLOPT_READDATA, &cursor);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cursor.left));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, args.headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_write_callback);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  if (args.connect_timeout_s > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, args.connect_timeout_s);
  }
  if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L); rc != CURLE_OK) return rc;
  if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L); rc != CURLE_OK) return rc;
  if (args.ca_file != nullptr && args.ca_file[0] != '\0') {
    if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_CAINFO, args.ca_file); rc != CURLE_OK) {
      return rc;
    }
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } else if (CURLcode rc = curl_apply_ca_file(curl); rc != CURLE_OK) {
    return rc;
  }
  curl_perform_args perform;
  perform.url = args.url;
  perform.timeout_ms = args.timeout_ms;
  CURLcode res = curl_perform_exact(curl, perform);
  if (status != nullptr) *status = curl_response_status(curl);
  // The cursor and the caller's header list end with this call.
  curl_easy_setopt(curl, CURLOPT_READDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  if (detail != nullptr) curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  return res;
}

int vesk_curl_upload_file(const char* path, const char* url, const char* const* headers,
                          int header_count, int max_size, int timeout_s, int attempts) {
  vesk::curl_easy_ptr curl(curl_easy_init());
  if (!curl) {
    VLOG_E(&g_veskcurl_ld, "curl_easy_init() failed");
    return CURLE_FAILED_INIT;
  }
  CURL* h = curl.get();
  g_upload_stop.clear();
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  std::string logged_url = curl_url_for_log(url);
  VLOG_V(&g_veskcurl_ld, "url: %s", logged_url.c_str());

  vesk::file_ptr file(path != nullptr ? fopen(path, "rb") : nullptr);
  if (!file) {
    VLOG_E(&g_veskcurl_ld, "cannot open file");
    return CURLE_FAILED_INIT;
  }
  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0) {
    VLOG_E(&g_veskcurl_ld, "cannot get file stats");
    return CURLE_FAILED_INIT;
  }
  if (st.st_size == 0 || st.st_size > max_size) {
    VLOG_E(&g_veskcurl_ld, "File is too big (or empty): %ld", static_cast<long>(st.st_size));
    return CURLE_FILESIZE_EXCEEDED;
  }
  VLOG_V(&g_veskcurl_ld, "File size: %ld", static_cast<long>(st.st_size));
  vesk::curl_slist_ptr header_list;
  if (!make_header_list(headers, header_count, &header_list)) return CURLE_OUT_OF_MEMORY;

  long timeout = timeout_s <= 0 ? kUploadFileDefaultTimeoutS : timeout_s;
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READDATA, file.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_file_callback);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kUploadConnectTimeoutS);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  if (CURLcode rc = curl_apply_ca_file(h); rc != CURLE_OK) return rc;
  curl_watch_cancel(h, &g_upload_stop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_write_callback);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_perform_args args;
  args.url = url;
  args.cancel = &g_upload_stop;
  args.timeout_ms = timeout * 1000;
  CURLcode res = CURLE_FAILED_INIT;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    res = curl_perform_exact(h, args);
    if (res == CURLE_OK) {
      VLOG_D(&g_veskcurl_ld, "file been uploaded");
      return CURLE_OK;
    }
    if (res != CURLE_OPERATION_TIMEDOUT || attempts == 1) break;
    VLOG_E(&g_veskcurl_ld, "upload_file timeout (attempt %d/%d): %s, url:%s, filename:%s", attempt,
           attempts, curl_easy_strerror(res), logged_url.c_str(), path);
    if (g_upload_stop.isStopRequested() || attempt == attempts) break;
    if (pause_between_attempts()) {
      // Stopped while waiting: the next attempt would end at its first read anyway.
      res = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    clearerr(file.get());
    rewind(file.get());
  }
  VLOG_E(&g_veskcurl_ld, "upload_file failed: %s, url:%s, filename:%s, details: %s",
         curl_easy_strerror(res), logged_url.c_str(), path, detail_or_default(detail));
  if (res == CURLE_HTTP_RETURNED_ERROR) {
    VLOG_E(&g_veskcurl_ld, "upload_file failed with http status: %ld", curl_response_status(h));
  }
  return res;
}

int vesk_curl_download_file(const char* url, const char* path, const ICancellation* cancel,
                            const char* ca_path) {
  if (url == nullptr) {
    VLOG_E(&g_veskcurl_ld, "Got NULL url");
    return CURLE_COULDNT_RESOLVE_HOST;
  }
  vesk::curl_easy_ptr curl(curl_easy_init());
  if (!curl || path == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  CURL* h = curl.get();
  download_sink sink{nullptr, 0, false};
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_download);
  if (ca_path != nullptr) {
    // The given bundle (a file) or hashed directory replaces the system store.
    struct stat st {};
    bool is_dir = stat(ca_path, &st) == 0 && S_ISDIR(st.st_mode);
    curl_easy_setopt(h, CURLOPT_CAINFO, is_dir ? nullptr : ca_path);
    curl_easy_setopt(h, CURLOPT_CAPATH, is_dir ? ca_path : nullptr);
  } else if (CURLcode rc = curl_apply_ca_file(h); rc != CURLE_OK) {
    return rc;
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kDownloadTimeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kDownloadConnectTimeoutS);
  curl_watch_cancel(h, cancel);

  // The answer goes to a temporary file beside the target, which replaces the target only
  // once it is complete: a failed download keeps the last good file.
  std::string target(path);
  std::string temp = dir_of(target) + "/." + base_of(target) + ".XXXXXX";
  vesk::UniqueFd fd(mkstemp(temp.data()));
  vesk::file_ptr file(fd ? fdopen(fd.get(), "wb") : nullptr);
  if (!file) {
    VLOG_E(&g_veskcurl_ld, "failed to open file to write :%s", strerror(errno));
    if (fd) unlink(temp.c_str());
    return -1;
  }
  // The stream closes the descriptor from here on.
  static_cast<void>(fd.release());
  sink.file = file.get();
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(VESK_CURL_MAX_DOWNLOAD));

  curl_perform_args args;
  args.url = url;
  args.cancel = cancel;
  args.timeout_ms = kDownloadTimeoutMs;
  CURLcode res = curl_perform_exact(h, args);
  if (sink.too_big) res = CURLE_FILESIZE_EXCEEDED;
  if (res == CURLE_OK) res = store_download(std::move(file), temp, target);
  file.reset();

  if (res == CURLE_OK) {
    VLOG_V(&g_veskcurl_ld, "Downloaded the file successfully");
    return CURLE_OK;
  }
  log_download_failure(h, res);
  VLOG_W(&g_veskcurl_ld, "failed download, deleting output file: %s", temp.c_str());
  unlink(temp.c_str());
  return res;
}

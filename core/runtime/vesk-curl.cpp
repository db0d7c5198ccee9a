/*
 * Sends one HTTP request at a time through libcurl and gathers the answer in a growing heap
 * buffer. The buffered senders all end in vesk_curl_send_req_ex2: it builds a fresh handle, has
 * set_up_request fill it in, lets curl_perform_exact run it and passes a completed answer to
 * take_answer. vesk_curl_perform_prepared shares the verification, settings and cancel steps but
 * works on the caller's handle. The bodies, settings, header lists and cancel objects are
 * borrowed, so they must outlive the blocking call. The CA bundle path is the one mutable state
 * that requests share, and a mutex guards it.
 */
#include "vesk-curl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "utils/base/vesk_addr.h"
#include "vesk-curl-internal.h"

log_desc g_veskcurl_ld = LOG_DESC_INIT("veskcurl", LOG_LEVEL_DEBUG);

namespace {

// Milliseconds here but seconds in the next constant, to match the libcurl option each one feeds.
constexpr long kRequestTimeoutMs = 10000;
constexpr long kConnectTimeoutS = 7;

std::mutex g_ca_mutex;
std::string g_ca_file;  // guarded by g_ca_mutex; empty = system trust store

// Leaves the struct as the caller first passed it, so a later free() of the null pointer is
// harmless and no stale size remains.
void discard_body(memory_struct* chunk) {
  free(chunk->memory);
  chunk->memory = nullptr;
  chunk->size = 0;
}

}  // namespace

// On failure the list is unchanged and still owned by the caller's pointer. On success the old
// head is released, not freed, before reset, because freeing it would destroy the very list that
// grown points to.
bool curl_list_append(vesk::curl_slist_ptr* list, const char* line) {
  curl_slist* grown = curl_slist_append(list->get(), line);
  if (grown == nullptr) return false;
  // libcurl hands back the same head for a list that had one.
  static_cast<void>(list->release());
  list->reset(grown);
  return true;
}

// A null cancel leaves the handle's progress options alone. Otherwise the object must stay alive
// until the transfer ends, since libcurl keeps only the pointer.
void curl_watch_cancel(CURL* curl, const ICancellation* cancel) {
  if (cancel == nullptr) return;
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, cancel_progress_callback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<ICancellation*>(cancel));
  // libcurl skips the progress callback by default, so without this line a stop request would go
  // unnoticed during the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

long curl_response_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Cuts the URL at its query or fragment, whichever comes first, so those parts stay out of the
// log: "/login?code=7#top" becomes "/login". With neither present, strcspn returns the full length
// and the text is kept whole.
std::string curl_url_for_log(const char* url) {
  if (url == nullptr) return "(null)";
  return std::string(url, strcspn(url, "?#"));
}

// Copies the path under the lock and configures the handle after releasing it. The local string
// may die on return because libcurl copies string options. With no path configured the handle
// keeps libcurl's own trust settings.
CURLcode curl_apply_ca_file(CURL* curl) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    path = g_ca_file;
  }
  if (path.empty()) return CURLE_OK;
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_CAINFO, path.c_str());
  if (rc != CURLE_OK) return rc;
  // Only the configured bundle counts, not the system directory compiled into libcurl.
  return curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
}

// Affects requests set up after this call; a handle that is already configured keeps its own copy
// of the earlier path.
void vesk_curl_set_ca_file(const char* path) {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  g_ca_file = path != nullptr ? path : "";
}

// The module's own codes must be sorted out before the cast, since neither 1000 nor the -1 of
// vesk_curl_send_req_ex2 is a CURLcode.
const char* vesk_curl_strerror(int code) {
  if (code == VESK_CURL_E_REDIRECT) return "Redirect not followed";
  if (code < 0) return "No transfer made";
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

// Must run before other libcurl use in the process. A failure is logged and not reported to the
// caller.
void vesk_curl_global_init() {
  CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
  if (rc != CURLE_OK) {
    VLOG_E(&g_veskcurl_ld, "curl_global_init() failed: %s", curl_easy_strerror(rc));
  } else {
    VLOG_I(&g_veskcurl_ld, "curl_global_init done");
  }
  // Name lookups need no hook: curl_perform_exact resolves every host without the search
  // list before the transfer starts.
}

void vesk_curl_global_cleanup() { curl_global_cleanup(); }

// Appends one piece of the body. Any return value other than realsize makes libcurl end the
// transfer with a write error, which is how the size limit and a failed allocation stop it. With
// 5242000 bytes held, a piece of 1000 would make 5243000, above the limit of 5242880, and is
// refused whole.
size_t writeMemoryCallback(void* data, size_t size, size_t nmemb, void* userp) {
  auto* chunk = static_cast<memory_struct*>(userp);
  size_t realsize = size * nmemb;
  if (chunk->size + realsize > VESK_CURL_MAX_BODY) {
    VLOG_E(&g_veskcurl_ld, " writeMemoryCallback: size is too big:%zu, return",
           static_cast<size_t>(chunk->size + realsize));
    return 0;
  }
  // The extra byte is for the NUL, which size does not count. The result goes to a separate
  // pointer because a failed realloc leaves the old block allocated, and chunk must still point to
  // it so that it can be freed.
  auto* grown = static_cast<char*>(realloc(chunk->memory, chunk->size + realsize + 1));
  if (grown == nullptr) {
    VLOG_E(&g_veskcurl_ld, "writeMemoryCallback - not enough memory");
    return 0;
  }
  VLOG_D(&g_veskcurl_ld, "size: %zu, realsize: %zu", size, realsize);
  chunk->memory = grown;
  memcpy(chunk->memory + chunk->size, data, realsize);
  chunk->size += realsize;
  chunk->memory[chunk->size] = '\0';
  return realsize;
}

// Hands libcurl the next part of the body, at most the room it offers. With 100000 bytes left and
// room for 65536, the first call copies 65536, the second 34464, and a further one returns 0,
// which libcurl takes as the end of the data.
size_t read_callback(char* dest, size_t size, size_t nmemb, void* userp) {
  auto* cursor = static_cast<upload_cursor*>(userp);
  VLOG_V(&g_veskcurl_ld, "at read_callback");
  uint64_t room = static_cast<uint64_t>(size) * nmemb;
  size_t n = static_cast<size_t>(room < cursor->left ? room : cursor->left);
  memcpy(dest, cursor->next, n);
  cursor->next += n;
  cursor->left -= n;
  return n;
}

// A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, the same code the senders
// return for a stop seen before the start.
int cancel_progress_callback(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (clientp == nullptr) return 0;
  return static_cast<const ICancellation*>(clientp)->isStopRequested() ? 1 : 0;
}

namespace {

// The settings' binding, resolver and proxy options, and the caller's header lines.
CURLcode apply_settings(CURL* curl, const vesk_curl_req_settings* settings) {
  if (settings == nullptr) return CURLE_OK;
  // A binding that cannot be set ends the request; carrying on would let it leave by whichever
  // interface routing picks.
  if (settings->interface != nullptr) {
    if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_INTERFACE, settings->interface);
        rc != CURLE_OK) {
      return rc;
    }
  }
  if (settings->ipv4_only) curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (settings->no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // libcurl does not copy this list, so the caller must keep it until the transfer is over.
  if (settings->headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, settings->headers);
  return CURLE_OK;
}

// The server's certificate chain and host name, checked against the configured bundle.
CURLcode apply_verification(CURL* curl) {
  if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L); rc != CURLE_OK) return rc;
  if (CURLcode rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L); rc != CURLE_OK) return rc;
  return curl_apply_ca_file(curl);
}

// Repeats the binding, IPv4 and proxy choices already set on the handle, because
// curl_perform_exact takes them as arguments too. The pinned names travel only this way;
// apply_settings does not touch them. The pointers are borrowed.
curl_perform_args perform_args(const char* url, const vesk_curl_req_settings* settings,
                               const ICancellation* cancel, long timeout_ms) {
  curl_perform_args args;
  args.url = url;
  args.interface = settings != nullptr ? settings->interface : nullptr;
  args.ipv4_only = settings != nullptr && settings->ipv4_only;
  args.no_proxy = settings != nullptr && settings->no_proxy;
  args.resolve = settings != nullptr ? settings->resolve : nullptr;
  args.cancel = cancel;
  args.timeout_ms = timeout_ms;
  return args;
}

// Zero and negative values both select the default: 0 gives 10000, 2500 stays 2500.
long request_timeout_ms(const vesk_curl_req_settings* settings) {
  return settings != nullptr && settings->timeout_ms > 0 ? settings->timeout_ms : kRequestTimeoutMs;
}

// Method, body, time-outs, binding, verification and the caller's headers; the answer goes to
// chunk. A code other than CURLE_OK when an option the request relies on cannot be set.
CURLcode set_up_request(CURL* curl, int get, const char* url, upload_cursor* cursor,
                        memory_struct* chunk, const vesk_curl_req_settings* settings, bool verify) {
  curl_easy_setopt(curl, CURLOPT_URL, url);
  // A GET ignores the cursor, so a body passed along with it is not sent.
  if (get) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (cursor->left == 0 || cursor->next == nullptr) {
    // An explicit empty body: libcurl's default read source would be standard input.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  } else {
    // The body is streamed from the cursor during the transfer, so the cursor must outlive this
    // function. Its remaining length is announced now, before read_callback starts to lower it.
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(cursor->left));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_callback);
    curl_easy_setopt(curl, CURLOPT_READDATA, cursor);
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request_timeout_ms(settings));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  // Turns a status of 400 or more into a failed transfer, so such an answer takes the caller's
  // error path and does not reach take_answer.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeMemoryCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, chunk);
  // Without verify only the bundle is applied, and the chain and host name checks stay at
  // libcurl's defaults, which are on. With verify they are set explicitly and a failure to set
  // them ends the request.
  if (verify) {
    if (CURLcode rc = apply_verification(curl); rc != CURLE_OK) return rc;
  } else if (CURLcode rc = curl_apply_ca_file(curl); rc != CURLE_OK) {
    return rc;
  }
  return apply_settings(curl, settings);
}

// The result of a completed transfer by its status: a 2xx answer keeps its body (and gives its
// media type), a 3xx one is replaced by its location, anything else by nothing.
int take_answer(CURL* curl, long status, memory_struct* chunk, std::string* content_type) {
  VLOG_V(&g_veskcurl_ld, "vesk_curl_send_req - response_code:%ld", status);
  if (status >= 200 && status <= 299) {
    if (content_type != nullptr) {
      char* type = nullptr;
      CURLcode rc = curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
      if (rc != CURLE_OK) return rc;
      *content_type = type != nullptr ? type : "";
    }
    return CURLE_OK;
  }
  if (status >= 300 && status <= 399) {
    char* location = nullptr;
    CURLcode rc = curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    // The body of a 3xx answer is dropped before the location is looked at, so the early returns
    // below leave an empty chunk.
    discard_body(chunk);
    if (rc != CURLE_OK) return rc;
    if (location == nullptr) return VESK_CURL_E_REDIRECT;
    VLOG_E(&g_veskcurl_ld, "vesk_curl_send_req: redirect (response_code:%ld), location:%s", status,
           curl_url_for_log(location).c_str());
    size_t len = strlen(location);
    // The location belongs to the handle, which vesk_curl_send_req_ex2 frees on return, so the
    // caller needs its own copy. len + 1 takes the NUL along, while size excludes it as for a
    // body.
    chunk->memory = static_cast<char*>(malloc(len + 1));
    if (chunk->memory == nullptr) return CURLE_OUT_OF_MEMORY;
    memcpy(chunk->memory, location, len + 1);
    chunk->size = len;
    return VESK_CURL_E_REDIRECT;
  }
  VLOG_E(&g_veskcurl_ld, "vesk_curl_send_req: failed with response_code:%ld", status);
  discard_body(chunk);
  return CURLE_WEIRD_SERVER_REPLY;
}

}  // namespace

// Returns -1 when no handle could be used, otherwise a libcurl code or VESK_CURL_E_REDIRECT. The
// outputs are reset first, so an early return leaves the status at 0 and the content type empty.
// After a redirect the chunk holds the location, and the caller must free it even though the
// result is not CURLE_OK.
int vesk_curl_send_req_ex2(int get, const char* url, const void* body, uint64_t body_len,
                           memory_struct* chunk, const ICancellation* cancel,
                           const vesk_curl_req_settings* settings, std::string* content_type,
                           bool verify) {
  if (content_type != nullptr) content_type->clear();
  if (settings != nullptr && settings->http_status != nullptr) *settings->http_status = 0;
  if (chunk == nullptr) {
    VLOG_E(&g_veskcurl_ld, "vesk_curl_send_req_ex2: chunk ptr is NULL");
    return -1;
  }
  vesk::curl_easy_ptr handle(curl_easy_init());
  if (!handle) {
    VLOG_E(&g_veskcurl_ld, "vesk_curl_send_req_ex2: curl_easy_init() failed.");
    return -1;
  }
  CURL* curl = handle.get();
  VLOG_V(&g_veskcurl_ld, "vesk_curl_send_req - url:%s", curl_url_for_log(url).c_str());

  // A null body counts as empty whatever length came with it, which sends a POST down the explicit
  // empty-body branch.
  upload_cursor cursor{static_cast<const char*>(body), body != nullptr ? body_len : 0};
  if (CURLcode rc = set_up_request(curl, get, url, &cursor, chunk, settings, verify);
      rc != CURLE_OK) {
    return rc;
  }
  curl_watch_cancel(curl, cancel);
  // Catches a stop that came before the transfer, when the progress callback has not had a chance
  // to run.
  if (cancel != nullptr && cancel->isStopRequested()) {
    VLOG_I(&g_veskcurl_ld, "vesk_curl_send_req_ex2: stop requested before start, aborting");
    return CURLE_ABORTED_BY_CALLBACK;
  }

  CURLcode res =
      curl_perform_exact(curl, perform_args(url, settings, cancel, request_timeout_ms(settings)));
  long status = curl_response_status(curl);
  // Stored before the result is checked, so a transfer that failed on an HTTP error still reports
  // its status.
  if (settings != nullptr && settings->http_status != nullptr) *settings->http_status = status;
  if (res != CURLE_OK) {
    VLOG_E(&g_veskcurl_ld,
           "vesk_curl_send_req: curl_easy_perform() failed: res:%d, %s (http status: %ld)", res,
           curl_easy_strerror(res), status);
    // A failed transfer may have delivered part of a body, and the caller must not mistake it for
    // an answer.
    discard_body(chunk);
    return res;
  }
  return take_answer(curl, status, chunk, content_type);
}

int vesk_curl_perform_prepared(CURL* curl, const char* url, const vesk_curl_req_settings* settings,
                               const ICancellation* cancel, long timeout_ms) {
  if (curl == nullptr || url == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  // Set explicitly because the caller's handle may have had it turned on. Options not touched
  // here, such as the write callback, stay as the caller set them.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  if (CURLcode rc = apply_verification(curl); rc != CURLE_OK) return rc;
  if (CURLcode rc = apply_settings(curl, settings); rc != CURLE_OK) return rc;
  curl_watch_cancel(curl, cancel);
  if (cancel != nullptr && cancel->isStopRequested()) return CURLE_ABORTED_BY_CALLBACK;
  CURLcode res = curl_perform_exact(curl, perform_args(url, settings, cancel, timeout_ms));
  if (settings != nullptr && settings->http_status != nullptr) {
    *settings->http_status = curl_response_status(curl);
  }
  return res;
}

// Copies the answer into a fixed buffer and cuts it to fit: a 20-byte body with out_len 16 gives
// 15 bytes and a NUL. The return code does not show the cut. When nothing was received, out is
// left unwritten, so the caller should initialise it. After a redirect, out receives the location.
int vesk_curl_send_req_ex(int get, const char* url, const void* body, uint64_t body_len, char* out,
                          int out_len, const ICancellation* cancel,
                          const vesk_curl_req_settings* settings) {
  // Must start null and zero, because writeMemoryCallback passes memory to realloc and adds to
  // size.
  memory_struct chunk{nullptr, 0};
  int rc =
      vesk_curl_send_req_ex2(get, url, body, body_len, &chunk, cancel, settings, nullptr, false);
  vesk::malloc_ptr<char> received(chunk.memory);
  if (received && out != nullptr && out_len >= 1) {
    auto body_size = static_cast<int32_t>(chunk.size);
    int32_t n = body_size < out_len - 1 ? body_size : out_len - 1;
    if (n < 0) n = 0;
    memcpy(out, received.get(), static_cast<size_t>(n));
    out[n] = '\0';
  }
  return rc;
}

// Adapts a plain int flag to ICancellation. The wrapper lives on this stack frame, which is enough
// because the call blocks until the transfer is done.
int vesk_curl_send_req_ex_l(int get, const char* url, const void* body, uint64_t body_len,
                            char* out, int out_len, const int* stop_flag,
                            const vesk_curl_req_settings* settings) {
  if (stop_flag == nullptr) {
    return vesk_curl_send_req_ex(get, url, body, body_len, out, out_len, nullptr, settings);
  }
  IntPtrWrapper cancel(stop_flag);
  return vesk_curl_send_req_ex(get, url, body, body_len, out, out_len, &cancel, settings);
}

// Accepts IPv4 and IPv6 only. Rejected arguments or an unset family leave the outputs untouched;
// another family leaves empty text and a zero code.
bool sockaddr_to_str_and_family(const sockaddr_storage* addr, char* buf, size_t buf_size,
                                uint64_t* resolve_code) {
  if (addr == nullptr || buf == nullptr || resolve_code == nullptr || buf_size == 0 ||
      addr->ss_family == 0) {
    return false;
  }
  // Emptied first so that text still empty after sockaddr_to_str shows that nothing was written.
  buf[0] = '\0';
  *resolve_code = 0;
  if (addr->ss_family == AF_INET) {
    *resolve_code = CURL_IPRESOLVE_V4;
  } else if (addr->ss_family == AF_INET6) {
    *resolve_code = CURL_IPRESOLVE_V6;
  } else {
    return false;
  }
  sockaddr_to_str(addr, buf, buf_size);
  return buf[0] != '\0';
}

// HTTP(S) requests outside the tunnel over libcurl: process-wide set-up, GET/POST into memory,
// captive-portal probes, uploads, downloads and URL helpers. Every request verifies the server
// certificate chain and host name, never follows a redirect, and looks host names up exactly
// as written (no search-domain expansion).
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ICancellation.h"
#include "vesk-log.h"

// The "veskcurl" module: the library registers this very descriptor.
extern log_desc g_veskcurl_ld;

// Response buffer: heap bytes followed by one NUL, null while nothing was received. The caller
// passes it zero-initialised and frees `memory` with free().
struct memory_struct {
  char* memory;
  uint64_t size;
};

// Largest body kept in a memory_struct (5 MiB); one byte more ends the transfer with 23.
constexpr uint64_t VESK_CURL_MAX_BODY = 0x500000;

// Optional per-request settings, borrowed for the duration of a call.
struct vesk_curl_req_settings {
  char* interface;      // interface name, address, or "if!" + interface name
  bool ipv4_only;       // resolve and connect over IPv4 only
  curl_slist* resolve;  // "host:port:address" entries that pin names for this transfer
  bool no_proxy;        // bypass every proxy
  curl_slist* headers;  // extra request header lines
  long timeout_ms;      // whole-transfer time-out; 0 for the default of 10 s
  long* http_status;    // when set, receives the answer's HTTP status (0 without an answer)
};

// Results of vesk_curl_send_req_ex2 besides libcurl's own codes. A 3xx answer is not a success:
// the body then holds the redirect location. An answer whose status is neither 2xx, 3xx nor an
// HTTP error (status 0 or 1xx) gives CURLE_WEIRD_SERVER_REPLY.
constexpr int VESK_CURL_E_REDIRECT = 1000;

// libcurl's text for a code, or ours for VESK_CURL_E_REDIRECT.
const char* vesk_curl_strerror(int code);

struct ares_options;
// Resolver options of every lookup made for a transfer: search-domain expansion off. Shaped as
// a libcurl resolver-options hook, so that a libcurl offering one can take it as it is.
int vesk_curl_resolver_hook(void* curl, ares_options* options, int* optmask);

void vesk_curl_global_init();
void vesk_curl_global_cleanup();

// The bundle every request and probe verifies servers against; null (the default) uses the
// system trust store. The text is copied.
void vesk_curl_set_ca_file(const char* path);

int vesk_curl_send_req_ex2(int get, const char* url, const void* body, uint64_t body_len,
                           memory_struct* chunk, const ICancellation* cancel,
                           const vesk_curl_req_settings* settings, std::string* content_type,
                           bool verify);
int vesk_curl_send_req_ex(int get, const char* url, const void* body, uint64_t body_len, char* out,
                          int out_len, const ICancellation* cancel,
                          const vesk_curl_req_settings* settings);
int vesk_curl_send_req_ex_l(int get, const char* url, const void* body, uint64_t body_len,
                            char* out, int out_len, const int* stop_flag,
                            const vesk_curl_req_settings* settings);

// A transfer on a handle the caller set up itself (its own write, socket or header callbacks):
// applies what every request here does (the server's certificate chain and host name checked
// against the configured bundle, no redirect followed, the settings' interface, IPv4-only,
// proxy, pinned names and header lines) and performs it with the exact-name lookup, within
// timeout_ms in all (the settings' own time-out is not used). Returns libcurl's code.
int vesk_curl_perform_prepared(CURL* curl, const char* url, const vesk_curl_req_settings* settings,
                               const ICancellation* cancel, long timeout_ms);

// libcurl callbacks, shared by every transfer of this unit.
size_t writeMemoryCallback(void* data, size_t size, size_t nmemb, void* userp);
size_t read_callback(char* dest, size_t size, size_t nmemb, void* userp);
int cancel_progress_callback(void* clientp, curl_off_t dltotal, curl_off_t dlnow,
                             curl_off_t ultotal, curl_off_t ulnow);

// Turns a socket address into the interface text and CURL_IPRESOLVE_* code of a transfer.
bool sockaddr_to_str_and_family(const sockaddr_storage* addr, char* buf, size_t buf_size,
                                uint64_t* resolve_code);

// Captive-portal verdicts.
enum {
  CONNECTIVITY__SUCCESS = 0,
  CONNECTIVITY__FAILURE = 1,
  CONNECTIVITY__NO_NETWORK = 2,
  CONNECTIVITY__PARTIAL_NO_DNS = 3,
  CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL = 4,
};

int vesk_curl_is_in_captive_portal(const char* url, const char* expected_body, char* redirect,
                                   int redirect_len, int64_t* http_status,
                                   const ICancellation* cancel, const char* interface_name);
int vesk_curl_capport_get(const char* url, std::string* result, const ICancellation* cancel);

// Uploads and downloads.
int vesk_curl_upload_data(const void* body, uint64_t body_len, const char* url,
                          const char* const* headers, int header_count,
                          const ICancellation* cancel);
int vesk_curl_upload_file(const char* path, const char* url, const char* const* headers,
                          int header_count, int max_size, int timeout_s, int attempts);
void vesk_curl_stop_upload();
// One POST of a body held in memory, on the caller's handle: a caller that keeps the handle for
// further posts lets libcurl reuse its connection to the server. Every option is set anew for
// the post. The server is verified against ca_file when that is set and not empty, else as for
// every request; the answer's body is discarded. *status receives the answer's HTTP status (0
// without an answer) and detail, when given (CURL_ERROR_SIZE bytes), libcurl's extra text. A
// status of 400 or more fails with CURLE_HTTP_RETURNED_ERROR.
struct vesk_curl_post_args {
  const char* url;
  const void* body;
  uint64_t body_len;
  curl_slist* headers;  // borrowed for the call
  const char* ca_file;
  long timeout_ms;         // the whole transfer, name lookup included
  long connect_timeout_s;  // 0: libcurl's default
};
CURLcode vesk_curl_post_on(CURL* curl, const vesk_curl_post_args& args, long* status,
                           char* detail);
// Pause between file-upload attempts (5 s by default). A stop request cuts it short.
void vesk_curl_set_upload_retry_pause_ms(long ms);
size_t read_file_callback(char* dest, size_t size, size_t nmemb, void* userp);
size_t discard_write_callback(void* data, size_t size, size_t nmemb, void* userp);

// Largest file vesk_curl_download_file writes; a bigger answer fails with 63.
constexpr uint64_t VESK_CURL_MAX_DOWNLOAD = 64ull * 1024 * 1024;
int vesk_curl_download_file(const char* url, const char* path, const ICancellation* cancel,
                            const char* ca_path);

// URL building and validation.
void url_escape(const char* text, int len, char* out, int* out_len);
// For fixed constants only: the name and value are appended as they are, so any byte that
// would need escaping makes the call fail. Values from users, servers or the device go through
// url_append_query_arg_escaped.
bool url_append_query_arg(char* url, uint64_t capacity, const char* name, const char* value,
                          bool first);
bool url_append_query_arg_uint(char* url, uint64_t capacity, const char* name, uint32_t value,
                               bool first);
bool url_append_query_arg_escaped(char* url, uint64_t capacity, const char* name, const char* value,
                                  bool first);
// The identity service's sign-in host and fixed IPv4 address accepted by
// vesk_is_valid_auth_url (texts copied; null keeps the current value).
void vesk_set_auth_hosts(const char* sign_in_host, const char* fixed_ipv4);
bool vesk_is_valid_auth_url(const char* url);
bool is_valid_https_url(uint64_t len, const char* text);

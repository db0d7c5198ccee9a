// Captive-portal probes and the captive-portal API document (RFC 8908).
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk-curl-internal.h"
#include "vesk-curl.h"

namespace {

constexpr long kProbeTimeoutMs = 10000;
constexpr long kProbeConnectTimeoutS = 7;

void copy_redirect(char* redirect, int redirect_len, const char* text) {
  if (redirect == nullptr || redirect_len <= 0) return;
  snprintf(redirect, static_cast<size_t>(redirect_len), "%s", text);
}

// The media type of a Content-Type value: parameters cut off, blanks around it removed.
std::string media_type(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  const char* blanks = " \t\r\n";
  size_t first = type.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return type.substr(first, type.find_last_not_of(blanks) - first + 1);
}

}  // namespace

namespace {

// The probe's handle: the body goes to `body`, the transfer through the named interface ("" for
// any). False when the handle cannot be set up so.
bool set_up_probe(CURL* curl, const char* url, memory_struct* body, const char* interface,
                  const ICancellation* cancel) {
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kProbeConnectTimeoutS);
  curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeMemoryCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  if (curl_apply_ca_file(curl) != CURLE_OK) return false;
  if (interface[0] != '\0') {
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_INTERFACE, interface);
    if (rc != CURLE_OK) {
      VLOG_E(&g_veskcurl_ld, "captive portal: failed to bind underlay probe: %s",
             curl_easy_strerror(rc));
      return false;
    }
  }
  curl_watch_cancel(curl, cancel);
  return true;
}

// The verdict on a transfer that ended without an answer a portal gives.
int probe_failure_verdict(CURLcode res, long status) {
  if (res == CURLE_ABORTED_BY_CALLBACK) {
    VLOG_I(&g_veskcurl_ld, "captive portal request was aborted by callback");
    return CONNECTIVITY__NO_NETWORK;
  }
  VLOG_E(&g_veskcurl_ld,
         "captive portal: curl_easy_perform() failed: res:%d, %s (http status: %ld)", res,
         curl_easy_strerror(res), status);
  if (res == CURLE_COULDNT_RESOLVE_HOST) {
    VLOG_W(&g_veskcurl_ld, "captive portal: got DNS error - DNS might be blocked?");
    return CONNECTIVITY__PARTIAL_NO_DNS;
  }
  return CONNECTIVITY__NO_NETWORK;
}

struct probe_answer {
  long status;
  const char* body;  // null when none came
  uint64_t size;
};

// The verdict on an answer: the expected one, a portal's, or one that points to a portal.
int probe_answer_verdict(CURL* curl, const char* url, const probe_answer& answer,
                         const char* expected_body, char* redirect, int redirect_len) {
  bool has_body = answer.body != nullptr && answer.size > 0;
  switch (answer.status) {
    case 200:
      if (!has_body) break;
      if (expected_body == nullptr) return CONNECTIVITY__SUCCESS;
      if (*expected_body == '\0') {
        VLOG_W(&g_veskcurl_ld,
               "captive portal: got HTTP 200 when expecting 204 - captive portal detected "
               "(size=%zu)",
               static_cast<size_t>(answer.size));
        return CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL;
      }
      if (strstr(answer.body, expected_body) != nullptr) {
        VLOG_V(&g_veskcurl_ld, "captive portal: connectivity available (200)");
        return CONNECTIVITY__SUCCESS;
      }
      break;
    case 204:
      if (expected_body != nullptr && *expected_body != '\0') break;
      VLOG_V(&g_veskcurl_ld, "captive portal: connectivity available (204)");
      return CONNECTIVITY__SUCCESS;
    case 403:
      VLOG_W(&g_veskcurl_ld, "captive portal: received 403 (Forbidden) - suspected captive portal");
      return CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL;
    case 511:
      VLOG_W(&g_veskcurl_ld,
             "captive portal: received 511 (Network Authentication Required) - captive portal "
             "detected");
      return CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL;
    default:
      if (answer.status >= 300 && answer.status <= 399) {
        char* location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr) {
          VLOG_I(&g_veskcurl_ld, "captive portal: redirect_url:%s",
                 curl_url_for_log(location).c_str());
          copy_redirect(redirect, redirect_len, location);
          return CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL;
        }
      }
      break;
  }

  VLOG_I(&g_veskcurl_ld, "captive portal: got response code %ld", answer.status);
  if (answer.status >= 200 && answer.status <= 299) {
    VLOG_D(&g_veskcurl_ld,
           "captive portal: assuming captive portal by DNS redirection, use DNS' response as "
           "the URL to exclude");
    copy_redirect(redirect, redirect_len, url);
    return CONNECTIVITY__PARTIAL_IN_CAPTIVE_PORTAL;
  }
  VLOG_D(&g_veskcurl_ld,
         "captive portal: url isn't reachable, no connectivity or a captive portal bypass");
  return CONNECTIVITY__NO_NETWORK;
}

}  // namespace

int vesk_curl_is_in_captive_portal(const char* url, const char* expected_body, char* redirect,
                                   int redirect_len, int64_t* http_status,
                                   const ICancellation* cancel, const char* interface_name) {
  vesk::curl_easy_ptr handle(curl_easy_init());
  if (!handle) {
    VLOG_E(&g_veskcurl_ld, "captive portal: curl_easy_init() failed");
    return CONNECTIVITY__FAILURE;
  }
  CURL* curl = handle.get();
  char interface[64] = "";
  if (interface_name != nullptr && *interface_name != '\0') {
    snprintf(interface, sizeof(interface), "if!%.60s", interface_name);
  }
  memory_struct body{nullptr, 0};
  if (!set_up_probe(curl, url, &body, interface, cancel)) return CONNECTIVITY__FAILURE;

  curl_perform_args args;
  args.url = url;
  args.interface = interface[0] != '\0' ? interface : nullptr;
  args.cancel = cancel;
  args.timeout_ms = kProbeTimeoutMs;
  CURLcode res = curl_perform_exact(curl, args);
  vesk::malloc_ptr<char> received(body.memory);
  long status = curl_response_status(curl);
  if (http_status != nullptr) *http_status = status;

  bool portal_status = res == CURLE_HTTP_RETURNED_ERROR && (status == 403 || status == 511);
  if (res != CURLE_OK && !portal_status) return probe_failure_verdict(res, status);
  return probe_answer_verdict(curl, url, {status, received.get(), body.size}, expected_body,
                              redirect, redirect_len);
}

int vesk_curl_capport_get(const char* url, std::string* result, const ICancellation* cancel) {
  if (url == nullptr || result == nullptr) return CURLE_BAD_FUNCTION_ARGUMENT;
  result->clear();
  if (strncasecmp(url, "https://", 8) != 0) return CURLE_UNSUPPORTED_PROTOCOL;

  vesk::curl_slist_ptr headers(curl_slist_append(nullptr, "Accept: application/captive+json"));
  if (!headers) return CURLE_OUT_OF_MEMORY;
  memory_struct body{nullptr, 0};

  vesk_curl_req_settings settings{};
  settings.no_proxy = true;
  settings.headers = headers.get();
  std::string content_type;
  int rc =
      vesk_curl_send_req_ex2(1, url, nullptr, 0, &body, cancel, &settings, &content_type, true);
  vesk::malloc_ptr<char> received(body.memory);
  if (rc < 0) return CURLE_FAILED_INIT;
  // A redirect is not the document: it is judged like any answer without the media type.
  if (rc != CURLE_OK && rc != VESK_CURL_E_REDIRECT) return rc;
  if (rc == VESK_CURL_E_REDIRECT ||
      strcasecmp(media_type(content_type).c_str(), "application/captive+json") != 0) {
    return CURLE_WEIRD_SERVER_REPLY;
  }
  if (received) result->assign(received.get(), body.size);
  return CURLE_OK;
}

#include "platform-services.h"

#include <curl/curl.h>

#include <string>

#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-unique.h"

bool GeneralPlatformServicesAPI::perform_https(std::string_view url_view, long total_timeout_sec,
                                               int attempts, long connect_timeout_sec,
                                               std::string_view source_view) {
  const std::string url(url_view);
  const std::string source(source_view);
  const int count = attempts < 2 ? 1 : attempts;
  for (int attempt = 1;; ++attempt) {
    vesk::curl_easy_ptr handle(curl_easy_init());
    if (!handle) {
      VLOG_E(&ld_trstnw, "curl_easy_init() failed");
      return false;
    }
    CURL* curl = handle.get();
    // The URL's own port is the one probed: a managed network may serve its check elsewhere
    // than on 443, and forcing 443 would report the wrong network.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_sec);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    vesk_curl_req_settings settings{};
    if (!source.empty()) settings.interface = const_cast<char*>(source.c_str());
    VLOG_D(&ld_trstnw, "GeneralPlatformServicesAPI: Testing URL: %s using source ip %s",
           url.c_str(), source.empty() ? "default" : source.c_str());
    const auto res = static_cast<CURLcode>(
        vesk_curl_perform_prepared(curl, url.c_str(), &settings, nullptr, total_timeout_sec * 1000));
    long status = 0;
    if (res == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200) {
        VLOG_W(&ld_trstnw,
               "unexpected - curl_easy_perform() succeeded but http status is invalid. "
               "http status: %ld",
               status);
        return false;
      }
      VLOG_D(&ld_trstnw, "curl_easy_perform() succeeded: URL: %s is reachable, http status: %ld",
             url.c_str(), status);
      return true;
    }
    if (res == CURLE_HTTP_RETURNED_ERROR) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      VLOG_D(&ld_trstnw, "curl_easy_perform() failed: URL: %s unreachable, res: %d %s, http status: %ld",
             url.c_str(), static_cast<int>(res), curl_easy_strerror(res), status);
    } else {
      VLOG_D(&ld_trstnw, "curl_easy_perform() failed: URL: %s unreachable, res: %d %s",
             url.c_str(), static_cast<int>(res), curl_easy_strerror(res));
    }
    if (attempt >= count) return false;
    VLOG_D(&ld_trstnw, "retrying after error, URL %s (attempt %d/%d)", url.c_str(), attempt + 1,
           attempts);
  }
}

int GeneralPlatformServicesAPI::pingAddress(uint32_t, uint32_t, int, bool*) {
  return ERR_NO_CONNECTIVITY;
}

int GeneralPlatformServicesAPI::pingHost(uint32_t, ares_addr_node*, VeskDns*, const char*) {
  return ERR_NO_CONNECTIVITY;
}

const std::shared_ptr<IPlatformServicesAPI>& vesk_platform_services() {
  static const std::shared_ptr<IPlatformServicesAPI> instance =
      std::make_shared<GeneralPlatformServicesAPI>();
  return instance;
}

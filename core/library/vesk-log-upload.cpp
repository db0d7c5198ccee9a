#include "vesk-log-upload.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "rt_utils.h"
#include "vesk-connection-control.h"
#include "vesk-crypto.h"
#include "vesk-curl.h"
#include "vesk-errors.h"
#include "vesk-log-modules.h"
#include "vesk-log.h"

static log_desc& ld = ld_veskapi;

namespace {

constexpr int kDefaultMaxSize = 52428800;  // 50 MiB
constexpr int kDefaultTimeoutSec = 120;
constexpr size_t kPathLimit = 150;
constexpr size_t kUrlLimit = 405;

void crypto_digest(const uint8_t* data, size_t length, uint8_t out[32]) {
  crypto().sha256(data, length, out);
}

// base64 of SHA-256 over the key text, ":" and the path.
std::string verification(const std::string& path) {
  const std::string text = std::string(VESK_LOG_UPLOAD_KEY) + ":" + path;
  uint8_t digest[32];
  crypto_digest(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return vesk::rt::base64Encode(digest, sizeof(digest));
}

}  // namespace

const char* os_type_name(int os_type) {
  static const char* const kNames[] = {"android", "ios",     "linux",   "windows",
                                       "macOS",   "unknown", "unknown", "chrome"};
  if (os_type < 1 || os_type > int(std::size(kNames))) return "unknown";
  return kNames[os_type - 1];
}

int uploadLogsImpl(const void* data, size_t size, const char* path, const char* client_suffix,
                   uint32_t reference_id, const char* source_name, const char* server_url,
                   int retries, int max_size, int timeout_s) {
  if (server_url == nullptr || server_url[0] == '\0') {
    VLOG_E(&ld, "logs upload url is null/empty error");
    return ERR_EXCEPTION;
  }
  if (max_size < 1) max_size = kDefaultMaxSize;
  const auto now = static_cast<long long>(time(nullptr));
  char upload_path[512];
  int n = -1;
  if (source_name != nullptr) {
    try {
      const std::string id =
          make_upload_identifier(source_name, std::strlen(source_name), crypto_digest);
      n = std::snprintf(upload_path, sizeof(upload_path), "/upload_vpn_logs/v1/%s_%u/%lld",
                        id.c_str(), reference_id, now);
    } catch (const std::exception& e) {
      VLOG_E(&ld, "failed to build logs upload identifier: %s", e.what());
    } catch (...) {
      VLOG_E(&ld, "failed to build logs upload identifier: unknown exception");
    }
  }
  if (n < 0) {
    n = std::snprintf(upload_path, sizeof(upload_path), "/upload_vpn_logs/v1/%u/%lld",
                      reference_id, now);
  }
  if (n < 0 || size_t(n) >= kPathLimit) {
    VLOG_E(&ld, "failed to build logs upload service path");
    return ERR_MEMBUF;
  }
  char url[kUrlLimit + 1];
  const int url_length = std::snprintf(url, sizeof(url), "%s%s", server_url, upload_path);
  if (url_length < 0) {
    VLOG_E(&ld, "url encoding error");
    return ERR_EXCEPTION;
  }
  if (size_t(url_length) > kUrlLimit) {
    VLOG_E(&ld, "url truncation occurred, actual size: %d", url_length);
    return ERR_MEMBUF;
  }
  const char* source = source_name != nullptr ? source_name : "";
  try {
    VLOG_I(&ld, "prepared log upload path (reference id: %u, source name hash: %s)",
           reference_id, sha256_hex_upper(source, std::strlen(source), crypto_digest).c_str());
  } catch (const std::exception& e) {
    VLOG_I(&ld, "prepared log upload path (reference id: %u, source name hash unavailable: %s)",
           reference_id, e.what());
  } catch (...) {
    VLOG_I(&ld,
           "prepared log upload path (reference id: %u, source name hash unavailable: unknown "
           "exception)",
           reference_id);
  }
  const std::string verify = "X-Verify:" + verification(upload_path);
  const std::string suffix = std::string("X-Client-Suffix:") + (client_suffix ? client_suffix : "");
  const char* headers[] = {verify.c_str(), suffix.c_str()};
  if (data != nullptr) {
    VLOG_D(&ld, "uploading data (size: %zu)", size);
    return vesk_curl_upload_data(data, size, url, headers, 2, nullptr);
  }
  VLOG_D(&ld, "uploading log file for reference id: %u", reference_id);
  return vesk_curl_upload_file(path, url, headers, 2, max_size,
                               timeout_s > 0 ? timeout_s : kDefaultTimeoutSec,
                               retries > 0 ? retries : 1);
}

int veskUploadLogFile(const char* path, uint32_t reference_id, const char* source_name,
                      const char* server_url, int retries, int max_size, int timeout_s) {
  try {
    if (path == nullptr) throw std::invalid_argument("no file path");
    const std::string suffix = std::filesystem::path(path).filename().string();
    return uploadLogsImpl(nullptr, 0, path, suffix.c_str(), reference_id, source_name,
                          server_url, retries, max_size, timeout_s);
  } catch (const std::exception& e) {
    VLOG_E(&ld, "log file upload failed before transfer: %s", e.what());
  } catch (...) {
    VLOG_E(&ld, "log file upload failed before transfer with an unexpected exception");
  }
  return ERR_EXCEPTION;
}

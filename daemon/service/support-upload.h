// Uploading support bundles to the provider's log upload service: the service URL, the upload
// of a bundle the command channel names (with its five-minute throttle), and the web console's
// "uploadlogs" page that makes and uploads a fresh bundle in the background.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "caller-path.h"

namespace vesk::http {
struct Request;
struct Response;
}  // namespace vesk::http
struct VeskContext;

// The transfer itself: (file path, reference id, upload service URL) → 0 when the file was
// uploaded. The daemon sets the client library's log upload at start-up; until then every
// upload fails.
using support_log_uploader = int (*)(const char* path, uint32_t reference_id, const char* url);
void support_set_log_uploader(support_log_uploader uploader);

constexpr size_t kLogsUploadUrlSize = 256;
constexpr uint32_t kReferenceIdLimit = 100000000;  // reference ids run from 0 to 99999999
constexpr uint64_t kUploadThrottleMs = 300000;

// The log upload service URL into buffer (size must be kLogsUploadUrlSize): the regional one
// when it has the right shape, else the default where the regional configuration allows it;
// "" otherwise.
void get_logs_upload_url(char* buffer, size_t size);

struct upload_result {
  bool success = false;
  uint32_t reference_id = 0;
  std::string text;
};

// The folder a support bundle path (<absolute folder>/support/<digits>.tar) lies in, or "" when
// the path has another form.
std::string support_bundle_folder(const char* path);
// Uploads a support bundle of the caller's folder: only a regular file of the bundle form and
// of the folder's owner, with one link, read through the folder and uploaded from a private
// copy. At most one successful upload per five minutes; later requests get the throttle text
// with the last reference id.
upload_result service_server_upload_support_file(const CallerFolder* folder, const char* path,
                                                 bool log);

// The web console's "uploadlogs" page: starts at most one upload per five minutes on the thread
// "upload" and answers with the reference id at once.
void handle_log_upload_request(VeskContext* ctx, const vesk::http::Request& req,
                               vesk::http::Response& res);
// Adds the page to the local server's root index; the daemon calls it once before the server
// starts.
void register_web_console_handlers();
// Waits for an upload thread still running (the daemon's shutdown).
void log_upload_join();

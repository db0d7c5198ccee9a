// Uploads of log files to the provider's log-upload service over HTTPS: the upload path, the
// identification and verification headers, and the hand-over to the runtime's upload helpers.
// Runs on the caller's thread; logs on "veskapi". Results: 0, ERR_EXCEPTION for a missing
// argument or a failure before the transfer, ERR_MEMBUF for a path or URL too long, else the
// upload helper's result.
#pragma once

#include <cstddef>
#include <cstdint>

// Uploads one file; its last path component is the client suffix.
int veskUploadLogFile(const char* path, uint32_t reference_id, const char* source_name,
                      const char* server_url, int retries, int max_size, int timeout_s);
// With data, uploads those bytes; without, the file at path. source_name may be null.
int uploadLogsImpl(const void* data, size_t size, const char* path, const char* client_suffix,
                   uint32_t reference_id, const char* source_name, const char* server_url,
                   int retries, int max_size, int timeout_s);
// 1-based OS type numbers of the posture runs.
const char* os_type_name(int os_type);

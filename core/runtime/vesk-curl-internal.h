// Shared by the vesk-curl units; not part of the runtime's interface.
#pragma once

#include <curl/curl.h>

#include <string>

#include "ICancellation.h"
#include "vesk-log.h"
#include "vesk-unique.h"

// The body an upload reads from (read_callback): what is left of it.
struct upload_cursor {
  const char* next;
  uint64_t left;
};

// Appends a line to an owned header or resolve list; false (the list as it was) when out of
// memory.
bool curl_list_append(vesk::curl_slist_ptr* list, const char* line);

// Ends the transfer (CURLE_ABORTED_BY_CALLBACK) once the token asks for a stop; null: never.
void curl_watch_cancel(CURL* curl, const ICancellation* cancel);

// The status of the last answer on the handle; 0 without one.
long curl_response_status(CURL* curl);

// A URL as it may appear in the log: query and fragment cut off, since they carry tokens,
// codes and signatures.
std::string curl_url_for_log(const char* url);

// Points the transfer at the configured CA bundle, when one is set.
CURLcode curl_apply_ca_file(CURL* curl);

// How a transfer is to be performed: its URL, source binding and resolver constraints.
struct curl_perform_args {
  const char* url = nullptr;
  const char* interface = nullptr;  // libcurl's interface option text, or null
  bool ipv4_only = false;
  bool no_proxy = false;
  curl_slist* resolve = nullptr;  // the caller's pinned names; they win over ours
  const ICancellation* cancel = nullptr;
  long timeout_ms = 0;  // whole-transfer time-out, name lookup included
};

// Looks the URL's host name up exactly as written (no search list), bound to the transfer's
// interface, time-out and stop token, pins the answer with CURLOPT_RESOLVE and performs the
// transfer within what is left of the time-out. A failed lookup gives
// CURLE_COULDNT_RESOLVE_HOST and a stop during it CURLE_ABORTED_BY_CALLBACK, without a transfer.
CURLcode curl_perform_exact(CURL* curl, const curl_perform_args& args);

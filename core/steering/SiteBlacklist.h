// The site black list: when a PoP answers that the customer's site is black-listed, the client
// keeps reconnecting to that same PoP for a window of time with randomised delays, and
// remembers the pinned PoP across restarts in "site_blacklist.json" in the work folder. The
// client session calls these on the answer, before each connect, after a failed attempt and
// after a successful authentication. Store errors are logged and never fail a connect.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vesk-log.h"

struct VeskContext;

namespace vesk::vesklib {

constexpr char SITE_BLACKLIST_FILE_NAME[] = "site_blacklist.json";

// The module the client session hands to these calls.
extern log_desc g_site_blacklist_ld;

// Whose record it is: the current credential's account and user.
struct SiteBlacklistIdentity {
  std::string account;
  std::string user;
};

struct SiteBlacklistSettings {
  int64_t window_seconds = 3600;
  int64_t retry_delay_seconds = 60;
  int64_t jitter_seconds = 10;
  bool enabled = false;
  bool always_on = false;
  // Seconds since the Unix epoch; the system clock when empty.
  std::function<int64_t()> now;
};

struct SiteBlacklistRecord {
  std::string account;
  std::string user;
  std::string pop_ip;  // dotted IPv4 text of the pinned PoP
  int64_t ts = 0;      // seconds since the Unix epoch when the PoP was pinned
};

struct SiteBlacklistPin {
  std::string pop_ip;
  int64_t seconds_left = 0;
};

class SiteBlacklistStore {
 public:
  SiteBlacklistStore(const std::string& work_folder, const log_desc* ld);

  // No record for a missing or unreadable file; a malformed one is deleted.
  std::optional<SiteBlacklistRecord> load() const;
  void clear() const;
  // Replaces the store in one step (a reader sees the old or the new file).
  bool writeStoreAtomically(const SiteBlacklistRecord& record) const;

  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
  const log_desc* ld_;
};

// The record in its JSON text: none unless it is an object with the string members "account",
// "user", "pop_ip" and the integer member "ts". error receives the reason.
std::optional<SiteBlacklistRecord> site_blacklist_record_from_json(const std::string& text,
                                                                   std::string* error);
std::string site_blacklist_record_to_json(const SiteBlacklistRecord& record);

enum site_blacklist_decision : int {
  SITE_BLACKLIST_DISABLED = 0,
  SITE_BLACKLIST_KEEP_RETRYING = 1,
  SITE_BLACKLIST_GIVE_UP = 2,
  SITE_BLACKLIST_CANNOT_HANDLE = 3,
};

// The site-black-listed answer during authentication. The first notice pins the context's
// current PoP; later ones keep it until the window has passed. notify (may be empty) gets the
// user's message while retrying goes on.
int handleNotice(const VeskContext* context, const std::string& work_folder, const log_desc* ld,
                 const SiteBlacklistIdentity& identity, const SiteBlacklistSettings& settings,
                 const std::function<void(const char*)>& notify);
// The PoP to connect to while the window lasts (or always on).
std::optional<SiteBlacklistPin> activePin(const std::string& work_folder, const log_desc* ld,
                                          const SiteBlacklistIdentity& identity,
                                          const SiteBlacklistSettings& settings);
// The wait before the next attempt while pinned: the retry delay plus a random jitter, in ms.
std::optional<int64_t> nextRetryDelay(const std::string& work_folder, const log_desc* ld,
                                      const SiteBlacklistIdentity& identity,
                                      const SiteBlacklistSettings& settings);
void clearSiteBlacklistStore(const std::string& work_folder, const log_desc* ld);

}  // namespace vesk::vesklib

/*
 * Keeps one JSON record of the PoP that refused the site and decides from its age whether the
 * client goes on retrying. handleNotice writes the record on the first notice and deletes it when
 * the window is over, while activePin and nextRetryDelay only ask whether the pin still holds.
 * They share no state in memory: each call reads the file again through SiteBlacklistStore, so a
 * pin outlives the process. A record counts only for the account and user that made it, and its
 * age is measured from the first notice.
 */
#include "SiteBlacklist.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "vesk-context.h"
#include "vesk-unique.h"

namespace vesk::vesklib {

log_desc g_site_blacklist_ld = LOG_DESC_INIT("siteblcklst", LOG_LEVEL_DEBUG);

namespace {

constexpr char kRetryingNotice[] = "Connection is temporarily unavailable. Retrying...";

int64_t now_seconds(const SiteBlacklistSettings& settings) {
  return settings.now ? settings.now() : static_cast<int64_t>(std::time(nullptr));
}

// Seconds since the record's pin; a time stamp ahead of the clock counts as just now.
int64_t elapsed(const SiteBlacklistRecord& record, const SiteBlacklistSettings& settings) {
  // Without the floor at 0, a clock set back by 500 seconds would add 500 seconds to the time left
  // of the window.
  int64_t since = now_seconds(settings) - record.ts;
  return since < 0 ? 0 : since;
}

// Both must match. A record of someone else is treated as no record: handleNotice overwrites it,
// while activePin ignores it and leaves the file alone.
bool belongs_to(const SiteBlacklistRecord& record, const SiteBlacklistIdentity& identity) {
  return record.account == identity.account && record.user == identity.user;
}

std::string join_path(const std::string& folder, const char* name) {
  // An empty folder gives the bare file name, which is relative to the current directory.
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

std::optional<SiteBlacklistRecord> site_blacklist_record_from_json(const std::string& text,
                                                                   std::string* error) {
  // With exceptions switched off, broken text comes back as a discarded value, which has to be
  // tested before anything else is asked of it.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  auto refuse = [error](const char* why) {
    if (error != nullptr) *error = why;
    return std::optional<SiteBlacklistRecord>{};
  };
  if (json.is_discarded()) return refuse("not JSON");
  if (!json.is_object()) return refuse("not an object");
  for (const char* member : {"account", "user", "pop_ip"}) {
    auto it = json.find(member);
    if (it == json.end() || !it->is_string()) return refuse("a text member is missing");
  }
  auto ts = json.find("ts");
  // Accepts signed and unsigned integers; a number with a fraction part, even 1.0, is refused.
  if (ts == json.end() || !ts->is_number_integer()) return refuse("\"ts\" is missing");
  SiteBlacklistRecord record;
  record.account = json["account"].get<std::string>();
  record.user = json["user"].get<std::string>();
  record.pop_ip = json["pop_ip"].get<std::string>();
  // The parser keeps non-negative integers as unsigned, so a value above INT64_MAX has to be
  // refused here, or the cast would turn it negative.
  if (ts->is_number_unsigned()) {
    uint64_t value = ts->get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return refuse("\"ts\" is out of range");
    record.ts = static_cast<int64_t>(value);
  } else {
    record.ts = ts->get<int64_t>();
  }
  return record;
}

std::string site_blacklist_record_to_json(const SiteBlacklistRecord& record) {
  nlohmann::json json = {{"account", record.account},
                         {"user", record.user},
                         {"pop_ip", record.pop_ip},
                         {"ts", record.ts}};
  // Texts that are not UTF-8 are replaced rather than ending the process.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SiteBlacklistStore::SiteBlacklistStore(const std::string& work_folder, const log_desc* ld)
    : folder_(work_folder),
      path_(join_path(work_folder, SITE_BLACKLIST_FILE_NAME)),
      ld_(ld != nullptr ? ld : &g_site_blacklist_ld) {}

std::optional<SiteBlacklistRecord> SiteBlacklistStore::load() const {
  // A missing file is the normal state without a pin, so it is not logged.
  if (!file_exists(path_.c_str())) return std::nullopt;
  char* raw = nullptr;
  size_t length = 0;
  int rc = read_whole_file(path_.c_str(), &raw, &length);
  // Takes ownership before the result is checked, so the buffer is freed on the failure path too.
  vesk::malloc_ptr<char> text(raw);
  if (rc != 0) {
    VLOG_W(ld_, "Failed to open site blacklist store. path=%s", path_.c_str());
    return std::nullopt;
  }
  std::string error;
  std::optional<SiteBlacklistRecord> record =
      site_blacklist_record_from_json(std::string(text.get(), length), &error);
  if (!record) {
    VLOG_E(ld_, "Malformed site blacklist store, discarding. error=%s", error.c_str());
    // Deleting it keeps the same broken file from being reported again at each later load.
    clear();
  }
  return record;
}

void SiteBlacklistStore::clear() const {
  // A file that is already gone is the wanted outcome, so ENOENT is not logged.
  if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
    VLOG_W(ld_, "Failed to clear site blacklist store. error=%s", strerror(errno));
  }
}

bool SiteBlacklistStore::writeStoreAtomically(const SiteBlacklistRecord& record) const {
  std::string text = site_blacklist_record_to_json(record);
  if (ensure_dir(folder_.c_str(), 0700) != 0) {
    VLOG_E(ld_, "Failed to open site blacklist store for writing. path=%s", path_.c_str());
    return false;
  }
  int rc = atomic_write_file_private(path_.c_str(), text.data(), text.size());
  if (rc != 0) {
    VLOG_E(ld_, "Failed to commit site blacklist store. error=%s", atomic_write_strerror(rc));
    return false;
  }
  return true;
}

int handleNotice(const VeskContext* context, const std::string& work_folder, const log_desc* ld,
                 const SiteBlacklistIdentity& identity, const SiteBlacklistSettings& settings,
                 const std::function<void(const char*)>& notify) {
  if (ld == nullptr) ld = &g_site_blacklist_ld;
  if (!settings.enabled) {
    VLOG_I(ld, "SITE_IN_BLACKLIST: feature disabled, disregarding notice");
    return SITE_BLACKLIST_DISABLED;
  }
  if (context == nullptr) {
    VLOG_E(ld, "SITE_IN_BLACKLIST: missing VeskLib context");
    return SITE_BLACKLIST_CANNOT_HANDLE;
  }
  // Only IPv4 can go on from here, because the record holds the PoP as dotted IPv4 text.
  const sockaddr_storage current = context->tunnel.server_addr;
  if (current.ss_family != AF_INET) {
    VLOG_E(ld, "SITE_IN_BLACKLIST: unsupported current PoP address family=%d",
           static_cast<int>(current.ss_family));
    return SITE_BLACKLIST_CANNOT_HANDLE;
  }
  SiteBlacklistStore store(work_folder, ld);
  std::optional<SiteBlacklistRecord> record = store.load();
  if (record && belongs_to(*record, identity)) {
    int64_t since = elapsed(*record, settings);
    // With a window of 3600 and a pin at 1000, a notice at 4599 has 1 second left and keeps
    // retrying; one at 4600 gives up unless always-on is set. A repeated notice does not rewrite
    // ts, so it never extends the window.
    if (since < settings.window_seconds) {
      VLOG_I(ld, "SITE_IN_BLACKLIST still within budget (%ld left), keep retrying PoP=%s",
             static_cast<long>(settings.window_seconds - since), record->pop_ip.c_str());
    } else if (settings.always_on) {
      VLOG_I(ld, "SITE_IN_BLACKLIST budget elapsed but always-on active, keep retrying PoP=%s",
             record->pop_ip.c_str());
    } else {
      VLOG_I(ld, "SITE_IN_BLACKLIST budget elapsed, giving up on PoP=%s", record->pop_ip.c_str());
      // The record has to go, or each later notice would give up at once; without it the next
      // notice pins afresh and opens a new window.
      store.clear();
      return SITE_BLACKLIST_GIVE_UP;
    }
  } else {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&current)->sin_addr, text,
              sizeof(text));
    // The result is not used: the store logs its own failure, and the user is still told that
    // retrying goes on.
    store.writeStoreAtomically({identity.account, identity.user, text, now_seconds(settings)});
    VLOG_I(ld, "First SITE_IN_BLACKLIST notice, pinning PoP=%s, starting reconnect window", text);
  }
  if (notify) notify(kRetryingNotice);
  return SITE_BLACKLIST_KEEP_RETRYING;
}

std::optional<SiteBlacklistPin> activePin(const std::string& work_folder, const log_desc* ld,
                                          const SiteBlacklistIdentity& identity,
                                          const SiteBlacklistSettings& settings) {
  if (ld == nullptr) ld = &g_site_blacklist_ld;
  if (!settings.enabled) return std::nullopt;
  std::optional<SiteBlacklistRecord> record = SiteBlacklistStore(work_folder, ld).load();
  if (!record || !belongs_to(*record, identity)) return std::nullopt;
  int64_t since = elapsed(*record, settings);
  // An expired record is left in the file, since handleNotice needs it to answer with giving up.
  // Under always-on the pin outlasts the window: 4000 seconds into 3600 it is returned with 0
  // seconds left, not -400.
  if (since < settings.window_seconds || settings.always_on) {
    int64_t left = settings.window_seconds - since;
    return SiteBlacklistPin{record->pop_ip, left > 0 ? left : 0};
  }
  VLOG_D(ld, "Blacklist window expired for PoP=%s", record->pop_ip.c_str());
  return std::nullopt;
}

std::optional<int64_t> nextRetryDelay(const std::string& work_folder, const log_desc* ld,
                                      const SiteBlacklistIdentity& identity,
                                      const SiteBlacklistSettings& settings) {
  if (ld == nullptr) ld = &g_site_blacklist_ld;
  // Without a pin there is no delay of this kind, and the caller gets no value.
  if (!activePin(work_folder, ld, identity, settings)) return std::nullopt;
  int64_t draw = 0;
  if (settings.jitter_seconds > 0) {
    // The generator is shared by all callers in the process and is not thread-safe by itself,
    // hence the lock around the draw.
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    draw = std::uniform_int_distribution<int64_t>(0, settings.jitter_seconds)(generator);
  }
  // Both bounds of the draw are included: with the defaults, 60 plus 0 to 10 seconds gives 60000
  // to 70000 ms.
  int64_t delay = (draw + settings.retry_delay_seconds) * 1000;
  VLOG_I(ld, "Blacklist reconnect delay is %lld ms", static_cast<long long>(delay));
  return delay;
}

void clearSiteBlacklistStore(const std::string& work_folder, const log_desc* ld) {
  SiteBlacklistStore(work_folder, ld).clear();
}

}  // namespace vesk::vesklib

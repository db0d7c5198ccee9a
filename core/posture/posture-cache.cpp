/*
 * Keeps the latest posture report in a file and, as base64, in memory. The file is a JSON record
 * whose hash is an HMAC over a secret text, the device id and the body, so a record altered on
 * disk or made under another device id is refused. Writing replaces the file under CacheLock;
 * reading verifies the record, then checks age, version and products, and clears the cache when
 * one of them does not fit. A location has to be set before the file is used, and changing the
 * device id or the secret makes earlier records fail. Paths, secret and memory copy each have
 * their own mutex.
 */
#include "posture-cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "posture-build-config.h"
#include "posture-clock.h"
#include "posture-report.h"
#include "rt_utils.h"
#include "utils/base/vesk_atomic_file.h"
#include "vesk-crypto.h"
#include "vesk-http-server.h"
#include "vesk-unique.h"

log_desc ld_dpcache = LOG_DESC_INIT("dpCache", LOG_LEVEL_DEBUG);

namespace {

using json = nlohmann::json;

log_desc* const ld = &ld_dpcache;

constexpr const char* kCacheFile = "dp_cache";
constexpr const char* kConfigFile = "dp_cache_config";
constexpr const char* kLocationNames[2] = {"System", "User"};
// A record the cache writes is at most a base64 report of 8192 bytes and its framing.
constexpr size_t kRecordFileLimit = size_t{64} * 1024;
// Rounds of reopening a cache file that another writer replaced while this one waited for it.
constexpr int kLockAttempts = 8;

// What every digest is made with.
struct integrity_secret {
  // Raw bytes, which may include NUL, so use its size and never treat it as a C string.
  std::string key;
  std::string text;
  std::string device_id;
};

// Turns two digits into one byte: "1f" becomes 0x1F. A single digit left at the end is ignored,
// and a pair that does not start like a number makes stoi throw.
std::string hex_to_bytes(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

// One slot per location type, with the type as the index. An empty path means that the location
// was never set.
struct dp_location {
  uint32_t type = DP_CACHE_LOCATION_SYSTEM;
  std::string path;
};

// The process-wide state of the cache. Its members are public and the functions below lock them,
// so take the mutex named beside a member before touching it.
class DpCache {
 public:
  static DpCache& instance() {
    static DpCache cache;
    return cache;
  }

  std::mutex file_mutex;  // every file operation and the locations
  dp_location locations[2];
  std::string config_path;  // guarded by file_mutex
  // Type given in the last accepted set_dp_cache_location call; reads use its slot. Guarded by
  // file_mutex like the locations.
  uint32_t read_type = DP_CACHE_LOCATION_SYSTEM;

  // Separate from file_mutex, so a digest can be made whether or not a file operation is in
  // progress.
  std::mutex secret_mutex;
  integrity_secret secret;  // guarded by secret_mutex

  std::mutex memory_mutex;  // taken inside file operations, never the other way round
  std::string memory_copy;  // base64 of the last report written, read or handed in

 private:
  DpCache() {
    secret.key = hex_to_bytes(vesk::posture_config::kCacheIntegrityKeyHex);
    secret.text = vesk::posture_config::kCacheIntegrityText;
  }
};

void set_memory_copy_text(std::string text) {
  DpCache& cache = DpCache::instance();
  std::lock_guard<std::mutex> lock(cache.memory_mutex);
  cache.memory_copy = std::move(text);
}

// Reads errno, so call it straight after the failing call, before anything that might change it.
[[noreturn]] void throw_os(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The cache lock: the process's file mutex, then an exclusive record lock on the file itself,
// which other programs sharing the cache take as well. Writers replace the file by renaming a
// new one over it, so a lock won on a file that is no longer the one at the path is given up
// and taken again on the current one. Released in the other order: the mutex, then the lock.
class CacheLock {
 public:
  // Takes over a file mutex that is already held. If construction throws, the members are
  // destroyed and the mutex is free again, so callers may go on to clear the cache.
  CacheLock(std::unique_lock<std::mutex> held, const std::string& path, bool create)
      : mutex_(std::move(held)) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
      // An exclusive record lock needs a descriptor open for writing. O_NOFOLLOW refuses a
      // symbolic link as the last path component, and O_NONBLOCK keeps an open on a special file
      // from hanging.
      const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
      vesk::UniqueFd fd(::open(path.c_str(), flags, 0600));
      if (!fd) throw_os("failed opening cache file for locking");
      struct stat held_file {};
      if (::fstat(fd.get(), &held_file) != 0) throw_os("fstat");
      // Checked on the open descriptor and not on the path, which could name something else by
      // now.
      if (!S_ISREG(held_file.st_mode)) throw std::runtime_error("cache file is not a regular file");
      struct flock request {};
      request.l_type = F_WRLCK;
      request.l_whence = SEEK_SET;
      // Waits until other processes release the file. A signal can interrupt the wait, which is
      // then simply resumed.
      while (::fcntl(fd.get(), F_SETLKW, &request) != 0) {
        if (errno != EINTR) throw_os("failed locking cache file");
      }
      struct stat current {};
      const int found = ::stat(path.c_str(), &current);
      // Same inode and device mean that the locked file is still the one at the path. If a writer
      // renamed a new file over it during the wait, the lock guards nothing and another round
      // opens the new file.
      if (found == 0 && current.st_ino == held_file.st_ino && current.st_dev == held_file.st_dev) {
        fd_ = std::move(fd);
        return;
      }
      // A writer goes round again and creates the file; a reader has nothing left to read.
      if (found != 0 && !create) throw std::runtime_error("cache file removed while waiting");
    }
    throw std::runtime_error("cache file keeps being replaced");
  }
  // A lock has one owner: a copy would unlock the mutex and the record a second time.
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  ~CacheLock() {
    // Record locks belong to the process and do not keep its own threads apart; between them only
    // this mutex does.
    mutex_.unlock();
    if (fd_) {
      struct flock release {};
      release.l_type = F_UNLCK;
      release.l_whence = SEEK_SET;
      if (::fcntl(fd_.get(), F_SETLK, &release) != 0) {
        VLOG_W(ld, "failed unlocking cache file: %s", std::strerror(errno));
      }
    }
  }

  int fd() const { return fd_.get(); }

 private:
  vesk::UniqueFd fd_;  // declared first: the mutex goes first, then the record lock
  // Members are destroyed in reverse order, which matters when the constructor throws and the
  // destructor body does not run.
  std::unique_lock<std::mutex> mutex_;
};

// Reads from offset 0 with pread, so the descriptor's own position plays no part and is not moved.
std::string read_all(int fd) {
  std::string text;
  char block[4096];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, block, sizeof(block), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os("failed reading cache file");
    }
    if (n == 0) return text;
    text.append(block, static_cast<size_t>(n));
    offset += n;
    // Checked after each block, so no more than one block beyond the limit is held in memory.
    // Exactly 65536 bytes pass; one more throws.
    if (text.size() > kRecordFileLimit) throw std::runtime_error("cache file is too large");
  }
}

// Uses lstat, so a symbolic link counts as present even if its target is missing. An empty path
// counts as absent.
bool path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::string utc_text(int64_t seconds) { return vesk::rt::formatTime(seconds, "%F %T"); }

// A member of the body as the file must hold it; a missing one or another form throws.
template <typename T>
T body_number(const json& body, const char* name) {
  const json& value = body.at(name);
  // True for signed and unsigned integers alike, but not for 3.0 or "3".
  if (!value.is_number_integer()) {
    throw json::type_error::create(302, std::string("\"") + name + "\" is not an integer", &value);
  }
  if constexpr (std::is_signed_v<T>) {
    return value.get<T>();
  } else {
    // The parser stores non-negative integers as unsigned, so a signed one here is negative: -5
    // passes the first check and stops at this one.
    if (!value.is_number_unsigned()) {
      throw json::type_error::create(302, std::string("\"") + name + "\" is negative", &value);
    }
    const uint64_t number = value.get<uint64_t>();
    // For a 32-bit member 4294967295 passes and 4294967296 throws instead of being cut to 0.
    if (number > std::numeric_limits<T>::max()) {
      throw json::out_of_range::create(406, std::string("\"") + name + "\" out of range", &value);
    }
    return static_cast<T>(number);
  }
}

// The members of a verified record body; dp_pb is still base64.
struct cache_entry {
  uint32_t version = 0;
  int64_t collection_time = 0;
  uint64_t products = 0;
  std::string dp_pb;
};

// Parses and verifies the locked file; nothing when the digest does not match.
std::optional<cache_entry> read_entry(const CacheLock& lock) {
  // Strict parsing: bad JSON throws and comments are not accepted. The lock parameter proves that
  // the caller holds the file while it is read.
  const json record = json::parse(read_all(lock.fd()), nullptr, true, false);
  std::optional<json> body = verify_dp_record(record);
  if (!body) return std::nullopt;
  cache_entry entry;
  entry.version = body_number<uint32_t>(*body, "version");
  entry.collection_time = body_number<int64_t>(*body, "collection_time");
  entry.products = body_number<uint64_t>(*body, "products");
  entry.dp_pb = body->at("dp_pb").get<std::string>();
  return entry;
}

// Registered during static initialisation. The page shows the memory copy and so never waits for
// the file lock; without a usable report it answers with "report" as null.
const vesk::http::HandlerRegistrar kCachePage(
    "vesklib/device-posture",
    {vesk::http::HttpHandler{
        "cache.json", CONTENT_TYPE_APPLICATION_JSON,
        vesk::http::jsonAdapter([](VeskContext*, nlohmann::ordered_json& out) {
          out["report"] = nullptr;
          const std::vector<uint8_t> bytes = get_dp_cache_memory_copy();
          if (bytes.empty()) return;
          posture_report report;
          if (!report.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
          const std::string text = dump_pb_report_to_string(report);
          // Parses without exceptions; a text that is not JSON comes back discarded and the null
          // stays in place.
          nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text, nullptr, false);
          if (!parsed.is_discarded()) out["report"] = std::move(parsed);
        })}});

}  // namespace

bool dp_cache_set_integrity_secret(const uint8_t* key, size_t key_length, const char* text) {
  // Key and text are checked together before either is stored, so a refused call leaves the
  // current pair whole.
  if (key == nullptr || key_length != DP_CACHE_INTEGRITY_KEY_SIZE || text == nullptr ||
      std::strlen(text) != DP_CACHE_INTEGRITY_TEXT_SIZE) {
    VLOG_E(ld, "integrity key or text of the wrong size, keeping the current ones");
    return false;
  }
  DpCache& cache = DpCache::instance();
  std::lock_guard<std::mutex> lock(cache.secret_mutex);
  cache.secret.key.assign(reinterpret_cast<const char*>(key), key_length);
  cache.secret.text = text;
  return true;
}

// Digest of secret text, device id and body, in that order, as lowercase hex. Changing the order
// or the way the body is printed makes existing files fail verification.
std::string dp_record_digest(const json& body) {
  DpCache& cache = DpCache::instance();
  std::string message;
  std::string key;
  {
    // The secret is copied out so that printing the body and hashing run without the mutex.
    std::lock_guard<std::mutex> lock(cache.secret_mutex);
    key = cache.secret.key;
    message = cache.secret.text + cache.secret.device_id;
  }
  // nlohmann::json keeps object members sorted by name, so the same body prints the same text
  // again after being parsed, whatever spacing or member order the file had.
  message += body.dump();
  uint8_t digest[VESK_SHA256_LEN];
  unsigned int digest_length = sizeof(digest);
  if (!crypto().hmacSha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                           reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                           digest, &digest_length) ||
      digest_length != sizeof(digest)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : digest) {
    // High half first: the byte 0xA3 becomes "a3".
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xF]);
  }
  return hex;
}

json wrap_dp_record(const json& body) {
  json record = json::object();
  record["body"] = body;
  record["hash"] = dp_record_digest(body);
  return record;
}

// Two kinds of refusal: a missing member or a wrong type throws, while a well-formed record with
// another digest returns nothing. Callers handle both.
std::optional<json> verify_dp_record(const json& record) {
  const std::string stored = record.at("hash").get<std::string>();
  const json& body = record.at("body");
  if (!body.is_object()) throw json::type_error::create(302, "\"body\" is not an object", &body);
  // An exact text comparison, so a stored digest in capital letters does not match.
  if (dp_record_digest(body) != stored) return std::nullopt;
  return body;
}

// Takes no lock of its own. The limit of read_all applies here too, so an oversized file throws.
std::string dp_cache_read_record_file(const std::string& path) {
  vesk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) throw_os("failed opening record file");
  return read_all(fd.get());
}

// Does not lock either: for the cache file the caller holds CacheLock. A result other than 0
// becomes an exception carrying its text.
void dp_cache_write_record_file(const std::string& path, const json& record) {
  const std::string text = record.dump();
  const int rc = atomic_write_file_private(path.c_str(), text.data(), text.size());
  if (rc != 0) throw std::runtime_error(atomic_write_strerror(rc));
}

std::string dp_cache_last_config_path() {
  DpCache& cache = DpCache::instance();
  std::lock_guard<std::mutex> lock(cache.file_mutex);
  // Returned as a copy made under the mutex; empty until a system location has been set.
  return cache.config_path;
}

void set_dp_cache_location(const char* directory, uint32_t type) {
  if (directory == nullptr || type > DP_CACHE_LOCATION_USER) {
    VLOG_W(ld, "path is null or wrong type received");
    return;
  }
  DpCache& cache = DpCache::instance();
  std::lock_guard<std::mutex> lock(cache.file_mutex);
  const std::filesystem::path dir(directory);
  std::error_code ec;
  // A failing check also gives false here, so creation is then tried and reports the actual error.
  if (!std::filesystem::exists(dir, ec)) {
    // Made for the cache alone: nobody else reads posture reports.
    std::filesystem::path made;
    // Creates the path one component at a time: /a/b/c is tried as /, /a, /a/b and /a/b/c.
    // Components that already exist are accepted as they are.
    for (const auto& part : dir) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
        VLOG_W(ld, "failed creating device posture directory for %s %s", directory,
               std::strerror(errno));
        // Ends only the creation. The location is still recorded below, and later file operations
        // report their own failures.
        break;
      }
    }
  }
  cache.locations[type].type = type;
  cache.locations[type].path = (dir / kCacheFile).string();
  // The last-configuration file exists only beside the system cache; a user location leaves its
  // path alone.
  if (type == DP_CACHE_LOCATION_SYSTEM) {
    cache.config_path = (dir / kConfigFile).string();
    VLOG_I(ld, "device posture config location is %s", cache.config_path.c_str());
  }
  VLOG_I(ld, "device posture location for %s is %s", kLocationNames[type],
         cache.locations[type].path.c_str());
  cache.read_type = type;
}

void set_dp_cache_device_id(const char* device_id) {
  if (device_id == nullptr) return;
  VLOG_I(ld, "device_id was set [%s]", device_id);
  // An empty id is ignored and the former one stays in use.
  if (device_id[0] == 0) return;
  DpCache& cache = DpCache::instance();
  std::lock_guard<std::mutex> lock(cache.secret_mutex);
  // Part of every digest made from here on, so a record written under the former id no longer
  // verifies and is removed when read.
  cache.secret.device_id = device_id;
}

void write_dp_to_cache(const uint8_t* data, int32_t length, uint32_t version, uint64_t products) {
  if (data == nullptr || length < 1) {
    VLOG_I(ld, "nothing to cache. returning");
    return;
  }
  // A report of 1 to 9 bytes is not worth keeping, and the existing cache stays as it is.
  if (length <= 9) {
    VLOG_I(ld, "pb_len: %d is too small. returning", length);
    return;
  }
  VLOG_I(ld, "writing data to cache pb_len: %d version: %u", length, version);
  DpCache& cache = DpCache::instance();
  try {
    json body = json::object();
    body["version"] = version;
    body["collection_time"] = posture_wall_now();
    body["products"] = products;
    std::string dp_pb = vesk::rt::base64Encode(data, static_cast<size_t>(length));
    body["dp_pb"] = dp_pb;
    // Encoding and digest are finished before the file mutex is taken, which keeps the locked part
    // short.
    const json record = wrap_dp_record(body);

    std::unique_lock<std::mutex> guard(cache.file_mutex);
    const std::string path = cache.locations[DP_CACHE_LOCATION_SYSTEM].path;
    if (path.empty()) throw std::runtime_error("no cache location set");
    // Creates the file if it is missing, since there has to be something to lock before it is
    // replaced.
    CacheLock lock(std::move(guard), path, true);
    dp_cache_write_record_file(path, record);
    // Comes after the write, so a failed write leaves the previous memory copy in place.
    set_memory_copy_text(std::move(dp_pb));
  } catch (const std::exception& e) {
    VLOG_W(ld, "write to cache failed [%s]", e.what());
  }
}

// Hands out the cached report, or sets the length to 0 on a miss. Version 0 and products 0 match
// any entry. An entry that fails a check is cleared, so the next read does not meet it again.
void read_dp_from_cache(uint8_t* out, uint32_t capacity, uint32_t* length, uint32_t version,
                        uint64_t products) {
  if (out == nullptr || length == nullptr) {
    VLOG_W(ld, "pb_data is null, returning");
    return;
  }
  *length = 0;
  VLOG_D(ld, "reading cache file");
  DpCache& cache = DpCache::instance();
  std::unique_lock<std::mutex> guard(cache.file_mutex);
  const std::string path = cache.locations[cache.read_type].path;
  if (!path_exists(path)) {
    VLOG_I(ld, "device posture file not found %s", path.c_str());
    return;
  }
  std::optional<cache_entry> entry;
  bool unusable = false;
  try {
    // The lock lives only inside this try block. It has to be gone before clear_dp_cache, which
    // takes the same non-recursive mutex.
    CacheLock lock(std::move(guard), path, false);
    VLOG_I(ld, "parsing file");
    entry = read_entry(lock);
    if (!entry) {
      // Removed while the lock is still held, so the file deleted is the one that was just found
      // invalid and not a newer one.
      if (::unlink(path.c_str()) != 0) {
        VLOG_E(ld, "failed removing %s %s", path.c_str(), std::strerror(errno));
      }
      VLOG_W(ld, "file verification failed");
      unusable = true;
    }
  } catch (const std::exception& e) {
    VLOG_W(ld, "%s", e.what());
    unusable = true;
  } catch (...) {
    VLOG_W(ld, "unknown exception");
    unusable = true;
  }
  if (unusable) {
    clear_dp_cache();
    return;
  }

  const int64_t now = posture_wall_now();
  // An entry counts as expired from the very second its validity ends.
  if (now >= entry->collection_time + DP_CACHE_VALIDITY_SEC) {
    VLOG_I(ld, "entry is too old collected:[%s] expired:[%s]",
           utc_text(entry->collection_time).c_str(),
           utc_text(entry->collection_time + DP_CACHE_VALIDITY_SEC).c_str());
    clear_dp_cache();
    return;
  }
  // A collection time in the future, for example after the clock was set back, would otherwise
  // keep the entry valid for too long.
  if (now < entry->collection_time) {
    VLOG_W(ld, "entry cannot be newer than now collected:[%s]",
           utc_text(entry->collection_time).c_str());
    clear_dp_cache();
    return;
  }
  if (version != 0 && version != entry->version) {
    VLOG_I(ld, "version don't match requested %u has %u", version, entry->version);
    clear_dp_cache();
    return;
  }
  // The entry has to cover every requested product and may hold more. Requested 0x5 with 0x7
  // cached leaves 0, a match; requested 0x9 leaves 0x8, a miss.
  if ((products & ~entry->products) != 0) {
    VLOG_I(ld, "products don't match requested %lu has %lu", static_cast<unsigned long>(products),
           static_cast<unsigned long>(entry->products));
    clear_dp_cache();
    return;
  }
  const std::string bytes = vesk::rt::base64DecodeString(entry->dp_pb);
  // Checked before anything is copied, so the caller's buffer is never overrun or filled in part.
  if (bytes.empty() || bytes.size() > capacity) {
    VLOG_W(ld, "cached report of %zu bytes does not fit a buffer of %u bytes", bytes.size(),
           capacity);
    clear_dp_cache();
    return;
  }
  // Set only once all checks have passed, so the memory copy follows the report that is handed
  // out.
  set_memory_copy_text(entry->dp_pb);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a packed report with its length, no text
  std::memcpy(out, bytes.data(), bytes.size());
  *length = static_cast<uint32_t>(bytes.size());
  VLOG_D(ld, "pb_len %d collected at %s", static_cast<int>(*length),
         utc_text(entry->collection_time).c_str());
}

// Must not be called while file_mutex or a CacheLock is held, as it takes the mutex itself. The
// memory copy is dropped first and stays dropped even if removing the file fails.
void clear_dp_cache() {
  set_memory_copy_text({});
  DpCache& cache = DpCache::instance();
  try {
    std::unique_lock<std::mutex> guard(cache.file_mutex);
    const std::string path = cache.locations[DP_CACHE_LOCATION_SYSTEM].path;
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
    // lstat does not follow links, so a symbolic link lands here and is removed itself, not its
    // target. A directory goes with its contents.
    if (!S_ISREG(st.st_mode)) {
      // Nothing that is not a file can be locked; whatever stands there goes.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) VLOG_E(ld, "failed removing %s %s", path.c_str(), ec.message().c_str());
      VLOG_I(ld, "cache cleared");
      return;
    }
    // Waits for a program that is using the file. If the file disappears meanwhile the constructor
    // throws, which is logged below.
    CacheLock lock(std::move(guard), path, false);
    if (::unlink(path.c_str()) != 0) {
      VLOG_E(ld, "failed removing %s %s", path.c_str(), std::strerror(errno));
    }
    VLOG_I(ld, "cache cleared");
  } catch (const std::exception& e) {
    VLOG_E(ld, "clearing the cache failed [%s]", e.what());
  }
}

std::vector<uint8_t> get_dp_cache_memory_copy() {
  DpCache& cache = DpCache::instance();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(cache.memory_mutex);
    // Copied under the mutex and decoded outside it. With nothing cached the result is an empty
    // vector.
    text = cache.memory_copy;
  }
  const std::string bytes = vesk::rt::base64DecodeString(text);
  return {bytes.begin(), bytes.end()};
}

void set_dp_cache_memory_copy(const uint8_t* data, size_t length) {
  // Changes the memory copy only and leaves the file alone; null data empties it.
  set_memory_copy_text(data != nullptr ? vesk::rt::base64Encode(data, length) : std::string());
}

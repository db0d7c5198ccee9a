/*
 * Answers client commands for one VPN session, building JSON replies with cJSON and, for the users
 * list, nlohmann. connect installs a session; status, statistics, version and deletion then read
 * it under the shared lock, and a finished session stays installed so that its last error and
 * context can still be queried. Results are 0 or a negated error code, and a reply string is
 * written only once the whole text exists. Small helpers add the members of each reply object and
 * report allocation failure as false, which the calling method turns into -ERR_MEM.
 */
#include "ClientCore.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "PlatformAdapter.h"
#include "VeskContext.h"
#include "connection-session.h"
#include "device-info.h"
#include "ipc-log-modules.h"
#include "session-driver.h"
#include "session-status.h"
#include "vesk-api.h"
#include "vesk-connection-control.h"
#include "vesk-context.h"
#include "vesk-errors.h"
#include "vesk-http-server.h"
#include "vesk-status.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_platform_ops;  // "core"

// A macro rather than a function, so that __LINE__ is the line of the call. A line logged by
// reply_compact therefore carries that helper's line number beside the caller's function name.
#define CORE_LOG(level, function, ...) vesk_log(ld, (level), (function), __LINE__, __VA_ARGS__)

namespace vesk {

namespace {

// Bounds how late disconnect notices that the session has ended: at most about one poll after it,
// before scaling.
constexpr auto kDisconnectPoll = std::chrono::milliseconds(500);
constexpr auto kDisconnectTimeout = std::chrono::seconds(10);
constexpr size_t kPopNameSize = 256;
constexpr const char* kAccessLevel = "internetAndWAN";

// The object, printed compactly, becomes the reply; -ERR_MEM (logged for that request, which
// names what the reply holds) when it cannot be printed.
int reply_compact(const cJSON* object, const char* function, const char* what, std::string& reply) {
  // cJSON hands over a heap string that the caller must free, so it is owned here until it has
  // been copied into the reply.
  malloc_ptr<char> text(cJSON_PrintUnformatted(object));
  if (!text) {
    CORE_LOG(LOG_LEVEL_ERROR, function, "%s: failed to serialise %s JSON", function, what);
    return -ERR_MEM;
  }
  // Reached only with a complete text; on failure the caller's string keeps its old content.
  reply = text.get();
  return 0;
}

// The common members of the status and statistics replies.
bool add_state_members(cJSON* object, const char* type, int code,
                       const ConnectionSession* session) {
  // Without a session the reply still has all four members, using state 0 and not via office.
  const int state = session != nullptr ? session->state() : 0;
  const bool office = session != nullptr && session->connectedViaOffice();
  // The chain stops at the first member that cannot be allocated. Members added before that stay
  // in the object and are freed with it by the owner.
  return cJSON_AddStringToObject(object, "type", type) != nullptr &&
         cJSON_AddNumberToObject(object, "code", code) != nullptr &&
         cJSON_AddStringToObject(object, "state", vesk_state_name(state)) != nullptr &&
         cJSON_AddBoolToObject(object, "connected_via_office", office) != nullptr;
}

// Hours, minutes and seconds of a span (0 when negative).
std::string clock_text(int64_t seconds) {
  // The clamp has to come before the cast: with a clock set back by 5 seconds, -5 as uint64_t
  // would become a span of about 1.8e19 seconds.
  return http::secondsToClockText(seconds < 0 ? 0 : static_cast<uint64_t>(seconds));
}

std::string megabytes_text(uint64_t bytes) { return http::bytesToMebibyteText(bytes) + "Mb"; }

// Adds the connection members from a status snapshot; only the server name is looked up separately
// from the context. False means an allocation failed and the object is incomplete.
bool fill_connection(cJSON* object, void* context, const connection_status& status) {
  // Zeroed, so the name is an empty string if the lookup writes nothing.
  char name[kPopNameSize] = {};
  vesk_get_server_name(context, name, sizeof(name));
  char pop[INET6_ADDRSTRLEN];
  char local[INET6_ADDRSTRLEN];
  status_address_text(status.server_address, pop);
  status_address_text(status.local_address, local);
  char internal[INET_ADDRSTRLEN];
  char dns1[INET_ADDRSTRLEN];
  char dns2[INET_ADDRSTRLEN];
  status_dotted(status.internal_ip, internal);
  status_dotted(status.dns1, dns1);
  status_dotted(status.dns2, dns2);
  // tunnel_ip and internal_ip carry the same address under two keys, so a change to one has to
  // consider readers of the other.
  return cJSON_AddNumberToObject(object, "pop_id", status.pop_id) != nullptr &&
         cJSON_AddStringToObject(object, "pop_name", name) != nullptr &&
         cJSON_AddStringToObject(object, "pop_address", pop) != nullptr &&
         cJSON_AddStringToObject(object, "local_ip", local) != nullptr &&
         cJSON_AddStringToObject(object, "tunnel_ip", internal) != nullptr &&
         cJSON_AddStringToObject(object, "internal_ip", internal) != nullptr &&
         cJSON_AddStringToObject(object, "tun_device", status.tun_device) != nullptr &&
         cJSON_AddStringToObject(object, "access_level", kAccessLevel) != nullptr &&
         cJSON_AddBoolToObject(object, "is_tcp_mode", status.tcp) != nullptr &&
         cJSON_AddStringToObject(object, "dns1", dns1) != nullptr &&
         cJSON_AddStringToObject(object, "dns2", dns2) != nullptr;
}

bool fill_stats(cJSON* object, const connection_status& status) {
  // Read once, so duration and last_read_sec are measured from the same moment. The subtraction
  // needs session_start and last_read to be wall-clock seconds as well; a start 3661 seconds ago
  // gives the text for 1 hour, 1 minute and 1 second.
  const int64_t now = time(nullptr);
  char rtt[64];
  format_rtt_text(rtt, sizeof(rtt), &status.rtt);
  // cJSON stores numbers as doubles, so the 64-bit counters are exact up to 2^53 and rounded above
  // that.
  auto number = [object](const char* name, double value) {
    return cJSON_AddNumberToObject(object, name, value) != nullptr;
  };
  auto text = [object](const char* name, const std::string& value) {
    return cJSON_AddStringToObject(object, name, value.c_str()) != nullptr;
  };
  return text("duration", clock_text(now - status.session_start)) &&
         number("session_start_time", static_cast<double>(status.session_start)) &&
         number("last_read_time", static_cast<double>(status.last_read)) &&
         number("bio_rx_bytes", static_cast<double>(status.bio_rx_bytes)) &&
         number("bio_tx_bytes", static_cast<double>(status.bio_tx_bytes)) &&
         text("bio_rx_bytes_human", megabytes_text(status.bio_rx_bytes)) &&
         text("bio_tx_bytes_human", megabytes_text(status.bio_tx_bytes)) &&
         number("rx_packets", static_cast<double>(status.rx_packets)) &&
         number("tx_packets", static_cast<double>(status.tx_packets)) && text("rtt", rtt) &&
         number("rtt_n", status.rtt.count) && number("rtt_min", status.rtt.min) &&
         number("rtt_avg", status.rtt.avg) && number("rtt_max", status.rtt.max) &&
         number("rtt_last", status.rtt.last) &&
         text("last_read_sec", clock_text(now - status.last_read)) &&
         number("sessions_num", status.sessions) && number("sub_sessions_num", status.sub_sessions);
}

bool fill_user(cJSON* object, void* context) {
  // One byte more than the longest name, and zeroed, so a name of VESK_NAME_LEN characters still
  // ends in a terminator.
  char account[VESK_NAME_LEN + 1] = {};
  char user[VESK_NAME_LEN + 1] = {};
  // The lookup also delivers the account id; it is received here but not put in the reply.
  uint32_t account_id = 0;
  context_get_account_and_user_names(context, account, user, &account_id);
  return cJSON_AddStringToObject(object, "account_name", account) != nullptr &&
         cJSON_AddStringToObject(object, "user_name", user) != nullptr;
}

// Builds the reply from the first count users, in their stored order; count must not exceed
// saved.users.size(). getUsers calls it again with smaller counts until the text fits.
nlohmann::ordered_json users_json(const SavedUsersResult& saved, size_t count, bool truncated) {
  // The ordered type keeps members in insertion order, so type and code come first; plain
  // nlohmann::json would sort the keys.
  nlohmann::ordered_json reply;
  reply["type"] = "users";
  reply["code"] = 0;
  nlohmann::ordered_json users = nlohmann::ordered_json::array();
  for (size_t i = 0; i < count; ++i) {
    const SavedUser& u = saved.users[i];
    nlohmann::ordered_json entry;
    entry["account_name"] = u.accountName;
    entry["user_name"] = u.userName;
    entry["workspace"] = u.workspace;
    entry["pop_address"] = u.popAddress;
    entry["cred_file_path"] = u.credentialFilePath;
    entry["selected"] = u.selected;
    users.push_back(std::move(entry));
  }
  reply["users"] = std::move(users);
  // The member is present only when users were left out, so its absence means the list is
  // complete.
  if (truncated) reply["truncated"] = true;
  return reply;
}

}  // namespace

ClientCore::ClientCore(std::unique_ptr<PlatformAdapter> adapter) : adapter_(std::move(adapter)) {}

ClientCore::~ClientCore() {
  ConnectionSession* session = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = session_.get();
    // Stopping is only a request; the join below waits for the workers to finish.
    if (session != nullptr && session->isActive()) session->stop();
  }
  if (session != nullptr) session->join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The session was built on a reference to the adapter, so it must be gone before the adapter
    // is released.
    session_.reset();
  }
  adapter_.reset();
}

int ClientCore::connect(std::string_view packed) {
  ConnectionSession* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!adapter_ || !adapter_->completeForConnecting()) return -ERR_NOT_SUPPORTED;
    if (vesk_is_initialized() == 0 || (session_ && session_->isRunning())) {
      return -ERR_ILLEGAL_STATE;
    }
    // Ownership stays with session_; the pointer only lets the join run after the lock is
    // released.
    previous = session_.get();
  }
  if (previous != nullptr) {
    try {
      // Only a session that is no longer running gets here. If the join throws, the old session
      // stays installed and no new one is made.
      previous->join();
    } catch (const std::system_error& e) {
      CORE_LOG(LOG_LEVEL_ERROR, "connect", "Connection worker join failed: error=%d",
               e.code().value());
      return -ERR_OS;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The old session goes before the new one starts. If that start fails, no session is left, and
  // getStatus then reports state 0 and code 0 rather than the old session's error.
  session_.reset();
  try {
    auto session = std::make_unique<ConnectionSession>(*adapter_);
    const int rc = session->start(packed);
    // The new session is installed only after a successful start; on failure the local owner
    // destroys it here.
    if (rc != 0) return rc;
    session_ = std::move(session);
    // std::bad_alloc derives from std::exception, so its handler has to come first for memory
    // shortage to keep its own code.
    return 0;
  } catch (const std::bad_alloc&) {
    return -ERR_MEM;
  } catch (const std::exception&) {
    CORE_LOG(LOG_LEVEL_ERROR, "connect", "Connection session creation failed");
    return -ERR_EXCEPTION;
  } catch (...) {
    CORE_LOG(LOG_LEVEL_ERROR, "connect",
             "Connection session creation failed with an unknown exception");
    return -ERR_EXCEPTION;
  }
}

int ClientCore::disconnect() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Having nothing to disconnect counts as success as long as there is an adapter.
    if (!session_) return adapter_ ? 0 : -ERR_ILLEGAL_STATE;
    if (const int rc = session_->stop(); rc != 0) return rc;
  }
  // The session stays until the next connect or the core's end, so it is read under the lock
  // at each look without being held across the wait.
  const unsigned scale = session_driver_time_scale();
  // The scale shortens both the limit and the poll, and as a divisor it must not be 0. The limit
  // divides in whole seconds: a scale of 4 gives 2 s, with polls of 125 ms.
  const auto deadline = std::chrono::steady_clock::now() + kDisconnectTimeout / scale;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Looked at before the deadline, so a session that ended during the last sleep still counts
      // as disconnected.
      if (!session_ || !session_->isRunning()) return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      CORE_LOG(LOG_LEVEL_ERROR, "disconnect", "Connection cleanup timed out");
      // The session stays installed with its stop already requested. While it is still running,
      // connect answers -ERR_ILLEGAL_STATE.
      return -ERR_USER_INTERRUPTED;
    }
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(kDisconnectPoll / scale);
  }
}

int ClientCore::getStatus(std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  cjson_ptr object(cJSON_CreateObject());
  // The code member is the session's last error, while the method itself returns 0 whenever the
  // reply could be built.
  if (!object || !add_state_members(object.get(), "status", session_ ? session_->lastError() : 0,
                                    session_.get())) {
    CORE_LOG(LOG_LEVEL_ERROR, "getStatus", "getStatus: failed to allocate status JSON");
    return -ERR_MEM;
  }
  return reply_compact(object.get(), "getStatus", "status", reply);
}

int ClientCore::getStatistics(std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock is held to the end of the method, so the session that supplies this context cannot be
  // replaced while it is read.
  void* context = session_ ? session_->context() : nullptr;
  if (context == nullptr) {
    CORE_LOG(LOG_LEVEL_ERROR, "getStatistics", "getStatistics: no context installed");
    return -ERR_ILLEGAL_STATE;
  }
  cjson_ptr object(cJSON_CreateObject());
  if (!object || !add_state_members(object.get(), "statistics", 0, session_.get())) {
    CORE_LOG(LOG_LEVEL_ERROR, "getStatistics", "getStatistics: failed to allocate statistics JSON");
    return -ERR_MEM;
  }
  // In other states the reply holds just the common members. The adapter needs no check here,
  // because connect installs a session only after finding one.
  if (session_->state() == STATE_AUTHENTICATED) {
    connection_status status;
    get_context_status(context, adapter_->network->tunnelDeviceName(), &status);
    // Each object is attached to the root before it is filled, so the root frees them all on
    // failure. The chain makes a non-null user prove that all three exist.
    cJSON* connection = cJSON_AddObjectToObject(object.get(), "connection");
    cJSON* stats = connection != nullptr ? cJSON_AddObjectToObject(object.get(), "stats") : nullptr;
    cJSON* user = stats != nullptr ? cJSON_AddObjectToObject(object.get(), "user") : nullptr;
    if (user == nullptr || !fill_connection(connection, context, status) ||
        !fill_stats(stats, status) || !fill_user(user, context)) {
      CORE_LOG(LOG_LEVEL_ERROR, "getStatistics",
               "getStatistics: failed to allocate statistics objects");
      return -ERR_MEM;
    }
  }
  return reply_compact(object.get(), "getStatistics", "statistics", reply);
}

int ClientCore::getVersion(std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both callbacks must be set, although only the device one is called here. No session is needed,
  // so the version can be asked for before the first connect.
  if (!adapter_ || adapter_->deviceCallbacks.fillDeviceInformation == nullptr ||
      adapter_->deviceCallbacks.fillHostIdentity == nullptr) {
    CORE_LOG(LOG_LEVEL_ERROR, "getVersion", "getVersion: no device-info adapter installed");
    return -ERR_ILLEGAL_STATE;
  }
  device_info info{};
  const int rc = adapter_->deviceCallbacks.fillDeviceInformation(
      session_ ? session_->context() : nullptr, &info);
  if (rc != 0) {
    CORE_LOG(LOG_LEVEL_ERROR, "getVersion", "getVersion: device info unavailable (%d)", rc);
    return -ERR_ILLEGAL_STATE;
  }
  cjson_ptr object(cJSON_CreateObject());
  // strnlen stops at the end of the array, so a name that fills it without a terminator is not
  // read past its end.
  const std::string name(info.client_version_name,
                         strnlen(info.client_version_name, sizeof(info.client_version_name)));
  if (!object || cJSON_AddStringToObject(object.get(), "type", "version") == nullptr ||
      cJSON_AddNumberToObject(object.get(), "code", 0) == nullptr ||
      cJSON_AddStringToObject(object.get(), "version", name.c_str()) == nullptr ||
      cJSON_AddNumberToObject(object.get(), "build_number", info.client_version_number) ==
          nullptr) {
    CORE_LOG(LOG_LEVEL_ERROR, "getVersion", "getVersion: failed to allocate version JSON");
    return -ERR_MEM;
  }
  return reply_compact(object.get(), "getVersion", "version", reply);
}

int ClientCore::getUsers(std::string_view packed, std::string& reply) {
  // No lock is needed for this test: adapter_ is set by the constructor and reset only by the
  // destructor.
  if (!adapter_) {
    CORE_LOG(LOG_LEVEL_ERROR, "getUsers", "getUsers: platform adapter not provided");
    return -ERR_ILLEGAL_STATE;
  }
  const SavedUsersResult saved = adapter_->storage->loadSavedUsers(packed);
  if (saved.error) {
    CORE_LOG(LOG_LEVEL_ERROR, "getUsers",
             "getUsers: saved-user enumeration failed: category=%s, error=%d",
             saved.error.category().name(), saved.error.value());
    // Comparing with std::errc goes through the error's category, so a system ENOMEM matches as
    // well as a generic one.
    if (saved.error == std::errc::not_enough_memory) return -ERR_MEM;
    if (saved.error == std::errc::invalid_argument) return -ERR_ARG;
    return -ERR_OS;
  }
  try {
    size_t count = saved.users.size();
    bool truncated = saved.truncated;
    std::string text = users_json(saved, count, truncated).dump();
    // Drops the last user and serialises again until the text fits. With 20 entries of 250 bytes
    // the text is 5055 bytes; 16 users with the truncated member still take 4068, 15 take 3817, so
    // 15 are returned. The member's own 17 bytes are counted by the next check.
    while (text.size() > kUsersReplyMax) {
      // Keeps the decrement below from wrapping past 0 when even an empty list is too long.
      if (count == 0) {
        CORE_LOG(LOG_LEVEL_ERROR, "getUsers",
                 "getUsers: users response exceeds payload limit: size=%zu, limit=%zu", text.size(),
                 kUsersReplyMax);
        return -ERR_BUFFER_SPACE;
      }
      --count;
      truncated = true;
      text = users_json(saved, count, truncated).dump();
    }
    reply = std::move(text);
    // nlohmann's dump throws on strings that are not valid UTF-8, so one such name in the saved
    // data fails the whole list with -ERR_OS.
    return 0;
  } catch (const nlohmann::json::exception& e) {
    CORE_LOG(LOG_LEVEL_ERROR, "getUsers", "getUsers: saved-user metadata serialization failed: %s",
             e.what());
    return -ERR_OS;
  }
}

int ClientCore::deleteUser(std::string_view packed) {
  // Held through the erase, so connect cannot install a new session while the saved user is being
  // removed.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!adapter_) {
    CORE_LOG(LOG_LEVEL_ERROR, "deleteUser", "deleteUser: platform adapter is unavailable");
    return -ERR_ILLEGAL_STATE;
  }
  if (session_) {
    void* context = session_->context();
    // A leftover session does not block deletion once it has stopped running and has no context or
    // one in state 0. With a context but an uninitialised library the state is not asked for, and
    // deletion is refused.
    const bool disconnected =
        !session_->isRunning() &&
        (context == nullptr || (vesk_is_initialized() != 0 && vesk_get_state(context) == 0));
    if (!disconnected) {
      CORE_LOG(LOG_LEVEL_INFO, "deleteUser", "deleteUser: client must be disconnected");
      return -ERR_ILLEGAL_STATE;
    }
  }
  const std::error_code error = adapter_->storage->eraseSavedUser(packed);
  if (error) {
    CORE_LOG(LOG_LEVEL_ERROR, "deleteUser", "deleteUser: storage erase failed: error=%d",
             error.value());
    // Unlike getUsers, a memory shortage is not told apart here and gives -ERR_OS.
    return error == std::errc::invalid_argument ? -ERR_ARG : -ERR_OS;
  }
  return 0;
}

// The commands this front does not serve.
int ClientCore::reserved4() { return -ERR_NOT_SUPPORTED; }
int ClientCore::reserved8() { return -ERR_NOT_SUPPORTED; }
int ClientCore::reserved9() { return -ERR_NOT_SUPPORTED; }
int ClientCore::handleCaptivePortal(std::string_view) { return -ERR_NOT_SUPPORTED; }
int ClientCore::importCertificate(std::string_view) { return -ERR_NOT_SUPPORTED; }
int ClientCore::addUser(std::string_view) { return -ERR_NOT_SUPPORTED; }
int ClientCore::reserved15() { return -ERR_NOT_SUPPORTED; }
int ClientCore::setInitialPop(std::string_view) { return -ERR_NOT_SUPPORTED; }
// The reply string is left untouched, here and in the other unsupported getters, so callers must
// check the result before reading it.
int ClientCore::getInitialPop(std::string&) { return -ERR_NOT_SUPPORTED; }
int ClientCore::setOfficeMode(std::string_view) { return -ERR_NOT_SUPPORTED; }
int ClientCore::getOfficeMode(std::string&) { return -ERR_NOT_SUPPORTED; }
int ClientCore::setLogLevel(std::string_view) { return -ERR_NOT_SUPPORTED; }
int ClientCore::runDiagnostics(std::string&) { return -ERR_NOT_SUPPORTED; }
int ClientCore::createSupportArchive(std::string&) { return -ERR_NOT_SUPPORTED; }
int ClientCore::reserved23() { return -ERR_NOT_SUPPORTED; }
int ClientCore::updateClient(std::string_view) { return -ERR_NOT_SUPPORTED; }
int ClientCore::reserved25() { return -ERR_NOT_SUPPORTED; }
int ClientCore::reserved26() { return -ERR_NOT_SUPPORTED; }

}  // namespace vesk

// What the session's tests share: a real library context carrying the session's user data and
// a configuration, recorders for what the session sends to the service, scripted stand-ins for
// the sign-in services of the neighbours that are not linked here, and a child process in a
// namespace with private /etc, /run, /opt and /sys for tests that touch the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IPlatformNetwork.h"
#include "IPlatformStorage.h"
#include "client-cfg.h"
#include "session-neighbours.h"
#include "session-state.h"
#include "vesk-process-hooks.h"

namespace vesk::session_test {

struct SentCommand {
  int id;
  int code;
  std::string text;
};

// Records every command the session sends through the service; installed while it lives.
class ServiceRecorder {
 public:
  ServiceRecorder();
  ~ServiceRecorder();
  ServiceRecorder(const ServiceRecorder&) = delete;
  ServiceRecorder& operator=(const ServiceRecorder&) = delete;

  std::vector<SentCommand> commands() const;
  std::vector<SentCommand> commands(int id) const;
  std::vector<std::string> login_results() const;
  // The JSON status messages (send_status_message) with their codes.
  std::vector<SentCommand> status_messages() const;
  int connect_args_stored() const;
  // Waits until a command with this id was sent.
  bool wait_for(int id, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The users the pending sign-in link goes to, as the service answers the listener (root
  // alone until set).
  void set_link_users(std::vector<uid_t> users);

 private:
  static void send_cmd(int id, int code, const char* text);
  static bool sees_signin_link(uid_t uid);
  static void send_login_result(const char* text);
  static void store_connect_args();
  static void send_status_message(int code, const char* text, bool json);
  mutable std::mutex mutex_;
  std::vector<SentCommand> status_messages_;
  std::vector<SentCommand> commands_;
  std::vector<std::string> login_results_;
  int connect_args_ = 0;
  std::vector<uid_t> link_users_{0};
};

// A failure chain the session sent to telemetry as a client event.
struct SentChain {
  int event;
  int legacy_error;
  std::string summary;
  std::vector<std::string> phases;  // depth first
};

// Takes the client events with failure chains the session sends to telemetry while it lives
// (one at a time per process).
class ChainRecorder {
 public:
  ChainRecorder();
  ~ChainRecorder();
  ChainRecorder(const ChainRecorder&) = delete;
  ChainRecorder& operator=(const ChainRecorder&) = delete;
  // The events sent since the last take.
  std::vector<SentChain> take();

 private:
  vesk_telemetry_hooks saved_{};
};

// A library context as a run has it: the session's user data with a zero-filled configuration
// that the test fills, the run state pointing at both, and a fresh stop state. The context is
// deleted (and the run state cleared) on destruction.
class SessionContext {
 public:
  SessionContext();
  ~SessionContext();
  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;

  void* get() const { return context_; }
  client_ctx* user() const { return user_; }
  client_cfg& cfg() { return *cfg_; }

 private:
  void* context_ = nullptr;
  client_ctx* user_ = nullptr;
  client_cfg* cfg_ = nullptr;
};

// The sign-in services of the neighbours, scripted: each entry is a std::function the test
// sets (empty ones stay unset in the table), installed while the object lives.
struct LibraryScript {
  std::function<int(void*, const char*)> handle_unauthenticated_response;
  std::function<void(void*, const char*)> tunnel_entered_auth_state;
  std::function<int(bool, const std::string&, const std::string&, char*, size_t)> send_request;
  std::function<int(const char*, const char*, bool*)> geo_check;  // answer and PoP country
  std::function<int(const char*, const char*)> blacklist_notice;
  std::function<bool(int64_t*)> blacklist_delay;
  bool identity_base = true;  // "https://login.idp.test"
  bool empty_certificate = true;
};
class ScriptedLibrary {
 public:
  explicit ScriptedLibrary(LibraryScript script);
  ~ScriptedLibrary();
  ScriptedLibrary(const ScriptedLibrary&) = delete;
  ScriptedLibrary& operator=(const ScriptedLibrary&) = delete;
};

// The identity service host the scripted base URL names, accepted as a browser URL.
constexpr char kIdentityHost[] = "login.idp.test";
constexpr char kIdentityBase[] = "https://login.idp.test";

// A platform storage over a map of stored items by the key's index (the test keeps the map);
// it lists no saved users and erases none.
class MapStorage : public IPlatformStorage {
 public:
  explicit MapStorage(std::map<size_t, std::string>* items) : items_(items) {}
  SavedUsersResult loadSavedUsers(std::string_view) override { return {}; }
  std::error_code eraseSavedUser(std::string_view) override { return {}; }
  StorageLoadResult loadStandard(const StorageKey& key, std::string_view) override;
  std::error_code storeStandard(const StorageKey& key, std::span<const uint8_t> value) override;
  std::error_code eraseStandard(const StorageKey& key) override;

 private:
  std::map<size_t, std::string>* items_;
};

// A platform network that brings nothing up: every apply fails. Its device name is the one it
// was given.
class NullNetwork : public IPlatformNetwork {
 public:
  explicit NullNetwork(std::string device = "") : device_(std::move(device)) {}
  std::error_code prepareConnection(std::string_view) override { return {}; }
  NetworkOperationResult applyUnauthenticatedConfiguration(
      const UnauthenticatedNetworkConfiguration&) override;
  NetworkOperationResult applyAuthenticatedConfiguration(
      const AuthenticatedNetworkConfiguration&) override;
  NetworkOperationResult updateOfficeModeAddress(
      const UnauthenticatedNetworkConfiguration&) override;
  void teardown() override {}
  const char* tunnelDeviceName() const override { return device_.c_str(); }

 private:
  std::string device_;
};

// Runs body in a forked child that has entered the network namespace and has private copies of
// /etc, /run and /opt and the namespace's own /sys; "ok" when body passed.
std::string in_private_system(const std::string& netns, const std::function<void()>& body);
// Runs body in a forked child whose /opt (the daemon's data directory) is a private, empty
// tmpfs, for tests whose credential stores touch the data directory; "ok" when body passed.
std::string with_private_data_dir(const std::function<void()>& body);

}  // namespace vesk::session_test

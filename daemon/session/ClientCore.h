// The class-based client core: it owns the platform adapter and at most one connection session,
// and answers the commands it implements (connect, disconnect, status, statistics, version,
// the saved users and their deletion) with compact JSON; every other command is not supported
// (-19). One lock serialises the implemented slots, except that the users list reads the
// storage without it, connect joins the previous session's workers outside it and disconnect
// waits for the session outside it. The session's workers never take it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "IClientCore.h"

namespace vesk {

struct PlatformAdapter;
class ConnectionSession;

// The most bytes a users reply may take; users are dropped from the end to fit.
constexpr size_t kUsersReplyMax = 3968;

class ClientCore final : public IClientCore {
 public:
  // The adapter may be absent: then every slot that needs it refuses.
  explicit ClientCore(std::unique_ptr<PlatformAdapter> adapter);
  ~ClientCore() override;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // 0 once the new session's worker runs; -19 (the adapter cannot connect), -16 (library not
  // initialised, or a session runs), -7 (the old session's workers could not be joined), -18,
  // -69, or what the session's start returned.
  int connect(std::string_view packedConfiguration) override;
  // Stops the session and waits (up to 10 s) until its worker has ended: 0, -11 on time-out,
  // the stop's result, or -16 without an adapter.
  int disconnect() override;
  int getStatus(std::string& reply) override;
  // -16 without a session context; connection, statistics and user objects only when
  // authenticated.
  int getStatistics(std::string& reply) override;
  int getVersion(std::string& reply) override;
  int deleteUser(std::string_view packedConfiguration) override;
  int getUsers(std::string_view packedConfiguration, std::string& reply) override;

  int reserved4() override;
  int reserved8() override;
  int reserved9() override;
  int handleCaptivePortal(std::string_view payload) override;
  int importCertificate(std::string_view packedConfiguration) override;
  int addUser(std::string_view packedConfiguration) override;
  int reserved15() override;
  int setInitialPop(std::string_view payload) override;
  int getInitialPop(std::string& reply) override;
  int setOfficeMode(std::string_view payload) override;
  int getOfficeMode(std::string& reply) override;
  int setLogLevel(std::string_view payload) override;
  int runDiagnostics(std::string& reply) override;
  int createSupportArchive(std::string& reply) override;
  int reserved23() override;
  int updateClient(std::string_view payload) override;
  int reserved25() override;
  int reserved26() override;

 private:
  std::unique_ptr<PlatformAdapter> adapter_;
  std::mutex mutex_;                            // guards session_
  std::unique_ptr<ConnectionSession> session_;  // the last accepted connect's, or none
};

}  // namespace vesk

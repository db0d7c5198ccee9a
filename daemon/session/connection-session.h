// One connection of the class-based client front: a connect command's packed configuration,
// checked and merged with the profile, token and settings the platform storage keeps, becomes
// one library context driven on a worker thread of its own (preflight, tunnel creation, the
// local tun device of the unauthenticated tunnel through the platform network, the sign-in
// with the stored token, the tunnel loop, retries on connectivity errors). While the tunnel
// runs it applies the PoP's split-tunnel and DNS updates, and it reports its state as a status
// JSON through the adapter's status sender.
//
// It signs in only with the stored token: no password, registration code, MFA or browser
// flow. Codes are the library's ERR_* values, negative.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "session-driver.h"

class VeskConfig;
struct IPCCfg;
struct auth_answer;
struct callbacks;
struct Proto__DtlsCmdV2__UserNotification;
struct VeskSplitTunnelConfig;
struct vesk_dns_config_t;

namespace vesk {

struct PlatformAdapter;
struct ConnectionState;

class ConnectionSession {
 public:
  // The adapter is the client core's and outlives the session.
  explicit ConnectionSession(PlatformAdapter& adapter);
  ~ConnectionSession();
  ConnectionSession(const ConnectionSession&) = delete;
  ConnectionSession& operator=(const ConnectionSession&) = delete;

  // Checks and prepares the configuration and starts the worker: 0, or -19 (the adapter cannot
  // connect, or the configuration asks for more than the stored token), -16 (library not
  // initialised, or already started), -14 (bad configuration or stored value), -63 (no profile
  // or token stored), -18, -7.
  int start(std::string_view packedConfiguration);
  // Asks the worker to end; the library's stop result, or 0 when the worker is not running.
  int stop();
  void join();

  bool isRunning() const;
  bool isActive() const;
  int lastError() const;
  bool connectedViaOffice() const;
  // STATE_DISCONNECTED ... STATE_WAITING_FOR_RECONNECT (0 to 4).
  int state() const;
  void* context() const;

  // A configuration update from the PoP, on the tunnel loop's thread: split tunnel and DNS
  // (ignored in office mode), and office mode ending the tunnel.
  void processConfiguration(const VeskConfig& configuration);
  // The identity service's answer to the token sign-in, on the tunnel loop's thread: 0 once
  // the authenticated network is up, else the code the session was failed with.
  int handleAuthServerAnswer(const char* answer);

  // The preflight and tunnel-creation steps of each run (the session driver's when empty), set
  // before start; tests put their own in front of the library's.
  void setSteps(const session_driver_steps& steps);

 private:
  int prepare(std::string_view packed);
  callbacks libraryCallbacks() const;
  // The library's callbacks that reach the session through the context's user data.
  static void onConnected(void* context);
  static void onDisconnected(void* context, int, int);
  static void onUserNotification(void* context, const Proto__DtlsCmdV2__UserNotification* message);
  static void onUnauthenticatedTunnel(void* context, const char*, int, int code, const uint8_t*,
                                      int);
  int createContext(const IPCCfg& cfg);
  void worker();
  int runClientLoop();
  int newVeskRun();
  // A run's start: the stop honoured, the status published, the preflight, office mode. 0, or
  // the code the run ends with.
  int preflightRun(const session_driver_steps& driver, tunnel_info* info);
  // One tunnel of the run, from its creation to the end of its loop (*ended, *reconnect). 0, or
  // the code the run ends with before the loop.
  int runTunnel(const session_driver_steps& driver, tunnel_info* info, int* ended, bool* reconnect);
  int cleanup();
  void publishStatus(bool final);
  int prepareUnauthenticatedNetwork();
  int applyAuthenticatedNetwork(uint32_t tunnelAddress, const std::string& serviceRange,
                                uint32_t dns1, uint32_t dns2, bool officeFlag);
  int applyCurrentConfiguration();
  void processSplitTunnelUpdate(const VeskSplitTunnelConfig& section);
  void processDnsUpdate(const vesk_dns_config_t& section);
  // Once the authenticated network is up, applies what an update changed; failure names the
  // log line of a failed apply, which fails the session with -68 when failOnError is set.
  void reapplyUpdate(const char* failure, bool failOnError);

  void failSession(int code);
  int beginAuthentication(int registrationCode);
  void startAuthentication();
  void authenticateWithToken();
  void unauthLoginThreadProc();
  void authenticationResponseOnLoop();
  void saveUserCred();
  // The identity an answer carries, into the session's state and the connect arguments' token.
  void takeAnswerIdentity(const auth_answer& answer);
  // An accepted answer: the location checked, the credential stored, the connect arguments
  // named for it, the authenticated network applied. 0, or the code to fail the session with.
  int acceptAnswer(const auth_answer& answer);
  void stopAuthentication();

  PlatformAdapter& adapter_;
  std::unique_ptr<ConnectionState> state_;
};

}  // namespace vesk

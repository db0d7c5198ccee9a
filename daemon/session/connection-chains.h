// Where in the connect sequence a run failed, and why: three failure chains of the run
// ("Connection", "Authentication", "Session"), fed by the library through the callback table
// (phases it enters and leaves, failed steps it meets) and by the phase scopes the driver opens
// around preflight, steering and the session. When a run or a pass of it ends, every chain that
// holds a failure step goes to telemetry as the detailed failure reason of a client event.
//
// The chains live once per process. The connection and session chains live per loop pass; the
// authentication chain lives until the end of the run, so a sign-in that spans several passes
// is reported once with all its steps.
#pragma once

#include <mutex>

struct callbacks;
struct client_cfg;

enum connection_chain_index : int {
  CHAIN_CONNECTION = 0,
  CHAIN_AUTHENTICATION = 1,
  CHAIN_SESSION = 2,
};

// Entries of the library's callback table. Phase and step reports without a chain of their own
// go to the current chain; the _auth ones always go to the authentication chain. Nothing
// thrown inside leaves them.
void vesk_chain_report_step_cb(void* context, const char* component, const char* function_name,
                               const char* message, int code);
void vesk_chain_on_phase_begin_cb(void* context, const char* phase);
void vesk_chain_on_phase_end_cb(void* context);
void vesk_chain_on_session_recovered_cb(void* context);
void vesk_chain_report_step_auth_cb(void* context, const char* component, const char* function_name,
                                    const char* message, int code);
void vesk_chain_on_phase_begin_auth_cb(void* context, const char* phase);
void vesk_chain_on_phase_end_auth_cb(void* context);

// Without a configuration the chains are disabled and no entry is filled. Otherwise they are
// enabled by the configuration's failure-chain switch or, when that is off, by the stored
// credential's; when enabled the entries are filled. The library's record has slots for the
// step report and for phase begin and end (slots 47, 48 and 49); the session-recovered and the
// authentication entries have none in it yet and are reached only by name.
void install_chain_callbacks(callbacks* table, const client_cfg* cfg);
bool connection_chains_enabled();

// Start of a loop pass and of the client thread: new connection and session chains (the
// authentication chain is kept), the connection chain current.
void reset_connection_chains();

// A phase the driver holds around one section; it ends its phase when it goes out of scope,
// only when it was active and its begin was accepted.
class ChainPhaseScope {
 public:
  ChainPhaseScope() = default;
  ChainPhaseScope(int chain, bool accepted) : active_(true), chain_(chain), accepted_(accepted) {}
  ChainPhaseScope(ChainPhaseScope&& other) noexcept;
  ChainPhaseScope& operator=(ChainPhaseScope&&) = delete;
  ChainPhaseScope(const ChainPhaseScope&) = delete;
  ChainPhaseScope& operator=(const ChainPhaseScope&) = delete;
  ~ChainPhaseScope();

  bool active() const { return active_; }
  bool accepted() const { return accepted_; }

 private:
  bool active_ = false;
  int chain_ = CHAIN_CONNECTION;
  bool accepted_ = false;
};

// An inactive scope when the chains are disabled; otherwise a phase begun on the current chain.
ChainPhaseScope begin_chain_phase(const char* phase);
// When enabled, makes chain 0, 1 or 2 current.
void set_current_chain(int index);
// When enabled: sends the three chains (connection, authentication, session) that hold a
// failure step with the absolute value of the code, then starts a new authentication chain.
// Each event is handed over under context_lock and only while the context exists.
void end_connection_chains(int code, void* context, std::mutex& context_lock);

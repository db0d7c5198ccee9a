/*
 * Puts test doubles into the process-wide tables through which the session reaches telemetry, the
 * service and the sign-in library, and sets up the run state around a real library context. The
 * table entries are plain function pointers without an object argument, so callbacks find their
 * recorder, script or event list through the globals at the top. Constructors install and
 * destructors take out again, so each object has to live as long as the session can still call
 * into it. The storage and network doubles hold their own state and use no table. The last two
 * functions run a test body in a child process and report its outcome as text.
 */
#include "session_fixture.h"

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ExtraDataUtils.h"
#include "VeskContext.h"
#include "test_support.h"
#include "vesk-api.h"
#include "vesk-curl.h"
#include "vesk-unique.h"

namespace vesk::session_test {

namespace {

// The static callbacks reach their object through this pointer, so a second recorder alive at the
// same time would take over the first one's calls.
ServiceRecorder* g_recorder = nullptr;
LibraryScript* g_script = nullptr;

// Guards g_chains, which the hook appends to and take() empties.
std::mutex g_chain_lock;
std::vector<SentChain> g_chains;

// Puts a phase's own name before those of its children: A with children B and C, followed by a
// sibling D, gives A, B, C, D. A phase without a name adds nothing itself, but its children are
// still visited. The phase pointer must not be null.
void collect_phases(const Proto__ClientNotifications__ChainPhase* phase,
                    std::vector<std::string>* out) {
  if (phase->name != nullptr) out->push_back(phase->name);
  for (size_t i = 0; i < phase->n_phases; ++i) collect_phases(phase->phases[i], out);
}

// Turns one telemetry event into a SentChain. The hook releases both records itself, so everything
// kept has to be copied into strings first. An event without a failure chain is recorded too, with
// an empty summary and no phases.
bool record_chain_event(int event, void* record, void* extra_data) {
  auto* errors = static_cast<Proto__ClientNotifications__ClientErrors*>(record);
  auto* extra = static_cast<vesk::vesklib::pbs::ExtraData*>(extra_data);
  SentChain sent{event, errors != nullptr ? static_cast<int>(errors->legacy_errors) : 0, {}, {}};
  if (const Proto__ClientNotifications__Chain* chain =
          extra != nullptr ? extra->detailed_failure_reason : nullptr) {
    sent.summary = chain->summary != nullptr ? chain->summary : "";
    for (size_t i = 0; i < chain->n_phases; ++i) collect_phases(chain->phases[i], &sent.phases);
  }
  // The chain is reached through extra, so both releases have to come after the copying above. The
  // lock is taken only afterwards and covers just the append.
  if (errors != nullptr) vesk::vesklib::pbs::telemetryFreeRecord(errors);
  vesk::vesklib::pbs::telemetryFreeExtraData(nullptr, extra);
  std::lock_guard<std::mutex> lock(g_chain_lock);
  g_chains.push_back(std::move(sent));
  return true;
}

}  // namespace

ChainRecorder::ChainRecorder() {
  vesk_telemetry_hooks hooks = vesk_get_telemetry_hooks();
  // Saved before the two entries are changed, so the destructor can put back exactly what was
  // there. The other hooks stay in force meanwhile.
  saved_ = hooks;
  hooks.mgr_is_enabled = nullptr;
  hooks.on_client_event_with_extra_data = record_chain_event;
  vesk_set_telemetry_hooks(&hooks);
  // The list outlives the recorders, so events left over from an earlier one are dropped here.
  take();
}

ChainRecorder::~ChainRecorder() { vesk_set_telemetry_hooks(&saved_); }

std::vector<SentChain> ChainRecorder::take() {
  std::lock_guard<std::mutex> lock(g_chain_lock);
  // Reading and emptying happen under one lock, so an event arriving at the same time lands either
  // in this result or in the next one.
  return std::exchange(g_chains, {});
}

ServiceRecorder::ServiceRecorder() {
  // Set before the table is installed, because a call may come in as soon as the table is there.
  g_recorder = this;
  session_service_calls calls{};
  calls.send_cmd = send_cmd;
  calls.send_login_result = send_login_result;
  calls.store_connect_args_file = store_connect_args;
  calls.send_status_message = send_status_message;
  calls.sees_signin_link = sees_signin_link;
  session_set_service_calls(&calls);
}

ServiceRecorder::~ServiceRecorder() {
  // The reverse order of the constructor: the table goes first, so no new call is led to a cleared
  // pointer.
  session_set_service_calls(nullptr);
  g_recorder = nullptr;
}

void ServiceRecorder::send_cmd(int id, int code, const char* text) {
  std::lock_guard<std::mutex> lock(g_recorder->mutex_);
  g_recorder->commands_.push_back({id, code, text != nullptr ? text : ""});
}

void ServiceRecorder::set_link_users(std::vector<uid_t> users) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_users_ = std::move(users);
}

// Looks the user up in the current list, under the same lock as set_link_users, so a test may
// change the list while the listener is running.
bool ServiceRecorder::sees_signin_link(uid_t uid) {
  std::lock_guard<std::mutex> lock(g_recorder->mutex_);
  const std::vector<uid_t>& users = g_recorder->link_users_;
  return std::find(users.begin(), users.end(), uid) != users.end();
}

void ServiceRecorder::send_login_result(const char* text) {
  std::lock_guard<std::mutex> lock(g_recorder->mutex_);
  g_recorder->login_results_.emplace_back(text != nullptr ? text : "");
}

void ServiceRecorder::send_status_message(int code, const char* text, bool json) {
  std::lock_guard<std::mutex> lock(g_recorder->mutex_);
  // SentCommand is reused here: its id holds 1 for a JSON message and 0 for plain text.
  g_recorder->status_messages_.push_back({json ? 1 : 0, code, text != nullptr ? text : ""});
}

std::vector<SentCommand> ServiceRecorder::status_messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_messages_;
}

void ServiceRecorder::store_connect_args() {
  std::lock_guard<std::mutex> lock(g_recorder->mutex_);
  ++g_recorder->connect_args_;
}

std::vector<SentCommand> ServiceRecorder::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<SentCommand> ServiceRecorder::commands(int id) const {
  std::vector<SentCommand> out;
  // commands() takes the lock and returns a copy. This method must not hold mutex_ itself, since a
  // std::mutex can't be locked twice by one thread.
  for (const SentCommand& c : commands()) {
    if (c.id == id) out.push_back(c);
  }
  return out;
}

std::vector<std::string> ServiceRecorder::login_results() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return login_results_;
}

int ServiceRecorder::connect_args_stored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connect_args_;
}

bool ServiceRecorder::wait_for(int id, std::chrono::milliseconds timeout) const {
  // Looks at everything recorded so far, so a command sent before the wait began satisfies it at
  // once.
  return vesk::test::eventually([&] { return !commands(id).empty(); }, timeout);
}

SessionContext::SessionContext() {
  // The library is initialised once per process, and later contexts in the same process reuse it.
  if (!vesk_is_initialized()) vesk_init(VESK_FEATURES_ALL);
  cfg_ = static_cast<client_cfg*>(std::calloc(1, sizeof(client_cfg)));
  user_ = static_cast<client_ctx*>(std::calloc(1, sizeof(client_ctx)));
  user_->cfg = cfg_;
  // Zero would be a valid descriptor, so the zero-filled memory alone would not say that there is
  // no tunnel.
  user_->tun_fd = -1;
  create_context_args args{};
  args.user_data = user_;
  // The context takes over user_ and releases it with free, which is why it comes from calloc and
  // the destructor doesn't free it. cfg_ stays with this object.
  args.user_data_release = std::free;
  callbacks cb{};
  context_ = vesk_create_context(&args, &cb, nullptr);
  veskclient_init();
  // The stop state and the registration are process-wide and may still hold what an earlier test
  // left.
  session_reset_stop();
  session_clear_registration();
  session_state& s = session_run_state();
  std::lock_guard<std::mutex> lock(s.context_lock);
  s.current_context = context_;
  s.current_cfg = cfg_;
}

SessionContext::~SessionContext() {
  session_state& s = session_run_state();
  {
    // The run state lets go of the context and the deletion follows under the same lock, so code
    // that reads current_context under context_lock never finds a deleted one.
    std::lock_guard<std::mutex> lock(s.context_lock);
    s.current_context = nullptr;
    s.current_cfg = nullptr;
    vesk_delete_context(context_);
  }
  // These values live outside the context, so they are put back by hand or the next test would
  // start with them.
  s.reauthentication.store(false);
  s.posture_from_cache.store(false);
  session_reset_stop();
  session_clear_registration();
  session_set_tunnel_address(nullptr);
  session_set_last_pop_name(nullptr);
  session_set_pop_facts(nullptr, false);
  session_set_client_location(0, 0);
  {
    std::lock_guard<std::mutex> lock(s.values_lock);
    s.certificate_path[0] = '\0';
  }
  // Freed after the context, whose user data points at it.
  std::free(cfg_);
}

ScriptedLibrary::ScriptedLibrary(LibraryScript script) {
  // Kept in a global because only lambdas without captures convert to the table's function
  // pointers.
  g_script = new LibraryScript(std::move(script));
  vesk_set_auth_hosts(kIdentityHost, "203.0.113.10");
  session_library_calls calls{};
  if (g_script->handle_unauthenticated_response) {
    calls.handle_unauthenticated_response = [](void* c, const char* a) {
      return g_script->handle_unauthenticated_response(c, a);
    };
  }
  if (g_script->tunnel_entered_auth_state) {
    calls.tunnel_entered_auth_state = [](void* c, const char* t) {
      g_script->tunnel_entered_auth_state(c, t);
    };
  }
  if (g_script->identity_base) {
    calls.identity_base_url = [](char* buffer, size_t size) {
      // snprintf returns the length without the terminator, so the text fits only if that is less
      // than size. The base URL has 22 characters: a buffer of 22 gives false, one of 23 gives
      // true.
      return std::snprintf(buffer, size, "%s", kIdentityBase) < static_cast<int>(size);
    };
  }
  if (g_script->send_request) {
    calls.send_request = [](bool get, const char* url, const char* body, size_t length,
                            char* answer, size_t size) {
      // The string is built from exactly length bytes, so a null body has to come with length 0.
      return g_script->send_request(get, url, std::string(body != nullptr ? body : "", length),
                                    answer, size);
    };
  }
  if (g_script->geo_check) {
    calls.geoinfo_update_and_check_if_allowed =
        [](void*, const char* answer_country, const char* pop_country, bool* allowed, double,
           double) { return g_script->geo_check(answer_country, pop_country, allowed); };
  }
  if (g_script->blacklist_notice) {
    calls.blacklist_handle_notice = [](void*, const char* account, const char* user, bool,
                                       void (*notice)(const char*)) {
      // Sent before the script is asked, so the notice arrives whatever result the script returns.
      notice("Site pinned for a while");
      return g_script->blacklist_notice(account, user);
    };
  }
  if (g_script->blacklist_delay) {
    calls.blacklist_next_retry_delay = [](const char*, const char*, bool, int64_t* delay) {
      return g_script->blacklist_delay(delay);
    };
  }
  if (g_script->empty_certificate) {
    calls.prepare_empty_certificate = [](int status, uint8_t* out, size_t capacity) -> size_t {
      if (capacity < 2) return 0;
      out[0] = 0x08;  // field 1, varint: the status
      // One byte holds a varint from 0 to 127, so the status has to stay in that range; status 17
      // gives the bytes 08 11.
      out[1] = static_cast<uint8_t>(status);
      return 2;
    };
  }
  session_set_library_calls(&calls);
}

ScriptedLibrary::~ScriptedLibrary() {
  // The table goes first, because its lambdas call through g_script.
  session_set_library_calls(nullptr);
  delete g_script;
  g_script = nullptr;
}

StorageLoadResult MapStorage::loadStandard(const StorageKey& key, std::string_view) {
  StorageLoadResult out;
  auto it = items_->find(key.index());
  // A key that isn't stored leaves the value of the result as it was constructed, and no error is
  // set.
  if (it != items_->end()) out.value = std::vector<uint8_t>(it->second.begin(), it->second.end());
  return out;
}

std::error_code MapStorage::storeStandard(const StorageKey& key, std::span<const uint8_t> value) {
  (*items_)[key.index()] = std::string(value.begin(), value.end());
  return {};
}

std::error_code MapStorage::eraseStandard(const StorageKey& key) {
  // Erasing a key that isn't there also counts as success.
  items_->erase(key.index());
  return {};
}

namespace {
NetworkOperationResult no_device() {
  return {std::nullopt, std::make_error_code(std::errc::io_error), "no device"};
}
}  // namespace

NetworkOperationResult NullNetwork::applyUnauthenticatedConfiguration(
    const UnauthenticatedNetworkConfiguration&) {
  return no_device();
}
NetworkOperationResult NullNetwork::applyAuthenticatedConfiguration(
    const AuthenticatedNetworkConfiguration&) {
  return no_device();
}
NetworkOperationResult NullNetwork::updateOfficeModeAddress(
    const UnauthenticatedNetworkConfiguration&) {
  return no_device();
}

std::string with_private_data_dir(const std::function<void()>& body) {
  return vesk::test::run_in_child([&]() -> std::string {
    // The order matters: the child gets its own mount namespace, then makes every mount private so
    // nothing spreads back to the host, and only then covers /opt. This needs the right to mount.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) {
      return "child set-up: private /opt";
    }
    body();
    // Written out here so that the messages aren't lost if the child ends without flushing its
    // streams.
    std::fflush(stdout);
    // A failure noted in the child stays in the child's memory, so the text is what tells the
    // parent.
    return ::testing::Test::HasFailure() ? "failed in the child (see its messages)" : "ok";
  });
}

std::string in_private_system(const std::string& netns, const std::function<void()>& body) {
  return vesk::test::in_private_system(netns, body, true);
}

}  // namespace vesk::session_test

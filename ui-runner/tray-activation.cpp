/*
 * Receives activation tokens over D-Bus and hands them out once each. A connection filter on the
 * bus worker thread answers the token call itself, stores the newest token, and from the same
 * message stream learns which bus names own the watcher and host names. The main thread takes the
 * token out again, and the mutex in the store separates the two. The second half keeps one store
 * for the process in g_activation together with the gtk_shell1 binding, through which a token can
 * be sent back to the compositor. Until set-up has made a store, and after shutdown, taking a
 * token yields null.
 */
#include "tray-activation.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>

#include "gtk-shell-client-protocol.h"
#endif

namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kTokenMethod[] = "ProvideXdgActivationToken";
constexpr char kItemPathPrefix[] = "/org/ayatana/NotificationItem/";
// Has to stay equal to kIndicatorId in tray.cpp: set-up derives the object path from it, and the
// filter ignores calls to other paths.
constexpr char kItemId[] = "com.veskcorp.vesk_sdp.tray";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kHostPrefix[] = "org.kde.StatusNotifierHost-";
constexpr size_t kMaxTokenLength = 4096;
// In microseconds, the unit of g_get_monotonic_time: 5000000 is 5 seconds.
constexpr gint64 kTokenLifetimeUs = 5000000;
constexpr int kBusCallTimeoutMs = 2000;
// The longest token one Wayland request can carry beside an object argument: a message is at
// most 4096 bytes, of which the header takes 8, the object 4 and the string's length 4, and
// the string its zero byte and padding to 4 bytes.
constexpr size_t kMaxWaylandToken = 4096 - 8 - 4 - 4 - 1;

// The watcher's name must match exactly, a host's by prefix: "org.kde.StatusNotifierHost-42"
// passes, "org.kde.StatusNotifierItem-1" does not.
bool is_tray_name(const char* name) {
  return name != nullptr &&
         (std::strcmp(name, kWatcherName) == 0 || g_str_has_prefix(name, kHostPrefix));
}

}  // namespace

struct VeskTrayActivation {
  gint refs;  // the tray's and the filter's
  GDBusConnection* connection;
  // The filter reads this without the mutex, which works because it is set before the filter is
  // added and stays unchanged until the last reference goes.
  gchar* object_path;
  guint filter_id;
  guint owner_subscription;
  GMutex mutex;  // guards the fields below
  gboolean shutting_down;
  gchar* token;
  // Monotonic time of storing, in microseconds; it has a meaning only while token is set.
  gint64 token_time;
  // The unique names that own the watcher's and the hosts' names, by name; "" for a name
  // that lost its owner.
  std::map<std::string, std::string>* owners;
};

namespace {

// Serves both as the filter's destroy notify and as the last step of close, in either order and on
// different threads. Whoever drops the count to zero frees everything, and no lock is needed then
// because nobody else holds the store.
void store_unref(gpointer data) {
  auto* store = static_cast<VeskTrayActivation*>(data);
  if (!g_atomic_int_dec_and_test(&store->refs)) return;
  g_free(store->token);
  g_free(store->object_path);
  g_clear_object(&store->connection);
  delete store->owners;
  g_mutex_clear(&store->mutex);
  g_free(store);
}

// Whether the sender owns the watcher's name or a host's name. Under the mutex.
bool sender_is_tray_host(VeskTrayActivation* store, const char* sender) {
  if (sender == nullptr) return false;
  for (const auto& [name, owner] : *store->owners) {
    // Messages on a bus carry the sender's unique name, such as ":1.42", so the comparison is with
    // the recorded owner and not with the well-known name. Empty entries are names without an
    // owner and match nobody.
    if (!owner.empty() && owner == sender) return true;
  }
  return false;
}

// Follows the owners of the tray's names from the bus's own signals, on the thread and in the
// order the messages arrive, so that a token call is judged by the ownership the bus had
// routed before it.
void track_owner_change(VeskTrayActivation* store, GDBusMessage* message) {
  // The bus fills in the sender itself, so requiring org.freedesktop.DBus keeps out signals of the
  // same name emitted by other peers.
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
      g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") != 0) {
    return;
  }
  GVariant* body = g_dbus_message_get_body(message);
  // g_variant_get below demands exactly this type, so other bodies are dropped first.
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return;
  const char* name = nullptr;
  const char* new_owner = nullptr;
  g_variant_get(body, "(&s&s&s)", &name, nullptr, &new_owner);
  if (!is_tray_name(name)) return;
  // Overwrites what is known, unlike the emplace in learn_current_owners: a signal is newer than
  // any earlier answer. The strings point into the message and are copied into the map here.
  g_mutex_lock(&store->mutex);
  (*store->owners)[name] = new_owner;
  g_mutex_unlock(&store->mutex);
}

// Returning the message passes it on; returning null swallows it, so that it is not dispatched to
// an object exported at that path. The filter owns the message it is given and must release it
// when it returns null.
GDBusMessage* token_filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                           gpointer user_data) {
  auto* store = static_cast<VeskTrayActivation*>(user_data);
  if (!incoming) return message;
  // Runs before the lock below is taken, because it locks the same mutex and a GMutex is not
  // recursive.
  track_owner_change(store, message);
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), store->object_path) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), kTokenMethod) != 0) {
    return message;
  }
  // Stays null when the body is not a single string, which ends in the InvalidArgs reply.
  const char* token = nullptr;
  gsize length = 0;
  GVariant* body = g_dbus_message_get_body(message);
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
    g_variant_get(body, "(&s)", &token);  // a bus string holds no zero byte
    length = std::strlen(token);
  }
  const bool wants_reply =
      (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;

  // Held until the reply has been queued, so the main thread cannot take a token that is then
  // withdrawn because the reply failed. Close sets shutting_down under the same mutex, so a call
  // handled after that is refused.
  g_mutex_lock(&store->mutex);
  GDBusMessage* reply = nullptr;
  bool stored = false;
  if (store->shutting_down) {
    reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.Failed",
                                            "Tray is shutting down");
  } else if (!sender_is_tray_host(store, g_dbus_message_get_sender(message))) {
    // Only the tray host may plant the token a window is raised with.
    reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.Failed",
                                            "Only the tray host may provide activation tokens");
  } else if (token != nullptr && length >= 1 && length <= kMaxTokenLength) {
    // The newest token replaces an unused older one.
    g_free(store->token);
    store->token = g_strndup(token, length);
    store->token_time = g_get_monotonic_time();
    stored = true;
    reply = g_dbus_message_new_method_reply(message);
  } else {
    reply = g_dbus_message_new_method_error(
        message, "org.freedesktop.DBus.Error.InvalidArgs",
        "Expected a nonempty activation token of at most 4096 bytes");
  }
  if (wants_reply && !g_dbus_connection_send_message(
                         connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr)) {
    // The caller was not told of success, so the token is withdrawn. The previous one is already
    // freed, which leaves the store empty.
    if (stored) g_clear_pointer(&store->token, g_free);
    g_warning("vesk_tray: failed to acknowledge activation token");
  }
  g_mutex_unlock(&store->mutex);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

// GDBus requires a callback for a subscription, but the filter has already recorded the change.
void ignore_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant*, gpointer) {}

// The owners the tray's names have now; names the signals reported since take precedence.
void learn_current_owners(VeskTrayActivation* store) {
  // Blocks the calling thread, for at most 2 seconds a call. On failure the map holds just what
  // the signals bring.
  g_autoptr(GVariant) names = g_dbus_connection_call_sync(
      store->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
      nullptr, nullptr);
  if (names == nullptr) return;
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const char* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    if (!is_tray_name(name)) continue;
    g_autoptr(GVariant) owner = g_dbus_connection_call_sync(
        store->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        kBusCallTimeoutMs, nullptr, nullptr);
    // The name can lose its owner between the two calls; the bus then answers with an error and
    // the name is skipped.
    if (owner == nullptr) continue;
    const char* unique = nullptr;
    g_variant_get(owner, "(&s)", &unique);
    // emplace leaves an existing entry alone. If a host quits while its owner is being asked for,
    // the signal has stored "" and the outdated answer does not bring the old owner back.
    g_mutex_lock(&store->mutex);
    store->owners->emplace(name, unique);
    g_mutex_unlock(&store->mutex);
  }
}

}  // namespace

// The caller ends the store with vesk_tray_activation_close, not by freeing it. Must not be called
// with an invalid path or connection, which gives null.
VeskTrayActivation* vesk_tray_activation_new(GDBusConnection* connection,
                                             const gchar* object_path) {
  g_return_val_if_fail(G_IS_DBUS_CONNECTION(connection), nullptr);
  g_return_val_if_fail(g_variant_is_object_path(object_path), nullptr);
  auto* store = g_new0(VeskTrayActivation, 1);
  store->refs = 2;
  store->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  store->object_path = g_strdup(object_path);
  // g_new0 only zeroes memory and runs no constructors, so the map lives behind a pointer and
  // store_unref deletes it.
  store->owners = new std::map<std::string, std::string>;
  g_mutex_init(&store->mutex);
  // The filter can run on the worker thread as soon as it is added, so the path, the map and the
  // mutex have to be ready before this.
  store->filter_id = g_dbus_connection_add_filter(connection, token_filter, store, store_unref);
  // The match rule that brings the owner changes of the tray's names to the filter.
  store->owner_subscription = g_dbus_connection_signal_subscribe(
      connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", "org.kde", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, ignore_signal,
      nullptr, nullptr);
  // Comes after the subscription: asked the other way round, an owner change between the answer
  // and the match rule would be missed.
  learn_current_owners(store);
  return store;
}

// A token stored at 10000000 and taken at 15000000 has age 5000000 and is returned; one
// microsecond later it is freed and the result is null. Either way the store is empty.
gchar* vesk_tray_activation_take(VeskTrayActivation* store) {
  if (store == nullptr) return nullptr;
  g_mutex_lock(&store->mutex);
  gchar* token = static_cast<gchar*>(g_steal_pointer(&store->token));
  const gint64 age = g_get_monotonic_time() - store->token_time;
  g_mutex_unlock(&store->mutex);
  if (token != nullptr && age > kTokenLifetimeUs) g_clear_pointer(&token, g_free);
  return token;
}

void vesk_tray_activation_discard(VeskTrayActivation* store) {
  g_free(vesk_tray_activation_take(store));
}

// The flag is set before the filter is removed because GDBus may still be running the filter on
// its thread after the removal call returns. The filter's own reference keeps the store alive for
// that case, and the caller must not use the pointer again.
void vesk_tray_activation_close(VeskTrayActivation* store) {
  if (store == nullptr) return;
  g_mutex_lock(&store->mutex);
  store->shutting_down = TRUE;
  g_clear_pointer(&store->token, g_free);
  g_mutex_unlock(&store->mutex);
  g_dbus_connection_signal_unsubscribe(store->connection, store->owner_subscription);
  g_dbus_connection_remove_filter(store->connection, store->filter_id);
  store_unref(store);
}

// ---- the tray's store and the Wayland side --------------------------------------------------

namespace {

struct Activation {
  VeskTrayActivation* store = nullptr;
#ifdef GDK_WINDOWING_WAYLAND
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  gtk_shell1* shell = nullptr;
#endif
};
Activation g_activation;

#ifdef GDK_WINDOWING_WAYLAND
void registry_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, gtk_shell1_interface.name) != 0 || g_activation.shell != nullptr) {
    return;
  }
  // Bound at version 1, so no request added in a later version may be made on it.
  g_activation.shell =
      static_cast<gtk_shell1*>(wl_registry_bind(registry, name, &gtk_shell1_interface, 1));
}

// Nothing tracks removals, but libwayland aborts on an event whose listener entry is null.
void registry_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {registry_global, registry_global_remove};
#endif

}  // namespace

void vesk_tray_activation_setup(GtkWindow* window) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return;
  g_activation.display = gdk_wayland_display_get_wl_display(display);
  g_activation.registry = wl_display_get_registry(g_activation.display);
  // The globals are announced when the display's events are next dispatched, so shell is still
  // null when set-up returns.
  wl_registry_add_listener(g_activation.registry, &kRegistryListener, nullptr);

  GApplication* application = g_application_get_default();
  GDBusConnection* connection =
      application != nullptr ? g_application_get_dbus_connection(application) : nullptr;
  if (connection == nullptr) {
    g_warning("vesk_tray: session bus unavailable for activation tokens");
    return;
  }
  g_autofree gchar* path = g_strconcat(kItemPathPrefix, kItemId, nullptr);
  // The dots become underscores, so an id "a.b.c" gives a path ending in "a_b_c".
  g_strdelimit(path, ".", '_');
  g_activation.store = vesk_tray_activation_new(connection, path);
#else
  (void)window;
#endif
}

// The caller frees the result. The store accepts 4096 bytes but a request holds 4079, so a token
// of 4080 bytes is acknowledged to the host and dropped here.
gchar* vesk_tray_take_token() {
  gchar* token = vesk_tray_activation_take(g_activation.store);
  // A request longer than the Wayland wire allows is a fatal error of the whole display
  // connection: such a token is dropped rather than sent.
  if (token != nullptr && std::strlen(token) > kMaxWaylandToken) {
    g_warning("vesk_tray: activation token too long for the compositor; dropped");
    g_clear_pointer(&token, g_free);
  }
  return token;
}

void vesk_tray_discard_token() { vesk_tray_activation_discard(g_activation.store); }

void vesk_tray_send_startup_id() {
  g_autofree gchar* token = vesk_tray_take_token();
  if (token == nullptr) return;
#ifdef GDK_WINDOWING_WAYLAND
  if (g_activation.shell != nullptr) {
    gtk_shell1_set_startup_id(g_activation.shell, token);
    // Sends the request now instead of at the main loop's next flush. EAGAIN means the socket is
    // full: the data stays buffered for a later flush and is no failure.
    if (wl_display_flush(g_activation.display) < 0 && errno != EAGAIN) {
      g_warning("vesk_tray: Wayland flush failed: %s", g_strerror(errno));
    }
    return;
  }
#endif
  g_debug("vesk_tray: compositor has no gtk_shell1; the shell times out the startup sequence");
}

// The store goes first, so no token arrives during the rest. The display belongs to GDK and is
// merely forgotten, while the registry and shell proxies were created here and are destroyed.
void vesk_tray_activation_shutdown() {
  vesk_tray_activation_close(g_activation.store);
  g_activation.store = nullptr;
#ifdef GDK_WINDOWING_WAYLAND
  if (g_activation.shell != nullptr) gtk_shell1_destroy(g_activation.shell);
  if (g_activation.registry != nullptr) wl_registry_destroy(g_activation.registry);
  g_activation.shell = nullptr;
  g_activation.registry = nullptr;
  g_activation.display = nullptr;
#endif
}

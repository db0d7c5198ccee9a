/*
 * Uses ownership of a session bus name to decide whether this process is the first instance. The
 * first one keeps its connection open and exports an object whose Present method runs the activate
 * callback; a later one can call that method, then disconnects and reports that another instance
 * exists. All state sits in one global record, where a non-null connection means that the name is
 * held. Present calls are delivered through the main loop of the thread that acquired the name, so
 * that loop must run.
 */
#include "single-instance.h"

#include <gio/gio.h>

namespace {

constexpr char kBusName[] = "com.veskcorp.vesk_sdp";
constexpr char kObjectPath[] = "/com/veskcorp/vesk_sdp/SingleInstance";
constexpr char kInterface[] = "com.veskcorp.vesk_sdp.SingleInstance";
constexpr char kIntrospection[] =
    "<node>  <interface name='com.veskcorp.vesk_sdp.SingleInstance'>    <method "
    "name='Present'/>  </interface></node>";
// Upper limit for each bus call, so an unresponsive peer delays startup by two seconds per call at
// most.
constexpr int kCallTimeoutMs = 2000;
// Asks the bus to refuse at once if the name is taken, instead of queueing this process as the
// next owner.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

struct SingleInstance {
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  VeskSingleInstanceAction activate = nullptr;
  gpointer context = nullptr;
};
SingleInstance g_instance;

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                 const gchar* method_name, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method_name, "Present") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "Unknown method %s", method_name);
    return;
  }
  // The reply goes out before the callback runs, so the calling process doesn't wait for the
  // activation.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (g_instance.activate != nullptr) g_instance.activate(g_instance.context);
}

const GDBusInterfaceVTable kVtable = {method_call, nullptr, nullptr, {nullptr}};

// Does nothing without a connection, so it can be called repeatedly. The object is unregistered
// while the connection still exists, and closing the connection makes the bus give up the name.
void release() {
  if (g_instance.connection == nullptr) return;
  if (g_instance.registration != 0) {
    g_dbus_connection_unregister_object(g_instance.connection, g_instance.registration);
    g_instance.registration = 0;
  }
  if (!g_dbus_connection_close_sync(g_instance.connection, nullptr, nullptr)) {
    g_warning("vesk_single_instance: connection close failed");
  }
  g_clear_object(&g_instance.connection);
  g_instance.activate = nullptr;
  g_instance.context = nullptr;
}

// Exports the Present object; false when the instance must run without present handling.
bool export_object() {
  g_autoptr(GError) error = nullptr;
  // The parsed node is freed on return; the registration keeps its own reference to the interface
  // description.
  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr) {
    g_warning("vesk_single_instance: bad introspection XML: %s", error->message);
    return false;
  }
  g_instance.registration = g_dbus_connection_register_object(
      g_instance.connection, kObjectPath, node->interfaces[0], &kVtable, nullptr, nullptr, &error);
  if (g_instance.registration == 0) {
    g_warning("vesk_single_instance: object export failed: %s", error->message);
    return false;
  }
  return true;
}

}  // namespace

VeskSingleInstanceResult vesk_single_instance_acquire(gboolean present_other,
                                                      VeskSingleInstanceAction activate,
                                                      gpointer context) {
  // A repeated call while the name is held changes nothing: the first callback and context stay in
  // place.
  if (g_instance.connection != nullptr) return VESK_SINGLE_INSTANCE_FIRST;

  g_autoptr(GError) error = nullptr;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_warning("vesk_single_instance: no session bus address: %s", error->message);
    return VESK_SINGLE_INSTANCE_NO_BUS;
  }
  // A private connection, not the shared one from g_bus_get_sync, so release can close it without
  // affecting other users of the bus.
  g_instance.connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (g_instance.connection == nullptr) {
    g_warning("vesk_single_instance: session bus connection failed: %s", error->message);
    return VESK_SINGLE_INSTANCE_NO_BUS;
  }
  g_instance.activate = activate;
  g_instance.context = context;
  // Exported before the name is requested: once the name is visible, another process may call
  // Present at once and must find the object. A failed export doesn't stop the claim.
  const bool presentable = export_object();

  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      g_instance.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", kBusName, kDoNotQueue),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_warning("vesk_single_instance: RequestName failed: %s", error->message);
    release();
    return VESK_SINGLE_INSTANCE_NO_BUS;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  // The bus answers 1 to the new owner and, for instance, 3 if another connection already holds
  // the name.
  if (answer == kPrimaryOwner) {
    if (!presentable) g_warning("vesk_single_instance: running without present handling");
    return VESK_SINGLE_INSTANCE_FIRST;
  }
  if (present_other) {
    g_autoptr(GVariant) presented = g_dbus_connection_call_sync(
        g_instance.connection, kBusName, kObjectPath, kInterface, "Present", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    // A failed Present is only logged: the name is still taken, so the result stays the same.
    if (presented == nullptr) g_warning("vesk_single_instance: Present failed: %s", error->message);
  }
  release();
  return VESK_SINGLE_INSTANCE_OTHER;
}

// Gives up the name, so the next process to ask becomes the first instance.
void vesk_single_instance_close() { release(); }

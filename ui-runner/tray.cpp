/*
 * Runs the tray icon and its menu through an app-indicator library that is loaded at run time, so
 * a system without one loses just the tray. The UI sets the icon and the visible entries over a
 * method channel; menu picks go the other way as calls to the UI. A watch on the tray watcher's
 * bus name decides whether a hidden window may stay hidden or has to be brought back. All state
 * sits in g_tray and is used from the main loop without locks. vesk_tray_init comes before the
 * other entry points, and vesk_tray_shutdown stops timers, watches and handlers before their
 * targets go.
 */
#include "tray.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "tray-activation.h"

namespace {

constexpr char kTrayChannel[] = "com.veskcorp.vesk_vpn/tray";
constexpr char kIndicatorId[] = "com.veskcorp.vesk_sdp.tray";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr guint kHiddenStartTimeoutMs = 20000;
constexpr guint kQuitTimeoutMs = 1000;
// The library's header is not included, so its enum values are restated here as plain ints,
// matching the function pointer types in Indicator.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct IconState {
  const char* name;
  const char* light;
  const char* dark;
  const char* description;
};
// The position is the state's number throughout the file, and the names are the ones the UI sends
// in "setState". Moving or adding a row means adjusting kStateCount and kDisconnected below.
constexpr IconState kIcons[] = {
    {"connected", "tray_connected.svg", "tray_dark_connected.svg", "Vesk SDP connected"},
    {"connectedError", "tray_connected_error.svg", "tray_dark_connected_error.svg",
     "Vesk SDP connected with error"},
    {"connectedWarning", "tray_connected_warning.svg", "tray_dark_connected_warning.svg",
     "Vesk SDP connected with warning"},
    {"disconnected", "tray_disconnected.svg", "tray_dark_disconnected.svg",
     "Vesk SDP disconnected"},
    {"disconnectedError", "tray_disconnected_error.svg", "tray_dark_disconnected_error.svg",
     "Vesk SDP disconnected with error"},
    {"bypass", "tray_bypass.svg", "tray_dark_bypass.svg", "Vesk SDP bypass mode"},
};
constexpr int kStateCount = 6;
constexpr int kDisconnected = 3;
// One past the last row, 6 with six states. It marks that no icon has been set yet, and a test for
// "below kStateCount" excludes it.
constexpr int kNoState = kStateCount;

// The values index kSetupStatusText, so both lists must keep the same order.
enum SetupStatus {
  kNotRun = 0,
  kOk = 1,
  kLibraryMissing = 2,
  kSymbolsMissing = 3,
  kIndicatorCreateFailed = 4,
};
constexpr const char* kSetupStatusText[] = {"not-run", "ok", "library-missing", "symbols-missing",
                                            "indicator-create-failed"};

// Tried in this order, and the first that loads is used.
constexpr const char* kLibraryNames[] = {"libayatana-appindicator3.so.1",
                                         "libayatana-appindicator3.so", "libappindicator3.so.1",
                                         "libappindicator3.so"};

// The app-indicator functions the tray calls.
struct Indicator {
  // Filled by dlsym, so the compiler cannot check these signatures against the library. create,
  // set_status and set_menu are required; the others may be null and are tested before each call.
  void* (*create)(const char* id, const char* icon, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  void (*set_icon_full)(void* indicator, const char* path, const char* description) = nullptr;
  void (*set_icon)(void* indicator, const char* path) = nullptr;
  void (*set_secondary_activate_target)(void* indicator, GtkWidget* item) = nullptr;
};

struct Tray {
  GtkWindow* window = nullptr;
  gchar* light_paths[kStateCount] = {};
  gchar* dark_paths[kStateCount] = {};
  void* library = nullptr;
  Indicator functions;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* show_item = nullptr;
  GtkWidget* connect_item = nullptr;
  GtkWidget* disconnect_item = nullptr;
  FlMethodChannel* channel = nullptr;
  // The variant last computed by dark_theme; theme_changed compares against it to skip
  // notifications that change nothing.
  bool dark = false;
  // What was last asked for, recorded even when there is no indicator. applied follows only after
  // an icon was really handed to the library, so the two can differ.
  int requested = kDisconnected;
  int applied = kNoState;
  SetupStatus status = kNotRun;
  // Whether the watcher's bus name has an owner. It is independent of indicator, which can exist
  // with nobody there to display it.
  bool host_present = false;
  bool window_hidden = false;
  // GLib source ids, here and in quit_timer, with 0 for no timer. A callback that ends its own
  // source must reset its id, or a later g_source_remove would be given a dead one.
  guint hidden_start_timer = 0;
  bool quit_pending = false;
  guint quit_timer = 0;
  guint name_watch = 0;
  GtkSettings* settings = nullptr;
  gulong prefer_dark_handler = 0;
  gulong theme_name_handler = 0;
};
Tray g_tray;

// T is deduced from the field passed in, so the symbol is cast to that field's own pointer type. A
// missing symbol leaves null.
template <typename T>
void resolve(T* function, const char* name) {
  *function = reinterpret_cast<T>(dlsym(g_tray.library, name));
}

void free_paths() {
  for (int i = 0; i < kStateCount; ++i) {
    g_clear_pointer(&g_tray.light_paths[i], g_free);
    g_clear_pointer(&g_tray.dark_paths[i], g_free);
  }
}

// The explicit preference wins; otherwise the theme's name decides, ignoring case. "Adwaita-dark"
// counts as dark, "Adwaita" does not.
bool dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  g_autofree gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  if (prefer_dark) return true;
  if (theme == nullptr) return false;
  g_autofree gchar* lower = g_ascii_strdown(theme, -1);
  return std::strstr(lower, "dark") != nullptr;
}

// The icon of a state in the current variant; the light one when the dark file is missing.
const gchar* icon_path(int state) {
  // Also catches kNoState, which would index past the arrays.
  if (state < 0 || state >= kStateCount) return nullptr;
  const gchar* dark = g_tray.dark_paths[state];
  // The file is looked for on each call, so a dark icon that is absent costs just its own state
  // the dark variant.
  if (g_tray.dark && dark != nullptr && g_file_test(dark, G_FILE_TEST_EXISTS)) return dark;
  return g_tray.light_paths[state];
}

// Sets the state's icon on the indicator; the applied state changes only when it was set.
void set_icon(int state) {
  if (g_tray.indicator == nullptr) return;
  const gchar* path = icon_path(state);
  if (path == nullptr) return;
  // The newer call also passes a description for the icon; the older one is the fallback and takes
  // the path alone.
  if (g_tray.functions.set_icon_full != nullptr) {
    g_tray.functions.set_icon_full(g_tray.indicator, path, kIcons[state].description);
  } else if (g_tray.functions.set_icon != nullptr) {
    g_tray.functions.set_icon(g_tray.indicator, path);
  } else {
    return;
  }
  g_tray.applied = state;
}

// Names not in the table, and null, map to kDisconnected: "bypass" gives 5, "connecting" gives 3.
int state_index(const char* name) {
  for (int i = 0; i < kStateCount; ++i) {
    if (g_strcmp0(name, kIcons[i].name) == 0) return i;
  }
  return kDisconnected;
}

// Works without an indicator too: the items are null then and set_icon returns early, but the
// request is still recorded.
void vesk_tray_apply_state(const char* name, bool show_connect, bool show_disconnect) {
  if (g_tray.connect_item != nullptr) gtk_widget_set_visible(g_tray.connect_item, show_connect);
  if (g_tray.disconnect_item != nullptr) {
    gtk_widget_set_visible(g_tray.disconnect_item, show_disconnect);
  }
  g_tray.requested = state_index(name);
  set_icon(g_tray.requested);
}

// Connected to both theme settings. A switch between two light themes, for instance, ends at the
// comparison without touching the icon.
void theme_changed(GObject*, GParamSpec*, gpointer) {
  const bool dark = dark_theme();
  if (dark == g_tray.dark) return;
  g_tray.dark = dark;
  const int state =
      g_tray.requested >= 0 && g_tray.requested < kStateCount ? g_tray.requested : kDisconnected;
  set_icon(state);
}

// ---- the tray channel -----------------------------------------------------------------------

bool optional_bool(FlValue* map, const char* key) {
  // A missing key and a value of another type both count as false. The caller must have checked
  // that map is a map.
  FlValue* value = fl_value_lookup_string(map, key);
  return value != nullptr && fl_value_get_type(value) == FL_VALUE_TYPE_BOOL &&
         fl_value_get_bool(value);
}

// The caller owns the map; the _take calls give each new value to it. With no library found, the
// reply says "library-missing", indicator false and icon "none".
FlValue* state_reply() {
  FlValue* reply = fl_value_new_map();
  fl_value_set_string_take(reply, "init", fl_value_new_string(kSetupStatusText[g_tray.status]));
  fl_value_set_string_take(reply, "indicator", fl_value_new_bool(g_tray.indicator != nullptr));
  fl_value_set_string_take(reply, "host", fl_value_new_bool(g_tray.host_present));
  fl_value_set_string_take(
      reply, "icon",
      fl_value_new_string(g_tray.applied < kStateCount ? kIcons[g_tray.applied].name : "none"));
  // Reads the entry's own visible flag, which does not depend on the menu being open.
  fl_value_set_string_take(reply, "connectVisible",
                           fl_value_new_bool(g_tray.connect_item != nullptr &&
                                             gtk_widget_get_visible(g_tray.connect_item)));
  fl_value_set_string_take(reply, "disconnectVisible",
                           fl_value_new_bool(g_tray.disconnect_item != nullptr &&
                                             gtk_widget_get_visible(g_tray.disconnect_item)));
  return reply;
}

// Each path answers the call once. An unknown method is told apart from a known one with bad
// arguments.
void tray_method_call(FlMethodChannel*, FlMethodCall* call, gpointer) {
  g_autoptr(GError) error = nullptr;
  gboolean sent = FALSE;
  if (g_strcmp0(fl_method_call_get_name(call), "setState") != 0) {
    sent = fl_method_call_respond_not_implemented(call, &error);
  } else {
    FlValue* args = fl_method_call_get_args(call);
    FlValue* icon = args != nullptr && fl_value_get_type(args) == FL_VALUE_TYPE_MAP
                        ? fl_value_lookup_string(args, "icon")
                        : nullptr;
    if (icon == nullptr || fl_value_get_type(icon) != FL_VALUE_TYPE_STRING) {
      sent = fl_method_call_respond_error(call, "bad-args", "Expected VPN tray state payload",
                                          nullptr, &error);
    } else {
      // icon is non-null here only if args is a map, which is what optional_bool relies on.
      vesk_tray_apply_state(fl_value_get_string(icon), optional_bool(args, "showConnect"),
                            optional_bool(args, "showDisconnect"));
      // Built after the state was applied, so it reports the outcome and not the request: without
      // an indicator the call succeeds, but icon stays "none".
      g_autoptr(FlValue) reply = state_reply();
      sent = fl_method_call_respond_success(call, reply, &error);
    }
  }
  if (!sent) g_warning("Failed to respond to tray method call: %s", error->message);
}

// Sends without waiting for an answer, and does nothing when init was given no view.
void invoke(const char* method) {
  if (g_tray.channel != nullptr) {
    fl_method_channel_invoke_method(g_tray.channel, method, nullptr, nullptr, nullptr, nullptr);
  }
}

// ---- the window -----------------------------------------------------------------------------

void vesk_tray_show_window() {
  if (g_tray.window == nullptr || !GTK_IS_WIDGET(g_tray.window)) return;
  // Taken out of the store even where it cannot be used, so a later request does not find this
  // one's token.
  g_autofree gchar* token = vesk_tray_take_token();
  gtk_widget_show(GTK_WIDGET(g_tray.window));
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(g_tray.window));
  if (token != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) {
    // Has to come before gtk_window_present, so that GDK has the token when the window asks for
    // focus.
    gdk_wayland_display_set_startup_notification_id(display, token);
  }
#endif
  gtk_window_present(g_tray.window);
  // Cleared so that neither the hidden-start timer nor a vanishing host raises the window again.
  g_tray.window_hidden = false;
}

// The end of the grace period for a hidden start: with no host to show an icon, the user would
// have no way to reach the window.
gboolean hidden_start_expired(gpointer) {
  g_tray.hidden_start_timer = 0;
  if (g_tray.window_hidden && !g_tray.host_present) {
    g_warning("vesk_tray: no tray host after hidden start; showing main window");
    vesk_tray_show_window();
  }
  return G_SOURCE_REMOVE;
}

// The timer guards against a host that never comes, so the first appearance cancels it. From then
// on a disappearance is handled at once by host_vanished.
void host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  g_tray.host_present = true;
  if (g_tray.hidden_start_timer != 0) {
    g_source_remove(g_tray.hidden_start_timer);
    g_tray.hidden_start_timer = 0;
  }
}

// g_bus_watch_name also reports "vanished" at the start when the name has no owner. During a
// hidden start the timer is running, so that first report leaves the window hidden and gives the
// host its 20 seconds. With no timer running, a real disappearance restores the window
// immediately.
void host_vanished(GDBusConnection*, const gchar*, gpointer) {
  g_tray.host_present = false;
  // A token from the host that just left must not be used for a later window.
  vesk_tray_discard_token();
  if (g_tray.window_hidden && g_tray.hidden_start_timer == 0) {
    g_warning("vesk_tray: tray host disappeared; restoring main window");
    vesk_tray_show_window();
  }
}

// ---- the menu -------------------------------------------------------------------------------

void quit_application() {
  // With no default GApplication, the GTK main loop is stopped directly.
  GApplication* application = g_application_get_default();
  if (application != nullptr) {
    g_application_quit(application);
  } else {
    gtk_main_quit();
  }
}

// The UI's answer to "quit" or the timer, whichever comes first.
void finish_quit() {
  // The answer and the timer can both arrive; the flag lets the first through, and after shutdown
  // has cleared it neither does anything.
  if (!g_tray.quit_pending) return;
  g_tray.quit_pending = false;
  // Non-zero only when the answer came first, since quit_timer_expired resets the id before
  // calling here.
  if (g_tray.quit_timer != 0) {
    g_source_remove(g_tray.quit_timer);
    g_tray.quit_timer = 0;
  }
  quit_application();
}

gboolean quit_timer_expired(gpointer) {
  g_tray.quit_timer = 0;
  finish_quit();
  return G_SOURCE_REMOVE;
}

// Whatever the UI answered, or failed to, the quit goes on.
void quit_answered(GObject* source, GAsyncResult* result, gpointer) {
  // The call must be finished to collect its result, even though the content is ignored; on
  // failure there is no response to release.
  FlMethodResponse* response =
      fl_method_channel_invoke_method_finish(FL_METHOD_CHANNEL(source), result, nullptr);
  if (response != nullptr) g_object_unref(response);
  finish_quit();
}

// Sends no startup id, unlike the other entries: showing the window already uses up the token.
void menu_show(GtkMenuItem*, gpointer) {
  vesk_tray_show_window();
  invoke("show");
}

void menu_connect(GtkMenuItem*, gpointer) {
  vesk_tray_send_startup_id();
  invoke("connect");
}

void menu_disconnect(GtkMenuItem*, gpointer) {
  vesk_tray_send_startup_id();
  invoke("disconnect");
}

// The startup sequence is ended before the pending check, so a second pick of Quit still ends its
// own. That second pick is otherwise ignored while the first is waiting.
void menu_quit(GtkMenuItem*, gpointer) {
  vesk_tray_send_startup_id();
  if (g_tray.quit_pending) return;
  if (g_tray.channel == nullptr) {
    quit_application();
    return;
  }
  g_tray.quit_pending = true;
  // Gives the UI at most 1 second to react. The flag and the timer are in place before the call
  // goes out, so the answer finds them set.
  g_tray.quit_timer = g_timeout_add(kQuitTimeoutMs, quit_timer_expired, nullptr);
  fl_method_channel_invoke_method(g_tray.channel, "quit", nullptr, nullptr, quit_answered, nullptr);
}

// Needs g_tray.menu to exist. The menu takes over the new item's reference, and the returned
// pointer is borrowed.
GtkWidget* menu_entry(const char* label, GCallback activate) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", activate, nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(g_tray.menu), item);
  return item;
}

void build_menu() {
  g_tray.menu = gtk_menu_new();
  g_tray.show_item = menu_entry("Show", G_CALLBACK(menu_show));
  g_tray.connect_item = menu_entry("Connect", G_CALLBACK(menu_connect));
  g_tray.disconnect_item = menu_entry("Disconnect", G_CALLBACK(menu_disconnect));
  gtk_menu_shell_append(GTK_MENU_SHELL(g_tray.menu), gtk_separator_menu_item_new());
  menu_entry("Quit", G_CALLBACK(menu_quit));
  // Makes every entry visible, Connect and Disconnect alike, so vesk_tray_apply_state has to
  // follow it to hide the one that does not fit.
  gtk_widget_show_all(g_tray.menu);
}

bool load_library() {
  for (const char* name : kLibraryNames) {
    g_tray.library = dlopen(name, RTLD_LAZY);
    if (g_tray.library != nullptr) return true;
  }
  return false;
}

bool resolve_functions() {
  Indicator& f = g_tray.functions;
  resolve(&f.create, "app_indicator_new");
  resolve(&f.set_status, "app_indicator_set_status");
  resolve(&f.set_menu, "app_indicator_set_menu");
  resolve(&f.set_title, "app_indicator_set_title");
  resolve(&f.set_icon_full, "app_indicator_set_icon_full");
  resolve(&f.set_icon, "app_indicator_set_icon");
  resolve(&f.set_secondary_activate_target, "app_indicator_set_secondary_activate_target");
  // The three without which no usable item can be shown; the remaining pointers may be null.
  return f.create != nullptr && f.set_status != nullptr && f.set_menu != nullptr;
}

}  // namespace

// Returns TRUE only with a working indicator. The icon paths and the channel are set up before the
// library is looked for, so the UI gets an answer to "setState", including the reason in "init",
// even when the tray is disabled.
gboolean vesk_tray_init(GtkWindow* window, const gchar* icon_directory, FlView* view) {
  g_tray.window = window;
  free_paths();
  for (int i = 0; i < kStateCount; ++i) {
    g_tray.light_paths[i] = g_build_filename(icon_directory, kIcons[i].light, nullptr);
    g_tray.dark_paths[i] = g_build_filename(icon_directory, kIcons[i].dark, nullptr);
  }
  g_tray.dark = dark_theme();

  if (view != nullptr) {
    g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
    g_tray.channel = fl_method_channel_new(fl_engine_get_binary_messenger(fl_view_get_engine(view)),
                                           kTrayChannel, FL_METHOD_CODEC(codec));
    fl_method_channel_set_method_call_handler(g_tray.channel, tray_method_call, nullptr, nullptr);
  }

  if (!load_library()) {
    g_tray.status = kLibraryMissing;
    std::fputs("vesk_tray: appindicator library not found, tray disabled\n", stderr);
    return FALSE;
  }
  if (!resolve_functions()) {
    g_tray.status = kSymbolsMissing;
    std::fputs("vesk_tray: failed to resolve appindicator symbols\n", stderr);
    // Nothing from the library has been called yet, so it can be unloaded. The pointers are reset
    // along with it, as they would point into unmapped code.
    dlclose(g_tray.library);
    g_tray.library = nullptr;
    g_tray.functions = Indicator{};
    return FALSE;
  }

  vesk_tray_activation_setup(window);
  // The callbacks come from the main loop and not from within this call, so host_present is still
  // false when init returns, even with a host running.
  g_tray.name_watch =
      g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                       host_appeared, host_vanished, nullptr, nullptr);

  g_tray.indicator =
      g_tray.functions.create(kIndicatorId, icon_path(kDisconnected), kCategoryApplicationStatus);
  // The name watch and the token store already exist at this point and stay until
  // vesk_tray_shutdown releases them.
  if (g_tray.indicator == nullptr) {
    g_tray.status = kIndicatorCreateFailed;
    return FALSE;
  }

  g_tray.settings = gtk_settings_get_default();
  g_tray.dark = dark_theme();
  if (g_tray.settings != nullptr) {
    g_tray.prefer_dark_handler =
        g_signal_connect(g_tray.settings, "notify::gtk-application-prefer-dark-theme",
                         G_CALLBACK(theme_changed), nullptr);
    g_tray.theme_name_handler = g_signal_connect(g_tray.settings, "notify::gtk-theme-name",
                                                 G_CALLBACK(theme_changed), nullptr);
  }

  g_tray.functions.set_status(g_tray.indicator, kStatusActive);
  if (g_tray.functions.set_title != nullptr)
    g_tray.functions.set_title(g_tray.indicator, "Vesk SDP");
  build_menu();
  // Runs after build_menu because it needs the items: Connect is shown and Disconnect hidden until
  // the UI sends its first state.
  vesk_tray_apply_state("disconnected", true, false);
  g_tray.functions.set_menu(g_tray.indicator, GTK_MENU(g_tray.menu));
  if (g_tray.functions.set_secondary_activate_target != nullptr) {
    // Secondary activation of the icon, commonly a middle click, acts as the Show entry.
    g_tray.functions.set_secondary_activate_target(g_tray.indicator, g_tray.show_item);
  }
  g_tray.status = kOk;
  return TRUE;
}

// Needs both: an indicator without a host is invisible, and hiding the window would leave nothing
// to bring it back with.
gboolean vesk_tray_can_hide() { return g_tray.indicator != nullptr && g_tray.host_present; }

// FALSE means there is no indicator to hide behind, and nothing has been changed. Right after init
// the host is not yet reported, so the timer normally starts here; a running host cancels it as
// soon as the main loop delivers host_appeared.
gboolean vesk_tray_hidden_start() {
  if (g_tray.indicator == nullptr || g_tray.window == nullptr) return FALSE;
  g_tray.window_hidden = true;
  if (!g_tray.host_present && g_tray.hidden_start_timer == 0) {
    g_tray.hidden_start_timer = g_timeout_add(kHiddenStartTimeoutMs, hidden_start_expired, nullptr);
  }
  return TRUE;
}

// For hiding and showing done outside this code; while the flag is true, a vanishing host brings
// the window back.
void vesk_tray_set_window_hidden(gboolean hidden) { g_tray.window_hidden = hidden != FALSE; }

void vesk_tray_shutdown() {
  // Cleared first, so an answer to "quit" that arrives later finds nothing pending and does not
  // quit again.
  g_tray.quit_pending = false;
  for (guint* timer : {&g_tray.quit_timer, &g_tray.hidden_start_timer}) {
    if (*timer != 0) g_source_remove(*timer);
    *timer = 0;
  }
  vesk_tray_activation_shutdown();
  // Makes vesk_tray_show_window do nothing from here on.
  g_tray.window = nullptr;
  g_tray.window_hidden = false;
  if (g_tray.settings != nullptr) {
    // The settings object is shared and outlives the tray, so both handlers must be disconnected
    // from it; the object itself is not released because no reference was taken.
    for (gulong* handler : {&g_tray.prefer_dark_handler, &g_tray.theme_name_handler}) {
      if (*handler != 0) g_signal_handler_disconnect(g_tray.settings, *handler);
      *handler = 0;
    }
    g_tray.settings = nullptr;
  }
  if (g_tray.name_watch != 0) {
    g_bus_unwatch_name(g_tray.name_watch);
    g_tray.name_watch = 0;
  }
  if (g_tray.channel != nullptr) {
    // Detached before the reference is dropped, so a late call from the UI cannot reach
    // tray_method_call.
    fl_method_channel_set_method_call_handler(g_tray.channel, nullptr, nullptr, nullptr);
    g_clear_object(&g_tray.channel);
  }
  // The indicator and its menu belong to the library's objects; they are only forgotten.
  g_tray.indicator = nullptr;
  g_tray.menu = nullptr;
  g_tray.show_item = nullptr;
  g_tray.connect_item = nullptr;
  g_tray.disconnect_item = nullptr;
  free_paths();
  // Forgotten without dlclose: the library's objects may still be alive, and their code must stay
  // mapped.
  g_tray.library = nullptr;
}

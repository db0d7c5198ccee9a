/*
 * Runs the UI as a GTK application whose window hosts a Flutter view. The command line is handled
 * in this process: it either yields to an instance that already runs, or registers and activates.
 * The first activation builds window, view, tray and channels, and the window appears with the
 * view's first frame; later activations present the existing window. The window's handlers share
 * g_window, while the application object holds the broker socket, the browser channel and its
 * flags until shutdown or disposal.
 */
#include "application.h"

#include <unistd.h>

#include <cerrno>

#include "browser-channel.h"
#include "fl-embedding.h"
#include "link-launcher-plugin.h"
#include "single-instance.h"
#include "tray.h"

namespace {

// Serves as application id, program name and icon name alike, so an installed icon must carry this
// name to be found in the theme.
constexpr char kApplicationId[] = "com.veskcorp.vesk_sdp";
// The Dart side must open a channel of exactly this name, or its calls reach no handler.
constexpr char kWindowChannel[] = "com.veskcorp.vesk_vpn/window";
constexpr int kWindowWidth = 647;
constexpr int kWindowHeight = 700;

// Window state shared by the window's handlers (main thread only).
struct WindowState {
  GtkWidget* drag_target = nullptr;  // the view's event box, or none
  // Set when a move drag starts and cleared by the next entry into the view.
  bool drag_pending = false;
  bool start_hidden = false;
  bool hide_on_close = false;
};
WindowState g_window;

}  // namespace

struct _VeskVpnApplication {
  GtkApplication parent_instance;
  // Owned copy of the arguments after the program name, handed to the Dart entry point and freed
  // in dispose.
  gchar** entrypoint_arguments;
  // Owned by the application; -1 stands for no socket.
  int broker_fd;
  gboolean request_in_progress;
  gboolean direct_launch_allowed;
  // Owned reference, null until the first activation has built the UI and again after shutdown.
  FlMethodChannel* browser_channel;
};

// Defines the type function and vesk_vpn_application_parent_class, and expects the class_init,
// init and instance struct names used here.
G_DEFINE_TYPE(VeskVpnApplication, vesk_vpn_application, GTK_TYPE_APPLICATION)

gchar* vesk_executable_directory() {
  // Asks for the running program's own path, so the bundle is found beside it whatever the working
  // directory is. The caller frees the result.
  g_autofree gchar* target = g_file_read_link("/proc/self/exe", nullptr);
  return g_path_get_dirname(target != nullptr ? target : "/proc/self/exe");
}

namespace {

// Can be called repeatedly: shutdown, dispose and vesk_vpn_application_drop_broker() all come
// here. The field is reset even when close() fails, since Linux has then mostly released the
// number and a second close could hit an unrelated descriptor.
void close_broker(VeskVpnApplication* self) {
  if (self->broker_fd < 0) return;
  if (close(self->broker_fd) != 0) {
    g_warning("Failed to close browser broker socket: %s", g_strerror(errno));
  }
  self->broker_fd = -1;
}

GtkWindow* main_window(GApplication* application) {
  // GTK owns this list, so it is not freed; it is null while there is no window.
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(application));
  return windows != nullptr ? GTK_WINDOW(windows->data) : nullptr;
}

void present_window(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
  vesk_tray_set_window_hidden(FALSE);
}

// ---- the window channel ---------------------------------------------------------------------

guint32 drag_time(FlValue* args) {
  if (args == nullptr || fl_value_get_type(args) != FL_VALUE_TYPE_MAP) return 0;
  FlValue* timestamp = fl_value_lookup_string(args, "timestamp");
  if (timestamp == nullptr || fl_value_get_type(timestamp) != FL_VALUE_TYPE_INT) return 0;
  return static_cast<guint32>(fl_value_get_int(timestamp));
}

void start_drag(GtkWindow* window, FlValue* args) {
  const guint32 time = drag_time(args);
  gint x = 0;
  gint y = 0;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  // The move drag wants the pointer's position on the screen, not within the window. Without a
  // pointer device it stays at 0, 0.
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  // Set before the drag begins, so that drag_target_event_after() knows a release is owed to the
  // UI.
  g_window.drag_pending = true;
  gtk_window_begin_move_drag(window, 1, x, y, time);
}

void window_method_call(FlMethodChannel*, FlMethodCall* call, gpointer user_data) {
  GtkWindow* window = GTK_WINDOW(user_data);
  const gchar* method = fl_method_call_get_name(call);
  g_autoptr(GError) error = nullptr;
  gboolean sent = FALSE;
  if (g_strcmp0(method, "present") == 0) {
    present_window(window);
  } else if (g_strcmp0(method, "minimize") == 0) {
    gtk_window_iconify(window);
  } else if (g_strcmp0(method, "close") == 0) {
    // Takes the same way as the window's close button, through window_delete_event() when that is
    // connected, so it may just hide the window. "quit" below ends the application without asking
    // that handler.
    gtk_window_close(window);
  } else if (g_strcmp0(method, "quit") == 0) {
    GApplication* application = g_application_get_default();
    if (application != nullptr) {
      g_application_quit(application);
    } else {
      gtk_window_close(window);
    }
  } else if (g_strcmp0(method, "startDrag") == 0) {
    start_drag(window, fl_method_call_get_args(call));
  } else {
    sent = fl_method_call_respond_not_implemented(call, &error);
    if (!sent) g_warning("Failed to respond to window method call: %s", error->message);
    // Leaves here because a call may be answered once, and the success reply below is for the
    // known methods.
    return;
  }
  // The null result says that the request was passed on, not that the window manager has carried
  // it out.
  g_autoptr(FlValue) result = fl_value_new_null();
  if (!fl_method_call_respond_success(call, result, &error)) {
    g_warning("Failed to respond to window method call: %s", error->message);
  }
}

// Gives the UI a release for the press that started a move drag: the window manager keeps the
// real one, and the pointer's next entry into the view ends the drag.
void drag_target_event_after(GtkWidget*, GdkEvent* event, gpointer) {
  if (event->type != GDK_ENTER_NOTIFY || !g_window.drag_pending) return;
  // Cleared before the checks below, so one drag leads to at most one made-up release.
  g_window.drag_pending = false;
  if (g_window.drag_target == nullptr) return;
  const GdkEventCrossing& enter = event->crossing;
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  GdkWindow* target_window = gtk_widget_get_window(g_window.drag_target);
  // gdk_event_free() drops a reference to the event's window, so the event needs one of its own.
  release->button.window =
      target_window != nullptr ? GDK_WINDOW(g_object_ref(target_window)) : nullptr;
  release->button.send_event = TRUE;
  release->button.time = enter.time;
  // The pointer's place on entry stands in for the place of the release, so the UI sees the button
  // go up where the pointer now is.
  release->button.x = enter.x;
  release->button.y = enter.y;
  release->button.x_root = enter.x_root;
  release->button.y_root = enter.y_root;
  release->button.state = enter.state;
  release->button.button = 1;
  GdkDevice* device = gdk_event_get_device(event);
  if (device != nullptr) gdk_event_set_device(release, device);
  gboolean handled = FALSE;
  // Emitted straight on the event box, so the view's handler gets it without a trip through GDK's
  // event queue.
  g_signal_emit_by_name(g_window.drag_target, "button-release-event", release, &handled);
  gdk_event_free(release);
}

// ---- window rules ---------------------------------------------------------------------------

void view_first_frame(FlView* view, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // The window stays unseen until there is something to draw. One that was presented earlier, for
  // example by a second activation, is left as it is.
  if (gtk_widget_get_visible(window)) return;
  // Both must hold: if the tray does not agree to a hidden start, the window is shown in spite of
  // the request.
  if (g_window.start_hidden && vesk_tray_hidden_start()) return;
  gtk_widget_show(window);
}

gboolean window_delete_event(GtkWidget* window, GdkEvent*, gpointer) {
  // FALSE lets GTK destroy the window, and without a window the application ends. The tray is
  // asked at each close, not once at start-up.
  if (!vesk_tray_can_hide() && !g_window.hide_on_close) return FALSE;
  gtk_widget_hide(window);
  vesk_tray_set_window_hidden(TRUE);
  // TRUE stops the default handling, so the window and its view live on and can be presented
  // again.
  return TRUE;
}

// The opaque region tells the compositor which parts need nothing drawn beneath them; clearing it
// lets the desktop show through. It belongs to the GDK window, which exists from realize on, hence
// the signal.
void clear_opaque_region(GtkWidget* window, gpointer) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window != nullptr) gdk_window_set_opaque_region(gdk_window, nullptr);
}

// An RGBA visual on a composited screen, so that the UI may draw translucent parts.
bool make_translucent(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* visual = screen != nullptr ? gdk_screen_get_rgba_visual(screen) : nullptr;
  if (visual == nullptr || !gdk_screen_is_composited(screen)) return false;
  // The GDK window takes its visual when it is created, so this must come before the window is
  // realized.
  gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "realize", G_CALLBACK(clear_opaque_region), nullptr);
  return true;
}

void set_window_icon(GtkWindow* window, const gchar* directory) {
  // The theme's icon wins. The bundle's picture is the fallback, and since no error is asked for,
  // a missing file just leaves the icon unset.
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kApplicationId)) {
    gtk_window_set_default_icon_name(kApplicationId);
    gtk_window_set_icon_name(window, kApplicationId);
    return;
  }
  g_autofree gchar* path =
      g_build_filename(directory, "data", "flutter_assets", "assets", "vesk_icon.png", nullptr);
  gtk_window_set_default_icon_from_file(path, nullptr);
  gtk_window_set_icon_from_file(window, path, nullptr);
}

// Returns the first event box among the view's direct children, or null; without one, no release
// is made up after a drag.
GtkWidget* find_drag_target(FlView* view) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(view));
  GtkWidget* target = nullptr;
  for (GList* l = children; l != nullptr && target == nullptr; l = l->next) {
    if (GTK_IS_EVENT_BOX(l->data)) target = GTK_WIDGET(l->data);
  }
  // The list is ours, the widgets in it are not.
  g_list_free(children);
  return target;
}

void register_plugins(FlView* view) {
  g_autoptr(FlPluginRegistrar) registrar =
      fl_plugin_registry_get_registrar_for_plugin(FL_PLUGIN_REGISTRY(view), "UrlLauncherPlugin");
  url_launcher_plugin_register_with_registrar(registrar);
}

// Without its UI bundle (installed apart from the runner) the window would stay blank: it says
// where the bundle was looked for instead, in itself and on the terminal. No tray item is
// made: its icons are the bundle's, and a set of our own would clash with a bundle installed
// later. The window keeps its decorations, so that it can be closed without a tray.
void show_missing_bundle(GtkWidget* window, const gchar* directory) {
  g_autofree gchar* text = g_strdup_printf(
      "No UI bundle in %s (it looked for lib/libapp.so there).\n"
      "The UI bundle is installed separately from vesk-client-ui.",
      directory);
  g_printerr("vesk-client-ui: %s\n", text);
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_start(label, 24);
  gtk_widget_set_margin_end(label, 24);
  gtk_container_add(GTK_CONTAINER(window), label);
  // There is no view here and so no first frame to wait for; the window is shown at once.
  gtk_widget_show_all(window);
  present_window(GTK_WINDOW(window));
}

void first_activation(VeskVpnApplication* self) {
  GtkWidget* window = gtk_application_window_new(GTK_APPLICATION(self));
  gtk_window_set_title(GTK_WINDOW(window), "Vesk SDP");
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  {
    g_autofree gchar* directory = vesk_executable_directory();
    g_autofree gchar* ui_library = g_build_filename(directory, "lib", "libapp.so", nullptr);
    // This one file decides whether the bundle counts as installed. Returning here leaves
    // browser_channel null, which shutdown allows for, and no delete handler connected, so closing
    // the window ends the program.
    if (!g_file_test(ui_library, G_FILE_TEST_EXISTS)) {
      set_window_icon(GTK_WINDOW(window), directory);
      show_missing_bundle(window, directory);
      return;
    }
  }
  // Must run before the view is realized further down, which realizes the window as well.
  const bool translucent = make_translucent(window);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);

  g_autoptr(FlDartProject) project = fl_dart_project_new();
  fl_dart_project_set_dart_entrypoint_arguments(project, self->entrypoint_arguments);

  g_autofree gchar* directory = vesk_executable_directory();
  set_window_icon(GTK_WINDOW(window), directory);

  FlView* view = fl_view_new(project);
  g_window.drag_target = find_drag_target(view);
  if (g_window.drag_target != nullptr) {
    g_signal_connect(g_window.drag_target, "event-after", G_CALLBACK(drag_target_event_after),
                     nullptr);
  }
  // GDK colours run from 0 to 1, so 31 of 255 becomes about 0.12. Alpha 0 leaves the backdrop to
  // the UI; without compositing a solid colour takes its place.
  const GdkRGBA background =
      translucent ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{31 / 255.0, 39 / 255.0, 46 / 255.0, 1.0};
  fl_view_set_background_color(view, &background);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_autofree gchar* tray_directory =
      g_build_filename(directory, "data", "flutter_assets", "assets", "tray", nullptr);
  const gboolean tray_created = vesk_tray_init(GTK_WINDOW(window), tray_directory, view);

  // The variable's presence counts, not its value, so setting it to 0 turns this on too.
  g_window.hide_on_close = g_getenv("VESK_UI_HIDE_ON_CLOSE") != nullptr;
  // With neither a tray nor the variable, the handler is left out and closing destroys the window.
  if (tray_created || g_window.hide_on_close) {
    g_signal_connect(window, "delete-event", G_CALLBACK(window_delete_event), nullptr);
  }

  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(fl_view_get_engine(view));
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  FlMethodChannel* window_channel =
      fl_method_channel_new(messenger, kWindowChannel, FL_METHOD_CODEC(codec));
  // The handler gets the bare window pointer without a reference, which holds because the window
  // owns the channel.
  fl_method_channel_set_method_call_handler(window_channel, window_method_call, window, nullptr);
  // The channel lives as long as the window.
  g_object_set_data_full(G_OBJECT(window), "vesk-window-channel", window_channel, g_object_unref);
  self->browser_channel = vesk_browser_channel_new(messenger, FL_METHOD_CODEC(codec), self);

  // Connected before the view is realized, since realizing starts the engine and the first frame
  // could otherwise be missed. It also lets the engine draw while the window is still hidden.
  g_signal_connect(view, "first-frame", G_CALLBACK(view_first_frame), nullptr);
  gtk_widget_realize(GTK_WIDGET(view));
  register_plugins(view);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

// ---- application overrides ------------------------------------------------------------------

void activate_application(gpointer application) {
  // Has the callback form that vesk_single_instance_acquire() takes, and ends in
  // vesk_vpn_application_activate().
  g_application_activate(G_APPLICATION(application));
}

}  // namespace

static void vesk_vpn_application_activate(GApplication* application) {
  // Activation may come many times; this check keeps it to one window, one view and one tray
  // set-up.
  GtkWindow* existing = main_window(application);
  if (existing != nullptr) {
    present_window(existing);
    return;
  }
  first_activation(VESK_VPN_APPLICATION(application));
}

static gboolean vesk_vpn_application_local_command_line(GApplication* application,
                                                        gchar*** arguments, int* exit_status) {
  VeskVpnApplication* self = VESK_VPN_APPLICATION(application);
  g_strfreev(self->entrypoint_arguments);
  // Drops the program name: {"ui", "--x"} becomes {"--x"}. An empty list has nothing to skip and
  // is copied as it is.
  self->entrypoint_arguments =
      g_strdupv(*arguments != nullptr && **arguments != nullptr ? *arguments + 1 : *arguments);
  // Read before the instance check, which takes it as an argument; view_first_frame() uses it
  // later.
  g_window.start_hidden = g_getenv("VESK_UI_START_HIDDEN") != nullptr;

  // The application is registered as non-unique, so GLib does not look for another instance and
  // this call has to. It comes before registration, so a second start leaves with status 0 without
  // opening a window.
  if (vesk_single_instance_acquire(!g_window.start_hidden, activate_application, self) ==
      VESK_SINGLE_INSTANCE_OTHER) {
    *exit_status = 0;
    return TRUE;
  }
  g_autoptr(GError) error = nullptr;
  // Registering runs the startup handler, which must have happened before the activation below.
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    *exit_status = 1;
    return TRUE;
  }
  g_application_activate(application);
  *exit_status = 0;
  // TRUE says that the command line is dealt with; GLib's main loop then runs for as long as a
  // window holds the application.
  return TRUE;
}

static void vesk_vpn_application_startup(GApplication* application) {
  // The parent's startup initialises GTK, so it must be called before widgets are made.
  G_APPLICATION_CLASS(vesk_vpn_application_parent_class)->startup(application);
}

static void vesk_vpn_application_shutdown(GApplication* application) {
  VeskVpnApplication* self = VESK_VPN_APPLICATION(application);
  if (self->browser_channel != nullptr) {
    // Detaches the handler before the reference is dropped: if something else still holds the
    // channel, a late call no longer reaches this object.
    fl_method_channel_set_method_call_handler(self->browser_channel, nullptr, nullptr, nullptr);
    g_clear_object(&self->browser_channel);
  }
  close_broker(self);
  vesk_tray_shutdown();
  vesk_single_instance_close();
  // The parent's shutdown comes last, after everything that hangs on the application has been let
  // go.
  G_APPLICATION_CLASS(vesk_vpn_application_parent_class)->shutdown(application);
}

static void vesk_vpn_application_dispose(GObject* object) {
  VeskVpnApplication* self = VESK_VPN_APPLICATION(object);
  // Covers an application that never started up and so had no shutdown. Dispose can run more than
  // once; both steps then find nothing left to do.
  close_broker(self);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(vesk_vpn_application_parent_class)->dispose(object);
}

static void vesk_vpn_application_class_init(VeskVpnApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = vesk_vpn_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = vesk_vpn_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = vesk_vpn_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = vesk_vpn_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = vesk_vpn_application_dispose;
}

static void vesk_vpn_application_init(VeskVpnApplication* self) {
  // New objects are filled with zeros, and 0 is a valid descriptor: without this, close_broker()
  // would close standard input.
  self->broker_fd = -1;
  self->request_in_progress = FALSE;
  self->direct_launch_allowed = FALSE;
}

VeskVpnApplication* vesk_vpn_application_new(int broker_fd, gboolean direct_launch_allowed) {
  // GDK derives the window's class from the program name, so it is set before GTK starts.
  g_set_prgname(kApplicationId);
  auto* self = VESK_VPN_APPLICATION(g_object_new(vesk_vpn_application_get_type(), "application-id",
                                                 kApplicationId, "flags", G_APPLICATION_NON_UNIQUE,
                                                 nullptr));
  // Takes over the descriptor: the caller must not close it afterwards. A negative value means
  // there is none.
  self->broker_fd = broker_fd;
  self->direct_launch_allowed = direct_launch_allowed;
  return self;
}

// Lends the descriptor, which stays the application's; the result is -1 once the broker has been
// dropped.
int vesk_vpn_application_get_broker_fd(VeskVpnApplication* self) { return self->broker_fd; }
void vesk_vpn_application_drop_broker(VeskVpnApplication* self) { close_broker(self); }
gboolean vesk_vpn_application_get_request_in_progress(VeskVpnApplication* self) {
  return self->request_in_progress;
}
// Stores the flag and nothing more; callers have to check it before a request and clear it
// afterwards.
void vesk_vpn_application_set_request_in_progress(VeskVpnApplication* self, gboolean value) {
  self->request_in_progress = value;
}
gboolean vesk_vpn_application_get_direct_launch_allowed(VeskVpnApplication* self) {
  return self->direct_launch_allowed;
}

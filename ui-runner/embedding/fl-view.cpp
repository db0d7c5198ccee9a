// The project (where the UI bundle lies), the engine (its messenger) and the view that starts
// the UI library and announces its first frame.
#include <dlfcn.h>
#include <unistd.h>

#include "fl-embedding.h"
#include "fl-ui-library.h"

// ---- project --------------------------------------------------------------------------------

struct _FlDartProject {
  GObject parent_instance;
  // The project owns both paths and the argument array, and frees them in finalize.
  gchar* assets_path;
  gchar* aot_library_path;
  // Null-terminated copy, or null until arguments are set.
  gchar** entrypoint_arguments;
};

G_DEFINE_TYPE(FlDartProject, fl_dart_project, G_TYPE_OBJECT)

static void fl_dart_project_finalize(GObject* object) {
  FlDartProject* self = FL_DART_PROJECT(object);
  g_free(self->assets_path);
  g_free(self->aot_library_path);
  g_strfreev(self->entrypoint_arguments);
  G_OBJECT_CLASS(fl_dart_project_parent_class)->finalize(object);
}

static void fl_dart_project_class_init(FlDartProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_dart_project_finalize;
}

// Paths are built from the location of the running executable, not the working directory: for
// /opt/app/runner they are /opt/app/data/flutter_assets and /opt/app/lib/libapp.so.
static void fl_dart_project_init(FlDartProject* self) {
  g_autofree gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree gchar* dir = g_path_get_dirname(exe != nullptr ? exe : "/proc/self/exe");
  self->assets_path = g_build_filename(dir, "data", "flutter_assets", nullptr);
  self->aot_library_path = g_build_filename(dir, "lib", "libapp.so", nullptr);
}

FlDartProject* fl_dart_project_new() {
  return FL_DART_PROJECT(g_object_new(fl_dart_project_get_type(), nullptr));
}

// Copies the array and its strings, so the caller keeps argv. Set the arguments before the view is
// realized, since that is when they are passed to the UI.
void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* project, char** argv) {
  g_return_if_fail(FL_IS_DART_PROJECT(project));
  g_strfreev(project->entrypoint_arguments);
  project->entrypoint_arguments = g_strdupv(argv);
}

// Borrowed, like the two paths below: the caller must not free the result.
gchar** fl_dart_project_get_dart_entrypoint_arguments(FlDartProject* project) {
  return project->entrypoint_arguments;
}
const gchar* fl_dart_project_get_assets_path(FlDartProject* project) {
  return project->assets_path;
}
const gchar* fl_dart_project_get_aot_library_path(FlDartProject* project) {
  return project->aot_library_path;
}

// ---- engine ---------------------------------------------------------------------------------

struct _FlEngine {
  GObject parent_instance;
  FlBinaryMessenger* messenger;
};

G_DEFINE_TYPE(FlEngine, fl_engine, G_TYPE_OBJECT)

static void fl_engine_dispose(GObject* object) {
  // GObject may run dispose more than once; clearing the pointer makes a second run harmless.
  g_clear_object(&FL_ENGINE(object)->messenger);
  G_OBJECT_CLASS(fl_engine_parent_class)->dispose(object);
}

static void fl_engine_class_init(FlEngineClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_engine_dispose;
}

// The engine creates its messenger and holds one reference. Registrars take their own, so the
// messenger can outlive the engine.
static void fl_engine_init(FlEngine* self) {
  self->messenger = FL_BINARY_MESSENGER(g_object_new(fl_binary_messenger_get_type(), nullptr));
}

FlBinaryMessenger* fl_engine_get_binary_messenger(FlEngine* engine) { return engine->messenger; }

// ---- view -----------------------------------------------------------------------------------

struct _FlView {
  GtkBox parent_instance;
  // Owned references, set by fl_view_new and dropped in dispose.
  FlDartProject* project;
  FlEngine* engine;
  // Owned by the box as its child, so dispose doesn't release it separately.
  GtkWidget* event_box;
  GdkRGBA background;
  // Stays set after the first realize, so the UI starts once per view.
  gboolean started;
  // Id of the pending idle source, 0 when there is none.
  guint first_frame_source;
};

enum { SIGNAL_FIRST_FRAME, SIGNAL_COUNT };
static guint view_signals[SIGNAL_COUNT];

G_DEFINE_TYPE(FlView, fl_view, GTK_TYPE_BOX)

static gboolean emit_first_frame(gpointer data) {
  FlView* self = FL_VIEW(data);
  // Returning G_SOURCE_REMOVE ends the source, so its id is forgotten first; dispose must not try
  // to remove it later.
  self->first_frame_source = 0;
  g_signal_emit(self, view_signals[SIGNAL_FIRST_FRAME], 0);
  return G_SOURCE_REMOVE;
}

// Loads and starts the UI library of the project. The library stays loaded for the process.
static void start_ui(FlView* self) {
  const gchar* path = fl_dart_project_get_aot_library_path(self->project);
  // RTLD_NOW resolves the library's functions at load, so a missing one is reported here and not
  // at its first call. RTLD_LOCAL keeps its symbols out of the lookup of libraries loaded later.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    g_warning("Failed to load the UI library %s: %s", path, dlerror());
    return;
  }
  auto ui_main = reinterpret_cast<FlUiMainFunction>(dlsym(library, FL_UI_MAIN_SYMBOL));
  if (ui_main == nullptr) {
    g_warning("The UI library %s has no %s", path, FL_UI_MAIN_SYMBOL);
    return;
  }
  // Runs synchronously inside realize. The messenger and the arguments are borrowed, and the
  // arguments may be null.
  ui_main(self, fl_engine_get_binary_messenger(self->engine),
          fl_dart_project_get_dart_entrypoint_arguments(self->project));
}

static void fl_view_realize(GtkWidget* widget) {
  // The parent class goes first so that the widget is already realized when the UI code receives
  // it.
  GTK_WIDGET_CLASS(fl_view_parent_class)->realize(widget);
  FlView* self = FL_VIEW(widget);
  // GTK can realize a widget again after unrealizing it, for example when it moves to another
  // window.
  if (self->started) return;
  self->started = TRUE;
  // A failed start only logs a warning; the first-frame signal is still scheduled. It comes from
  // the main loop, after realize has returned.
  start_ui(self);
  // The UI's first frame is ready once its start has run: the view draws it from then on,
  // whether or not its window is shown yet.
  self->first_frame_source = g_idle_add(emit_first_frame, self);
}

static gboolean fl_view_draw(GtkWidget* widget, cairo_t* cr) {
  FlView* self = FL_VIEW(widget);
  cairo_save(cr);
  // SOURCE replaces the pixels, alpha included, so a translucent background isn't blended with
  // what was there. The save and restore pair keeps this operator away from the children, which
  // the parent class draws on top.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  gdk_cairo_set_source_rgba(cr, &self->background);
  cairo_paint(cr);
  cairo_restore(cr);
  return GTK_WIDGET_CLASS(fl_view_parent_class)->draw(widget, cr);
}

static void fl_view_dispose(GObject* object) {
  FlView* self = FL_VIEW(object);
  // The idle callback holds a bare pointer to the view, so it must be cancelled before the view
  // goes away.
  if (self->first_frame_source != 0) {
    g_source_remove(self->first_frame_source);
    self->first_frame_source = 0;
  }
  g_clear_object(&self->engine);
  g_clear_object(&self->project);
  G_OBJECT_CLASS(fl_view_parent_class)->dispose(object);
}

static void fl_view_class_init(FlViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = fl_view_realize;
  GTK_WIDGET_CLASS(klass)->draw = fl_view_draw;
  // The signal carries no arguments and has no default handler.
  view_signals[SIGNAL_FIRST_FRAME] =
      g_signal_new("first-frame", fl_view_get_type(), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 0);
}

static void fl_view_init(FlView* self) {
  gtk_orientable_set_orientation(GTK_ORIENTABLE(self), GTK_ORIENTATION_VERTICAL);
  // Keeps GTK from painting a themed background, leaving that to fl_view_draw.
  gtk_widget_set_app_paintable(GTK_WIDGET(self), TRUE);
  // Opaque black until fl_view_set_background_color is called.
  self->background = GdkRGBA{0, 0, 0, 1};
  self->event_box = gtk_event_box_new();
  gtk_widget_add_events(self->event_box, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                             GDK_BUTTON_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK |
                                             GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK);
  // Without a visible window the event box takes input but paints nothing over the view's
  // background.
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(self->event_box), FALSE);
  gtk_widget_set_can_focus(GTK_WIDGET(self), TRUE);
  gtk_box_pack_start(GTK_BOX(self), self->event_box, TRUE, TRUE, 0);
  gtk_widget_show(self->event_box);
}

// Project and engine are set after construction, and realize needs both, so create views here and
// not with a bare g_object_new. The new widget's reference is floating until a container takes it.
FlView* fl_view_new(FlDartProject* project) {
  g_return_val_if_fail(FL_IS_DART_PROJECT(project), nullptr);
  auto* self = FL_VIEW(g_object_new(fl_view_get_type(), nullptr));
  self->project = FL_DART_PROJECT(g_object_ref(project));
  self->engine = FL_ENGINE(g_object_new(fl_engine_get_type(), nullptr));
  return self;
}

FlEngine* fl_view_get_engine(FlView* view) { return view->engine; }

void fl_view_set_background_color(FlView* view, const GdkRGBA* color) {
  g_return_if_fail(FL_IS_VIEW(view) && color != nullptr);
  view->background = *color;
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

GtkWidget* fl_view_get_ui_area(FlView* view) { return view->event_box; }

// ---- plug-in registrar ----------------------------------------------------------------------

struct _FlPluginRegistrar {
  GObject parent_instance;
  // GLib resets this pointer to null when the view goes away, so a registrar doesn't keep its view
  // alive.
  FlView* view;  // weak
  FlBinaryMessenger* messenger;
};

G_DEFINE_TYPE(FlPluginRegistrar, fl_plugin_registrar, G_TYPE_OBJECT)

static void fl_plugin_registrar_dispose(GObject* object) {
  FlPluginRegistrar* self = FL_PLUGIN_REGISTRAR(object);
  if (self->view != nullptr) {
    // GLib stores the address of this field; left registered, it would be written to after the
    // registrar is freed.
    g_object_remove_weak_pointer(G_OBJECT(self->view), reinterpret_cast<gpointer*>(&self->view));
    self->view = nullptr;
  }
  g_clear_object(&self->messenger);
  G_OBJECT_CLASS(fl_plugin_registrar_parent_class)->dispose(object);
}

static void fl_plugin_registrar_class_init(FlPluginRegistrarClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_plugin_registrar_dispose;
}

static void fl_plugin_registrar_init(FlPluginRegistrar*) {}

// Each call makes a new registrar, which the caller owns and must unref. The name is checked for
// null but not stored.
FlPluginRegistrar* fl_plugin_registry_get_registrar_for_plugin(FlPluginRegistry* registry,
                                                               const gchar* name) {
  g_return_val_if_fail(FL_IS_VIEW(registry) && name != nullptr, nullptr);
  auto* self = FL_PLUGIN_REGISTRAR(g_object_new(fl_plugin_registrar_get_type(), nullptr));
  self->view = registry;
  g_object_add_weak_pointer(G_OBJECT(registry), reinterpret_cast<gpointer*>(&self->view));
  self->messenger = FL_BINARY_MESSENGER(
      g_object_ref(fl_engine_get_binary_messenger(fl_view_get_engine(registry))));
  return self;
}

FlBinaryMessenger* fl_plugin_registrar_get_messenger(FlPluginRegistrar* registrar) {
  return registrar->messenger;
}
// Null once the view is gone, so callers must check.
FlView* fl_plugin_registrar_get_view(FlPluginRegistrar* registrar) { return registrar->view; }

// A recording stand-in for the app-indicator library, built under its soname: every call the
// runner makes is appended as a line to the file named by VESK_TEST_INDICATOR_LOG, and the
// test UI (in the same process) activates menu entries by label through
// test_indicator_activate. VESK_TEST_INDICATOR_NO_INDICATOR makes app_indicator_new return
// NULL. Built once more without app_indicator_set_menu (a library missing a required
// function).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Indicator {
  GtkMenu* menu = nullptr;
};

void record(const std::string& line) {
  const char* path = std::getenv("VESK_TEST_INDICATOR_LOG");
  if (path == nullptr) return;
  FILE* log = std::fopen(path, "a");
  if (log == nullptr) return;
  std::fprintf(log, "%s\n", line.c_str());
  std::fclose(log);
}

std::string text(const char* value) { return value != nullptr ? value : "(null)"; }

Indicator* g_indicator = nullptr;

}  // namespace

extern "C" {

G_MODULE_EXPORT void* app_indicator_new(const char* id, const char* icon, int category) {
  record("new " + text(id) + " " + text(icon) + " " + std::to_string(category));
  if (std::getenv("VESK_TEST_INDICATOR_NO_INDICATOR") != nullptr) return nullptr;
  g_indicator = new Indicator;
  return g_indicator;
}

G_MODULE_EXPORT void app_indicator_set_status(void*, int status) {
  record("status " + std::to_string(status));
}

#ifndef VESK_TEST_INDICATOR_WITHOUT_MENU
G_MODULE_EXPORT void app_indicator_set_menu(void* indicator, GtkMenu* menu) {
  static_cast<Indicator*>(indicator)->menu = GTK_MENU(g_object_ref(menu));
  record("menu");
}
#endif

G_MODULE_EXPORT void app_indicator_set_title(void*, const char* title) {
  record("title " + text(title));
}

G_MODULE_EXPORT void app_indicator_set_icon_full(void*, const char* path, const char* description) {
  record("icon " + text(path) + " | " + text(description));
}

G_MODULE_EXPORT void app_indicator_set_secondary_activate_target(void*, GtkWidget* item) {
  record("secondary " +
         text(GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : nullptr));
}

// Activates the visible menu entry with this label, as a click in the tray host would.
G_MODULE_EXPORT gboolean test_indicator_activate(const char* label) {
  if (g_indicator == nullptr || g_indicator->menu == nullptr) return FALSE;
  GList* items = gtk_container_get_children(GTK_CONTAINER(g_indicator->menu));
  gboolean found = FALSE;
  for (GList* l = items; l != nullptr && !found; l = l->next) {
    if (!GTK_IS_MENU_ITEM(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)), label) == 0) {
      gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
      found = TRUE;
    }
  }
  g_list_free(items);
  return found;
}

}  // extern "C"

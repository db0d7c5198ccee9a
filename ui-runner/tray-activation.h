// Activation tokens for the tray's windows on Wayland: a tray host hands the tray item a token
// with "ProvideXdgActivationToken" when the user picks a menu entry; the newest one is kept for
// 5 seconds. The tray raises the window with it, or ends the startup sequence the shell began
// by sending it back through gtk_shell1.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

G_BEGIN_DECLS

// The store: filled by a message filter on the bus worker thread, read on the main thread.
// Only the owner of "org.kde.StatusNotifierWatcher" and tray hosts (owners of
// "org.kde.StatusNotifierHost-…" names) may hand over a token.
typedef struct VeskTrayActivation VeskTrayActivation;

VeskTrayActivation* vesk_tray_activation_new(GDBusConnection* connection, const gchar* object_path);
// The stored token when it is at most 5 seconds old (the caller owns it), else NULL; the
// store is empty afterwards.
gchar* vesk_tray_activation_take(VeskTrayActivation* store);
void vesk_tray_activation_discard(VeskTrayActivation* store);
// Refuses further tokens, removes the filter and drops the tray's reference.
void vesk_tray_activation_close(VeskTrayActivation* store);

// The tray's side, for its window: set-up on the window's display (only a Wayland display
// gets tokens), the process's store and the gtk_shell1 binding.
void vesk_tray_activation_setup(GtkWindow* window);
gchar* vesk_tray_take_token(void);
void vesk_tray_discard_token(void);
// Ends the startup sequence with a fresh token, when there is one.
void vesk_tray_send_startup_id(void);
void vesk_tray_activation_shutdown(void);

G_END_DECLS

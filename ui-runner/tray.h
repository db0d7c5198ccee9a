// The tray: an app-indicator library loaded at run time shows the connection state the UI sets
// over the tray channel, with a menu (Show, Connect, Disconnect, Quit) whose entries go to the
// UI; with a tray host on the session bus the window may hide behind the icon. Main thread.
#pragma once

#include <gtk/gtk.h>

#include "fl-embedding.h"

G_BEGIN_DECLS

// Sets the tray up once (view may be NULL: no tray channel); TRUE when the indicator exists.
gboolean vesk_tray_init(GtkWindow* window, const gchar* icon_directory, FlView* view);
// The indicator exists and a tray host is present.
gboolean vesk_tray_can_hide(void);
// TRUE when the tray takes a hidden start (the window stays hidden; without a tray host it is
// shown after 20 seconds); FALSE when the caller must show the window.
gboolean vesk_tray_hidden_start(void);
void vesk_tray_set_window_hidden(gboolean hidden);
void vesk_tray_shutdown(void);

G_END_DECLS

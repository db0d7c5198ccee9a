// What a UI library exports for the view to start it: the stand-in for the application bundle's
// code ("lib/libapp.so" beside the executable). The view calls it once, on the main thread,
// when it is realized; the UI then talks to the runner only through the messenger.
#pragma once

#include "fl-embedding.h"

G_BEGIN_DECLS

#define FL_UI_MAIN_SYMBOL "fl_ui_main"
typedef void (*FlUiMainFunction)(FlView* view, FlBinaryMessenger* messenger,
                                 gchar** entrypoint_arguments);

// The box the UI draws into: the view's event box.
GtkWidget* fl_view_get_ui_area(FlView* view);

G_END_DECLS

// The link-opening plug-in the UI bundle uses. The UI of this tree opens its links through
// the runner's browser channel, so the plug-in registers nothing.
#pragma once

#include "fl-embedding.h"

G_BEGIN_DECLS

void url_launcher_plugin_register_with_registrar(FlPluginRegistrar* registrar);

G_END_DECLS

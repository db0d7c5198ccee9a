/*
 * Checks that it was given a registrar and leaves it untouched.
 */
#include "link-launcher-plugin.h"

void url_launcher_plugin_register_with_registrar(FlPluginRegistrar* registrar) {
  g_return_if_fail(FL_IS_PLUGIN_REGISTRAR(registrar));
}

// vesk-client-ui: the native runner of the desktop UI.
#include <sys/prctl.h>

#include <cerrno>

#include "application.h"
#include "startup.h"

int main(int argc, char** argv) {
  // Nothing this process starts (the browser among them) may gain privileges.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    g_warning("failed to disable privilege elevation: %s", g_strerror(errno));
    return 1;
  }
  const int broker_fd = vesk_startup_take_broker_fd();
  const gboolean direct_launch_allowed = vesk_startup_direct_launch_allowed();
  vesk_startup_ensure_working_directory();

  VeskVpnApplication* application = vesk_vpn_application_new(broker_fd, direct_launch_allowed);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}

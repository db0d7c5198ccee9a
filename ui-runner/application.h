// The runner's application: one undecorated, fixed-size window hosting the UI, its window
// channel, and the browser channel, single instance and tray wired into the application's life.
// Main thread only.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(VeskVpnApplication, vesk_vpn_application, VESK, VPN_APPLICATION,
                     GtkApplication)

// broker_fd: a connected SOCK_SEQPACKET socket to the browser broker (the application owns it
// from here on), or -1.
VeskVpnApplication* vesk_vpn_application_new(int broker_fd, gboolean direct_launch_allowed);

// What the browser channel keeps in the application.
int vesk_vpn_application_get_broker_fd(VeskVpnApplication* self);
// Closes the broker socket for good; later requests see no broker.
void vesk_vpn_application_drop_broker(VeskVpnApplication* self);
gboolean vesk_vpn_application_get_request_in_progress(VeskVpnApplication* self);
void vesk_vpn_application_set_request_in_progress(VeskVpnApplication* self, gboolean value);
gboolean vesk_vpn_application_get_direct_launch_allowed(VeskVpnApplication* self);

// The directory of the running executable (the target of /proc/self/exe, else the directory
// of that link itself).
gchar* vesk_executable_directory(void);

G_END_DECLS

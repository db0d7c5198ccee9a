// The start-up steps of the runner before any toolkit code: the browser-broker socket its
// launcher may pass down, the direct-launch rule, and a usable working directory.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Takes the socket named by VESK_BROWSER_BROKER_FD (a connected SOCK_SEQPACKET socket,
// descriptor 3 or above), marks it close-on-exec and removes the variable from the
// environment; -1 when there is none or it is refused (refused descriptors are closed).
int vesk_startup_take_broker_fd(void);

// FALSE when the user's real, effective or a supplementary group is "vesk-client": such users
// open links only through the broker.
gboolean vesk_startup_direct_launch_allowed(void);

// Changes to HOME, else "/", when the working directory is gone.
void vesk_startup_ensure_working_directory(void);

G_END_DECLS

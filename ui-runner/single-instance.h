// One runner per desktop session: the first instance owns "com.veskcorp.vesk_sdp" on the
// session bus over a private connection and answers "Present"; a later one asks it to present
// itself and ends. Without a usable bus every instance runs. Main thread only.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef enum {
  VESK_SINGLE_INSTANCE_FIRST = 0,   // this is the first instance (or already holds the name)
  VESK_SINGLE_INSTANCE_OTHER = 1,   // another instance runs
  VESK_SINGLE_INSTANCE_NO_BUS = 2,  // the session bus cannot be used
} VeskSingleInstanceResult;

typedef void (*VeskSingleInstanceAction)(gpointer context);

// present_other: ask a running instance to present itself. activate runs (on the main context)
// when a later instance asks this one to present itself.
VeskSingleInstanceResult vesk_single_instance_acquire(gboolean present_other,
                                                      VeskSingleInstanceAction activate,
                                                      gpointer context);
void vesk_single_instance_close(void);

G_END_DECLS

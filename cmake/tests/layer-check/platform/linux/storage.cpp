// A platform unit reaching into the daemon, and one that takes a lower folder's header of the
// same name as a daemon header.
#include "shared-name.h"
#include "service-only.h"

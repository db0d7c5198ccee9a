// A platform unit reaching into the daemon through an angle-bracket include.
#include <service/service-only.h>

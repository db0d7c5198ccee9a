// Code of the wire records kept with the schemas, on the runtime.
#include "runtime-only.h"

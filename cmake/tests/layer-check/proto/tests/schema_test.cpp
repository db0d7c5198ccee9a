// A schema test on the runtime, as the schemas' tests may, and reaching into steering.
#include "runtime-only.h"
#include "steering-only.h"

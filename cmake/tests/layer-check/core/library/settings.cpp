// A library unit reaching into steering, which comes after it.
#include "steering-only.h"

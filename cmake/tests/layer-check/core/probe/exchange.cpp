// The probe core reaching into a folder above it.
#include "steering-only.h"

#include "shared-name.h"

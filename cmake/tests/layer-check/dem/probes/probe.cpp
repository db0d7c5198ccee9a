// A monitoring probe on the probe core and the Wi-Fi query, and reaching into steering.
#include "probe-core.h"
#include "steering-only.h"
#include "wifi-only.h"

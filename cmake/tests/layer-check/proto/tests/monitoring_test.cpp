// A schema test on the report builder, as the monitoring schemas' tests may, and reaching into
// a probe.
#include "report-builder.h"
#include "probe-only.h"

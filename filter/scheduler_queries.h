// Questions the filter asks the scheduler about its job.
#pragma once

#include "kv_types.h"

BOOL IsJobPending(const char *PrinterName, int JobID);

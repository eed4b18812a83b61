// Edge enhancement of text and lines.
#pragma once

#include "job_info.h"
#include "kv_types.h"

BOOL DoBorderQuality(JobInfo *lpJob);

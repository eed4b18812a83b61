// The 3x3 convolution of the edge-quality filter, used by the filter
// (border_quality.cpp) and its test only.
#pragma once

#include "job_info.h"
#include "kv_types.h"

WORD ApplyFilter3x3(JobInfo *lpJob, BYTE *lpbuf, int bits, const int *filterArray, int filterArrayWidth);

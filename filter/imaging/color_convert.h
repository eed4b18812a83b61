// Colour pages to gray, and the red plane of a black and red page.
#pragma once

#include "job_info.h"
#include "kv_types.h"

BOOL ImageToGray(JobInfo *lpJob);
BOOL Page_24BitProcessRedColor(JobInfo *lpJob);

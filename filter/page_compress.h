// A page's output block: compressed, with its header, checksum word and
// encryption.
#pragma once

#include "job_info.h"
#include "kv_types.h"

BOOL ImageCompress(JobInfo *lpJob);

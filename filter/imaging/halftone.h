// Halftoning of a gray page to 1-bit.
#pragma once

#include "job_info.h"
#include "kv_types.h"

BOOL ApplyHalftone(JobInfo *lpJob);
// The halftone of the slot's gray page as a new 1-bit image (lines of
// ceil(page_width / 8) bytes rounded up to 4, page_height lines), which the
// caller owns and frees; the slot and its page are left as they are. Same
// screen, log lines and failures as ApplyHalftone, which installs the image.
BOOL ApplyHalftoneTo(JobInfo *lpJob, BYTE **lplpOneBit);
BOOL GrayToLineart(JobInfo *lpJob, BYTE *lpbuf, int threshold);

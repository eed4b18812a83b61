// Bilinear resampling of a page.
#pragma once

#include "kv_types.h"

// Bilinear resampling. Writes at most `trgLines` lines of the target.
long ScaleImage(const BYTE *srclpbuf, long srcWidth, long srcHigh, long lines, BYTE *trglpbuf,
                long trgWidth, long trgLines, long Xratio, long Yratio, short colorbits);

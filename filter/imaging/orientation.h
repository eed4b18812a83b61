// Negative, mirror and turns of a page.
#pragma once

#include <cstdint>

#include "job_info.h"
#include "kv_types.h"

void DoNegative(JobInfo *lpJob, int InvertHalfImage);
// Negative print of a placed 1-bit page (1 = black): the printable area of
// the black plane is inverted, except under the red plane's marks, which stay
// red; the padding beyond the printable area stays blank.
void DoNegativePrint(JobInfo *lpJob);
void DoMirror(JobInfo *lpJob);
void Transpose_1BPP180(BYTE *bufPtr, DWORD widthBytes, DWORD height);
void MISC_1BPP90(const BYTE *src, BYTE *dst, int64_t srcstep, int64_t dststep, int64_t srcW, int64_t srcH);
BYTE *Prnt_AdjustData(const BYTE *data, DWORD length);

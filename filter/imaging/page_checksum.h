// The page's black dot count and checksum word.
#pragma once

#include "job_info.h"
#include "kv_types.h"

DWORD Prnt_CountBlackDots(const BYTE *inbuf, DWORD ByteNo);
DWORD DataPatternChkSum(JobInfo *lpJob);
DWORD DataPatternChkSum_new(JobInfo *lpJob);

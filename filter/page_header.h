// The page block's header (32 bytes on the wire).
#pragma once

#include "job_info.h"
#include "kv_types.h"

// Page header (32 bytes on the wire)
constexpr DWORD PAGE_HEADER_SIZE = 32;
constexpr DWORD PAGE_BLOCK_PREFIX = 34; // "\033E" + page header

void PJL_WritePageHeader(JobInfo *lpJob, BYTE *outbuf, DWORD CompressSize, DWORD blackDots);

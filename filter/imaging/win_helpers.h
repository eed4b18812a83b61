// Small memory, file, text and sleep helpers under the names the filter's
// code was written with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kv_types.h"

void Sleep(DWORD msec);
BOOL DeleteFile(const char *fname);
void *GlobalAlloc(DWORD flags, long msize);
void *GlobalFree(void *hmem);
void MoveMemory(void *dest, const void *src, DWORD count);
void CopyMemory(void *dest, const void *src, DWORD count);
uint64_t getTotalSystemMemory(void);
DWORD str2Int(const char *s);
WORD GetBMPBytesPerLine(LONG bitcolor, LONG width);
// Copies at most dstSize-1 bytes and always terminates (dstSize > 0).
void CopyText(char *dst, size_t dstSize, const char *src);

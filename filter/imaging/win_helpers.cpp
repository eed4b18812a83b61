// Small helpers that the rest of the filter calls by Windows-style names.
#include "kv_types.h"
#include "win_helpers.h"
#include "wait_periods.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

void Sleep(DWORD msec)
{
    struct timespec req;
    req.tv_sec = msec / 1000;
    req.tv_nsec = (long)(msec % 1000) * 1000000L;
    // nanosleep writes the unslept time back into req, so a sleep cut short by a signal goes on
    // for the remainder; any other error ends it.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

BOOL DeleteFile(const char *fname)
{
    return (fname && unlink(fname) == 0) ? TRUE : FALSE;
}

void *GlobalAlloc(DWORD /*flags*/, long msize)
{
    if (msize <= 0)
        return nullptr;
    return malloc((size_t)msize);
}

// Returns null in every case, so a caller can free a block and clear its pointer in one
// assignment.
void *GlobalFree(void *hmem)
{
    free(hmem);
    return nullptr;
}

// memmove picks the direction itself, so any overlap of source and
// destination copies correctly.
void MoveMemory(void *dest, const void *src, DWORD count)
{
    if (count)
        memmove(dest, src, count);
}

void CopyMemory(void *dest, const void *src, DWORD count)
{
    MoveMemory(dest, src, count);
}

uint64_t getTotalSystemMemory(void)
{
    // Counts the physical pages available at this moment, not those installed, so the result
    // varies between calls.
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return (uint64_t)pages * (uint64_t)pageSize;
}

DWORD str2Int(const char *s)
{
    DWORD value = 0;
    if (!s)
        return 0;
    // Stops at the first character that is not a digit: "12ab" gives 12, while "-5" or " 7" gives
    // 0.
    for (; *s >= '0' && *s <= '9'; ++s)
        value = value * 10u + (DWORD)(*s - '0');
    return value;
}

WORD GetBMPBytesPerLine(LONG bitcolor, LONG width)
{
    switch (bitcolor) {
    case 1:
        return (WORD)(((width + 7) / 8 + 3) / 4 * 4);
    case 4:
        return (WORD)(((width + 1) / 2 + 3) / 4 * 4);
    case 8:
        return (WORD)((width + 3) / 4 * 4);
    case 24:
        // Three bytes per pixel, rounded up to a multiple of four: width 5 gives (15 + 3) / 4 * 4
        // = 16.
        return (WORD)((3 * width + 3) / 4 * 4);
    default:
        return 0;
    }
}

void CopyText(char *dst, size_t dstSize, const char *src)
{
    if (!dst || dstSize == 0)
        return;
    if (!src) {
        dst[0] = '\0';
        return;
    }
    // Looking no further than dstSize - 1 bytes leaves room for the terminator.
    size_t n = strnlen(src, dstSize - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

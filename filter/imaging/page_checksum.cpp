// Black-dot count and the page checksum words of the finished 1-bit page
// (1 = black, lines of page_width / 8 bytes). The printer compares the
// checksum word with the page it decoded to detect damaged page data.
#include "dot_count_table.h"
#include "debug_log.h"
#include "job_info.h"
#include "kv_types.h"
#include "page_checksum.h"

namespace {

// The page's bytes per line and lines, when the page buffer holds them all;
// else false (bad input to the checksums).
bool ChecksumPage(const JobInfo *lpJob, uint64_t *bpl, uint64_t *height)
{
    *bpl = lpJob->page_width / 8;
    *height = lpJob->page_height;
    return lpJob->lpbuf.load() != nullptr && *bpl != 0 && *height != 0 && *bpl * *height <= lpJob->pagesize;
}

} // namespace

DWORD Prnt_CountBlackDots(const BYTE *inbuf, DWORD ByteNo)
{
    static const char kTag[] = "Prnt_CountBlackDots";
    DWORD dots = 0;
    if (inbuf) {
        DbgMessage(kTag, "Start, ByteNo = %d", (int)ByteNo);
        for (DWORD i = 0; i < ByteNo; ++i)
            dots += dottbl[inbuf[i]];
        DbgMessage(kTag, "Out");
    }
    return dots;
}

// First generation: one byte of every 32nd line, the column stepping one
// byte per line, plus the last byte of the page.
DWORD DataPatternChkSum(JobInfo *lpJob)
{
    static const char kTag[] = "DataPatternChkSum";
    const DWORD tickStart = GetTickCount();
    DWORD checksum = 0;
    uint64_t bpl = 0, height = 0;
    if (!lpJob) {
        DbgMessage(kTag, "API_WRONG_PARAMETER");
    } else {
        DbgMessage(kTag, "WxH: %d x %d, dataSize: %d", (int)lpJob->page_width, (int)lpJob->page_height,
                   (int)lpJob->pagesize);
        if (!ChecksumPage(lpJob, &bpl, &height)) {
            DbgMessage(kTag, "API_WRONG_PARAMETER");
        } else {
            const BYTE *page = lpJob->lpbuf.load();
            DWORD sampled = 0;
            for (uint64_t i = 0; i < height; i += 32, ++sampled)
                checksum += page[i * bpl + i % bpl];
            checksum += page[lpJob->pagesize - 1];
            ++sampled;
            DbgMessage(kTag, "sampling %d Bytes to calcute checksum:%d spent %f ms", (int)sampled, (int)checksum,
                       TickDiff(GetTickCount(), tickStart) / 1000.0);
            DbgMessage(kTag, "sampling Byte checksum:%d", (int)checksum);
        }
    }
    return checksum;
}

// Second generation: the four corner bytes, each replaced in the page by
// the marker 0xAA once read; a corner that is the same byte as an earlier
// one reads the marker.
DWORD DataPatternChkSum_new(JobInfo *lpJob)
{
    static const char kTag[] = "DataPatternChkSum_new";
    constexpr DWORD kBadInput = 0xAABBCCDD;
    constexpr BYTE kMarker = 0xAA;
    DWORD checksum = kBadInput;
    uint64_t bpl = 0, height = 0;
    if (!lpJob) {
        DbgMessage(kTag, " API_WRONG_PARAMETER");
    } else {
        DbgMessage(kTag, "WxH: %d x %d, dataSize: %d", (int)lpJob->page_width, (int)lpJob->page_height,
                   (int)lpJob->pagesize);
        if (!ChecksumPage(lpJob, &bpl, &height)) {
            DbgMessage(kTag, " API_WRONG_PARAMETER");
        } else {
            BYTE *page = lpJob->lpbuf.load();
            DbgMessage(kTag, "sampling Byte checksum:%0x \n", checksum);
            const uint64_t corners[4] = {0, bpl - 1, (height - 1) * bpl, height * bpl - 1};
            checksum = 0;
            for (uint64_t offset : corners) {
                const BYTE b = page[offset];
                page[offset] = kMarker;
                DbgMessage(kTag, "sampling Byte checksum:%0x \n", b);
                checksum = (checksum << 8) | b;
            }
            DbgMessage(kTag, "sampling Byte checksum:%0x \n", checksum);
        }
    }
    return checksum;
}

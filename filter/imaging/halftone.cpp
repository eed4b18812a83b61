// Halftoning of the 8-bit gray page (0 = black, 255 = white) into the 1-bit
// page (1 = white, most significant bit leftmost) with the threshold screen
// that suits the page's resolution and the printer, bent by the density's
// gamma curve; and the fixed-threshold conversion of the edge filter.
#include "controller_profile.h"
#include "halftone_tables.h"
#include "debug_log.h"
#include "halftone.h"
#include "job_info.h"
#include "kv_types.h"
#include "pjl_job_header.h"
#include "printer_features.h"
#include "raster_options.h"
#include "cancel_flag.h"

#include <array>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Bytes of a 1-bit line of `width` pixels: whole bytes, rounded up to 4.
uint64_t OneBitLineBytes(uint64_t width)
{
    return ((width + 7) / 8 + 3) / 4 * 4;
}

#if defined(__SSE2__)
// A byte with its bit order reversed: the compare mask of sixteen pixels has
// the first pixel in its lowest bit, the 1-bit page in the highest.
constexpr std::array<BYTE, 256> MakeReverseTable()
{
    std::array<BYTE, 256> t{};
    for (int v = 0; v < 256; ++v) {
        int r = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (v & (1 << bit))
                r |= 0x80 >> bit;
        t[v] = (BYTE)r;
    }
    return t;
}
constexpr std::array<BYTE, 256> kReverseBits = MakeReverseTable();
static_assert(kReverseBits[0x01] == 0x80 && kReverseBits[0x80] == 0x01 && kReverseBits[0x0F] == 0xF0);

// Sixteen gray pixels against sixteen thresholds: the two output bytes, bit
// set where the pixel is at least its threshold (unsigned: max(v, t) == v).
inline void Screen16(const BYTE *src, const BYTE *thr, BYTE *dst)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(thr));
    const unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, t), v));
    dst[0] = kReverseBits[m & 0xFF];
    dst[1] = kReverseBits[m >> 8];
}
#endif

} // namespace

namespace {

const char kHalftoneTag[] = "ApplyHalftone";

// The screen's thresholds with the job's gamma curve folded in, h x h bytes
// (null when memory is short). Thresholds are kept within 1..254: gray 0
// always prints, gray 255 never does.
BYTE *BuildThresholds(const cups_page_header2_t &hdr, const HalftoneChoice &choice, int h)
{
    const char *const kTag = kHalftoneTag;
    DbgMessage(kTag, "Calculate Brightness & Gamma Start");
    const int select = HalftoneGammaSelect(&hdr);
    if (!IsTonerSavePage(hdr) && hdr.cupsCompression > 9)
        DbgMessage(kTag, "density %u out of range, using %d", hdr.cupsCompression, select);
    BYTE gammatbl[256];
    BuildGammaTable(select, gammatbl);
    DbgMessage(kTag, "brightness = %d", 255);
    DbgMessage(kTag, "select = %d", select);
    DbgMessage(kTag, "Gamma = %f", (double)gammaVal[select]);
    DbgMessage(kTag, "Calculate Brightness & Gamma Finish");

    DbgMessage(kTag, "Calculate Halftone Start");
    const BYTE *lpScreen = HalftoneScreenTable(choice.screen);
    BYTE *thresholds = lpScreen ? (BYTE *)malloc((size_t)h * h) : nullptr;
    if (!thresholds) {
        DbgMessage(kTag, "Halftone_tbl is NULL");
        return nullptr;
    }
    for (int i = 0; i < h * h; ++i) {
        int t = 255 - gammatbl[lpScreen[i]];
        thresholds[i] = (BYTE)(t < 1 ? 1 : (t > 254 ? 254 : t));
    }
    DbgMessage(kTag, "Calculate Halftone Finish");
    return thresholds;
}

// Screens `height` gray lines of `grayLine` bytes into 1-bit lines of
// `outLine` bytes (1 = white) with the h x h thresholds, tiled from the
// page's top left. FALSE when the job was cancelled part-way.
BOOL ScreenLines(const BYTE *lpGray, uint64_t grayLine, uint64_t height, BYTE *lpOut, uint64_t outLine,
                 const BYTE *Halftone_tbl, int h)
{
    const char *const kTag = kHalftoneTag;
    DbgMessage(kTag, "Apply Halftone Start");
    DbgMessage(kTag, "lineLeft = %d", (int)height);
    DbgMessage(kTag, "linebyte = %d", (int)grayLine);
    // Pixels of a line: the gray line, as far as the 1-bit line holds it.
    const uint64_t pixels = grayLine < outLine * 8 ? grayLine : outLine * 8;
    const uint64_t wholeBytes = pixels / 8;
    const unsigned tailPixels = (unsigned)(pixels % 8);
    const unsigned wrap = (unsigned)h - 1; // h is a power of two
    const BYTE *tblEnd = Halftone_tbl + (size_t)h * h;
    const BYTE *row = Halftone_tbl;
    for (uint64_t y = 0; y < height; ++y) {
        if (gCancelJob.load(std::memory_order_relaxed)) {
            DbgMessage(kTag, "Cancel job");
            return FALSE;
        }
        const BYTE *src = lpGray + y * grayLine;
        BYTE *dst = lpOut + y * outLine;
        memset(dst, 0, outLine);
        // h is a multiple of 8: the 8 thresholds of an output byte are
        // consecutive in the row.
        unsigned tx = 0;
        uint64_t xb = 0;
#if defined(__SSE2__)
        // Every screen is 64 or 128 wide: 16 thresholds at a time never
        // cross the end of a row.
        if (h % 16 == 0) {
            for (; xb + 2 <= wholeBytes; xb += 2) {
                Screen16(src + xb * 8, row + tx, dst + xb);
                tx = (tx + 16) & wrap;
            }
        }
#endif
        for (; xb < wholeBytes; ++xb) {
            const BYTE *s = src + xb * 8;
            const BYTE *t = row + tx;
            dst[xb] = (BYTE)(((s[0] >= t[0]) << 7) | ((s[1] >= t[1]) << 6) | ((s[2] >= t[2]) << 5) |
                             ((s[3] >= t[3]) << 4) | ((s[4] >= t[4]) << 3) | ((s[5] >= t[5]) << 2) |
                             ((s[6] >= t[6]) << 1) | (s[7] >= t[7]));
            tx = (tx + 8) & wrap;
        }
        for (unsigned i = 0; i < tailPixels; ++i)
            if (src[wholeBytes * 8 + i] >= row[tx + i])
                dst[wholeBytes] |= (BYTE)(0x80 >> i);
        row += h;
        if (row == tblEnd)
            row = Halftone_tbl;
    }
    return TRUE;
}

} // namespace

BOOL ApplyHalftoneTo(JobInfo *lpJob, BYTE **lplpOneBit)
{
    const char *const kTag = kHalftoneTag;
    const DWORD tickStart = GetTickCount();
    BOOL bOk = FALSE;
    BYTE *lpOut = nullptr;       // the 1-bit image
    BYTE *Halftone_tbl = nullptr; // screen with the gamma curve folded in

    DbgMessage(kTag, "In");
    if (lplpOneBit)
        *lplpOneBit = nullptr;
    if (!lpJob || !lplpOneBit) {
        DbgMessage(kTag, "Argument Incorrect");
        DbgMessage(kTag, "Out, using = %f", TickDiff(GetTickCount(), tickStart) / 1000.0);
        return FALSE;
    }
    const cups_page_header2_t &hdr = lpJob->inheader;
    const BOOL bA3 = (lpJob->DriverFeature & DF_A3) != 0;
    const BOOL bLsuScreen = ControllerProfileOf(lpJob->DriverFeature).bLsuScreen;
    const BOOL bLsu = (lpJob->Feature[0] & CAP0_LSU) != 0;
    const BOOL bMode2 = IsResolutionMode2(hdr);
    // On a printer that prints 1200 dpi the screen follows the page's
    // resolution now, the job's; on one that prints 600 dpi every page is at
    // 600 dpi and the raster's own resolution picks the screen.
    const unsigned screenResolution = lpJob->SCALE1200 ? hdr.HWResolution[0] : PlacementResolution(lpJob);
    const HalftoneChoice choice =
        ChooseHalftoneScreen(screenResolution, lpJob->SCALE1200, bMode2, bLsu, bA3, bLsuScreen);
    const HalftoneScreenInfo &screen = kHalftoneScreens[choice.screen];
    const int h = screen.size;

    DbgMessage(kTag, "resolution = %d", choice.resolution);
    DbgMessage(kTag, "SCALE1200 = %d", lpJob->SCALE1200);
    DbgMessage(kTag, "using %s", screen.name);
    DbgMessage(kTag, "h_x = %d", h);
    DbgMessage(kTag, "h_y = %d", h);
    DbgMessage(kTag, "HalftoneType = %d", choice.type);

    BYTE *lpGray = lpJob->lpbuf.load();
    const uint64_t grayLine = lpJob->linebyte;
    const uint64_t height = lpJob->page_height;
    const uint64_t outLine = OneBitLineBytes(lpJob->page_width);
    const uint64_t outSize = outLine * height;
    // Both the gray page and the 1-bit page must lie within the buffer.
    if (lpGray && grayLine != 0 && outLine != 0 && height != 0 && grayLine * height <= lpJob->pagesize &&
        outSize <= lpJob->pagesize)
        lpOut = (BYTE *)malloc(outSize);
    if (!lpOut)
        DbgMessage(kTag, "Argument Incorrect");
    else
        Halftone_tbl = BuildThresholds(hdr, choice, h);
    if (Halftone_tbl) {
        bOk = ScreenLines(lpGray, grayLine, height, lpOut, outLine, Halftone_tbl, h);
        if (bOk) {
            *lplpOneBit = lpOut;
            lpOut = nullptr;
            DbgMessage(kTag, "Apply Halftone Finish");
        }
    }
    free(Halftone_tbl);
    free(lpOut);
    DbgMessage(kTag, "Out, using = %f", TickDiff(GetTickCount(), tickStart) / 1000.0);
    return bOk;
}

BOOL ApplyHalftone(JobInfo *lpJob)
{
    BYTE *lpOneBit = nullptr;
    BOOL bOk = ApplyHalftoneTo(lpJob, &lpOneBit);
    if (bOk) {
        // The 1-bit page becomes the page buffer and the gray page, eight
        // times its size, is released now rather than when the page has been
        // compressed: the pages in flight then hold little memory, and the
        // intake of the next page reuses what this one released.
        free(lpJob->lpbuf.load(std::memory_order_relaxed));
        lpJob->lpbuf.store(lpOneBit, std::memory_order_relaxed);
        lpJob->linebyte = (DWORD)OneBitLineBytes(lpJob->page_width);
        lpJob->pagesize = (DWORD)(OneBitLineBytes(lpJob->page_width) * lpJob->page_height);
    }
    return bOk;
}

BOOL GrayToLineart(JobInfo *lpJob, BYTE *lpbuf, int threshold)
{
    static const char kTag[] = "GrayToLineart";
    const DWORD tickStart = GetTickCount();
    BOOL bOk = FALSE;
    BYTE *lpWork = nullptr;

    DbgMessage(kTag, "In, threshold = %d", threshold);
    if (lpJob && lpbuf) {
        DbgMessage(kTag, "SCALE1200 = %d", lpJob->SCALE1200);
        const uint64_t width = lpJob->page_width;
        const uint64_t height = lpJob->page_height;
        const uint64_t outLine = width / 8;
        const uint64_t outSize = outLine * height;
        if (outSize == 0) {
            bOk = TRUE; // narrower than one byte, or no lines: nothing to convert
        } else {
            lpWork = (BYTE *)calloc(outSize, 1);
            if (lpWork) {
                const int thr = threshold;
#if defined(__SSE2__)
                // Greater than thr is at least thr + 1, for thresholds where
                // that is a byte.
                const bool bWide = thr >= 0 && thr < 255;
                std::array<BYTE, 16> level;
                level.fill((BYTE)(bWide ? thr + 1 : 0));
#endif
                for (uint64_t y = 0; y < height; ++y) {
                    const BYTE *s = lpbuf + y * width;
                    BYTE *d = lpWork + y * outLine;
                    uint64_t xb = 0;
#if defined(__SSE2__)
                    if (bWide)
                        for (; xb + 2 <= outLine; xb += 2, s += 16)
                            Screen16(s, level.data(), d + xb);
#endif
                    for (; xb < outLine; ++xb, s += 8)
                        d[xb] = (BYTE)(((s[0] > thr) << 7) | ((s[1] > thr) << 6) | ((s[2] > thr) << 5) |
                                       ((s[3] > thr) << 4) | ((s[4] > thr) << 3) | ((s[5] > thr) << 2) |
                                       ((s[6] > thr) << 1) | (s[7] > thr));
                }
                memcpy(lpbuf, lpWork, outSize);
                bOk = TRUE;
            } else {
                DbgMessage(kTag, "malloc error");
            }
        }
    }
    free(lpWork);
    DbgMessage(kTag, "Out, using = %f", TickDiff(GetTickCount(), tickStart) / 1000.0);
    return bOk;
}

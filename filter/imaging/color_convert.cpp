// Colour to gray, and the split of a colour page into a black and a red
// plane for two-colour printing. Both run during intake, before geometry.
//
// Colour pixels are chunked: 3 bytes (24 bits) or 4 bytes (32 bits) per pixel,
// red, green and blue first, 255 = full intensity. A fourth byte never takes
// part in a decision.
#include "color_convert.h"
#include "debug_log.h"
#include "job_info.h"
#include "kv_types.h"
#include "raster_options.h"

#include <cstdlib>
#include <cstring>

namespace {

// Gray = (30 R + 53 G + 17 B + 1) / 100, limited to 255. The products come
// from tables; the division by 100 is a multiplication and a shift, exact for
// every sum the weights can give (checked below at compile time).
constexpr DWORD kGrayDivMul = 41944; // ceil(2^22 / 100)
constexpr unsigned kGrayDivShift = 22;
constexpr DWORD kGraySumMax = 30 * 255 + 53 * 255 + 17 * 255 + 1;

struct WeightTables {
    WORD r[256];
    WORD g[256];
    WORD b[256];
};

constexpr WeightTables MakeWeightTables()
{
    WeightTables t = {};
    for (int v = 0; v < 256; ++v) {
        t.r[v] = (WORD)(30 * v);
        t.g[v] = (WORD)(53 * v);
        t.b[v] = (WORD)(17 * v);
    }
    return t;
}

constexpr WeightTables kWeights = MakeWeightTables();

constexpr bool GrayDivisionIsExact()
{
    for (DWORD s = 0; s <= kGraySumMax; ++s)
        if (((s * kGrayDivMul) >> kGrayDivShift) != s / 100)
            return false;
    return true;
}
static_assert(GrayDivisionIsExact(), "the gray division must equal integer division by 100");

// Red detection: red must exceed the colour level by more than green and
// blue, and be brighter than this.
constexpr unsigned kRedThreshold = 150;

// Converts `count` chunked colour pixels of STEP bytes to gray bytes.
template <uint64_t STEP>
inline void GrayLine(const BYTE *s, BYTE *t, uint64_t count)
{
    for (uint64_t x = 0; x < count; ++x, s += STEP) {
        DWORD sum = (DWORD)kWeights.r[s[0]] + kWeights.g[s[1]] + kWeights.b[s[2]] + 1u;
        DWORD v = (sum * kGrayDivMul) >> kGrayDivShift;
        t[x] = (BYTE)(v > 255u ? 255u : v);
    }
}

} // namespace

BOOL ImageToGray(JobInfo *lpJob)
{
    const DWORD start = GetTickCount();
    const DWORD D = lpJob->inheader.cupsBitsPerPixel;
    const uint64_t step = D / 8u;
    const uint64_t width = lpJob->page_width;
    const uint64_t height = lpJob->page_height;
    const uint64_t G = (width + 3u) & ~(uint64_t)3u; // gray lines padded to 4 bytes
    BYTE *src = lpJob->lpbuf.load();
    BYTE *gray = nullptr;
    BOOL rc = FALSE;

    DbgMessage("ImageToGray", "In");

    // Only 24- and 32-bit pixels are converted; anything else would be read
    // as the wrong bytes, so the page is left as it is and the caller fails it.
    const bool depthOk = D == 24 || D == 32;
    const bool sizeOk = depthOk && width > 0 && height > 0 && (uint64_t)lpJob->linebyte >= width * step &&
                        lpJob->linebyteLeft <= width && G * height <= kMaxPageBytes;
    if (src && sizeOk)
        gray = static_cast<BYTE *>(malloc(G * height));

    DbgMessage("ImageToGray", "s_bytesperline %d", (int)lpJob->linebyte);
    DbgMessage("ImageToGray", "t_bytesperline %d", (int)G);
    DbgMessage("ImageToGray", "linebyteLeft %d", (int)lpJob->linebyteLeft);
    DbgMessage("ImageToGray", "SCALE1200 = %d", lpJob->SCALE1200);

    if (!src || !gray) {
        if (src && !sizeOk)
            DbgMessage("ImageToGray", "page of %d bits, %d x %d, linebyte %d not converted", (int)D, (int)width,
                       (int)height, (int)lpJob->linebyte);
    } else {
        DbgMessage("ImageToGray", "ColorBits %d", (int)D);
        const uint64_t inked = width - lpJob->linebyteLeft;
        const uint64_t srcStride = lpJob->linebyte;
        for (uint64_t y = 0; y < height; ++y) {
            const BYTE *s = src + y * srcStride;
            BYTE *t = gray + y * G;
            if (step == 3)
                GrayLine<3>(s, t, inked);
            else
                GrayLine<4>(s, t, inked);
            // The raster's padding on the right and the line's alignment
            // bytes are white.
            memset(t + inked, 0xFF, G - inked);
        }
        DbgMessage("ImageToGray", "t_bytesperline %d", (int)G);
        free(src);
        lpJob->lpbuf.store(gray);
        lpJob->linebyte = (DWORD)G;
        lpJob->pagesize = (DWORD)(G * height);
        rc = TRUE;
    }

    DbgMessage("ImageToGray", "Out, using %f sec, rc = %d", TickDiff(GetTickCount(), start) / 1000.0, rc);
    return rc;
}

BOOL Page_24BitProcessRedColor(JobInfo *lpJob)
{
    const uint64_t N = lpJob->page_height;
    const uint64_t L = lpJob->linebyte;
    const uint64_t P = N * L;
    const unsigned TwinColorDiff = (unsigned)lpJob->inheader.cupsInteger[kRasterColorLevel] & 0xFFu;
    const DWORD start = GetTickCount();
    const uint64_t step = lpJob->inheader.cupsBitsPerPixel / 8u;
    BYTE *src = lpJob->lpbuf.load();
    BYTE *out = nullptr;
    BOOL rc = FALSE;

    if (!src || (step != 3 && step != 4) || P == 0 || 2 * P > kMaxPageBytes) {
        DbgMessage("Page_24BitProcessRedColor", "page of %d bits, %d lines of %d bytes not split",
                   (int)lpJob->inheader.cupsBitsPerPixel, (int)N, (int)L);
    } else {
        out = static_cast<BYTE *>(malloc(2 * P));
        if (!out)
            DbgMessage("Page_24BitProcessRedColor", "malloc error");
    }

    if (out) {
        memset(out, 0xFF, 2 * P);
        DbgMessage("Page_24BitProcessRedColor", "block_height = %d", (int)N);
        DbgMessage("Page_24BitProcessRedColor", "linebytes = %d", (int)L);
        DbgMessage("Page_24BitProcessRedColor", "pagesize = %d", (int)P);
        DbgMessage("Page_24BitProcessRedColor", "TwinColorDiff = %d", (int)TwinColorDiff);
        DbgMessage("Page_24BitProcessRedColor", "SCALE1200 = %d", lpJob->SCALE1200);

        BYTE *black = out;
        BYTE *red = out + P;
        for (uint64_t y = 0; y < N; ++y) {
            const uint64_t line = y * L;
            for (uint64_t o = line; o + step <= line + L; o += step) {
                const unsigned R = src[o];
                const unsigned Gc = src[o + 1];
                const unsigned B = src[o + 2];
                const unsigned t = R > TwinColorDiff ? R - TwinColorDiff : 0u;
                if (t > B && t > Gc && R > kRedThreshold) {
                    // Printed in red: a dark pixel in the red plane, white in
                    // the black plane.
                    red[o] = 0;
                    red[o + 1] = 0;
                    red[o + 2] = 0;
                } else {
                    black[o] = (BYTE)R;
                    black[o + 1] = (BYTE)Gc;
                    black[o + 2] = (BYTE)B;
                    if (step == 4)
                        black[o + 3] = src[o + 3];
                }
            }
        }
        free(src);
        lpJob->lpbuf.store(out);
        lpJob->page_height = (DWORD)(2 * N);
        lpJob->pagesize = (DWORD)(2 * P);
        rc = TRUE;
    }

    DbgMessage("Page_24BitProcessRedColor", "Out, using %f sec, rc = %d", TickDiff(GetTickCount(), start) / 1000.0,
               rc);
    return rc;
}

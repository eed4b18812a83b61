// Edge-quality filter: halftones the page as usual and prints solid black
// every pixel that lies on the dark side of an edge, found by a 3x3 edge
// kernel on a (normally smoothed) copy of the gray page. Text and fine lines
// then keep solid edges instead of breaking into screen dots.
#include "filter_3x3.h"
#include "border_quality.h"
#include "debug_log.h"
#include "halftone.h"
#include "job_info.h"
#include "kv_types.h"
#include "raster_options.h"
#include "cancel_flag.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Box smoothing; its entries add up to 9, the divisor.
constexpr int FilterAverage[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
// Edge kernel: twice the diagonal plus the direct neighbours minus twelve
// times the pixel. Its sum is 0 (divisor 1): large where a pixel is darker
// than its neighbourhood.
constexpr int FilterArray[9] = {2, 1, 2, 1, -12, 1, 2, 1, 2};

// A filtered pixel is part of the edge mask above this value.
constexpr int kEdgeThreshold = 80;

// A kernel ready for the pixel loop.
struct Kernel3x3 {
    int k[9];            // entries, row by row
    int divisor;         // sum of the entries, at least 1
    int top;             // 255 * divisor: sums from here on give 255
    uint32_t reciprocal; // ceil(2^24 / divisor)
    bool bShortSums;     // every sum fits 16 bits: sum of |entries| * 255 < 32768
    uint16_t reciprocal16; // ceil(2^16 / divisor), for divisors from 2
    bool bShortQuotient;   // the quotient is exact in 16 bits (divisor 1, or reciprocal16)
};

// Up to this divisor the quotient is a multiply and shift: for a sum v in
// 0..255 d, (v * ceil(2^24 / d)) >> 24 equals v / d exactly (the rounding
// error v (m d - 2^24) stays below 2^24) and v * m fits 32 bits.
constexpr int64_t kMaxReciprocalDivisor = 256;

// Eight pixels at a time in 16-bit lanes, with the compiler's vector
// extension (SSE2 on x86-64), for kernels whose sums fit 16 bits. Same
// arithmetic as the scalar loop. Does the inner columns from 1 while eight
// fit before `last`; returns the first column it left.
typedef int16_t Lanes16 __attribute__((vector_size(16)));
typedef uint8_t Bytes8 __attribute__((vector_size(8)));
typedef uint32_t Lanes32 __attribute__((vector_size(32)));

inline Lanes16 LoadEight(const BYTE *p)
{
    Bytes8 bytes;
    memcpy(&bytes, p, sizeof(bytes));
    return __builtin_convertvector(bytes, Lanes16);
}

uint64_t FilterEight(const BYTE *__restrict a, const BYTE *__restrict b, const BYTE *__restrict c,
                     BYTE *__restrict out, uint64_t last, const Kernel3x3 &kernel)
{
    Lanes16 k[9];
    for (int i = 0; i < 9; ++i)
        k[i] = Lanes16{} + (int16_t)kernel.k[i];
    const Lanes16 zero{};
    const Lanes16 top = zero + (int16_t)kernel.top;
    const Lanes32 reciprocal = Lanes32{} + kernel.reciprocal;
    uint64_t x = 1;
    for (; x + 8 <= last; x += 8) {
        Lanes16 sum = k[0] * LoadEight(a + x - 1) + k[1] * LoadEight(a + x) + k[2] * LoadEight(a + x + 1) +
                      k[3] * LoadEight(b + x - 1) + k[4] * LoadEight(b + x) + k[5] * LoadEight(b + x + 1) +
                      k[6] * LoadEight(c + x - 1) + k[7] * LoadEight(c + x) + k[8] * LoadEight(c + x + 1);
        sum = sum < zero ? zero : sum;
        sum = sum > top ? top : sum;
        const Lanes32 quotient = (__builtin_convertvector(sum, Lanes32) * reciprocal) >> 24;
        const Bytes8 bytes = __builtin_convertvector(quotient, Bytes8);
        memcpy(out + x, &bytes, sizeof(bytes));
    }
    return x;
}

#if defined(__SSE2__)
// Sixteen pixels at a time with SSE2, for kernels whose sums fit 16 bits and
// whose quotient is exact in 16 bits: a sum v in 0..255 d gives v / d as the
// high half of v * ceil(2^16 / d) when 255 d (m d - 2^16) < 2^16 (the
// rounding error then stays below 1 / d), or v itself for the divisor 1.
// Same results as the scalar loop. Does the inner columns from 1 while
// sixteen fit before `last`; returns the first column it left.
uint64_t FilterSixteen(const BYTE *__restrict a, const BYTE *__restrict b, const BYTE *__restrict c,
                       BYTE *__restrict out, uint64_t last, const Kernel3x3 &kernel)
{
    __m128i k[9];
    for (int i = 0; i < 9; ++i)
        k[i] = _mm_set1_epi16((short)kernel.k[i]);
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_set1_epi16((short)kernel.top);
    const __m128i reciprocal = _mm_set1_epi16((short)kernel.reciprocal16);
    const bool bDivide = kernel.divisor > 1;
    const BYTE *const rows[3] = {a, b, c};
    uint64_t x = 1;
    for (; x + 16 <= last; x += 16) {
        __m128i lo = zero, hi = zero;
        for (int r = 0; r < 3; ++r) {
            for (int d = 0; d < 3; ++d) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows[r] + x - 1 + d));
                lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), k[r * 3 + d]));
                hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), k[r * 3 + d]));
            }
        }
        lo = _mm_min_epi16(_mm_max_epi16(lo, zero), top);
        hi = _mm_min_epi16(_mm_max_epi16(hi, zero), top);
        if (bDivide) {
            lo = _mm_mulhi_epu16(lo, reciprocal);
            hi = _mm_mulhi_epu16(hi, reciprocal);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(lo, hi));
    }
    return x;
}
#endif

// One line of the convolution from the lines above (a), at (b) and below
// (c). Sums below 0 give 0 (the quotient truncates toward zero), sums from
// 255 d on give 255. With bReciprocal false (a divisor above 256, which no
// kernel of this filter has) the quotient is a plain division.
template <bool bReciprocal>
void FilterLine(const BYTE *__restrict a, const BYTE *__restrict b, const BYTE *__restrict c,
                BYTE *__restrict out, uint64_t width, const Kernel3x3 &kernel)
{
    const int k0 = kernel.k[0], k1 = kernel.k[1], k2 = kernel.k[2];
    const int k3 = kernel.k[3], k4 = kernel.k[4], k5 = kernel.k[5];
    const int k6 = kernel.k[6], k7 = kernel.k[7], k8 = kernel.k[8];
    const int top = kernel.top, divisor = kernel.divisor;
    const uint32_t reciprocal = kernel.reciprocal;
    auto level = [=](int sum) -> BYTE {
        const int v = sum < 0 ? 0 : (sum > top ? top : sum);
        if constexpr (bReciprocal)
            return (BYTE)(((uint32_t)v * reciprocal) >> 24);
        else
            return (BYTE)(v / divisor);
    };
    const uint64_t last = width - 1;
    // Inner columns: no bound tests.
    uint64_t x = 1;
    if constexpr (bReciprocal) {
        bool bEight = kernel.bShortSums;
#if defined(__SSE2__)
        if (kernel.bShortSums && kernel.bShortQuotient) {
            x = FilterSixteen(a, b, c, out, last, kernel);
            bEight = false;
        }
#endif
        if (bEight)
            x = FilterEight(a, b, c, out, last, kernel);
    }
    for (; x < last; ++x)
        out[x] = level(k0 * a[x - 1] + k1 * a[x] + k2 * a[x + 1] + k3 * b[x - 1] + k4 * b[x] + k5 * b[x + 1] +
                       k6 * c[x - 1] + k7 * c[x] + k8 * c[x + 1]);
    // First and last column: the edge column stands in for the missing
    // neighbour.
    const uint64_t edges[2] = {0, last};
    for (uint64_t x : edges) {
        const uint64_t l = x == 0 ? 0 : x - 1;
        const uint64_t r = x == last ? last : x + 1;
        out[x] = level(k0 * a[l] + k1 * a[x] + k2 * a[r] + k3 * b[l] + k4 * b[x] + k5 * b[r] + k6 * c[l] +
                       k7 * c[x] + k8 * c[r]);
    }
}

} // namespace

namespace {

const char kFilterTag[] = "ApplyFilter3x3";

// The kernel's weights with its divisor (the weights' sum, at least 1) and
// the precomputed reciprocals the line filter divides with.
Kernel3x3 MakeKernel(const int *filterArray, int64_t divisor, int64_t magnitude)
{
    Kernel3x3 kernel;
    for (int i = 0; i < 9; ++i)
        kernel.k[i] = filterArray[i];
    kernel.divisor = (int)divisor;
    kernel.top = 255 * (int)divisor;
    kernel.reciprocal = (uint32_t)(((1u << 24) + (uint32_t)divisor - 1) / (uint32_t)divisor);
    kernel.bShortSums = magnitude * 255 < 32768;
    kernel.reciprocal16 = divisor > 1 ? (uint16_t)((65536u + (uint32_t)divisor - 1) / (uint32_t)divisor) : 0;
    kernel.bShortQuotient =
        divisor == 1 ||
        (divisor <= 32768 && 255 * divisor * ((int64_t)kernel.reciprocal16 * divisor - 65536) < 65536);
    return kernel;
}

// Filters the page in place, line by line, with two lines of scratch (the
// unfiltered line above and the line itself: the lines below are not written
// yet and are read from the image). The planes of a red and black page lie
// one below the other but print on top of each other: each is filtered as an
// image of its own, its first and last lines standing in for the lines
// beyond them, so that no plane reads the other. FALSE on a cancel.
BOOL FilterPlanes(const JobInfo *lpJob, BYTE *lpbuf, uint64_t width, uint64_t height, const Kernel3x3 &kernel,
                  BYTE *scratch)
{
    BYTE *above = scratch;
    BYTE *at = scratch + width;
    const bool bReciprocal = kernel.divisor <= kMaxReciprocalDivisor;
    const uint64_t planes = (IsTwoPlanePage(lpJob->inheader) && height % 2 == 0) ? 2 : 1;
    const uint64_t planeLines = height / planes;
    for (uint64_t p = 0; p < planes; ++p) {
        BYTE *plane = lpbuf + p * planeLines * width;
        // The first line stands in for the line above it.
        memcpy(above, plane, width);
        memcpy(at, plane, width);
        for (uint64_t y = 0; y < planeLines; ++y) {
            if (gCancelJob.load(std::memory_order_relaxed)) {
                DbgMessage(kFilterTag, "Cancel job");
                return FALSE;
            }
            // The line below, unfiltered; the last line stands in for the
            // line below it.
            const BYTE *below = y + 1 < planeLines ? plane + (y + 1) * width : at;
            BYTE *out = plane + y * width;
            if (bReciprocal)
                FilterLine<true>(above, at, below, out, width, kernel);
            else
                FilterLine<false>(above, at, below, out, width, kernel);
            // Keep the line below before it is written.
            std::swap(above, at);
            if (y + 1 < planeLines)
                memcpy(at, below, width);
        }
    }
    return TRUE;
}

} // namespace

WORD ApplyFilter3x3(JobInfo *lpJob, BYTE *lpbuf, int bits, const int *filterArray, int filterArrayWidth)
{
    const char *const kTag = kFilterTag;
    const DWORD tickStart = GetTickCount();
    WORD rc = 0;
    BYTE *s_imgbuf = nullptr; // unfiltered copies of the line above and of the line itself

    if (!lpJob || !lpbuf || !filterArray) {
        DbgMessage(kTag, "Argument Incorrect");
    } else {
        const uint64_t width = lpJob->page_width;
        const uint64_t height = lpJob->page_height;
        DbgMessage(kTag, "In, width = %d, height = %d, lines = %d, bits = %d, ArrayWidth = %d", (int)width,
                   (int)height, (int)height, bits, filterArrayWidth);
        DbgMessage(kTag, "SCALE1200 = %d", lpJob->SCALE1200);
        // One byte per pixel and a 3x3 kernel are all this filter supports.
        if (bits != 8 || filterArrayWidth != 3 || width == 0 || height == 0) {
            DbgMessage(kTag, "Argument Incorrect");
        } else {
            int64_t sum = 0, magnitude = 0;
            for (int i = 0; i < 9; ++i) {
                DbgMessage(kTag, "Matrix[i][j] = %d", filterArray[i]);
                DbgMessage(kTag, "filterArray = %d", filterArray[i]);
                sum += filterArray[i];
                magnitude += filterArray[i] < 0 ? -(int64_t)filterArray[i] : filterArray[i];
            }
            const int64_t divisor = sum < 1 ? 1 : sum;
            DbgMessage(kTag, "MatrixCount = %d", (int)divisor);
            // Two lines hold all the scratch the filter needs, however long
            // the page.
            const uint64_t scratchSize = 2 * width;
            // The products of a pixel are added in 32 bits.
            if (magnitude * 255 > INT_MAX || scratchSize > (uint64_t)SIZE_MAX / 2) {
                DbgMessage(kTag, "Argument Incorrect");
            } else {
                DbgMessage(kTag, "Allocate s_imgbuf");
                DbgMessage(kTag, "bufsize = %d", (int)scratchSize);
                s_imgbuf = (BYTE *)malloc(scratchSize);
            }
            if (s_imgbuf) {
                DbgMessage(kTag, "First Block");
                DbgMessage(kTag, "HelfKeepMatrixLines = %d, line_bytes = %d, lines = %d", 1, (int)width,
                           (int)height);
                DbgMessage(kTag, "Last Block");
                DbgMessage(kTag, "HelfKeepMatrixLines = %d, lines = %d", 1, (int)(height + 1));
                const Kernel3x3 kernel = MakeKernel(filterArray, divisor, magnitude);
                rc = FilterPlanes(lpJob, lpbuf, width, height, kernel, s_imgbuf) ? 1 : 0;
                if (rc)
                    DbgMessage(kTag, "Final Copy Memory");
            }
        }
    }
    free(s_imgbuf);
    DbgMessage(kTag, "Out, using = %f", TickDiff(GetTickCount(), tickStart) / 1000.0);
    return rc;
}

BOOL DoBorderQuality(JobInfo *lpJob)
{
    static const char kTag[] = "DoBorderQuality";
    const DWORD tickStart = GetTickCount();
    BOOL bOk = FALSE;
    BYTE *lpHalftone = nullptr; // the plain halftone of the page

    if (!lpJob) {
        DbgMessage(kTag, "Argument Incorrect");
    } else {
        const uint64_t width = lpJob->page_width;
        const uint64_t height = lpJob->page_height;
        DbgMessage(kTag, "In, imgWidth = %d, imgHeight = %d", (int)width, (int)height);
        DbgMessage(kTag, "SCALE1200 = %d", lpJob->SCALE1200);
        BYTE *lpPage = lpJob->lpbuf.load();
        const uint64_t graySize = width * height;
        // The gray page has lines of page_width bytes and lies in the buffer.
        if (!lpPage || graySize == 0 || lpJob->linebyte != width || graySize > lpJob->pagesize) {
            DbgMessage(kTag, "Argument Incorrect");
        } else {
            // The halftone is taken from the page first; the filters then
            // work on the gray page itself, which becomes the edge mask, so
            // that the page is never copied. A failed halftone leaves the
            // page as it was.
            DbgMessage(kTag, "Copy Image Data");
            BOOL bStep = ApplyHalftoneTo(lpJob, &lpHalftone);
            // A red and black page is not smoothed.
            if (bStep && !IsTwoPlanePage(lpJob->inheader))
                bStep = ApplyFilter3x3(lpJob, lpPage, 8, FilterAverage, 3) != 0;
            if (bStep) {
                DbgMessage(kTag, "Apply Filter");
                bStep = ApplyFilter3x3(lpJob, lpPage, 8, FilterArray, 3) != 0;
            }
            if (bStep) {
                DbgMessage(kTag, "Convert to Lineart");
                bStep = GrayToLineart(lpJob, lpPage, kEdgeThreshold);
            }
            if (bStep) {
                // Mask bit 1 (an edge pixel) forces the page bit to 0 (black).
                DbgMessage(kTag, "Merge Halftone and Filter");
                const uint64_t maskLine = width / 8;
                // The halftone's 1-bit line: whole bytes, rounded up to 4.
                const uint64_t pageLine = ((width + 7) / 8 + 3) / 4 * 4;
                DbgMessage(kTag, "BWlinebytes = %d", (int)maskLine);
                DbgMessage(kTag, "lpJob->page_height = %d", (int)height);
                DbgMessage(kTag, "bufsize = %d", (int)(maskLine * height));
                for (uint64_t y = 0; y < height; ++y) {
                    BYTE *dst = lpHalftone + y * pageLine;
                    const BYTE *mask = lpPage + y * maskLine;
                    for (uint64_t xb = 0; xb < maskLine; ++xb)
                        dst[xb] &= (BYTE)~mask[xb];
                }
                // The merged 1-bit page replaces the gray page.
                lpJob->lpbuf.store(lpHalftone, std::memory_order_relaxed);
                lpHalftone = nullptr;
                free(lpPage);
                lpJob->linebyte = (DWORD)pageLine;
                lpJob->pagesize = (DWORD)(pageLine * height);
                bOk = TRUE;
            }
        }
    }
    free(lpHalftone);
    DbgMessage(kTag, "Out, using %f sec, rc = %d", TickDiff(GetTickCount(), tickStart) / 1000.0, bOk);
    return bOk;
}

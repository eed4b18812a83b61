// Page geometry: the first pass that fits a page to the printer.
//
// ImageCrop cuts the non-printable border off a full-bleed page (or, in zero
// edge mode, shrinks the whole page into the printable area), DoScaling
// resamples to 600 dpi and applies the user's scale, and DoWholePage puts the
// result on a white page of the printable size whose width and height are
// multiples of 32 pixels. The printable area is the paper less 12 points on
// every side, in pixels rounded to the nearest as libcups sizes a raster of
// the imageable area; the page's pixel (0, 0) is the printable area's top
// left corner whichever way the raster came (full-bleed or imageable area).
//
// The pages met here are 8-bit gray (one byte per pixel, 255 = white) or, for
// a 1-bit raster that needs no resampling, 1 bit per pixel with 1 = white
// (most significant bit first). A two-plane page (ColorMode 1) holds its black
// plane above its red plane, both of the same size; each step handles both.
//
// Every size is computed in 64 bits and checked before a buffer is sized from
// it; every copy stays inside its source and target, and whatever a page does
// not cover stays white.
#include "debug_log.h"
#include "job_info.h"
#include "kv_types.h"
#include "page_geometry.h"
#include "paper_table.h"
#include "pjl_job_header.h"
#include "raster_options.h"
#include "scale_image.h"
#include "cancel_flag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Largest scale in percent a page is resampled with (before the resolution
// change), far above anything a dialog offers; it keeps every product of the
// scaling within 64 bits.
constexpr int64_t kMaxScalePercent = 100000;

// Printable extent in pixels of a paper side of `points` at `dpi`, rounded up
// to a multiple of 32. A side no longer than the margins still gets one block
// of 32 pixels, so that every later step sees a real page.
uint64_t PrintablePixels(uint64_t points, uint64_t dpi)
{
    const uint64_t px = AlignUp32(PrintableExtentPixels(points, dpi));
    return px ? px : 32u;
}

// A resampling rate in thousandths (the scaler's unit) for `num` / `den`,
// rounded to the nearest: whole percents are too coarse for a resolution
// change (600 / 720 as 83 % lost 19 pixels over an A4 width).
int64_t RateThousandths(uint64_t num, uint64_t den)
{
    return den ? (int64_t)((num * 1000u + den / 2u) / den) : 0;
}

// The shape of the page now in the slot.
struct PageLayout {
    bool oneBit;          // 1 bit per pixel, else one byte per pixel
    uint64_t planes;      // 2 on a two-plane page
    uint64_t width;       // page_width, pixels
    uint64_t planeHeight; // lines of one plane
    uint64_t stride;      // linebyte
};

// A page is still 1-bit when the raster had fewer than 8 bits per pixel and
// its lines are shorter than one byte per pixel: a 1-bit page that needs
// resampling reaches the geometry pass widened to gray.
bool ReadLayout(const JobInfo *lpJob, PageLayout *lay, const char *tag)
{
    const cups_page_header2_t &h = lpJob->inheader;
    lay->planes = IsTwoPlanePage(h) ? 2u : 1u;
    lay->width = lpJob->page_width;
    lay->stride = lpJob->linebyte;
    lay->planeHeight = (uint64_t)lpJob->page_height / lay->planes;
    lay->oneBit = h.cupsBitsPerPixel < 8 && lay->stride < lay->width;

    bool ok = lpJob->lpbuf.load() != nullptr && lay->width > 0 && lay->planeHeight > 0;
    if (ok)
        ok = lay->oneBit ? lay->stride * 8u >= lay->width : lay->stride >= lay->width;
    if (!ok)
        DbgMessage(tag, "page not usable: lpbuf = %p, page_width = %u, page_height = %u, linebyte = %u",
                   (void *)lpJob->lpbuf.load(), lpJob->page_width, lpJob->page_height, lpJob->linebyte);
    return ok;
}

// Bytes of one line of `width` pixels.
uint64_t LineBytes(const PageLayout &lay, uint64_t width)
{
    return lay.oneBit ? width / 8u + (width % 8u ? 1u : 0u) : width;
}

// Copies `count` pixels from pixel `from` of the source line (srcBytes long)
// to the start of the target line. Works in place as long as the target does
// not lie after the source: every source byte is read before a target byte at
// or after it is written. On a 1-bit line the bits are shifted when `from` is
// not a multiple of 8, pixels past the source line read as white, and the
// unused low bits of a last partial byte are white.
void CopyPixels(BYTE *dst, const BYTE *src, uint64_t srcBytes, uint64_t from, uint64_t count, bool oneBit)
{
    if (!oneBit) {
        memmove(dst, src + from, count);
        return;
    }
    const uint64_t first = from >> 3;
    const unsigned shift = (unsigned)(from & 7u);
    const uint64_t whole = count >> 3;
    const unsigned rest = (unsigned)(count & 7u);
    if (shift == 0) {
        memmove(dst, src + first, whole);
        if (rest) {
            unsigned v = first + whole < srcBytes ? src[first + whole] : 0xFFu;
            dst[whole] = (BYTE)(v | (0xFFu >> rest));
        }
        return;
    }
    uint64_t k = 0;
    unsigned cur = first < srcBytes ? src[first] : 0xFFu;
    for (; k < whole; ++k) {
        uint64_t b = first + k + 1;
        unsigned next = b < srcBytes ? src[b] : 0xFFu;
        dst[k] = (BYTE)((cur << shift) | (next >> (8u - shift)));
        cur = next;
    }
    if (rest) {
        uint64_t b = first + k + 1;
        unsigned next = b < srcBytes ? src[b] : 0xFFu;
        unsigned v = ((cur << shift) | (next >> (8u - shift))) & 0xFFu;
        dst[k] = (BYTE)(v | (0xFFu >> rest));
    }
}

// Copies a window of every plane: `lines` lines of `count` pixels starting at
// line `y0`, pixel `x0` of the source plane, to the top left of the target
// plane (target lines `dstStride` bytes apart, planes `dstPlaneLines` apart).
void CopyWindow(BYTE *dst, uint64_t dstStride, uint64_t dstPlaneLines, const BYTE *src, const PageLayout &lay,
                uint64_t x0, uint64_t y0, uint64_t count, uint64_t lines)
{
    for (uint64_t p = 0; p < lay.planes; ++p) {
        const BYTE *srcPlane = src + p * lay.planeHeight * lay.stride;
        BYTE *dstPlane = dst + p * dstPlaneLines * dstStride;
        for (uint64_t i = 0; i < lines; ++i)
            CopyPixels(dstPlane + i * dstStride, srcPlane + (y0 + i) * lay.stride, lay.stride, x0, count,
                       lay.oneBit);
    }
}

// Gray lines longer than the width are packed to one byte per pixel, so that
// the scaler, which steps through its source by the width, reads the page
// right. Runs forwards in place.
void PackGrayLines(JobInfo *lpJob, PageLayout *lay)
{
    if (lay->oneBit || lay->stride == lay->width)
        return;
    BYTE *buf = lpJob->lpbuf.load();
    const uint64_t lines = lay->planeHeight * lay->planes;
    for (uint64_t i = 1; i < lines; ++i)
        memmove(buf + i * lay->width, buf + i * lay->stride, lay->width);
    lay->stride = lay->width;
    lpJob->linebyte = (DWORD)lay->width;
    lpJob->pagesize = (DWORD)(lay->width * lines);
}

// Zero edge: scales the raster's own pixels (cupsWidth x cupsHeight of every
// plane, without the intake's white padding) into a white target of the
// printable size, width x height a plane, so that the paper's edges land on
// the printable area's edges. Sets the page's size fields. Returns false
// when the page was left as it was.
bool ShrinkIntoArea(JobInfo *lpJob, const PageLayout &lay, uint64_t width, uint64_t height)
{
    const cups_page_header2_t &h = lpJob->inheader;
    const uint64_t cw = h.cupsWidth, ch = h.cupsHeight;
    DbgMessage("ImageCrop", "ImageCrop:: scale process");
    const uint64_t target = width * height * lay.planes;
    if (cw == 0 || ch == 0 || cw > lay.width || ch > lay.planeHeight || width == 0 || height == 0 ||
        target > kMaxPageBytes) {
        DbgMessage("ImageCrop", "ImageCrop:: cannot scale %u x %u into %d x %d", h.cupsWidth, h.cupsHeight,
                   (int)width, (int)height);
        return false;
    }
    BYTE *trg = static_cast<BYTE *>(malloc(target));
    if (!trg) {
        DbgMessage("ImageCrop", "alloc memory fail!");
        return false;
    }
    // Lines a cancelled scale does not produce stay white.
    memset(trg, 0xFF, target);

    // The raster's lines, packed to cw bytes and ch lines a plane; runs
    // forwards in place (no target lies after its source).
    BYTE *buf = lpJob->lpbuf.load();
    for (uint64_t p = 0; p < lay.planes; ++p)
        for (uint64_t i = 0; i < ch; ++i)
            memmove(buf + (p * ch + i) * cw, buf + (p * lay.planeHeight + i) * lay.stride, cw);

    const float xRate = (float)width / (float)cw;
    const float yRate = (float)height / (float)ch;
    DbgMessage("ImageCrop", "xRate = %f", xRate);
    DbgMessage("ImageCrop", "yRate = %f", yRate);
    const long Xratio = (long)RateThousandths(width, cw);
    const long Yratio = (long)RateThousandths(height, ch);

    for (uint64_t p = 0; p < lay.planes; ++p) {
        BYTE *plane = trg + p * width * height;
        long made = ScaleImage(buf + p * ch * cw, (long)cw, (long)ch, (long)ch, plane, (long)width, (long)height,
                               Xratio, Yratio, 8);
        // A rate rounded down in the scaler's thousandths may leave the last
        // lines short of the printable bottom: they repeat the raster's last
        // line, so the page's bottom edge reaches the printable edge.
        if (made > 0 && (uint64_t)made < height && !gCancelJob.load())
            for (uint64_t i = (uint64_t)made; i < height; ++i)
                memcpy(plane + i * width, plane + ((uint64_t)made - 1) * width, width);
    }

    free(lpJob->lpbuf.load());
    lpJob->lpbuf.store(trg);
    lpJob->page_width = (DWORD)width;
    lpJob->page_height = (DWORD)(height * lay.planes);
    lpJob->linebyte = (DWORD)width;
    lpJob->pagesize = (DWORD)target;
    DbgMessage("ImageCrop", "ImageCrop:: scale process finish");
    return true;
}

// Cuts the printable window, exactW x exactH pixels, out of the middle of
// the raster (cupsWidth x cupsHeight, not the intake's buffer, whose white
// padding would shift the window) on every plane, onto a page of width x
// height a plane (the window rounded up to 32 pixels) whose padding is white.
// When the page is at least as large as the window the copy runs in place;
// otherwise the window is built on a new white page and what the raster does
// not cover stays white. Sets the page's size fields. Returns false when the
// page was left as it was.
bool CropToArea(JobInfo *lpJob, const PageLayout &lay, uint64_t exactW, uint64_t exactH, uint64_t width,
                uint64_t height)
{
    const cups_page_header2_t &h = lpJob->inheader;
    DbgMessage("ImageCrop", "crop process");
    // The raster is at most its buffer; margins are clamped at 0: a raster
    // smaller than the printable area sits at the top left of the window.
    const uint64_t rasterW = h.cupsWidth < lay.width ? h.cupsWidth : lay.width;
    const uint64_t rasterH = h.cupsHeight < lay.planeHeight ? h.cupsHeight : lay.planeHeight;
    // Half the difference, rounded: the window starts at the raster pixel
    // whose larger part lies inside the printable area (at 1000 dpi the
    // margin of 12 points is 166.7 pixels: the window starts at pixel 167).
    const uint64_t xMargin = rasterW > exactW ? (rasterW - exactW + 1u) / 2u : 0;
    const uint64_t yMargin = rasterH > exactH ? (rasterH - exactH + 1u) / 2u : 0;
    DbgMessage("ImageCrop", "xMargin = %d", (int)xMargin);
    DbgMessage("ImageCrop", "crop process");

    const uint64_t dstStride = LineBytes(lay, width);
    const uint64_t count = exactW < lay.width - xMargin ? exactW : lay.width - xMargin;
    const uint64_t lines = exactH < lay.planeHeight - yMargin ? exactH : lay.planeHeight - yMargin;
    const bool inPlace = width <= lay.width && height <= lay.planeHeight;
    BYTE *dst = lpJob->lpbuf.load();
    if (!inPlace) {
        uint64_t target = dstStride * height * lay.planes;
        if (target > kMaxPageBytes) {
            DbgMessage("ImageCrop", "ImageCrop:: target of %d x %d too large", (int)width, (int)height);
            return false;
        }
        dst = static_cast<BYTE *>(malloc(target));
        if (!dst) {
            DbgMessage("ImageCrop", "alloc memory fail!");
            return false;
        }
        memset(dst, 0xFF, target);
    }
    CopyWindow(dst, dstStride, height, lpJob->lpbuf.load(), lay, xMargin, yMargin, count, lines);
    if (inPlace) {
        // Beyond the window the page is white: the paper's margin is not
        // printable. Every source line has been read by now, and each plane's
        // target lies before the next plane's source.
        const uint64_t used = LineBytes(lay, count);
        for (uint64_t p = 0; p < lay.planes; ++p) {
            BYTE *plane = dst + p * height * dstStride;
            for (uint64_t i = 0; i < lines; ++i)
                memset(plane + i * dstStride + used, 0xFF, dstStride - used);
            memset(plane + lines * dstStride, 0xFF, (height - lines) * dstStride);
        }
    } else {
        free(lpJob->lpbuf.load());
        lpJob->lpbuf.store(dst);
    }
    lpJob->page_width = (DWORD)width;
    lpJob->page_height = (DWORD)(height * lay.planes);
    lpJob->linebyte = (DWORD)dstStride;
    lpJob->pagesize = (DWORD)(dstStride * height * lay.planes);
    DbgMessage("ImageCrop", "ImageCrop:: crop process finish");
    return true;
}

// The user's line for a page whose resolution and scale give no printable
// page (nothing left, or more than a page buffer can hold).
void ReportUnscalable(const JobInfo *lpJob)
{
    fprintf(stderr, "ERROR: Page %u cannot be scaled for the printer (%u dpi, scale %d %%)\n",
            (unsigned)lpJob->PageIndex + 1, (unsigned)lpJob->inheader.HWResolution[0],
            (int)lpJob->inheader.cupsInteger[kRasterScaling]);
}

} // namespace

void ImageCrop(JobInfo *lpJob)
{
    const cups_page_header2_t &h = lpJob->inheader;
    const uint64_t R = h.HWResolution[0];
    const uint64_t width = PrintablePixels(h.PageSize[0], R);
    const uint64_t height = PrintablePixels(h.PageSize[1], R);
    const uint64_t exactW = PrintableExtentPixels(h.PageSize[0], R);
    const uint64_t exactH = PrintableExtentPixels(h.PageSize[1], R);
    PageLayout lay = {};

    DbgMessage("ImageCrop", "In");
    DbgMessage("ImageCrop", "width = %d", (int)width);
    DbgMessage("ImageCrop", "height = %d", (int)height);
    DbgMessage("ImageCrop", "page_width = %d", (int)lpJob->page_width);
    DbgMessage("ImageCrop", "page_height = %d", (int)lpJob->page_height);

    // The raster already leaves the margins out.
    if (h.ImagingBoundingBox[0] != 0 || h.ImagingBoundingBox[1] != 0)
        return;
    if (!ReadLayout(lpJob, &lay, "ImageCrop"))
        return;
    if (R == 0 || width > kMaxPageBytes || height * lay.planes > kMaxPageBytes) {
        DbgMessage("ImageCrop", "ImageCrop:: printable area %d x %d at %d dpi not usable, page unchanged",
                   (int)width, (int)height, (int)R);
        return;
    }

    if (IsZeroEdgePage(h) && !lay.oneBit) {
        ShrinkIntoArea(lpJob, lay, exactW, exactH);
    } else {
        // A 1-bit page is never resampled here: in zero edge mode it is
        // cropped like any other page.
        if (IsZeroEdgePage(h))
            DbgMessage("ImageCrop", "ImageCrop:: 1-bit page, crop instead of scale");
        CropToArea(lpJob, lay, exactW, exactH, width, height);
    }
}

namespace {

// How the resample ended.
enum ScaleOutcome {
    SCALE_OK,
    SCALE_REFUSED,   // no sound target (the user has been told why)
    SCALE_NO_MEMORY, // the target could not be allocated (not reported here)
};

ScaleOutcome ScalePage(JobInfo *lpJob)
{
    const cups_page_header2_t &h = lpJob->inheader;
    const int64_t X = h.HWResolution[0];
    int64_t ratio = h.cupsInteger[kRasterScaling];
    ScaleOutcome rc = SCALE_OK;
    PageLayout lay = {};

    DbgMessage("DoScaling", "In");
    DbgMessage("DoScaling", "Xresolution = %d", (int)X);
    DbgMessage("DoScaling", "ratio = %d", (int)ratio);

    const bool DoScale = ratio != 100 && ratio != 0;
    if (!DoScale)
        ratio = 100;
    // The resolution DoWholePage places the page at: the job's, as its
    // header announced it to the printer. A page at any other resolution is
    // resampled to it; placed at its own pixel count it would print at the
    // wrong size (a 1200-dpi page in a 600-dpi job twice as large).
    const int64_t target = (int64_t)PlacementResolution(lpJob);
    const bool resample = X != target || DoScale;

    if (!resample) {
        // Nothing to do: the page keeps its size.
    } else if (X <= 0 || ratio < 0 || ratio > kMaxScalePercent) {
        DbgMessage("DoScaling", "bad resolution %d or scale %d", (int)X, (int)ratio);
        ReportUnscalable(lpJob);
        rc = SCALE_REFUSED;
    } else if (!ReadLayout(lpJob, &lay, "DoScaling")) {
        rc = SCALE_REFUSED;
    } else if (lay.oneBit) {
        // 1-bit pages are widened to gray before they reach a resample; a
        // 1-bit page here is left as it is rather than read as bytes.
        DbgMessage("DoScaling", "1-bit page not resampled, page unchanged");
    } else {
        // The page ends at the job's resolution; a page already at it
        // keeps its pixels and only the user's scale applies. The rate is
        // in thousandths, rounded, and the target is sized from the same
        // rate the scaler steps with.
        const int64_t rate = RateThousandths((uint64_t)ratio * (uint64_t)target, 100u * (uint64_t)X);
        const uint64_t S = lay.planeHeight;
        const uint64_t width = lay.width * (uint64_t)rate / 1000u;
        const uint64_t height = (uint64_t)rate * S / 1000u;
        DbgMessage("DoScaling", "width = %d", (int)width);
        DbgMessage("DoScaling", "height = %d", (int)height);
        BYTE *trg = nullptr;
        const uint64_t planeBytes = width * height;
        if (width == 0 || height == 0 || width > kMaxPageBytes || height > kMaxPageBytes ||
            planeBytes * lay.planes > kMaxPageBytes) {
            DbgMessage("DoScaling", "target of %d x %d not possible", (int)width, (int)height);
            ReportUnscalable(lpJob);
            rc = SCALE_REFUSED;
        } else if (!(trg = static_cast<BYTE *>(malloc(planeBytes * lay.planes)))) {
            rc = SCALE_NO_MEMORY;
        } else {
            // Lines the scaler does not produce (a cancel, a rate that
            // rounds short) stay white.
            memset(trg, 0xFF, planeBytes * lay.planes);
            PackGrayLines(lpJob, &lay);
            const BYTE *src = lpJob->lpbuf.load();
            for (uint64_t p = 0; p < lay.planes; ++p)
                ScaleImage(src + p * lay.width * S, (long)lay.width, (long)S, (long)S, trg + p * planeBytes,
                           (long)width, (long)height, (long)rate, (long)rate, 8);
            free(lpJob->lpbuf.load());
            lpJob->lpbuf.store(trg);
            lpJob->page_width = (DWORD)width;
            lpJob->linebyte = (DWORD)width;
            lpJob->page_height = (DWORD)(height * lay.planes);
            lpJob->pagesize = (DWORD)(planeBytes * lay.planes);
        }
    }

    DbgMessage("DoScaling", "out, rc = %d", rc == SCALE_OK ? 1 : 0);
    return rc;
}

} // namespace

BOOL DoScaling(JobInfo *lpJob)
{
    return ScalePage(lpJob) == SCALE_OK ? TRUE : FALSE;
}

namespace {

// The printable area the page is placed on, in pixels at resolution R: the
// printable area of the page's paper, or, for a size the paper table does
// not offer and larger than anything the printer takes, of its largest
// paper. `NeedCrop` 2: a size the paper table does not offer.
void PrintableArea(const JobInfo *lpJob, const cups_page_header2_t &H, uint64_t R, int NeedCrop, uint64_t *width,
                   uint64_t *height)
{
    if (NeedCrop == 2 &&
        ((float)H.PageSize[0] > lpJob->MaxMediaWidth || (float)H.PageSize[1] > lpJob->MaxMediaHeight)) {
        const float fw = (lpJob->MaxMediaWidth - (float)kMarginPoints) * (float)R / 72.0f + 0.5f;
        const float fh = (lpJob->MaxMediaHeight - (float)kMarginPoints) * (float)R / 72.0f + 0.5f;
        const float cap = (float)kMaxPageBytes;
        *width = fw > 0.0f ? (fw < cap ? (uint64_t)fw : (uint64_t)cap) : 0;
        *height = fh > 0.0f ? (fh < cap ? (uint64_t)fh : (uint64_t)cap) : 0;
    } else {
        *width = PrintableExtentPixels(H.PageSize[0], R);
        *height = PrintableExtentPixels(H.PageSize[1], R);
    }
    if (NeedCrop == 2) {
        DbgMessage("DoWholePage", "width = %d", (int)*width);
        DbgMessage("DoWholePage", "height = %d", (int)*height);
    }
}

// Places the page at the top left of a new white page of W32 x H32 pixels a
// plane: the right and bottom beyond the printable size are cut off, what is
// missing stays white. A page that already has that size (the crop of a
// full-bleed page at the printer's resolution) stays where it is.
BOOL PlaceOnPage(JobInfo *lpJob, const PageLayout &lay, uint64_t W32, uint64_t H32)
{
    const uint64_t L = lay.oneBit ? W32 / 8u : W32;
    const uint64_t planeBytes = L * H32;
    const bool bPlaced = lay.width == W32 && lay.planeHeight == H32 && lay.stride == L;
    if (W32 > kMaxPageBytes || H32 > kMaxPageBytes || planeBytes * lay.planes > kMaxPageBytes) {
        DbgMessage("DoWholePage", "page of %d x %d too large", (int)W32, (int)H32);
        return FALSE;
    }
    if (bPlaced) {
        DbgMessage("DoWholePage", "page_width = %d", (int)lpJob->page_width);
        DbgMessage("DoWholePage", "page_height = %d", (int)lpJob->page_height);
        lpJob->pagesize = (DWORD)(planeBytes * lay.planes);
        DbgMessage("DoWholePage", "page_width = %d", (int)lpJob->page_width);
        DbgMessage("DoWholePage", "page_height = %d", (int)lpJob->page_height);
        return TRUE;
    }
    BYTE *trg = static_cast<BYTE *>(malloc(planeBytes * lay.planes));
    if (!trg)
        return FALSE;
    memset(trg, 0xFF, planeBytes * lay.planes);
    DbgMessage("DoWholePage", "page_width = %d", (int)lpJob->page_width);
    DbgMessage("DoWholePage", "page_height = %d", (int)lpJob->page_height);
    const uint64_t lines = H32 < lay.planeHeight ? H32 : lay.planeHeight;
    const uint64_t count = W32 < lay.width ? W32 : lay.width;
    CopyWindow(trg, L, H32, lpJob->lpbuf.load(), lay, 0, 0, count, lines);
    free(lpJob->lpbuf.load());
    lpJob->lpbuf.store(trg);
    lpJob->linebyte = (DWORD)L;
    lpJob->page_width = (DWORD)W32;
    lpJob->page_height = (DWORD)(H32 * lay.planes);
    lpJob->pagesize = (DWORD)(planeBytes * lay.planes);
    DbgMessage("DoWholePage", "page_width = %d", (int)lpJob->page_width);
    DbgMessage("DoWholePage", "page_height = %d", (int)lpJob->page_height);
    return TRUE;
}

} // namespace

BOOL DoWholePage(JobInfo *lpJob)
{
    const cups_page_header2_t &page = lpJob->inheader;
    const cups_page_header2_t &H = PaperDecidingPage(lpJob->inheader, lpJob->DriverFeature, lpJob->config);
    // DoScaling left the page at the job's resolution.
    const uint64_t R = PlacementResolution(lpJob);
    BOOL rc = FALSE;
    PageLayout lay = {};

    DbgMessage("DoWholePage", "In");
    DbgMessage("DoWholePage", "SCALE1200 = %d", lpJob->SCALE1200);

    // NeedCrop 2: a page size the paper table does not offer.
    int NeedCrop = 2;
    if (FindPaperFormat(H.PageSize[0], H.PageSize[1], lpJob->config))
        NeedCrop = IsScaleKept(page) ? 0 : 1;
    DbgMessage("DoWholePage", "NeedCrop = %d", NeedCrop);

    uint64_t width, height;
    PrintableArea(lpJob, H, R, NeedCrop, &width, &height);

    uint64_t W32 = AlignUp32(width);
    uint64_t H32 = AlignUp32(height);
    if (W32 == 0)
        W32 = 32;
    if (H32 == 0)
        H32 = 32;
    DbgMessage("DoWholePage", "alignment width = %d", (int)W32);
    DbgMessage("DoWholePage", "alignment height = %d", (int)H32);
    // What lies beyond width x height is padding, which negative print
    // leaves blank.
    lpJob->printable_width = (DWORD)(width < W32 ? width : W32);
    lpJob->printable_height = (DWORD)(height < H32 ? height : H32);

    if (ReadLayout(lpJob, &lay, "DoWholePage"))
        rc = PlaceOnPage(lpJob, lay, W32, H32);

    DbgMessage("DoWholePage", "out, rc = %d", rc);
    return rc;
}

GeometryResult GeometryPass(JobInfo *lpJob, const char *tag)
{
    ImageCrop(lpJob);
    const ScaleOutcome scaled = ScalePage(lpJob);
    if (scaled != SCALE_OK) {
        DbgMessage(tag, "DoScaling fail!");
        return scaled == SCALE_NO_MEMORY ? GEOMETRY_NO_MEMORY : GEOMETRY_SCALE_FAILED;
    }
    if (!DoWholePage(lpJob)) {
        // Without its placement the page has neither the printable size nor
        // aligned lines: it is not sent as it is.
        DbgMessage(tag, "DoWholePage fail!");
        return GEOMETRY_PLACE_FAILED;
    }
    return GEOMETRY_DONE;
}

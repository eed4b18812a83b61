// Raster intake: checks a page header, claims the page's slot in the ring,
// reads the page's pixels line by line from the CUPS raster stream into the
// slot, and starts the page's image thread.
//
// Pixel conventions after intake, whatever the raster's colour space:
//   8-bit gray: 0 = black, 255 = white (K rasters are inverted while copied);
//   1-bit:      1 = white, 0 = black, padding white (K rasters inverted);
//   24/32-bit:  255 = full intensity, as the raster has it.
//
// A 1-bit raster stays 1-bit only when nothing resamples it (600 dpi, or 1200
// dpi on a printer that prints 1200 dpi; no user scale; no zero-edge shrink);
// the image thread then fits it at bit level and does not screen it. Any other
// 1-bit page is expanded to 8-bit gray (0 / 255) while read, and takes the
// gray path: geometry on the main thread, then halftoning.
#include "color_convert.h"
#include "debug_log.h"
#include "image_gate.h"
#include "image_thread.h"
#include "job_control.h"
#include "job_info.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "page_geometry.h"
#include "page_intake.h"
#include "paper_table.h"
#include "pjl_job_header.h"
#include "printer_features.h"
#include "raster_input.h"
#include "raster_options.h"
#include "slot_handover.h"
#include "win_helpers.h"
#include "sheet_plan.h"
#include "wait_periods.h"
#include "cancel_flag.h"
#include "job_config.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

// A page buffer of tens of megabytes is written once, line by line, right
// after it is allocated; faulted in 4 KB at a time that costs thousands of
// page faults per page, most felt on the first pages of a job, before the
// heap holds freed pages to reuse. Where the system leaves large pages to
// the program's choice, the buffer asks for them (2 MB, whole ones only).
void AdviseLargePages(void *buffer, size_t size)
{
    constexpr uintptr_t kLargePage = 2u << 20;
    if (!buffer || size < 2 * kLargePage)
        return;
    const uintptr_t start = ((uintptr_t)buffer + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = ((uintptr_t)buffer + size) & ~(kLargePage - 1);
    if (end > start)
        madvise((void *)start, end - start, MADV_HUGEPAGE);
}

// Documented input limits. 24000 pixels per side hold the largest paper the
// printers take at 1200 dpi whole (Tabloid's 1224 points are 20400 lines,
// A3 is 14033 x 19850) with room; 14400 points (200 inches) is the
// largest page size the raster format's producers use. Every buffer that a
// page can make the pipeline allocate (intake, colour planes, zero-edge
// shrink, the printable page, the page resampled to 600 dpi and the user's
// scale) must stay below kMaxPageBytes, so that the slot's 32-bit size fields
// and the block's tail room never overflow. The scale itself has no separate
// limit: the size of the page it makes is what is checked.
constexpr DWORD kMaxPixelsPerSide = 24000;
constexpr DWORD kMinResolution = 75;
constexpr DWORD kMaxResolution = 2400;
constexpr DWORD kMaxPageSizePt = 14400;


// One 1-bit byte (1 = white) as eight gray bytes (255 = white).
constexpr std::array<std::array<BYTE, 8>, 256> MakeExpandTable()
{
    std::array<std::array<BYTE, 8>, 256> t{};
    for (int v = 0; v < 256; ++v)
        for (int bit = 0; bit < 8; ++bit)
            t[v][bit] = (v & (0x80 >> bit)) ? 255 : 0;
    return t;
}
constexpr std::array<std::array<BYTE, 8>, 256> kExpand1To8 = MakeExpandTable();

BOOL Fail(char *reason, size_t reasonSize, const char *fmt, unsigned a, unsigned b = 0)
{
    if (reason && reasonSize)
        snprintf(reason, reasonSize, fmt, a, b);
    return FALSE;
}

BOOL IsGraySpace(unsigned cs)
{
    return cs == CUPS_CSPACE_W || cs == CUPS_CSPACE_SW || cs == CUPS_CSPACE_K;
}

// Whether a 1-bit page can stay 1-bit: nothing will resample it.
BOOL KeepBilevel(const JobInfo *lpJob)
{
    const cups_page_header2_t &h = lpJob->inheader;
    // Kept when the page already has the resolution it is placed at (the
    // job's, as DoScaling and DoWholePage take it).
    const BOOL resolutionKept = h.HWResolution[0] == PlacementResolution(lpJob) ? TRUE : FALSE;
    const BOOL scaleKept = IsScaleKept(h) ? TRUE : FALSE;
    const BOOL shrunk =
        (IsZeroEdgePage(h) && h.ImagingBoundingBox[0] == 0 && h.ImagingBoundingBox[1] == 0) ? TRUE : FALSE;
    return resolutionKept && scaleKept && !shrunk;
}

// Bytes of [p, p + n) other than 0xFF: the ink of a gray or colour raster.
// Eight bytes at a time: in the complement of a word a byte is non-zero
// exactly where the page byte is not 0xFF, and ((x & 0x7F..) + 0x7F..) | x
// has the top bit of each such byte set. The bits gather in byte lanes, which
// are added up before one can overflow.
DWORD CountInkBytes(const BYTE *p, size_t n)
{
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
    DWORD count = 0;
    size_t i = 0;
    while (n - i >= 8) {
        const size_t words = std::min<size_t>((n - i) / 8, 255);
        uint64_t lanes = 0;
        for (size_t w = 0; w < words; ++w, i += 8) {
            uint64_t v;
            memcpy(&v, p + i, sizeof(v));
            const uint64_t x = ~v;
            lanes += ((((x & kLow7) + kLow7) | x) & kHigh) >> 7;
        }
        lanes = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
        count += (DWORD)((lanes * 0x0001000100010001ull) >> 48);
    }
    for (; i < n; ++i)
        count += p[i] != 0xFF;
    return count;
}

} // namespace

void ReportNoMemory(const JobInfo *lpJob)
{
    fprintf(stderr, "ERROR: Not enough memory for page %u\n", (unsigned)lpJob->PageIndex + 1);
    // The job cannot be printed whole: it fails and ends with the cancel
    // trailer, so the printer discards it instead of printing it without the
    // page.
    FailJob();
    gCancelJob.store(1);
}

namespace {

// The pixel format: bits per colour and pixel, colour space and order, and
// the line length they give.
BOOL CheckPixelFormat(const cups_page_header2_t *h, char *reason, size_t reasonSize)
{
    const unsigned W = h->cupsWidth;
    const unsigned bpc = h->cupsBitsPerColor, bpp = h->cupsBitsPerPixel, cs = HeaderNumber(h->cupsColorSpace);
    switch (bpp) {
    case 1:
    case 8:
        if (!IsGraySpace(cs))
            return Fail(reason, reasonSize, "cupsColorSpace %u does not fit cupsBitsPerPixel %u", cs, bpp);
        if (bpc != bpp)
            return Fail(reason, reasonSize, "cupsBitsPerColor %u does not fit cupsBitsPerPixel %u", bpc, bpp);
        break;
    case 24:
        if (cs != CUPS_CSPACE_RGB && cs != CUPS_CSPACE_SRGB && cs != CUPS_CSPACE_ADOBERGB)
            return Fail(reason, reasonSize, "cupsColorSpace %u does not fit cupsBitsPerPixel %u", cs, bpp);
        if (bpc != 8)
            return Fail(reason, reasonSize, "cupsBitsPerColor %u does not fit cupsBitsPerPixel %u", bpc, bpp);
        if (HeaderNumber(h->cupsColorOrder) != CUPS_ORDER_CHUNKED)
            return Fail(reason, reasonSize, "cupsColorOrder %u is not supported for colour",
                        HeaderNumber(h->cupsColorOrder));
        break;
    case 32:
        if (cs != CUPS_CSPACE_RGBA && cs != CUPS_CSPACE_RGBW)
            return Fail(reason, reasonSize, "cupsColorSpace %u does not fit cupsBitsPerPixel %u", cs, bpp);
        if (bpc != 8)
            return Fail(reason, reasonSize, "cupsBitsPerColor %u does not fit cupsBitsPerPixel %u", bpc, bpp);
        if (HeaderNumber(h->cupsColorOrder) != CUPS_ORDER_CHUNKED)
            return Fail(reason, reasonSize, "cupsColorOrder %u is not supported for colour",
                        HeaderNumber(h->cupsColorOrder));
        break;
    default:
        return Fail(reason, reasonSize, "cupsBitsPerPixel %u is not supported", bpp);
    }

    const uint64_t expectedBpl = ((uint64_t)W * bpp + 7) / 8;
    if (h->cupsBytesPerLine != expectedBpl)
        return Fail(reason, reasonSize, "cupsBytesPerLine %u, expected %u", h->cupsBytesPerLine,
                    (unsigned)expectedBpl);
    return TRUE;
}

// Sizes of the buffers the page can make the pipeline allocate.
BOOL CheckBufferSizes(const cups_page_header2_t *h, char *reason, size_t reasonSize)
{
    const unsigned W = h->cupsWidth, H = h->cupsHeight;
    const unsigned bpp = h->cupsBitsPerPixel;
    const unsigned X = h->HWResolution[0];
    // In 64 bits. Planes: a colour two-plane page doubles every buffer.
    const uint64_t planes = (bpp > 8 && IsTwoPlanePage(*h)) ? 2 : 1;
    const uint64_t alignedW = AlignUp32(W), alignedH = AlignUp32(H);
    // Intake (a 1-bit page may be expanded to 8 bits).
    const uint64_t intakeBytes = alignedW * (bpp < 8 ? 8 : bpp) / 8 * alignedH * planes;
    // Shrink target of the zero-edge mode: 100 extra lines.
    const uint64_t shrinkBytes = alignedW * (alignedH + 100) * planes;
    // The printable page at the resolution the printer prints (at least 600).
    const uint64_t R = X < 600 ? 600 : X;
    const uint64_t fitW = AlignUp32((uint64_t)h->PageSize[0] * R / 72);
    const uint64_t fitH = AlignUp32((uint64_t)h->PageSize[1] * R / 72);
    const uint64_t fitBytes = fitW * fitH * planes;
    // The resampled page: rescale to 600 dpi and the user's scale, applied
    // to the larger of the raster and the page at the raster's resolution.
    const uint64_t scale = (h->cupsInteger[kRasterScaling] == 0) ? 100 : h->cupsInteger[kRasterScaling];
    const uint64_t ratio = X < 600 ? scale * 600 / X : scale;
    const uint64_t srcW = std::max(alignedW, AlignUp32((uint64_t)h->PageSize[0] * X / 72));
    const uint64_t srcH = std::max(alignedH, AlignUp32((uint64_t)h->PageSize[1] * X / 72));
    // Each side is bounded before the product, so nothing wraps in 64 bits.
    const uint64_t scaledW = srcW * ratio / 100 + 1;
    const uint64_t scaledH = srcH * ratio / 100 + 1;
    const BOOL scaledTooLarge = (scaledW > kMaxPageBytes || scaledH > kMaxPageBytes ||
                                 scaledW * scaledH * planes > kMaxPageBytes)
                                    ? TRUE
                                    : FALSE;

    if (intakeBytes > kMaxPageBytes)
        return Fail(reason, reasonSize, "page of %u x %u pixels is too large", W, H);
    if (shrinkBytes > kMaxPageBytes || fitBytes > kMaxPageBytes)
        return Fail(reason, reasonSize, "PageSize %u x %u is too large at this resolution", h->PageSize[0],
                    h->PageSize[1]);
    if (scaledTooLarge)
        return Fail(reason, reasonSize, "scaled page too large (scale %u%%, resolution %u)", (unsigned)scale, X);
    return TRUE;
}

} // namespace

BOOL ValidateRasterHeader(const cups_page_header2_t *h, const QueuePaper &paper, char *reason, size_t reasonSize)
{
    if (reason && reasonSize)
        reason[0] = 0;
    if (!h)
        return Fail(reason, reasonSize, "no page header", 0);

    const unsigned W = h->cupsWidth, H = h->cupsHeight;
    const unsigned bpc = h->cupsBitsPerColor;

    if (W < 1 || W > kMaxPixelsPerSide)
        return Fail(reason, reasonSize, "cupsWidth %u out of range 1..%u", W, kMaxPixelsPerSide);
    if (H < 1 || H > kMaxPixelsPerSide)
        return Fail(reason, reasonSize, "cupsHeight %u out of range 1..%u", H, kMaxPixelsPerSide);
    if (bpc == 16)
        return Fail(reason, reasonSize, "cupsBitsPerColor %u is not supported", bpc);
    if (bpc != 1 && bpc != 8)
        return Fail(reason, reasonSize, "cupsBitsPerColor %u is not supported", bpc);

    if (!CheckPixelFormat(h, reason, reasonSize))
        return FALSE;

    // The geometry takes the horizontal resolution for both directions, so
    // a page with two different resolutions would come out stretched.
    const unsigned X = h->HWResolution[0];
    if (X < kMinResolution || X > kMaxResolution)
        return Fail(reason, reasonSize, "HWResolution[0] %u out of range %u..2400", X, kMinResolution);
    if (h->HWResolution[1] != X)
        return Fail(reason, reasonSize, "HWResolution %u x %u: both must be equal", X, h->HWResolution[1]);

    if (h->PageSize[0] < 1 || h->PageSize[0] > kMaxPageSizePt)
        return Fail(reason, reasonSize, "PageSize[0] %u out of range 1..%u", h->PageSize[0], kMaxPageSizePt);
    if (h->PageSize[1] < 1 || h->PageSize[1] > kMaxPageSizePt)
        return Fail(reason, reasonSize, "PageSize[1] %u out of range 1..%u", h->PageSize[1], kMaxPageSizePt);

    if (!CheckBufferSizes(h, reason, reasonSize))
        return FALSE;
    return PageFitsQueuePaper(h, paper, reason, reasonSize);
}

BOOL PageFitsQueuePaper(const cups_page_header2_t *h, const QueuePaper &paper, char *reason, size_t reasonSize)
{
    if (!(paper.width > 0 && paper.height > 0))
        return TRUE;
    // The bound on each side, in points: the paper's side times the
    // allowance, shorter with shorter and longer with longer, so that a page
    // in landscape is measured as the paper turned.
    const double limShort = std::min<double>(paper.width, paper.height) * kPaperAllowance;
    const double limLong = std::max<double>(paper.width, paper.height) * kPaperAllowance;
    auto within = [&](double a, double b, double factor) {
        return std::min(a, b) <= limShort * factor && std::max(a, b) <= limLong * factor;
    };
    auto fail = [&](const char *fmt, double a, double b) {
        if (reason && reasonSize)
            snprintf(reason, reasonSize, fmt, a, b, (double)paper.width, (double)paper.height);
        return FALSE;
    };

    // The paper the page is for.
    if (!within(h->PageSize[0], h->PageSize[1], 1.0))
        return fail("PageSize %.0f x %.0f points is far larger than the queue's largest paper (%.0f x %.0f points)",
                    h->PageSize[0], h->PageSize[1]);
    // The raster's extent: at its own resolution, but at no more than the
    // finest one the filter takes (a finer raster must not carry more pixels
    // than the paper holds at that resolution). Its pixels are what
    // the intake, geometry and screening buffers hold.
    const unsigned X = h->HWResolution[0];
    const double perPoint = (double)std::min(X, kFinestRasterDpi) / 72.0;
    const double rasterW = h->cupsWidth / perPoint, rasterH = h->cupsHeight / perPoint;
    if (!within(rasterW, rasterH, 1.0))
        return fail("raster of %.0f x %.0f points (at up to 2400 dpi) is far larger than the queue's largest paper "
                    "(%.0f x %.0f points)",
                    rasterW, rasterH);
    // The page the user's scale makes of it (the filter's own fitting only
    // scales down).
    const double scale = h->cupsInteger[kRasterScaling] == 0 ? 100.0 : (double)h->cupsInteger[kRasterScaling];
    const double scaledW = std::max<double>(rasterW, h->PageSize[0]) * scale / 100.0;
    const double scaledH = std::max<double>(rasterH, h->PageSize[1]) * scale / 100.0;
    if (!within(scaledW, scaledH, kLargestUserScale / 100.0))
        return fail("scaled page of %.0f x %.0f points is far larger than the queue's largest paper "
                    "(%.0f x %.0f points)",
                    scaledW, scaledH);
    return TRUE;
}

namespace {

const char *const kIntakeTag = "GetCUPSPageDataEx";

// Sizes the slot's page (32-aligned, white padding right and bottom) and
// allocates it and a line buffer. `bExpand`: a 1-bit raster read into an
// 8-bit page. Returns FALSE (the user told) when memory is short.
BOOL AllocatePage(JobInfo *lpJob, BOOL bExpand, BYTE **line, BYTE **page)
{
    const cups_page_header2_t &hdr = lpJob->inheader;
    const unsigned pageBpp = bExpand ? 8 : hdr.cupsBitsPerPixel;
    lpJob->page_width = (DWORD)AlignUp32(hdr.cupsWidth);
    lpJob->page_height = (DWORD)AlignUp32(hdr.cupsHeight);
    DbgMessage(kIntakeTag, "page_width = %d", (int)lpJob->page_width);
    DbgMessage(kIntakeTag, "page_height = %d", (int)lpJob->page_height);
    lpJob->linebyteLeft = lpJob->page_width - hdr.cupsWidth;
    lpJob->linebyte = pageBpp * lpJob->page_width / 8;
    DbgMessage(kIntakeTag, "lpJob->linebyte = %d", (int)lpJob->linebyte);
    // Bounded by the header check.
    lpJob->pagesize = lpJob->linebyte * lpJob->page_height;

    *line = (BYTE *)malloc(hdr.cupsBytesPerLine);
    *page = (BYTE *)malloc(lpJob->pagesize);
    AdviseLargePages(*page, lpJob->pagesize);
    lpJob->lpbuf.store(*page, std::memory_order_relaxed);
    DbgMessage(kIntakeTag, "pagesize = %d bytes", (int)lpJob->pagesize);
    DbgMessage(kIntakeTag, "page_width = %d", (int)lpJob->page_width);
    if (!*page || !*line) {
        DbgMessage(kIntakeTag, "malloc error");
        ReportNoMemory(lpJob);
        return FALSE;
    }
    return TRUE;
}

// The raster's line format as it was before the slot's header was turned
// into the page's (a widened 1-bit raster).
struct RasterLines {
    unsigned bpp;   // bits per pixel of the raster
    unsigned bpl;   // bytes per raster line
    BOOL bInvert;   // black is 1 (K colour space): inverted to white is 1
    BOOL bExpand;   // each 1-bit line widened to 8-bit gray
};

// Reads the page's lines into the page buffer, white-padded, and counts its
// non-white bytes. Returns FALSE when the raster ends inside the page (told
// to the user, the job failed) or a cancel cut the read short.
BOOL ReadPageLines(JobInfo *lpJob, const RasterLines &raster, BYTE *line, BYTE *page, DWORD *BlackDot)
{
    const cups_page_header2_t &hdr = lpJob->inheader;
    DbgMessage(kIntakeTag, "App data");
    // Padding bits of the last byte of a 1-bit line are forced white.
    const unsigned tailBits = hdr.cupsWidth % 8;
    const BYTE padMask = (raster.bpp == 1 && tailBits) ? (BYTE)(0xFF >> tailBits) : 0;
    const BYTE xorMask = raster.bInvert ? 0xFF : 0x00;
    const unsigned rasterBpl = raster.bpl;
    // Bytes of a page line that the raster line fills; the rest of the line
    // is white padding.
    const size_t filled = raster.bExpand ? (size_t)rasterBpl * 8 : rasterBpl;
    const size_t linebyte = lpJob->linebyte;
    DWORD count = 0;
    for (unsigned y = 0; y < hdr.cupsHeight; ++y) {
        BYTE *row = page + (size_t)y * linebyte;
        // A line that is not widened is read straight into the page.
        BYTE *in = raster.bExpand ? line : row;
        unsigned got = cupsRasterReadPixels(lpJob->inras, in, rasterBpl);
        if (got != rasterBpl) {
            if (RasterInputCancelled(lpJob->inras)) {
                // A wait for the page's data ended on the job's cancel: the
                // raster did not end, the job was cancelled.
                DbgMessage(kIntakeTag, "job cancelled while page %d was read, at line %u of %u",
                           (int)lpJob->PageIndex, y, hdr.cupsHeight);
                return FALSE;
            }
            // A raster that ends inside the page: the page is not printed
            // from partial data.
            DbgMessage(kIntakeTag, "raster ends in page %d at line %u of %u (%u of %u bytes)",
                       (int)lpJob->PageIndex, y, hdr.cupsHeight, got, rasterBpl);
            fprintf(stderr, "ERROR: The raster data ends inside page %u\n", (unsigned)lpJob->PageIndex + 1);
            MarkRasterCut(lpJob->inras);
            // A read that a cancel cut short is no fault of the raster.
            if (!gCancelJob.load())
                FailJob();
            return FALSE;
        }
        if (xorMask)
            for (unsigned i = 0; i < rasterBpl; ++i)
                in[i] ^= xorMask;
        if (padMask)
            in[rasterBpl - 1] |= padMask;
        if (raster.bExpand) {
            for (unsigned i = 0; i < rasterBpl; ++i)
                memcpy(row + (size_t)i * 8, kExpand1To8[line[i]].data(), 8);
        }
        memset(row + filled, 0xFF, linebyte - filled);
        // The page's count of non-white bytes, taken while the line is at
        // hand; the padding is white and adds nothing.
        count += CountInkBytes(row, filled);
    }
    // The padding lines at the bottom.
    const size_t readBytes = (size_t)hdr.cupsHeight * linebyte;
    memset(page + readBytes, 0xFF, lpJob->pagesize - readBytes);
    *BlackDot = count;
    DbgMessage(kIntakeTag, "Black dot = %d", (int)count);
    return TRUE;
}

// A colour page: split into black and red planes on request, then gray.
BOOL ColourToGray(JobInfo *lpJob)
{
    if (IsTwoPlanePage(lpJob->inheader) && !Page_24BitProcessRedColor(lpJob)) {
        DbgMessage(kIntakeTag, "Page_24BitProcessRedColor fail!");
        ReportNoMemory(lpJob);
        return FALSE;
    }
    if (!ImageToGray(lpJob)) {
        DbgMessage(kIntakeTag, "ImageToGray fail!");
        ReportNoMemory(lpJob);
        return FALSE;
    }
    return TRUE;
}

// From here on the slot holds an 8-bit gray page.
void WidenHeaderToGray(cups_page_header2_t *hdr)
{
    DbgMessage(kIntakeTag, "1-bit page resampled: read as 8-bit gray");
    hdr->cupsBitsPerColor = 8;
    hdr->cupsBitsPerPixel = 8;
    hdr->cupsBytesPerLine = hdr->cupsWidth;
    hdr->cupsColorSpace = CUPS_CSPACE_W;
    hdr->cupsNumColors = 1;
}

} // namespace

BOOL GetCUPSPageDataEx(JobInfo *lpJob, int blank, DWORD *BlackDot)
{
    const char *const kTag = kIntakeTag;
    const DWORD tick = GetTickCount();
    BOOL bOk = TRUE;
    BYTE *line = nullptr;
    BYTE *page = nullptr;
    char reason[160];
    cups_page_header2_t &hdr = lpJob->inheader;

    const QueuePaper paper = lpJob->config ? lpJob->config->queuePaper : QueuePaper{0, 0};
    if (!ValidateRasterHeader(&hdr, paper, reason, sizeof(reason))) {
        DbgMessage(kTag, "page %d header rejected: %s", (int)lpJob->PageIndex, reason);
        fprintf(stderr, "ERROR: Unsupported raster page %u: %s\n", (unsigned)lpJob->PageIndex + 1, reason);
        // A page the job cannot take fails the job as a refusal in the page
        // loop does: the header check here sees the page at the scale the
        // job fitted it to, which the page loop's check had not seen. The
        // cancel trailer tells the printer to discard the pages before it.
        FailJob();
        gCancelJob.store(1);
        bOk = FALSE;
    }

    RasterLines raster{};
    raster.bpp = hdr.cupsBitsPerPixel;
    raster.bpl = hdr.cupsBytesPerLine;
    raster.bInvert = HeaderNumber(hdr.cupsColorSpace) == CUPS_CSPACE_K ? TRUE : FALSE;
    raster.bExpand = FALSE;

    if (bOk) {
        raster.bExpand = (raster.bpp == 1 && !KeepBilevel(lpJob)) ? TRUE : FALSE;
        bOk = AllocatePage(lpJob, raster.bExpand, &line, &page);
    }
    if (bOk) {
        // A page read from the raster gets its white padding line by line;
        // nothing is read for an inserted blank page.
        if (blank)
            memset(page, 0xFF, lpJob->pagesize);
        if (raster.bExpand)
            WidenHeaderToGray(&hdr);
    }
    if (bOk && !blank)
        bOk = ReadPageLines(lpJob, raster, line, page, BlackDot);
    if (bOk && raster.bpp > 8)
        bOk = ColourToGray(lpJob);

    // First geometry pass for gray and colour pages. A page that fails here
    // gets no image thread, so no later step reports it: a refused scale has
    // been told to the user, a want of memory and a DoWholePage failure are
    // told here as a want of memory (the header check above bounds the page
    // DoWholePage allocates).
    if (bOk && hdr.cupsBitsPerPixel >= 8) {
        const GeometryResult geometry = GeometryPass(lpJob, kTag);
        if (geometry == GEOMETRY_PLACE_FAILED || geometry == GEOMETRY_NO_MEMORY)
            ReportNoMemory(lpJob);
        if (geometry == GEOMETRY_DONE)
            SlotSetFlags(lpJob, SLOT_PASS1_DONE);
        else
            bOk = FALSE;
    }

    free(line);
    if (!bOk) {
        // No image thread will run for this slot: release what it holds.
        free(lpJob->lpbuf.load(std::memory_order_relaxed));
        lpJob->lpbuf.store(nullptr, std::memory_order_release);
    }
    DbgMessage(kTag, "get CUPS data using %f sec, rc = %d", TickDiff(GetTickCount(), tick) / 1000.0, bOk);
    return bOk;
}

namespace {

const char *const kSendTag = "SendOnePage";

// The slot that takes page `page`: it frees when the output thread has
// written its previous page. Waits for the image gate first: reading the
// page is work on a processor, done when the gate lets the next page be read
// (a free processor, or one page ahead once the job's first page is done).
JobInfo *WaitForFreeSlot(JobShared *shared, DWORD page)
{
    int slots = shared->maxThread.load();
    if (slots < 1 || slots > MAX_PAGE_SLOTS)
        slots = 1;
    const DWORD index = page % (DWORD)slots;
    JobInfo *slot = &shared->ring[index];
    DbgMessage(kSendTag, "start page %d / index %d!", (int)page, (int)index);

    ImageGateWaitForProcessor();

    while (!SlotIsFree(slot)) {
        DbgMessage(kSendTag, "wait buffer index %d!", (int)index);
        DbgMessage(kSendTag, "lpbuf = %p!", (void *)SlotBuffer(slot));
        DbgMessage(kSendTag, "flag = %d!", (int)slot->flag.load(std::memory_order_acquire));
        // Woken when the output thread frees a slot; after a cancel the
        // pages in flight end quickly and free theirs.
        WaitForWake(WAKE_MAIN, kSlotPollMs);
    }
    DbgMessage(kSendTag, "using buffer index %d!", (int)index);
    slot->PageThreadId = 0;
    DbgMessage(kSendTag, "end search buffer index %d!", (int)index);
    return slot;
}

// Fills a free slot with what the page's processing needs; the main thread
// owns it until the image thread starts.
void FillSlot(JobInfo *slot, DWORD page, const cups_page_header2_t &inheader, cups_raster_t *inras,
              float MaxMediaWidth, float MaxMediaHeight, DWORD DriverFeature, const PrinterCapability &PrnCapInfo,
              const char *jobID, const JobConfig *config)
{
    // Paper code; bit 7 asks for the 90-degree turn (A3 engines only).
    const int paperCode = PagePaperCode(inheader, DriverFeature, config);
    CopyText(slot->jobID, sizeof(slot->jobID), jobID ? jobID : "");
    slot->inras = inras;
    slot->PageIndex = page;
    slot->inheader = inheader;
    if (IsTwoPlanePage(slot->inheader) && slot->inheader.cupsBitsPerPixel <= 8) {
        // A gray page has no red to split off: it prints as one plane.
        DbgMessage(kSendTag, "ColorMode 1 on a %d-bit page, printed as one plane",
                   (int)slot->inheader.cupsBitsPerPixel);
        slot->inheader.cupsInteger[kRasterColorMode] = 0;
    }
    slot->lpbuf.store(nullptr, std::memory_order_relaxed);
    SlotClaim(slot);
    slot->Rotate90 = (paperCode & 0x80) ? 1 : 0;
    slot->Feature[0] = PrnCapInfo.Feature[0];
    slot->Feature[1] = PrnCapInfo.Feature[1];
    slot->MaxMediaWidth = MaxMediaWidth;
    slot->MaxMediaHeight = MaxMediaHeight;
    slot->DriverFeature = DriverFeature;
    slot->SCALE1200 = (PrnCapInfo.Feature[1] & CAP1_1200) ? 0 : 1;
    slot->config = config;
    slot->JobResolution = config ? config->resolution : 0;
    slot->CompressSize = 0;
    slot->blackDots = 0;
    slot->outLen = 0;
}

// Starts the page's image thread (detached); without a thread to be had the
// page is processed here, with the same steps.
void StartImageThread(JobInfo *slot)
{
    pthread_attr_t attr;
    pthread_t tid = 0;
    slot->ImageTicket = ImageGateTicket();
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        rc = pthread_create(&tid, &attr, ImageProcThread, slot);
        pthread_attr_destroy(&attr);
    }
    if (rc == 0) {
        slot->PageThreadId = tid;
        DbgMessage(kSendTag, "pthread_create, page thread id = %lu", (unsigned long)tid);
    } else {
        DbgMessage(kSendTag, "pthread_create fail, rc = %d, page processed on this thread", rc);
        ImageGateEnter(slot->ImageTicket);
        ImageProcessPage(slot);
        ImageGateLeave();
    }
}

} // namespace

BOOL SendOnePage(JobShared *shared, DWORD *page, cups_page_header2_t inheader, cups_raster_t *inras,
                 float MaxMediaWidth, float MaxMediaHeight, DWORD DriverFeature,
                 const PrinterCapability &PrnCapInfo, const char *jobID, int blank, int RemoveBlankPage,
                 const JobConfig *config)
{
    const char *const kTag = kSendTag;
    DWORD BlackDot = 0;

    DbgMessage(kTag, "In, RemoveBlankPage = %d", RemoveBlankPage);
    JobInfo *slot = WaitForFreeSlot(shared, *page);
    FillSlot(slot, *page, inheader, inras, MaxMediaWidth, MaxMediaHeight, DriverFeature, PrnCapInfo, jobID, config);

    DbgMessage(kTag, "GetCUPSPageData start");
    if (!GetCUPSPageDataEx(slot, blank, &BlackDot)) {
        // No image thread will take the slot: it is free again (the intake
        // released the page buffer), so a blank back side that completes
        // the last sheet can still take it.
        DbgMessage(kTag, "GetCUPSPageData fail!");
        SlotRelease(slot);
        DbgMessage(kTag, "Out");
        return FALSE;
    }

    slot->linebyteLeft = slot->page_width - slot->inheader.cupsWidth;
    BOOL bDrop = FALSE;
    if (!blank && RemoveBlankPage) {
        DbgMessage(kTag, "Black dot = %d", (int)BlackDot);
        DbgMessage(kTag, "page = %d", (int)*page);
        SheetRequest sheets{};
        sheets.bDuplex = HeaderNumber(slot->inheader.Duplex) ? TRUE : FALSE;
        bDrop = DropAfterBlankBack(sheets, TRUE, BlackDot == 0 ? TRUE : FALSE);
    }
    if (bDrop) {
        // An empty page after an inserted blank back side takes no page
        // number; the next page reuses the slot.
        free(SlotBuffer(slot));
        SlotRelease(slot);
        DbgMessage(kTag, "skip blank page");
    } else {
        StartImageThread(slot);
        *page += 1;
    }
    LogTime(jobID ? jobID : "", "page done");
    DbgMessage(kTag, "Out");
    return TRUE;
}

void WaitForImageThreads(JobInfo *lpJob)
{
    // A slot whose image thread was started (PageThreadId set by the main
    // thread, the only one that writes or reads it) is waited for until it is
    // done or has been released by the output thread. Slots whose intake
    // failed never got a thread and are not waited for. After this returns no
    // image thread touches the ring, and the caller may free what the slots
    // still hold.
    DbgMessage("WaitForImageThreads", "In");
    for (int i = 0; i < MAX_PAGE_SLOTS; ++i) {
        JobInfo *slot = &lpJob[i];
        if (slot->PageThreadId == 0)
            continue;
        for (;;) {
            DWORD flag = slot->flag.load(std::memory_order_acquire);
            if (!(flag & SLOT_BUSY) || (flag & SLOT_DONE))
                break;
            DbgMessage("WaitForImageThreads", "image process page index %d not yet...", i);
            WaitForWake(WAKE_MAIN, kSlotPollMs);
        }
    }
    DbgMessage("WaitForImageThreads", "Out");
}

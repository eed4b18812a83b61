// ImageProcThread: the per-page image thread. It turns the page in its slot
// (as read, or already converted and fitted by the intake) into the printer's
// 1-bit page in its final orientation and, for one-plane pages, into the
// finished output block. Its last act is to mark the slot done; a page that
// failed on the way is marked done and failed, and keeps its unprocessed
// buffer, which the output thread frees without sending it.
//
// DisplayPageInfo writes the page's raster header to the debug log, driven by
// one table of labels and fields.
#include "border_quality.h"
#include "debug_log.h"
#include "halftone.h"
#include "image_gate.h"
#include "image_thread.h"
#include "job_info.h"
#include "kv_types.h"
#include "orientation.h"
#include "page_compress.h"
#include "page_geometry.h"
#include "page_intake.h"
#include "paper_table.h"
#include "printer_features.h"
#include "raster_options.h"
#include "slot_handover.h"
#include "toner_save.h"
#include "sheet_plan.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

enum class FieldKind { Text, Int, Int2, Int4, Float4 };

struct HeaderLine {
    const char *format;
    FieldKind kind;
    size_t offset;
};

#define HDR_AT(member) offsetof(cups_page_header2_t, member)

// The order and the texts of the header dump.
constexpr HeaderLine kHeaderLines[] = {
    {"MediaClass = \"%s\"", FieldKind::Text, HDR_AT(MediaClass)},
    {"MediaColor = \"%s\"", FieldKind::Text, HDR_AT(MediaColor)},
    {"MediaType = \"%s\"", FieldKind::Text, HDR_AT(MediaType)},
    {"OutputType = \"%s\"", FieldKind::Text, HDR_AT(OutputType)},
    {"AdvanceDistance = %d", FieldKind::Int, HDR_AT(AdvanceDistance)},
    {"AdvanceMedia = %d", FieldKind::Int, HDR_AT(AdvanceMedia)},
    {"Collate = %d", FieldKind::Int, HDR_AT(Collate)},
    {"cupsBitsPerColor = %d", FieldKind::Int, HDR_AT(cupsBitsPerColor)},
    {"cupsBitsPerPixel = %d", FieldKind::Int, HDR_AT(cupsBitsPerPixel)},
    {"cupsBytesPerLine = %d", FieldKind::Int, HDR_AT(cupsBytesPerLine)},
    {"cupsColorOrder = %d", FieldKind::Int, HDR_AT(cupsColorOrder)},
    {"cupsColorSpace = %d", FieldKind::Int, HDR_AT(cupsColorSpace)},
    {"cupsCompression = %d (Density)", FieldKind::Int, HDR_AT(cupsCompression)},
    {"cupsHeight = %d", FieldKind::Int, HDR_AT(cupsHeight)},
    {"cupsInteger[0] = %d (TonerSave)", FieldKind::Int, HDR_AT(cupsInteger[kRasterTonerSave])},
    {"cupsInteger[1] = %d (Invert)", FieldKind::Int, HDR_AT(cupsInteger[kRasterInvert])},
    {"cupsInteger[2] = %d (Mirror)", FieldKind::Int, HDR_AT(cupsInteger[kRasterMirror])},
    {"cupsInteger[3] = %d (zero edge)", FieldKind::Int, HDR_AT(cupsInteger[kRasterZeroEdge])},
    {"cupsInteger[4] = %d (ColorMode)", FieldKind::Int, HDR_AT(cupsInteger[kRasterColorMode])},
    {"cupsInteger[5] = %d (ColorLevel)", FieldKind::Int, HDR_AT(cupsInteger[kRasterColorLevel])},
    {"cupsInteger[6] = %d (timeout)", FieldKind::Int, HDR_AT(cupsInteger[kRasterTimeout])},
    {"cupsInteger[7] = %d (scaling)", FieldKind::Int, HDR_AT(cupsInteger[kRasterScaling])},
    {"cupsInteger[8] = %d (resolution)", FieldKind::Int, HDR_AT(cupsInteger[kRasterResolutionMode])},
    {"cupsInteger[10] = %d (Quality mode)", FieldKind::Int, HDR_AT(cupsInteger[kRasterQualityMode])},
    {"cupsInteger[11] = %d (Authentication mode)", FieldKind::Int, HDR_AT(cupsInteger[kRasterAuthMode])},
    {"cupsString[0] = %s (Savetofile)", FieldKind::Text, HDR_AT(cupsString[0])},
    {"cupsMediaType = %d (MediaType)", FieldKind::Int, HDR_AT(cupsMediaType)},
    {"cupsWidth = %d", FieldKind::Int, HDR_AT(cupsWidth)},
    {"CutMedia = %d", FieldKind::Int, HDR_AT(CutMedia)},
    {"Duplex = %d (Duplex)", FieldKind::Int, HDR_AT(Duplex)},
    {"HWResolution = [ %d %d ]", FieldKind::Int2, HDR_AT(HWResolution)},
    {"ImagingBoundingBox = [ %d %d %d %d ]", FieldKind::Int4, HDR_AT(ImagingBoundingBox)},
    {"cupsImagingBBox = [ %f %f %f %f ]", FieldKind::Float4, HDR_AT(cupsImagingBBox)},
    {"InsertSheet = %d", FieldKind::Int, HDR_AT(InsertSheet)},
    {"Jog = %d", FieldKind::Int, HDR_AT(Jog)},
    {"LeadingEdge = %d", FieldKind::Int, HDR_AT(LeadingEdge)},
    {"ManualFeed = %d", FieldKind::Int, HDR_AT(ManualFeed)},
    {"Margins = [ %d %d ]", FieldKind::Int2, HDR_AT(Margins)},
    {"MediaPosition = %d (Tray)", FieldKind::Int, HDR_AT(MediaPosition)},
    {"MediaWeight = %d", FieldKind::Int, HDR_AT(MediaWeight)},
    {"MirrorPrint = %d", FieldKind::Int, HDR_AT(MirrorPrint)},
    {"NegativePrint = %d", FieldKind::Int, HDR_AT(NegativePrint)},
    {"NumCopies = %d", FieldKind::Int, HDR_AT(NumCopies)},
    {"Orientation = %d", FieldKind::Int, HDR_AT(Orientation)},
    {"OutputFaceUp = %d", FieldKind::Int, HDR_AT(OutputFaceUp)},
    {"PageSize = [ %d %d ]", FieldKind::Int2, HDR_AT(PageSize)},
    {"Separations = %d", FieldKind::Int, HDR_AT(Separations)},
    {"TraySwitch = %d", FieldKind::Int, HDR_AT(TraySwitch)},
    {"Tumble = %d (Duplex)", FieldKind::Int, HDR_AT(Tumble)},
};

#undef HDR_AT

// Every numeric field of the header is a 4-byte unsigned or enum.
int IntAt(const BYTE *base, size_t offset)
{
    int v;
    memcpy(&v, base + offset, sizeof(v));
    return v;
}

double FloatAt(const BYTE *base, size_t offset)
{
    float v;
    memcpy(&v, base + offset, sizeof(v));
    return v;
}

// Replaces the slot's page image by `fresh`, freeing the old one.
void InstallBuffer(JobInfo *lpJob, BYTE *fresh)
{
    BYTE *old = lpJob->lpbuf.load(std::memory_order_relaxed);
    lpJob->lpbuf.store(fresh, std::memory_order_relaxed);
    free(old);
}

const char *const kPageTag = "ImageProcThread";

// Geometry (for pages the intake left as read, the 1-bit ones) and
// screening. A 1-bit raster page is already bilevel (1 = white): it is not
// screened a second time, and the edge filter does not apply to it. A page
// that fails here is marked failed, and the output thread tells the user.
BOOL PlaceAndScreen(JobInfo *lpJob)
{
    const char *const kTag = kPageTag;
    if (lpJob->flag.load(std::memory_order_acquire) & SLOT_PASS1_DONE) {
        DbgMessage(kTag, "pass 1 those process!");
    } else {
        const GeometryResult geometry = GeometryPass(lpJob, kTag);
        if (geometry == GEOMETRY_NO_MEMORY)
            ReportNoMemory(lpJob);
        if (geometry != GEOMETRY_DONE)
            return FALSE;
    }

    if (lpJob->inheader.cupsBitsPerPixel == 1) {
        DbgMessage(kTag, "bilevel page, no screening");
    } else if (lpJob->DriverFeature & DF_BORDER_FILTER) {
        if (!DoBorderQuality(lpJob)) {
            DbgMessage(kTag, "DoBorderQuality fail!");
            return FALSE;
        }
    } else if (!ApplyHalftone(lpJob)) {
        DbgMessage(kTag, "ApplyHalftone fail!");
        return FALSE;
    }
    return TRUE;
}

// Turns a long-edge duplex back side by 180 degrees, each plane by itself.
void TurnBackSide(JobInfo *lpJob, BOOL bTwoPlane)
{
    BYTE *buf = lpJob->lpbuf.load(std::memory_order_relaxed);
    if (bTwoPlane) {
        DWORD half = lpJob->page_height / 2;
        Transpose_1BPP180(buf, lpJob->linebyte, half);
        Transpose_1BPP180(buf + (size_t)lpJob->linebyte * half, lpJob->linebyte, half);
    } else {
        Transpose_1BPP180(buf, lpJob->linebyte, lpJob->page_height);
    }
}

// 90-degree turn (sizes the A3 engine takes turned). The printer reads the
// first half of a two-plane page's lines as the black plane and the second
// half as the red plane, so each plane is turned by itself and the turned
// planes stay stacked, black above red.
BOOL TurnQuarter(JobInfo *lpJob, BOOL bTwoPlane)
{
    const uint64_t planes = bTwoPlane ? 2 : 1;
    const uint64_t W = lpJob->page_width;
    const uint64_t H = lpJob->page_height / planes; // lines of one plane
    const uint64_t B = (H + 7) / 8;
    const uint64_t planeSize = B * W;
    const uint64_t size = planeSize * planes;
    BYTE *turned = (size > 0 && size <= kMaxPageBytes && H * planes == lpJob->page_height)
                       ? (BYTE *)malloc((size_t)size)
                       : nullptr;
    if (!turned) {
        DbgMessage(kPageTag, "alloc %llu bytes for 90 degree turn fail!", (unsigned long long)size);
        return FALSE;
    }
    const BYTE *src = lpJob->lpbuf.load(std::memory_order_relaxed);
    for (uint64_t p = 0; p < planes; ++p)
        MISC_1BPP90(src + p * H * lpJob->linebyte, turned + p * planeSize, (int64_t)lpJob->linebyte, (int64_t)B,
                    (int64_t)W, (int64_t)H);
    InstallBuffer(lpJob, turned);
    lpJob->linebyte = (DWORD)B;
    lpJob->page_width = (DWORD)H;
    lpJob->page_height = (DWORD)(W * planes);
    lpJob->pagesize = (DWORD)size;
    return TRUE;
}

// Two bits per pixel at resolution mode 2 on printers that take it. Toner
// saving thins runs of black pixels; packed pixels come in pairs (00, 10)
// that no thinning pattern matches, so a page that is packed is thinned
// before, while it still has one bit a pixel.
BOOL PackTwoBits(JobInfo *lpJob)
{
    const char *const kTag = kPageTag;
    if (IsTonerSavedByFilter(lpJob)) {
        DbgMessage(kTag, "apply toner saving before the 2-bit packing");
        Prnt_SimulateTonerSaving(lpJob);
    }
    const uint64_t n = (uint64_t)lpJob->linebyte * lpJob->page_height;
    BYTE *wide =
        (n > 0 && 2 * n <= kMaxPageBytes) ? Prnt_AdjustData(lpJob->lpbuf.load(std::memory_order_relaxed), (DWORD)n)
                                          : nullptr;
    if (!wide) {
        DbgMessage(kTag, "Prnt_AdjustData fail!");
        return FALSE;
    }
    InstallBuffer(lpJob, wide);
    lpJob->page_width = 2 * lpJob->page_width;
    lpJob->linebyte = 2 * lpJob->linebyte;
    lpJob->pagesize = lpJob->linebyte * lpJob->page_height;
    DbgMessage(kTag, "page_width = %d", (int)lpJob->page_width);
    DbgMessage(kTag, "linebyte = %d", (int)lpJob->linebyte);
    return TRUE;
}

// The page's whole processing; FALSE when the page failed.
BOOL ProcessPage(JobInfo *lpJob)
{
    const char *const kTag = kPageTag;
    const cups_page_header2_t &hdr = lpJob->inheader;
    const BOOL bTwoPlane = IsTwoPlanePage(hdr) ? TRUE : FALSE;

    DisplayPageInfo(&lpJob->inheader);
    DbgMessage(kTag, "cupsBitsPerPixel %d", (int)hdr.cupsBitsPerPixel);
    if (!PlaceAndScreen(lpJob))
        return FALSE;

    // From here on 1 = black (toner).
    DoNegative(lpJob, 0);
    // Negative print, on the page as placed (printable area at the top
    // left), before the turns and the mirror move it.
    if (hdr.cupsInteger[kRasterInvert] != 0)
        DoNegativePrint(lpJob);

    DbgMessage(kTag, "Tumble = %d", (int)HeaderNumber(hdr.Tumble));
    // Back sides of long-edge duplex sheets are turned on second-generation
    // printers that do not turn them themselves.
    if (IsTurnedSide(SheetRequestOf(hdr, lpJob->DriverFeature, lpJob->Feature, FALSE), lpJob->PageIndex))
        TurnBackSide(lpJob, bTwoPlane);

    if (hdr.cupsInteger[kRasterMirror] != 0)
        DoMirror(lpJob);

    if (lpJob->Rotate90 == 1 && !TurnQuarter(lpJob, bTwoPlane))
        return FALSE;

    if (IsTwoBitPage(lpJob) && !PackTwoBits(lpJob))
        return FALSE;

    // One-plane pages leave as finished blocks; two-plane pages are
    // compressed by the output thread.
    if (!bTwoPlane && !ImageCompress(lpJob)) {
        DbgMessage(kTag, "ImageCompress fail!");
        return FALSE;
    }
    return TRUE;
}

} // namespace

void DisplayPageInfo(const cups_page_header2_t *inheader)
{
    static const char *const kTag = "DisplayPageInfo";
    const BYTE *base = (const BYTE *)inheader;
    DbgMessage(kTag, "DisplayPageInfo In");
    for (const HeaderLine &line : kHeaderLines) {
        switch (line.kind) {
        case FieldKind::Text: {
            // Texts from the raster are not trusted to be terminated.
            char text[65];
            memcpy(text, base + line.offset, 64);
            text[64] = 0;
            DbgMessage(kTag, line.format, text);
            break;
        }
        case FieldKind::Int:
            DbgMessage(kTag, line.format, IntAt(base, line.offset));
            break;
        case FieldKind::Int2:
            DbgMessage(kTag, line.format, IntAt(base, line.offset), IntAt(base, line.offset + 4));
            break;
        case FieldKind::Int4:
            DbgMessage(kTag, line.format, IntAt(base, line.offset), IntAt(base, line.offset + 4),
                       IntAt(base, line.offset + 8), IntAt(base, line.offset + 12));
            break;
        case FieldKind::Float4:
            DbgMessage(kTag, line.format, FloatAt(base, line.offset), FloatAt(base, line.offset + 4),
                       FloatAt(base, line.offset + 8), FloatAt(base, line.offset + 12));
            break;
        }
    }
    DbgMessage(kTag, "DisplayPageInfo Out");
}

void ImageProcessPage(JobInfo *lpJob)
{
    const DWORD pageIndex = lpJob->PageIndex;

    DbgMessage("ImageProcThread", "image process thread page %d start", (int)pageIndex);
    if (!ProcessPage(lpJob)) {
        // No output block: the output thread drops the page and frees the
        // buffer the slot still holds.
        SlotSetFlags(lpJob, SLOT_FAILED);
    }
    // Last access to the slot.
    SlotMarkDone(lpJob);
    DbgMessage("ImageProcThread", "exit image process thread page %d", (int)pageIndex);
}

void *ImageProcThread(void *param)
{
    JobInfo *lpJob = (JobInfo *)param;
    // The ticket is read before the work: once the slot is done it belongs
    // to the output thread.
    ImageGateEnter(lpJob->ImageTicket);
    ImageProcessPage(lpJob);
    ImageGateLeave();
    return (void *)1;
}

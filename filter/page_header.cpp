// The 32-byte page header that precedes every page's data in the printer's
// raster language. Built byte by byte, little-endian, one line per field.
#include "debug_log.h"
#include "job_info.h"
#include "kv_types.h"
#include "page_header.h"
#include "paper_table.h"
#include "printer_features.h"
#include "raster_options.h"
#include "controller_profile.h"

namespace {

constexpr unsigned kAutoTray = 250;

// Engine media code for a media-type choice. Choices beyond the table (a PPD
// newer than the filter) print as plain paper, the PPD's first choice.
BYTE EngineMediaCode(unsigned cupsMediaType)
{
    if (cupsMediaType < (unsigned)MEDIA_TYPE_COUNT)
        return (BYTE)MediaType[cupsMediaType];
    DbgMessage("PJL_WritePageHeader", "cupsMediaType = %u unknown, plain paper sent", cupsMediaType);
    return (BYTE)MediaType[0];
}

BYTE CompressionMethod(DWORD DriverFeature, const BYTE *feature)
{
    if ((DriverFeature & DF_DISABLE_COMPRESS) || (feature[0] & CAP0_RAW_DATA))
        return 0;
    const ControllerProfile &profile = ControllerProfileOf(DriverFeature);
    return (feature[0] & CAP0_CHECKSUM) ? profile.methodChecksum : profile.methodPlain;
}

} // namespace

void PJL_WritePageHeader(JobInfo *lpJob, BYTE *outbuf, DWORD CompressSize, DWORD blackDots)
{
    static const char *const tag = "PJL_WritePageHeader";
    DbgMessage(tag, "In, page = %u", lpJob->PageIndex);
    const cups_page_header2_t *inheader = &lpJob->inheader;
    BOOL bTwoBit = IsTwoBitPage(lpJob);

    // 0: identification "GDI" and a zero byte.
    outbuf[0] = 'G';
    outbuf[1] = 'D';
    outbuf[2] = 'I';
    outbuf[3] = 0;
    // In two-bit mode the slot's width counts bits, two per pixel.
    if (bTwoBit) {
        lpJob->page_width /= 2;
        DbgMessage(tag, "two bit 120, page_width = %d", (int)lpJob->page_width);
    }
    // 4: width in pixels.
    PutLE32(outbuf + 4, lpJob->page_width);
    DbgMessage(tag, "width = %d", (int)lpJob->page_width);
    // 8: height in lines.
    PutLE32(outbuf + 8, lpJob->page_height);
    DbgMessage(tag, "height = %d", (int)lpJob->page_height);
    // 12: size of the uncompressed page.
    uint64_t datasize = (uint64_t)lpJob->linebyte * (uint64_t)lpJob->page_height;
    if (datasize > 0xFFFFFFFFull) {
        DbgMessage(tag, "datasize %llu too large for the header", (unsigned long long)datasize);
        datasize = 0xFFFFFFFFull;
    }
    PutLE32(outbuf + 12, (DWORD)datasize);
    DbgMessage(tag, "datasize = %d", (int)datasize);
    // 16: length of the page data with its checksum word.
    PutLE32(outbuf + 16, CompressSize);
    DbgMessage(tag, "compsize = %d", (int)CompressSize);
    // 20: black pixels.
    PutLE32(outbuf + 20, blackDots);
    DbgMessage(tag, "blackDots = %d", (int)blackDots);
    // 24: paper code. An A3 engine takes each page's own size (pages may
    // differ); the others the job's reference page.
    const int paper = PagePaperCode(*inheader, lpJob->DriverFeature);
    outbuf[24] = (BYTE)paper;
    DbgMessage(tag, "paper_type = %d", paper);
    // 25: engine media code.
    outbuf[25] = EngineMediaCode(inheader->cupsMediaType);
    DbgMessage(tag, "MediaType = %d", outbuf[25]);
    // 26: tray; automatic choice is tray 1 on A3 engines, 0 elsewhere.
    if (inheader->MediaPosition == kAutoTray)
        outbuf[26] = (lpJob->DriverFeature & DF_A3) ? 1 : 0;
    else
        outbuf[26] = (BYTE)(inheader->MediaPosition & 0xFF);
    DbgMessage(tag, "MediaPosition = %d", outbuf[26]);
    // 27: output bin.
    outbuf[27] = 0;
    DbgMessage(tag, "OutBin = %d", outbuf[27]);
    // 28: bits per pixel.
    outbuf[28] = bTwoBit ? 2 : 1;
    DbgMessage(tag, "Bits = %d", outbuf[28]);
    // 29: colour planes: two for a red and black page.
    outbuf[29] = IsTwoPlanePage(*inheader) ? 2 : 1;
    DbgMessage(tag, "Colors = %d", outbuf[29]);
    // 30: colour mode.
    outbuf[30] = inheader->cupsInteger[kRasterColorMode] == 2 ? 1 : 0;
    DbgMessage(tag, "ColorMode = %d", outbuf[30]);
    // 31: compression method of the data.
    outbuf[31] = CompressionMethod(lpJob->DriverFeature, lpJob->Feature);
    DbgMessage(tag, "CompMethod = %d", outbuf[31]);
    DbgMessage(tag, "Out");
}

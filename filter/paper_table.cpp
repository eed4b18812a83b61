// The printer's paper and media codes: which paper sizes the queue offers,
// the code the printer expects for a page size, and the engine media code for
// each media-type choice of the PPD.
#include "debug_log.h"
#include "kv_types.h"
#include "paper_table.h"
#include "printer_features.h"
#include "job_config.h"
#include "job_info.h"

#include <cstring>

// Rows are taken in this order; the first enabled row of the page's exact size
// gives the code.
PAPERFORMAT gPaperFormat[PAPER_FORMAT_COUNT] = {
    {612, 792, 15, "Letter", 0},  {612, 1008, 16, "Legal", 0},   {792, 1224, 30, "Tabloid", 0},
    {842, 1191, 1, "A3", 0},      {595, 842, 2, "A4", 0},        {420, 595, 3, "A5", 0},
    {729, 1032, 11, "B4", 0},     {516, 729, 12, "B5", 0},       {363, 516, 13, "B6", 0},
    {297, 420, 4, "A6", 0},       {612, 936, 17, "Legal13", 0},  {284, 419, 28, "Postcard", 0},
    {396, 612, 14, "Statement", 0}, {757, 1106, 31, "8K", 0},    {553, 757, 32, "16K", 0},
};

// Indexed by the raster header's cupsMediaType.
const short MediaType[MEDIA_TYPE_COUNT] = {
    ENG_MEDIA_PLAIN,        // 0
    ENG_MEDIA_CARDSTOCK,    // 1
    ENG_MEDIA_THICK,        // 2
    ENG_MEDIA_LASER,        // 3
    ENG_MEDIA_BOND,         // 4
    ENG_MEDIA_TRANSPARENCY, // 5
    ENG_MEDIA_THIN,         // 6
    ENG_MEDIA_ENVELOPE,     // 7
    ENG_MEDIA_POSTCARD,     // 8
    ENG_MEDIA_AUTO,         // 9
};

namespace {

// Paper codes that an A3 engine takes turned by 90 degrees; bit 7 of the code
// tells the printer (and the page intake) so.
constexpr int kTurnedOnA3[] = {2, 3, 12, 14, 15, 28, 32};
constexpr int kTurnedFlag = 0x80;

} // namespace

void BuildPaperList(ppd_file_t *ppd)
{
    static const char *const tag = "BuildPaperList";
    DbgMessage(tag, "In, ppd = %s", ppd ? "open" : "none");
    // Start from nothing, so that a queue without a PPD offers no size and a
    // second call does not keep the sizes of an earlier PPD.
    for (PAPERFORMAT &row : gPaperFormat)
        row.enable = 0;
    if (ppd) {
        // A row is offered when the PPD has a size of its name or of its exact
        // size in whole points: PPDs name some papers by the name CUPS maps to
        // the standard media name (FanFoldGermanLegal for Legal13, and
        // dimension names for sizes without one), not by the printer's name.
        for (PAPERFORMAT &row : gPaperFormat) {
            bool offered = ppdPageSize(ppd, row.paper_name) != nullptr;
            for (int i = 0; !offered && i < ppd->num_sizes; ++i) {
                const ppd_size_t &size = ppd->sizes[i];
                offered = strcmp(size.name, "Custom") != 0 && (int)(size.width + 0.5f) == row.w &&
                          (int)(size.length + 0.5f) == row.h;
            }
            if (offered) {
                row.enable = 1;
                DbgMessage(tag, "support = %s", row.paper_name);
            }
        }
    }
    DbgMessage(tag, "Out");
}

const PAPERFORMAT *FindPaperFormat(unsigned w, unsigned h)
{
    for (const PAPERFORMAT &row : gPaperFormat) {
        if (row.enable == 1 && row.w > 0 && row.h > 0 && (unsigned)row.w == w && (unsigned)row.h == h)
            return &row;
    }
    return nullptr;
}

int GetPaperSizeCode(const cups_page_header2_t *inheader, DWORD PrinterA3)
{
    static const char *const tag = "GetPaperSizeCode";
    DbgMessage(tag, "In, PageSize = %u x %u, PrinterA3 = %d", inheader->PageSize[0], inheader->PageSize[1],
               PrinterA3 ? 1 : 0);
    int rc = PAPER_CODE_CUSTOM;
    if (const PAPERFORMAT *row = FindPaperFormat(inheader->PageSize[0], inheader->PageSize[1]))
        rc = row->paper_type & 0xFF;
    if (PrinterA3) {
        for (int code : kTurnedOnA3) {
            if (rc == code) {
                rc += kTurnedFlag;
                break;
            }
        }
    }
    DbgMessage(tag, "Out, rc = %d", rc);
    return rc;
}

const cups_page_header2_t &PaperDecidingPage(const cups_page_header2_t &page, DWORD DriverFeature,
                                             const JobConfig *config)
{
    // The A3 engine takes pages of different sizes in one job; the other
    // printers print every page on the paper of the job's reference page.
    return (DriverFeature & DF_A3) || !config ? page : config->referencePage;
}

int PagePaperCode(const cups_page_header2_t &page, DWORD DriverFeature, const JobConfig *config)
{
    return GetPaperSizeCode(&PaperDecidingPage(page, DriverFeature, config), DriverFeature & DF_A3);
}

// The printer's paper and media codes: which paper sizes the queue offers,
// the code the printer expects for a page size, and the engine media code for
// each media-type choice of the PPD.
#include "debug_log.h"
#include "kv_types.h"
#include "paper_table.h"
#include "printer_features.h"
#include "job_config.h"

#include <cstring>

namespace {

// The filter's paper list made from the printer's paper table, row for row,
// at compile time.
struct PaperFormats {
    PAPERFORMAT rows[PAPER_FORMAT_COUNT];
};

constexpr PaperFormats MakePaperFormats()
{
    PaperFormats list{};
    for (int i = 0; i < PAPER_FORMAT_COUNT; ++i) {
        const PrinterPaper &paper = kPaperTable[i];
        PAPERFORMAT &row = list.rows[i];
        row.w = (short)paper.w;
        row.h = (short)paper.h;
        row.paper_type = (short)paper.code;
        size_t n = 0;
        for (; paper.name[n] && n + 1 < sizeof(row.paper_name); ++n)
            row.paper_name[n] = paper.name[n];
        row.paper_name[n] = '\0';
        row.enable = 0;
    }
    return list;
}

constexpr bool SameName(const char *a, const char *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// Checks of the paper table the compiler makes: each row fits a PAPERFORMAT,
// its code is a plain paper code (below the turn bit, not the custom code),
// and no code or name is taken twice (the code names the paper in the
// printer stream, the name in the PPD).
constexpr bool PaperTableIsConsistent()
{
    for (int i = 0; i < PAPER_FORMAT_COUNT; ++i) {
        const PrinterPaper &paper = kPaperTable[i];
        size_t n = 0;
        while (paper.name[n])
            ++n;
        if (n == 0 || n >= sizeof(PAPERFORMAT::paper_name) || !paper.ppdText)
            return false;
        if (paper.w == 0 || paper.h == 0 || paper.w > 0x7FFF || paper.h > 0x7FFF)
            return false;
        if (paper.code <= 0 || paper.code >= PAPER_CODE_TURNED || paper.code == PAPER_CODE_CUSTOM)
            return false;
        for (int j = 0; j < i; ++j) {
            if (kPaperTable[j].code == paper.code || SameName(kPaperTable[j].name, paper.name) ||
                SameName(PpdSizeName(kPaperTable[j]), PpdSizeName(paper)))
                return false;
        }
    }
    return true;
}
static_assert(PaperTableIsConsistent(), "kPaperTable: a row does not fit, or a code or name is taken twice");

constexpr PaperFormats gPaperFormats = MakePaperFormats();

} // namespace

// Rows are taken in this order; the first enabled row of the page's exact size
// gives the code. Every row is disabled here: a job enables its queue's
// papers in its own copy.
const PAPERFORMAT (&gPaperFormat)[PAPER_FORMAT_COUNT] = gPaperFormats.rows;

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

void BuildPaperList(ppd_file_t *ppd, JobConfig *config)
{
    static const char *const tag = "BuildPaperList";
    DbgMessage(tag, "In, ppd = %s", ppd ? "open" : "none");
    // Start from nothing, so that a queue without a PPD offers no size and a
    // second call does not keep the sizes of an earlier PPD.
    memcpy(config->paperFormat, gPaperFormat, sizeof(config->paperFormat));
    if (ppd) {
        // A row is offered when the PPD has a size of its name or of its exact
        // size in whole points: PPDs name some papers by the name CUPS maps to
        // the standard media name (FanFoldGermanLegal for Legal13, and
        // dimension names for sizes without one), not by the printer's name.
        for (PAPERFORMAT &row : config->paperFormat) {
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

const PAPERFORMAT *FindPaperFormat(unsigned w, unsigned h, const JobConfig *config)
{
    if (!config)
        return nullptr;
    for (const PAPERFORMAT &row : config->paperFormat) {
        if (row.enable == 1 && row.w > 0 && row.h > 0 && (unsigned)row.w == w && (unsigned)row.h == h)
            return &row;
    }
    return nullptr;
}

int GetPaperSizeCode(const cups_page_header2_t *inheader, DWORD PrinterA3, const JobConfig *config)
{
    static const char *const tag = "GetPaperSizeCode";
    DbgMessage(tag, "In, PageSize = %u x %u, PrinterA3 = %d", inheader->PageSize[0], inheader->PageSize[1],
               PrinterA3 ? 1 : 0);
    int rc = PAPER_CODE_CUSTOM;
    if (const PAPERFORMAT *row = FindPaperFormat(inheader->PageSize[0], inheader->PageSize[1], config)) {
        rc = row->paper_type & 0xFF;
        // An A3 engine takes some papers turned by 90 degrees; bit 7 of the
        // code tells the printer (and the page intake) so.
        if (PrinterA3 && kPaperTable[row - config->paperFormat].turnedOnA3)
            rc |= PAPER_CODE_TURNED;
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
    return GetPaperSizeCode(&PaperDecidingPage(page, DriverFeature, config), DriverFeature & DF_A3, config);
}

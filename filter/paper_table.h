// The printer's paper and media codes: the papers it knows (size in points,
// the code it expects, the name and text the PPD gives the size), which of
// them the queue offers, the code sent for a page, and the engine's media
// codes.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include "kv_types.h"

struct JobConfig;

// One paper the printer knows. The table below is the one place where the
// papers are written down: the filter's paper list (gPaperFormat), the stream
// inspector and the PPD generator (ppd/ppdgen.cpp) all read it, so a new
// paper is one row here.
struct PrinterPaper {
    const char *name; // the printer's name of the paper
    unsigned w, h;    // size in whole points, portrait
    int code;         // the paper code the printer expects
    bool turnedOnA3;  // the A3 engine takes it turned by 90 degrees (code | PAPER_CODE_TURNED)
    // The PPD's PageSize name where it is not the printer's: the name CUPS
    // maps to the standard media name (or, without one, the dimension name
    // cupstestppd asks for), so that IPP clients see no custom size.
    const char *ppdName = nullptr;
    const char *ppdText = nullptr; // the size's text in the PPD
};

// In the printer's order, which is also the order of the sizes in the PPDs.
// A model's PPD offers every paper that fits its engine (MaxMediaWidth x
// MaxMediaHeight of its template).
inline constexpr PrinterPaper kPaperTable[] = {
    {"Letter", 612, 792, 15, true, nullptr, "US Letter"},
    {"Legal", 612, 1008, 16, false, nullptr, "US Legal"},
    {"Tabloid", 792, 1224, 30, false, nullptr, "Tabloid"},
    {"A3", 842, 1191, 1, false, nullptr, "A3"},
    {"A4", 595, 842, 2, true, nullptr, "A4"},
    {"A5", 420, 595, 3, true, nullptr, "A5"},
    {"B4", 729, 1032, 11, false, nullptr, "B4 (JIS)"},
    {"B5", 516, 729, 12, true, nullptr, "B5 (JIS)"},
    {"B6", 363, 516, 13, false, nullptr, "B6 (JIS)"},
    {"A6", 297, 420, 4, false, nullptr, "A6"},
    {"Legal13", 612, 936, 17, false, "FanFoldGermanLegal", "Folio (8.5 x 13 in)"},
    {"Postcard", 284, 419, 28, true, nullptr, "Postcard"},
    {"Statement", 396, 612, 14, true, nullptr, "Statement"},
    {"8K", 757, 1106, 31, false, "267.05x390.17mm", "8K"},
    {"16K", 553, 757, 32, true, "195.09x267.05mm", "16K"},
};

// The PPD's PageSize name of a paper.
constexpr const char *PpdSizeName(const PrinterPaper &paper)
{
    return paper.ppdName ? paper.ppdName : paper.name;
}

// The paper the printer uses by `code` (without the turn bit); null for a
// code it does not know.
constexpr const PrinterPaper *PrinterPaperOfCode(int code)
{
    for (const PrinterPaper &paper : kPaperTable)
        if (paper.code == code)
            return &paper;
    return nullptr;
}

// The printable area of every paper: this far in from each edge, in points.
constexpr unsigned PAPER_MARGIN = 12;

constexpr int PAPER_FORMAT_COUNT = (int)(sizeof(kPaperTable) / sizeof(kPaperTable[0]));
constexpr int PAPER_CODE_CUSTOM = 96;
// Bit of the paper code that tells the printer the paper is fed turned.
constexpr int PAPER_CODE_TURNED = 0x80;
constexpr int MEDIA_TYPE_COUNT = 10;

// The filter's paper list: the rows of kPaperTable in its order. The
// constant list gPaperFormat has every row disabled; each job holds a copy
// (JobConfig.paperFormat) in which BuildPaperList sets `enable` for the
// sizes the queue's PPD offers.
struct PAPERFORMAT {
    short w;
    short h;
    short paper_type;
    char paper_name[64];
    short enable;
};

extern const PAPERFORMAT (&gPaperFormat)[PAPER_FORMAT_COUNT];
extern const short MediaType[MEDIA_TYPE_COUNT];

enum EngineMedia {
    ENG_MEDIA_AUTO = 0,
    ENG_MEDIA_CARDSTOCK = 1,
    ENG_MEDIA_TRANSPARENCY = 2,
    ENG_MEDIA_ENVELOPE = 3,
    ENG_MEDIA_LETTERHEAD = 4,
    ENG_MEDIA_POSTCARD = 5,
    ENG_MEDIA_LABELS = 6,
    ENG_MEDIA_COATED = 7,
    ENG_MEDIA_PLAIN = 8,
    ENG_MEDIA_PREPRINTED = 9,
    ENG_MEDIA_BOND = 10,
    ENG_MEDIA_RECYCLED = 11,
    ENG_MEDIA_VELLUM = 12,
    ENG_MEDIA_ROUGH = 13,
    ENG_MEDIA_COLOR = 14,
    ENG_MEDIA_PREPUNCHED = 15,
    ENG_MEDIA_2NDSIDE = 16,
    ENG_MEDIA_THICK = 17,
    ENG_MEDIA_HIGHQUALITY = 18,
    ENG_MEDIA_THIN = 19,
    ENG_MEDIA_LASER = 20,
    ENG_MEDIA_CUSTOM3 = 21,
    ENG_MEDIA_XRAY = 22,
    ENG_MEDIA_CUSTOM5 = 23,
    ENG_MEDIA_CUSTOM6 = 24,
    ENG_MEDIA_CUSTOM7 = 25,
    ENG_MEDIA_CUSTOM8 = 26,
    ENG_MEDIA_CUSTOM2 = 27,
};

// The job's paper list (config->paperFormat): the paper table with the
// sizes the queue's PPD offers enabled (none without a PPD).
void BuildPaperList(ppd_file_t *ppd, JobConfig *config);
// The paper code of the page's size among the job's papers (the turn bit on
// an A3 engine included); PAPER_CODE_CUSTOM when the queue does not offer it.
int GetPaperSizeCode(const cups_page_header2_t *inheader, DWORD PrinterA3, const JobConfig *config);
// The first enabled row of the job's paper list of exactly w x h points;
// null when the queue offers no such paper (a custom size) or there is no
// job (config null).
const PAPERFORMAT *FindPaperFormat(unsigned w, unsigned h, const JobConfig *config);
// The page whose size decides the paper of `page`: on the A3 engine each page
// its own, on the other printers the job's reference page (the job record's
// referencePage; the page itself outside a job, config null).
const cups_page_header2_t &PaperDecidingPage(const cups_page_header2_t &page, DWORD DriverFeature,
                                             const JobConfig *config);
// The paper code sent for `page` (turn bit on the A3 engine included).
int PagePaperCode(const cups_page_header2_t &page, DWORD DriverFeature, const JobConfig *config);

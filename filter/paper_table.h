// The printer's paper and media codes: the papers it knows (size in points,
// the code it expects, the name the PPD gives the size), which of them the
// queue offers, the code sent for a page, and the engine's media codes.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include "job_config.h"
#include "kv_types.h"
#include "job_info.h"

struct PAPERFORMAT {
    short w;
    short h;
    short paper_type;
    char paper_name[64];
    short enable;
};

constexpr int PAPER_FORMAT_COUNT = 15;
constexpr int PAPER_CODE_CUSTOM = 96;
constexpr int MEDIA_TYPE_COUNT = 10;

extern PAPERFORMAT gPaperFormat[PAPER_FORMAT_COUNT];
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

void BuildPaperList(ppd_file_t *ppd);
int GetPaperSizeCode(const cups_page_header2_t *inheader, DWORD PrinterA3);
// The first enabled row of the paper table of exactly w x h points; null
// when the queue offers no such paper (a custom size).
const PAPERFORMAT *FindPaperFormat(unsigned w, unsigned h);
// The page whose size decides the paper of `page`: on the A3 engine each page
// its own, on the other printers the job's reference page (the job record's
// referencePage; the page itself outside a job, config null).
const cups_page_header2_t &PaperDecidingPage(const cups_page_header2_t &page, DWORD DriverFeature,
                                             const JobConfig *config);
// The paper code sent for `page` (turn bit on the A3 engine included).
int PagePaperCode(const cups_page_header2_t &page, DWORD DriverFeature, const JobConfig *config);

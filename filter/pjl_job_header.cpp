// The PJL job header: the reset sequence, a block of zero bytes, then the PJL
// lines that name the job and carry its print settings, ending with the switch
// into the printer's raster language. Two layouts exist, the main header and
// the variant for one customer's printers; both are collected by the same line
// builder so that their common lines cannot drift apart.
//
// The builder keeps every line as fixed text pieces plus the outside texts to
// insert between them. Before anything is written it measures the whole header:
// the fixed text always fits, and when the inserted texts would make a line or
// the header longer than its buffer, the longest texts are cut to a common
// length (short values such as ticket codes stay whole). So every line is
// present, nothing overflows, and the closing language switch is always there.
#include "debug_log.h"
#include "job_info.h"
#include "job_ticket.h"
#include "kv_types.h"
#include "pjl_job_header.h"
#include "pjl_text.h"
#include "port_writer.h"
#include "printer_features.h"
#include "job_shared.h"
#include "raster_options.h"
#include "win_helpers.h"
#include "controller_profile.h"
#include "job_config.h"
#include "settings.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr char kUELStr[] = "\033%-12345X";
constexpr char kDrvCancelStr[] = "\033E\033%-12345X@PJL CANCEL\r\n@PJL EOJ\r\n\033%-12345X";
constexpr char kEnterLanguage[] = "@PJL ENTER LANGUAGE=KVGDI\r\n";
static_assert(sizeof(kUELStr) - 1 == 9);
static_assert(sizeof(kDrvCancelStr) - 1 == 43);
constexpr size_t kZeroBlock = 512;

// Buffer sizes of the two layouts: the collected header and one line.
constexpr size_t kMainHeaderMax = 2048;
constexpr size_t kMainLineMax = 2048;
constexpr size_t kVariantHeaderMax = 1024;
constexpr size_t kVariantLineMax = 256;

constexpr int kMaxHeaderLines = 48;
constexpr int kMaxLineValues = 2;
constexpr size_t kPieceMax = 96;
constexpr size_t kHostNameMax = 63;

// One header line: pieces[0] value[0] pieces[1] value[1] pieces[2]. A line
// without inserted text is held whole in pieces[0].
struct PjlLine {
    char szPiece[kMaxLineValues + 1][kPieceMax];
    const char *lpValue[kMaxLineValues]; // outside texts, cleaned when rendered
    size_t cbValue[kMaxLineValues];      // characters of each text to insert
    int nValues;
    BOOL bQuoted; // the values stand between double quotes
    BOOL bMasked; // the values are secrets: asterisks in the capture copy
};

struct PjlHeaderBuilder {
    size_t cbHeaderMax; // size of the header buffer
    size_t cbLineMax;   // size of the line buffer
    PjlLine lines[kMaxHeaderLines];
    int nLines;
};

void PjlInit(PjlHeaderBuilder *b, size_t cbHeaderMax, size_t cbLineMax)
{
    memset(b, 0, sizeof(*b));
    b->cbHeaderMax = cbHeaderMax;
    b->cbLineMax = cbLineMax;
}

PjlLine *PjlNewLine(PjlHeaderBuilder *b)
{
    if (b->nLines >= kMaxHeaderLines) {
        DbgMessage("PJL_Header", "too many header lines, line left out");
        return nullptr;
    }
    PjlLine *line = &b->lines[b->nLines++];
    memset(line, 0, sizeof(*line));
    return line;
}

// A line without outside text: numbers and the filter's own words only.
void PjlAddFixed(PjlHeaderBuilder *b, const char *fmt, ...) KV_PRINTF(2, 3);
void PjlAddFixed(PjlHeaderBuilder *b, const char *fmt, ...)
{
    PjlLine *line = PjlNewLine(b);
    if (!line)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line->szPiece[0], kPieceMax, fmt, ap);
    va_end(ap);
}

// A line with one or two outside texts; `layout` holds a "%s" for each and no
// other conversion. The texts must stay valid until the header is rendered.
void PjlAddText(PjlHeaderBuilder *b, const char *layout, BOOL bQuoted, BOOL bMasked, const char *value0,
                const char *value1 = nullptr)
{
    PjlLine *line = PjlNewLine(b);
    if (!line)
        return;
    line->bQuoted = bQuoted;
    line->bMasked = bMasked;
    const char *values[kMaxLineValues] = {value0, value1};
    const char *p = layout;
    int piece = 0;
    for (;;) {
        const char *mark = strstr(p, "%s");
        if (!mark || piece >= kMaxLineValues) {
            CopyText(line->szPiece[piece], kPieceMax, p);
            break;
        }
        size_t n = (size_t)(mark - p);
        if (n > kPieceMax - 1)
            n = kPieceMax - 1;
        memcpy(line->szPiece[piece], p, n);
        line->szPiece[piece][n] = '\0';
        line->lpValue[piece] = values[piece] ? values[piece] : "";
        line->nValues = ++piece;
        p = mark + 2;
    }
}

size_t PjlFixedLength(const PjlLine *line)
{
    size_t n = 0;
    for (int i = 0; i <= line->nValues; ++i)
        n += strlen(line->szPiece[i]);
    return n;
}

// Cuts the lengths so that their sum fits `budget`, taking from the longest
// first: every length ends up either whole or at one common cap.
void FairCut(size_t *const lengths[], int count, size_t budget)
{
    uint64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += *lengths[i];
    if (total <= budget)
        return;
    bool fixed[kMaxHeaderLines * kMaxLineValues] = {};
    size_t remaining = budget;
    int active = count;
    bool changed = true;
    while (changed && active > 0) {
        changed = false;
        size_t share = remaining / (size_t)active;
        for (int i = 0; i < count; ++i) {
            if (!fixed[i] && *lengths[i] <= share) {
                fixed[i] = true;
                remaining -= *lengths[i];
                --active;
                changed = true;
            }
        }
    }
    if (active > 0) {
        size_t share = remaining / (size_t)active;
        for (int i = 0; i < count; ++i) {
            if (!fixed[i])
                *lengths[i] = share;
        }
    }
}

// Decides how much of each outside text goes into the header.
void PjlFitValues(PjlHeaderBuilder *b)
{
    size_t *all[kMaxHeaderLines * kMaxLineValues] = {};
    int nAll = 0;
    uint64_t fixedTotal = sizeof(kEnterLanguage) - 1;
    for (int i = 0; i < b->nLines; ++i) {
        PjlLine *line = &b->lines[i];
        size_t fixedLen = PjlFixedLength(line);
        fixedTotal += fixedLen;
        // A line is formatted as a terminated string in the line buffer.
        size_t lineRoom = b->cbLineMax - 1 > fixedLen ? b->cbLineMax - 1 - fixedLen : 0;
        size_t *inLine[kMaxLineValues] = {};
        for (int v = 0; v < line->nValues; ++v) {
            line->cbValue[v] = strnlen(line->lpValue[v], b->cbLineMax);
            inLine[v] = &line->cbValue[v];
            all[nAll++] = &line->cbValue[v];
        }
        FairCut(inLine, line->nValues, lineRoom);
    }
    // The header, too, is held as a terminated string.
    size_t headerRoom = b->cbHeaderMax - 1 > fixedTotal ? (size_t)(b->cbHeaderMax - 1 - fixedTotal) : 0;
    FairCut(all, nAll, headerRoom);
}

// Never ends a cut text inside a UTF-8 sequence.
size_t CutAtCharacter(const char *text, size_t cut)
{
    if (text[cut] == '\0')
        return cut;
    while (cut > 0 && ((unsigned char)text[cut] & 0xC0) == 0x80)
        --cut;
    return cut;
}

// Renders the lines into `header` (for the printer) and `masked` (for the
// capture file), both of b->cbHeaderMax bytes, and appends the closing line.
// Returns the header's length.
size_t PjlRender(PjlHeaderBuilder *b, char *header, char *masked)
{
    PjlFitValues(b);
    char szLine[kMainLineMax];
    char szMask[kMainLineMax];
    size_t cbLineMax = b->cbLineMax <= sizeof(szLine) ? b->cbLineMax : sizeof(szLine);
    size_t closingLen = sizeof(kEnterLanguage) - 1;
    size_t len = 0;
    for (int i = 0; i < b->nLines; ++i) {
        const PjlLine *line = &b->lines[i];
        size_t n = 0;
        bool fits = true;
        for (int p = 0; p <= line->nValues && fits; ++p) {
            size_t pieceLen = strlen(line->szPiece[p]);
            if (n + pieceLen >= cbLineMax) {
                fits = false;
                break;
            }
            memcpy(szLine + n, line->szPiece[p], pieceLen);
            memcpy(szMask + n, line->szPiece[p], pieceLen);
            n += pieceLen;
            if (p < line->nValues) {
                size_t cut = CutAtCharacter(line->lpValue[p], line->cbValue[p]);
                if (n + cut >= cbLineMax) {
                    fits = false;
                    break;
                }
                CleanPjlText(szLine + n, cut + 1, line->lpValue[p], line->bQuoted);
                cut = strlen(szLine + n);
                if (line->bMasked)
                    memset(szMask + n, '*', cut);
                else
                    memcpy(szMask + n, szLine + n, cut);
                n += cut;
            }
        }
        // Whole lines only, and always room for the closing line.
        if (!fits || len + n + closingLen > b->cbHeaderMax - 1) {
            DbgMessage("PJL_Header", "line %d does not fit, left out", i + 1);
            continue;
        }
        memcpy(header + len, szLine, n);
        memcpy(masked + len, szMask, n);
        len += n;
    }
    memcpy(header + len, kEnterLanguage, closingLen);
    memcpy(masked + len, kEnterLanguage, closingLen);
    len += closingLen;
    header[len] = '\0';
    masked[len] = '\0';
    explicit_bzero(szLine, sizeof(szLine));
    return len;
}

// The reset sequence and the zero block that open every job.
void WriteJobReset(JobShared *shared)
{
    static const BYTE zeros[kZeroBlock] = {};
    size_t written = WritePort(kDrvCancelStr, 1, sizeof(kDrvCancelStr) - 1, shared);
    written += WritePort(zeros, 1, sizeof(zeros), shared);
    shared->count_bytes += (DWORD)written;
}

void WriteHeaderBuffer(const char *tag, PjlHeaderBuilder *b, JobShared *shared)
{
    char header[kMainHeaderMax];
    char masked[kMainHeaderMax];
    if (b->cbHeaderMax > sizeof(header))
        b->cbHeaderMax = sizeof(header);
    size_t len = PjlRender(b, header, masked);
    size_t written = WritePortMasked(header, masked, len, shared);
    shared->count_bytes += (DWORD)written;
    DbgMessage(tag, "header size = %d, written = %d", (int)len, (int)written);
    // The header held the ticket codes and the account password.
    explicit_bzero(header, sizeof(header));
}

int JobTimeout(const cups_page_header2_t *inheader)
{
    return inheader->cupsInteger[kRasterTimeout] != 0 ? (int)inheader->cupsInteger[kRasterTimeout] : 300;
}

struct HeaderTexts {
    char szHost[kHostNameMax + 1];
    char szUri[1024];
};

void GatherHostAndUri(HeaderTexts *texts, const char *PrinterPortName)
{
    memset(texts, 0, sizeof(*texts));
    // The host name is read whole and then cut to its field: gethostname
    // fails instead of cutting when the name does not fit its buffer, and a
    // host name of 64 characters (the system's limit) must still give its
    // first 63 rather than nothing.
    char szNode[HOST_NAME_MAX + 1] = {};
    if (gethostname(szNode, sizeof(szNode)) != 0)
        szNode[0] = '\0';
    szNode[HOST_NAME_MAX] = '\0';
    CopyText(texts->szHost, sizeof(texts->szHost), szNode);
    StripUriCredentials(texts->szUri, sizeof(texts->szUri), PrinterPortName);
}

// Lines 1 to 12 of both layouts: job name, timeout and the comments that name
// the job, the host, the queue, the date and the JBIG profile.
void AddOpeningLines(PjlHeaderBuilder *b, int timeout, const char *DriverVersion, const char *szDocName,
                     const char *szUserName, const HeaderTexts *texts, const char *PrinterName,
                     DWORD DriverFeature)
{
    PjlAddFixed(b, "%s@PJL\r\n@PJL JOB NAME=\"%d\"\r\n", kUELStr, (int)GetTickCount());
    PjlAddFixed(b, "@PJL SET TIMEOUT=%d\r\n", timeout);
    PjlAddText(b, "@PJL COMMENT Filter Version,%s\r\n", FALSE, FALSE, DriverVersion);
    PjlAddText(b, "@PJL COMMENT %s\r\n", FALSE, FALSE, szDocName);
    PjlAddText(b, "@PJL COMMENT %s\r\n", FALSE, FALSE, szUserName);
    PjlAddText(b, "@PJL COMMENT %s\r\n", FALSE, FALSE, texts->szHost);
    PjlAddText(b, "@PJL COMMENT %s\r\n", FALSE, FALSE, PrinterName);
    PjlAddText(b, "@PJL COMMENT %s\r\n", FALSE, FALSE, texts->szUri);
    PjlAddFixed(b, "@PJL COMMENT \r\n");
    time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    PjlAddFixed(b, "@PJL COMMENT %04d/%02d/%02d\r\n", tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday);
    PjlAddFixed(b, "@PJL COMMENT %02d:%02d:%02d:00\r\n", tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
    PjlAddFixed(b, "@PJL COMMENT JBIG,00,%2d\r\n", ControllerProfileOf(DriverFeature).jbigOptions);
}

// Lines 23 to 25: the job name and the answers of the accounting prompt.
void AddAccountLines(PjlHeaderBuilder *b, const char *szUserName, const char *szDocName, const char *AccountName,
                     const char *AccountPwd)
{
    PjlAddText(b, "@PJL SET JOBNAME=\"%s:%s\"\r\n", TRUE, FALSE, szUserName, szDocName);
    if (AccountName && AccountName[0])
        PjlAddText(b, "@PJL SET USERNAME=\"%s\"\r\n", TRUE, FALSE, AccountName);
    if (AccountPwd && AccountPwd[0])
        PjlAddText(b, "@PJL SET ACCTPASS=\"%s\"\r\n", TRUE, TRUE, AccountPwd);
}

} // namespace

// The printer prints at 600 dpi and, with CAP1_1200, at 1200 dpi; a page is
// placed at one of these, never at the raster's own resolution when that is
// another (a 720-dpi page announced as such would print at the wrong size).
// Above 600 dpi the page keeps its detail at 1200 dpi where the printer has
// it; at or below 600 dpi, or on a printer without 1200 dpi, it prints at 600.
int JobResolution(const BYTE *feature, const cups_page_header2_t *first)
{
    if (feature && first && (feature[1] & CAP1_1200) && first->HWResolution[0] > 600)
        return 1200;
    return 600;
}

unsigned PlacementResolution(const JobInfo *lpJob)
{
    if (lpJob->JobResolution > 0)
        return (unsigned)lpJob->JobResolution;
    const unsigned X = lpJob->inheader.HWResolution[0];
    return (lpJob->SCALE1200 == 1 || X <= 600) ? 600u : 1200u;
}

namespace {

// Lines 26 to 42: the print settings. The closing language switch is added by
// the renderer.
void AddSettingLines(PjlHeaderBuilder *b, const char *tag, const cups_page_header2_t *inheader, const BYTE *feature,
                     BOOL bEconomode, const char *szDuplex, const char *szDuplexType, BOOL bDriverDoCollate,
                     int *jobResolution)
{
    PjlAddFixed(b, "@PJL SET ECONOMODE=%s\r\n", bEconomode ? "ON" : "OFF");
    // The field holds any 32-bit number a raster carries: the sum is taken
    // unsigned, so the largest values wrap instead of overflowing an int.
    PjlAddFixed(b, "@PJL SET DENSITY=%d\r\n", (int)(inheader->cupsCompression + 1u));
    PjlAddFixed(b, "@PJL SET AUTOSELECT=%s\r\n", inheader->MediaPosition == 250 ? "ON" : "OFF");
    PjlAddText(b, "@PJL SET DUPLEX=%s\r\n", FALSE, FALSE, szDuplex);
    PjlAddText(b, "@PJL SET DUPLEXTYPE=%s\r\n", FALSE, FALSE, szDuplexType);

    // The one decision of the job's resolution: every page is placed at it.
    const int resolution = JobResolution(feature, inheader);
    *jobResolution = resolution;
    PjlAddFixed(b, "@PJL SET RESOLUTION=%d\r\n", resolution);
    BOOL bRet = !(feature[1] & CAP1_1200) && (feature[1] & CAP1_RET_600) && IsResolutionMode2(*inheader);
    if (bRet)
        DbgMessage(tag, "low power 600");
    PjlAddFixed(b, "@PJL SET RET=%s\r\n", bRet ? "ON" : "OFF");
    BOOL bTwoBit = (feature[0] & CAP0_TWO_BIT_600) && IsResolutionMode2(*inheader);
    PjlAddFixed(b, "@PJL SET BITSPERPIXEL=%d\r\n", bTwoBit ? 2 : 1);
    if (feature[1] & CAP1_SSL)
        PjlAddFixed(b, "@PJL SET ENCRYPTION = SSL\r\n");
    int copies = (HeaderNumber(inheader->Collate) || bDriverDoCollate) ? 1 : (int)inheader->NumCopies;
    PjlAddFixed(b, "@PJL SET COPIES=%d\r\n", copies);
    PjlAddFixed(b, "@PJL SET MEDIASOURCE=%s\r\n", "TRAY1");
    PjlAddFixed(b, "@PJL SET JUSTIFIED=%s\r\n", "LEFT");
    PjlAddFixed(b, "@PJL SET MIRROR=%s\r\n", "OFF");
    PjlAddFixed(b, "@PJL SET MARGINS=%s\r\n", "NORMAL");
    if (feature[0] & CAP0_IMPR)
        PjlAddFixed(b, "@PJL SET IMPR=1\r\n");
    PjlAddFixed(b, "@PJL SET BIDICOMM=%s\r\n", "OFF");
    PjlAddFixed(b, "@PJL SET ORIENTATION=%s\r\n", HeaderNumber(inheader->Orientation) != 0 ? "LANDSCAPE" : "PORTRAIT");
}

const char *DuplexWord(const cups_page_header2_t *inheader)
{
    // Any number but 0 prints on both sides (the page loop and the pipeline
    // read it so), so the printer is told the same.
    return HeaderNumber(inheader->Duplex) != 0 ? "ON" : "OFF";
}

// The ticket's word for a switch: 1 for ON, YES, TRUE or 1, 0 for OFF, NO,
// FALSE or 0 (in any case, blanks around the word ignored), -1 for anything
// else.
int TicketSwitch(const char *word)
{
    while (*word == ' ' || *word == '\t')
        ++word;
    size_t length = strlen(word);
    while (length > 0 && (word[length - 1] == ' ' || word[length - 1] == '\t'))
        --length;
    static const char *const kOn[] = {"ON", "YES", "TRUE", "1"};
    static const char *const kOff[] = {"OFF", "NO", "FALSE", "0"};
    for (const char *w : kOn)
        if (strlen(w) == length && strncasecmp(word, w, length) == 0)
            return 1;
    for (const char *w : kOff)
        if (strlen(w) == length && strncasecmp(word, w, length) == 0)
            return 0;
    return -1;
}

const char *DuplexTypeWord(const cups_page_header2_t *inheader)
{
    return HeaderNumber(inheader->Tumble) ? "CALENDAR" : "BOOKLET";
}

const char *TextOrEmpty(const char *s)
{
    return s ? s : "";
}

} // namespace

namespace {

// Fixed ticket: the installation's codes. Without them the lines are left
// out rather than sent with made-up or empty codes.
void AddFixedTicketLines(PjlHeaderBuilder *b, const char *tag, const FilterSettings &settings)
{
    if (settings.bTicketCodes) {
        PjlAddText(b, "@PJL SET FAUTHCODE=%s\r\n", FALSE, TRUE, settings.TicketAuthCode);
        PjlAddText(b, "@PJL SET ORDERNO=%s\r\n", FALSE, TRUE, settings.TicketOrderNo);
        PjlAddText(b, "@PJL SET USERNAME=\"%s\"\r\n", TRUE, TRUE, settings.TicketAuthCode);
        PjlAddText(b, "@PJL SET ACCTPASS=\"%s\"\r\n", TRUE, TRUE, settings.TicketOrderNo);
    } else {
        DbgMessage(tag, "fixed ticket codes are not configured, ticket lines left out");
        fprintf(stderr, "ERROR: The fixed job-ticket codes are not configured; the job is sent without them\n");
    }
}

// Ticket file: the values the ticket tool wrote for this job become header
// lines; its DUPLEX (when it is a setting the filter understands) and its
// DUPLEXTYPE replace the raster's.
void AddTicketFileLines(PjlHeaderBuilder *b, const char *tag, const char *szJsonFile,
                        char ticket[JSON_SLOTS][JSON_SLOT_SIZE], BOOL *bDuplex, const char **szDuplexType)
{
    BOOL bTicket = ParseJSON(szJsonFile, ticket);
    DbgMessage(tag, "ParseJSON rc = %d", bTicket);
    PjlAddText(b, "@PJL SET FAUTHCODE=\"%s\"\r\n", TRUE, TRUE, ticket[0]);
    PjlAddText(b, "@PJL SET USERNAME=\"%s\"\r\n", TRUE, FALSE, ticket[1]);
    PjlAddText(b, "@PJL SET ACCTPASS=\"%s\"\r\n", TRUE, TRUE, ticket[2]);
    PjlAddText(b, "@PJL SET NOTIFYURL=\"%s\"\r\n", TRUE, FALSE, ticket[5]);
    PjlAddText(b, "@PJL SET CHECKAUTHCODEURL=\"%s\"\r\n", TRUE, FALSE, ticket[6]);
    if (ticket[3][0]) {
        const int ticketDuplex = TicketSwitch(ticket[3]);
        if (ticketDuplex >= 0) {
            *bDuplex = ticketDuplex;
        } else {
            // The value itself stays out of the log, as every ticket value.
            fprintf(stderr,
                    "DEBUG: The job ticket's DUPLEX value is none of ON, OFF, YES, NO, TRUE, FALSE, 1, 0; "
                    "the raster's setting (%s) is kept\n",
                    *bDuplex ? "ON" : "OFF");
            DbgMessage(tag, "ticket DUPLEX not understood, raster duplex %d kept", *bDuplex);
        }
    }
    if (ticket[4][0])
        *szDuplexType = ticket[4];
}

// The duplex of the DUPLEX line decides whether the job is printed on both
// sides, and a ticket's DUPLEXTYPE which edge binds; the page loop carries
// the decision to every page, so the sheet order, the blank back sides and
// the back-side turn follow the line the printer got. A ticket without a
// DUPLEX it understands changes nothing: the raster's setting holds for the
// line and for the pages alike.
void ApplyTicketDuplex(cups_page_header2_t *inheader, const char *tag, BOOL bDuplex, const char *duplexType)
{
    inheader->Duplex = bDuplex ? CUPS_TRUE : CUPS_FALSE;
    if (strcasecmp(duplexType, "CALENDAR") == 0)
        inheader->Tumble = CUPS_TRUE;
    else if (strcasecmp(duplexType, "BOOKLET") == 0)
        inheader->Tumble = CUPS_FALSE;
    DbgMessage(tag, "Duplex = %d", (int)HeaderNumber(inheader->Duplex));
    DbgMessage(tag, "Tumble = %d", (int)HeaderNumber(inheader->Tumble));
}

} // namespace

BOOL PJL_WriteStartJobCmd(cups_page_header2_t *inheader, int numUP, const char *PrinterName,
                          const char *szUserName, const char *szDocName, const char *szJsonFile,
                          BOOL bDriverDoCollate, const BYTE *Feature, DWORD DriverFeature,
                          const char *DriverVersion, const char *AccountName, const char *AccountPwd,
                          const char *PrinterPortName, JobConfig *config, JobShared *shared)
{
    static const char *const tag = "PJL_WriteStartJobCmd";
    DWORD tick = GetTickCount();
    PrinterName = TextOrEmpty(PrinterName);
    szUserName = TextOrEmpty(szUserName);
    szDocName = TextOrEmpty(szDocName);
    DbgMessage(tag, "In, numUP = %d, PrinterName = %s, UserName = %s, DocName = %s, szJsonFile = %s", numUP,
               PrinterName, szUserName, szDocName, TextOrEmpty(szJsonFile));
    static const BYTE noFeature[2] = {0, 0};
    const BYTE *feature = Feature ? Feature : noFeature;

    int timeout = JobTimeout(inheader);
    DbgMessage(tag, "timeout = %d", timeout);
    WriteJobReset(shared);

    HeaderTexts texts;
    GatherHostAndUri(&texts, PrinterPortName);
    PjlHeaderBuilder b;
    PjlInit(&b, kMainHeaderMax, kMainLineMax);
    AddOpeningLines(&b, timeout, TextOrEmpty(DriverVersion), szDocName, szUserName, &texts, PrinterName,
                    DriverFeature);
    PjlAddFixed(&b, "@PJL COMMENT Copies,%u\r\n", inheader->NumCopies);

    if (DriverFeature & DF_TICKET_FIXED)
        AddFixedTicketLines(&b, tag, config->settings);

    // Ticket file: the values the ticket tool wrote for this job.
    char ticket[JSON_SLOTS][JSON_SLOT_SIZE] = {};
    // One decision of duplex for the header line and for the pages: the
    // raster's, unless the ticket names a setting it understands.
    BOOL bDuplex = HeaderNumber(inheader->Duplex) != 0;
    const char *szDuplexType = DuplexTypeWord(inheader);
    if (DriverFeature & DF_TICKET_FILE)
        AddTicketFileLines(&b, tag, szJsonFile, ticket, &bDuplex, &szDuplexType);

    AddAccountLines(&b, szUserName, szDocName, AccountName, AccountPwd);
    BOOL bEconomode = !(feature[1] & CAP1_SW_TONERSAVE) && IsTonerSavePage(*inheader);
    AddSettingLines(&b, tag, inheader, feature, bEconomode, bDuplex ? "ON" : "OFF", szDuplexType,
                    bDriverDoCollate, &config->resolution);
    WriteHeaderBuffer(tag, &b, shared);

    // The pages follow the duplex the header told the printer.
    if (DriverFeature & DF_TICKET_FILE)
        ApplyTicketDuplex(inheader, tag, bDuplex, ticket[4]);
    explicit_bzero(ticket, sizeof(ticket));

    DbgMessage(tag, "Out, using %f sec, rc = %d", TickDiff(GetTickCount(), tick) / 1000.0, TRUE);
    return TRUE;
}

BOOL PJL_WriteStartJobCmd_Tredix(cups_page_header2_t *inheader, int numUP, const char *PrinterName,
                                 const char *szUserName, const char *szDocName, const char *argvCopies,
                                 BOOL bDriverDoCollate, const char *PrinterLocation, const BYTE *Feature,
                                 DWORD DriverFeature, const char *DriverVersion, const char *AccountName,
                                 const char *AccountPwd, const char *PrinterPortName, JobConfig *config,
                                 JobShared *shared)
{
    static const char *const tag = "PJL_WriteStartJobCmd_Tredix";
    DWORD tick = GetTickCount();
    PrinterName = TextOrEmpty(PrinterName);
    szUserName = TextOrEmpty(szUserName);
    szDocName = TextOrEmpty(szDocName);
    argvCopies = TextOrEmpty(argvCopies);
    DbgMessage(tag, "In, numUP = %d, PrinterName = %s, UserName = %s, DocName = %s, argvCopies = %s", numUP,
               PrinterName, szUserName, szDocName, argvCopies);
    static const BYTE noFeature[2] = {0, 0};
    const BYTE *feature = Feature ? Feature : noFeature;

    int timeout = JobTimeout(inheader);
    DbgMessage(tag, "timeout = %d", timeout);
    WriteJobReset(shared);

    HeaderTexts texts;
    GatherHostAndUri(&texts, PrinterPortName);
    PjlHeaderBuilder b;
    PjlInit(&b, kVariantHeaderMax, kVariantLineMax);
    AddOpeningLines(&b, timeout, TextOrEmpty(DriverVersion), szDocName, szUserName, &texts, PrinterName,
                    DriverFeature);
    PjlAddText(&b, "@PJL COMMENT Copies,%s\r\n", FALSE, FALSE, argvCopies);
    PjlAddText(&b, "@PJL COMMENT %s\r\n", FALSE, FALSE, TextOrEmpty(PrinterLocation));
    AddAccountLines(&b, szUserName, szDocName, AccountName, AccountPwd);
    AddSettingLines(&b, tag, inheader, feature, IsTonerSavePage(*inheader), DuplexWord(inheader),
                    DuplexTypeWord(inheader), bDriverDoCollate, &config->resolution);
    WriteHeaderBuffer(tag, &b, shared);

    DbgMessage(tag, "Out, using %f sec, rc = %d", TickDiff(GetTickCount(), tick) / 1000.0, TRUE);
    return TRUE;
}

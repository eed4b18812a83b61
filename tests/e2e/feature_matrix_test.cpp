// The printer family as its feature words and capability bytes describe it:
// one table of jobs, each run through the built filter exactly as the
// scheduler runs it, its stream decoded with the inspector library, and every
// page compared with what the documented rules make of the raster that went
// in.
//
// The rasters are written with libcups here. Most are 1-bit pages at the
// printer's own resolution, which the filter fits at bit level and does not
// screen, so every pixel of the printed page follows from the raster and the
// rules alone: the crop to the printable area (the paper less 12 points on
// every side, the 32-aligned window taken from the middle of the 32-aligned
// raster), then negative print, the back-side turn, mirror, 90-degree turn,
// toner saving and 2-bit packing, in that order; every turn of a red and black
// page turns each plane by itself. A page the A3 engine takes turned is also
// compared with the same job on a printer without that engine: plane by
// plane the same bits, turned (tests/e2e/page_marks_test.cpp states where
// marks land on each plane without the steps above). Pure black, white and red colour
// pages are exact as well (gray 0 always prints, gray 255 never does). Gray
// pages are checked by what the rules guarantee for them.
//
// The printer's capability bytes come from the queue's capability cache file,
// since no status-monitor library is installed; every job has its own queue
// name and so its own cache file.
#include "driver_checks.h"
#include "kvgdi_stream.h"
#include "job_control.h"
#include "kv_types.h"
#include "printer_features.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace kvtest;

namespace {

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

enum Content {
    kBilevel,  // 1-bit K raster: black cells and a hairline on white
    kTwoColor, // 24-bit RGB raster: black, pure red and white cells
    kGrayLines // 8-bit gray raster: thin mid-gray lines, a black block
};

// How the printed pages are judged.
enum PixelCheck {
    kExact,          // every pixel as the rules make it
    kResampledHalf,  // a 1200-dpi page on a 600-dpi printer: resampled, screened
    kEdgesSolid,     // edge-quality mode: the thin lines print solid
    kEdgesScreened,  // plain screen: the thin lines print as dots
    kRefused         // the job must not print at all
};

// How a job relates to another row of the table.
enum Relation {
    kNoRelation,
    kSamePageData, // the page data (decrypted) is byte for byte the other job's
    kSameBitmap,   // the decoded pages are the other job's
    kInkSubset,    // fewer black pixels, and every one black in the other job too
    kTurnedPlanes  // each plane is the other job's plane turned clockwise
};

enum SettingsKind {
    kDefaultSettings, // config/settings.conf
    kNoPageKey,       // ticket codes only
    kOwnTicketCodes   // codes of the test's own
};

enum TonerRule { kNoTonerSave, kToner600, kToner1200 };

struct Case {
    const char *name;
    // The printer.
    DWORD feature = 0;
    BYTE cap0 = 0;
    BYTE cap1 = 0;
    SettingsKind settings = kDefaultSettings;
    // The job.
    Content content = kBilevel;
    unsigned dpi = 600;
    unsigned pageWpt = 144;
    unsigned pageHpt = 144;
    unsigned pages = 1;
    bool sameContent = false; // every page carries the same content
    bool duplex = false;
    bool tumble = false;
    unsigned tonerSave = 0;  // cupsInteger[0]
    unsigned invert = 0;     // cupsInteger[1]
    unsigned mirror = 0;     // cupsInteger[2]
    unsigned colorMode = 0;  // cupsInteger[4]
    unsigned colorLevel = 0; // cupsInteger[5]
    unsigned resMode = 0;    // cupsInteger[8]
    unsigned quality = 0;    // cupsInteger[10]
    unsigned density = 0;    // cupsCompression
    unsigned mediaPosition = 0;
    unsigned mediaType = 0;
    // What the rules say comes out.
    PixelCheck check = kExact;
    BYTE compMethod = 1;
    BYTE bits = 1;
    BYTE colors = 1;
    BYTE colorModeOut = 0;
    BYTE paper = 96;
    BYTE tray = 0;
    BYTE media = 8;
    DWORD width = 1024; // page header, pixels
    DWORD height = 1024;
    bool rotated = false;    // turned by 90 degrees (A3 engine)
    bool backTurned = false; // back sides turned by 180 degrees
    TonerRule toner = kNoTonerSave;
    // Job header lines in header order; a leading '+' means the line follows
    // the one before it directly.
    std::vector<std::string> headerHas = {};
    // No job header line begins with any of these.
    std::vector<std::string> headerLacks = {};
    Relation relation = kNoRelation;
    const char *other = nullptr;
};

const std::string kJobName = "@PJL SET JOBNAME=\"tester:combo job\"";
const char kOwnAuthCode[] = "ABCDEFGHIJKL12345678";
const char kOwnOrderNo[] = "MNOPQRSTUVWX87654321";
const std::vector<std::string> kNoTicketLines = {"@PJL SET FAUTHCODE", "@PJL SET ORDERNO", "@PJL SET USERNAME",
                                                 "@PJL SET ACCTPASS", "@PJL SET NOTIFYURL",
                                                 "@PJL SET CHECKAUTHCODEURL"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Printable sizes at 600 dpi (points less 24, times 600/72 to the nearest
// pixel, up to a multiple of 32): 144 pt -> 1024; A6 297 x 420 -> 2304 x 3328;
// A4 595 x 842 -> 4768 x 6848 (818 pt are 6816.7 pixels, 6817);
// A3 842 x 1191 -> 6848 x 9728; Letter 612 x 792 -> 4928 x 6400.
// At 1200 dpi 144 pt -> 2016.
const Case kCases[] = {
    // --- Compression method and page data ----------------------------------
    {.name = "PlainFirstGeneration",
     .headerHas = {"@PJL COMMENT JBIG,00, 8", "@PJL SET ECONOMODE=OFF", "@PJL SET DENSITY=1",
                   "@PJL SET AUTOSELECT=OFF", "@PJL SET DUPLEX=OFF", "@PJL SET DUPLEXTYPE=BOOKLET",
                   "@PJL SET RESOLUTION=600", "@PJL SET RET=OFF", "@PJL SET BITSPERPIXEL=1", "@PJL SET COPIES=1",
                   "@PJL ENTER LANGUAGE=KVGDI"},
     .headerLacks = Join({"@PJL SET ENCRYPTION", "@PJL SET IMPR"}, kNoTicketLines)},
    {.name = "PlainSecondGeneration", .feature = DF_CHIP_B, .compMethod = 2,
     .headerHas = {"@PJL COMMENT JBIG,00,64"}, .headerLacks = {"@PJL SET IMPR"}},
    {.name = "ChecksumFirstGeneration", .cap0 = CAP0_CHECKSUM, .compMethod = 3},
    {.name = "ChecksumSecondGeneration", .feature = DF_CHIP_B, .cap0 = CAP0_CHECKSUM, .compMethod = 4,
     .relation = kSameBitmap, .other = "PlainSecondGeneration"},
    {.name = "RawDataNoChecksumWord", .cap0 = CAP0_RAW_DATA | CAP0_CHECKSUM, .compMethod = 0},
    {.name = "CompressionDisabledByPpd", .feature = DF_DISABLE_COMPRESS | DF_CHIP_B, .cap0 = CAP0_CHECKSUM,
     .compMethod = 0},
    {.name = "CapabilityFromSharedFile", .feature = DF_NO_STATUS_MONITOR, .cap0 = CAP0_RAW_DATA, .compMethod = 0,
     .headerLacks = {"@PJL SET ENCRYPTION"}},

    // --- Encryption -----------------------------------------------------------
    {.name = "EncryptedFirstGeneration", .cap1 = CAP1_SSL,
     .headerHas = {"@PJL SET BITSPERPIXEL=1", "+@PJL SET ENCRYPTION = SSL", "+@PJL SET COPIES=1"},
     .relation = kSamePageData, .other = "PlainFirstGeneration"},
    {.name = "EncryptedChecksumSecondGeneration", .feature = DF_CHIP_B, .cap0 = CAP0_CHECKSUM, .cap1 = CAP1_SSL,
     .compMethod = 4, .headerHas = {"@PJL SET ENCRYPTION = SSL"}, .relation = kSamePageData,
     .other = "ChecksumSecondGeneration"},
    {.name = "EncryptedRawData", .cap0 = CAP0_RAW_DATA, .cap1 = CAP1_SSL, .compMethod = 0,
     .headerHas = {"@PJL SET ENCRYPTION = SSL"}, .relation = kSamePageData, .other = "RawDataNoChecksumWord"},
    {.name = "EncryptionWithoutKeyRefused", .cap1 = CAP1_SSL, .settings = kNoPageKey, .check = kRefused},

    // --- Toner saving -----------------------------------------------------------
    // The printer saves toner itself: the filter sends the page as it is.
    {.name = "TonerSaveByPrinter", .tonerSave = 1, .headerHas = {"@PJL SET ECONOMODE=ON"},
     .relation = kSamePageData, .other = "PlainFirstGeneration"},
    {.name = "TonerSaveByFilter", .cap1 = CAP1_SW_TONERSAVE, .tonerSave = 1, .toner = kToner600,
     .headerHas = {"@PJL SET ECONOMODE=OFF"}, .relation = kInkSubset, .other = "TonerSaveByPrinter"},
    {.name = "TonerSaveVariantHeader", .feature = DF_TREDIX, .tonerSave = 1,
     .headerHas = {"@PJL SET ECONOMODE=ON"}},
    {.name = "TonerSaveByFilterVariantHeader", .feature = DF_TREDIX, .cap1 = CAP1_SW_TONERSAVE, .tonerSave = 1,
     .toner = kToner600, .headerHas = {"@PJL SET ECONOMODE=ON"}, .relation = kInkSubset,
     .other = "TonerSaveVariantHeader"},
    {.name = "TonerSaveByFilterAt1200", .cap1 = CAP1_SW_TONERSAVE | CAP1_1200, .dpi = 1200, .tonerSave = 1,
     .width = 2016, .height = 2016, .toner = kToner1200,
     .headerHas = {"@PJL SET ECONOMODE=OFF", "@PJL SET RESOLUTION=1200"}},

    // --- Two bits per pixel, RET, resolution ------------------------------------
    {.name = "TwoBitPixels", .cap0 = CAP0_TWO_BIT_600, .cap1 = CAP1_RET_600, .resMode = 2, .bits = 2,
     .headerHas = {"@PJL SET RESOLUTION=600", "+@PJL SET RET=ON", "+@PJL SET BITSPERPIXEL=2"}},
    {.name = "TwoBitModeNotOffered", .resMode = 2,
     .headerHas = {"@PJL SET RESOLUTION=600", "+@PJL SET RET=OFF", "+@PJL SET BITSPERPIXEL=1"}},
    // The header tells the printer that the filter saves the toner
    // (ECONOMODE=OFF), so the 2-bit page must leave thinned: it is thinned
    // before its packing, with the 600-dpi rules.
    {.name = "TwoBitPixelsTonerSaveByFilter", .cap0 = CAP0_TWO_BIT_600, .cap1 = CAP1_SW_TONERSAVE, .tonerSave = 1,
     .resMode = 2, .bits = 2, .toner = kToner600, .headerHas = {"@PJL SET ECONOMODE=OFF", "@PJL SET BITSPERPIXEL=2"}},
    {.name = "Printer1200", .cap1 = CAP1_1200 | CAP1_RET_600, .dpi = 1200, .resMode = 2, .width = 2016,
     .height = 2016, .headerHas = {"@PJL SET RESOLUTION=1200", "+@PJL SET RET=OFF", "+@PJL SET BITSPERPIXEL=1"}},
    {.name = "Raster1200OnPrinter600", .dpi = 1200, .density = 2, .check = kResampledHalf,
     .headerHas = {"@PJL SET DENSITY=3", "@PJL SET RESOLUTION=600"}},

    // --- Paper, tray, media, A3 engine --------------------------------------------
    {.name = "A3EngineTurnsA4", .feature = DF_A3, .pageWpt = 595, .pageHpt = 842, .mediaPosition = 250,
     .paper = 2 + 128, .tray = 1, .width = 6848, .height = 4768, .rotated = true,
     .headerHas = {"@PJL SET AUTOSELECT=ON"}},
    // Red and black pages on a paper the A3 engine takes turned, in both
    // controller generations, each against the same job on a printer
    // without the A3 engine. Postcard at 600 dpi: 2176 x 3296 a plane.
    {.name = "RedAndBlackPostcardUpright", .content = kTwoColor, .pageWpt = 284, .pageHpt = 419, .colorMode = 1,
     .colors = 2, .paper = 28, .width = 2176, .height = 2 * 3296},
    {.name = "RedAndBlackA3EngineTurnsPostcard", .feature = DF_A3, .content = kTwoColor, .pageWpt = 284,
     .pageHpt = 419, .colorMode = 1, .colors = 2, .paper = 28 + 128, .width = 3296, .height = 2 * 2176,
     .rotated = true, .relation = kTurnedPlanes, .other = "RedAndBlackPostcardUpright"},
    {.name = "RedAndBlackPostcardUprightSecondGeneration", .feature = DF_CHIP_B, .content = kTwoColor,
     .pageWpt = 284, .pageHpt = 419, .colorMode = 1, .compMethod = 2, .colors = 2, .paper = 28, .width = 2176,
     .height = 2 * 3296},
    {.name = "RedAndBlackA3EngineTurnsPostcardSecondGeneration", .feature = DF_A3 | DF_CHIP_B, .content = kTwoColor,
     .pageWpt = 284, .pageHpt = 419, .colorMode = 1, .compMethod = 2, .colors = 2, .paper = 28 + 128,
     .width = 3296, .height = 2 * 2176, .rotated = true, .relation = kTurnedPlanes,
     .other = "RedAndBlackPostcardUprightSecondGeneration"},
    {.name = "RedAndBlackA3EngineTurnsPostcardMirrorChecksum", .feature = DF_A3 | DF_CHIP_B,
     .cap0 = CAP0_CHECKSUM, .content = kTwoColor, .pageWpt = 284, .pageHpt = 419, .mirror = 1, .colorMode = 1,
     .compMethod = 4, .colors = 2, .paper = 28 + 128, .width = 3296, .height = 2 * 2176, .rotated = true},
    {.name = "A3EngineKeepsA3", .feature = DF_A3, .pageWpt = 842, .pageHpt = 1191, .mediaPosition = 3, .paper = 1,
     .tray = 3, .width = 6848, .height = 9728, .headerHas = {"@PJL SET AUTOSELECT=OFF"}},
    {.name = "LetterWithoutA3Engine", .pageWpt = 612, .pageHpt = 792, .mediaPosition = 2, .mediaType = 3,
     .paper = 15, .tray = 2, .media = 20, .width = 4928, .height = 6400},
    {.name = "AutoTrayWithoutA3Engine", .mediaPosition = 250, .mediaType = 9, .tray = 0, .media = 0,
     .headerHas = {"@PJL SET AUTOSELECT=ON"}},

    // --- Duplex back sides ----------------------------------------------------------
    {.name = "BackSidesTurnedSecondGeneration", .feature = DF_CHIP_B, .pages = 2, .sameContent = true,
     .duplex = true, .compMethod = 2, .backTurned = true,
     .headerHas = {"@PJL SET DUPLEX=ON", "+@PJL SET DUPLEXTYPE=BOOKLET"}, .headerLacks = {"@PJL SET IMPR"}},
    {.name = "BackSidesWithImpr", .feature = DF_CHIP_B, .cap0 = CAP0_IMPR, .pages = 2, .duplex = true,
     .compMethod = 2, .headerHas = {"@PJL SET DUPLEX=ON", "@PJL SET IMPR=1"}},
    {.name = "BackSidesA3EngineForcesImpr", .feature = DF_CHIP_B | DF_A3, .pageWpt = 297, .pageHpt = 420,
     .pages = 2, .duplex = true, .compMethod = 2, .paper = 4, .width = 2304, .height = 3328,
     .headerHas = {"@PJL SET DUPLEX=ON", "@PJL SET IMPR=1"}},
    {.name = "BackSidesShortEdge", .feature = DF_CHIP_B, .pages = 2, .duplex = true, .tumble = true,
     .compMethod = 2, .headerHas = {"@PJL SET DUPLEX=ON", "+@PJL SET DUPLEXTYPE=CALENDAR"}},
    {.name = "SimplexSecondGeneration", .feature = DF_CHIP_B, .pages = 2, .compMethod = 2,
     .headerHas = {"@PJL SET DUPLEX=OFF"}},
    {.name = "BackSidesFirstGeneration", .pages = 2, .duplex = true, .headerHas = {"@PJL SET DUPLEX=ON"}},
    {.name = "BackSidesTurnedMirroredInverted", .feature = DF_CHIP_B, .pages = 2, .duplex = true, .invert = 1,
     .mirror = 1, .compMethod = 2, .backTurned = true},

    // --- Mirror, negative, colour planes ----------------------------------------------
    {.name = "Mirror", .mirror = 1, .headerHas = {"@PJL SET MIRROR=OFF"}},
    {.name = "Negative", .invert = 1},
    {.name = "QualityModeOnBilevelPage", .quality = 1},
    {.name = "ColorModeTwo", .colorMode = 2, .colorModeOut = 1},
    {.name = "RedAndBlackPlanes", .content = kTwoColor, .colorMode = 1, .colors = 2, .height = 2048},
    {.name = "RedAndBlackNegative", .content = kTwoColor, .invert = 1, .colorMode = 1, .colors = 2, .height = 2048},
    {.name = "RedAndBlackMirrorChecksum", .cap0 = CAP0_CHECKSUM, .content = kTwoColor, .mirror = 1,
     .colorMode = 1, .compMethod = 3, .colors = 2, .height = 2048},
    {.name = "RedAndBlackBackSidesTurned", .feature = DF_CHIP_B, .content = kTwoColor, .pages = 2, .duplex = true,
     .colorMode = 1, .compMethod = 2, .colors = 2, .height = 2048, .backTurned = true},
    {.name = "RedAndBlackEncryptedChecksum", .feature = DF_CHIP_B, .cap0 = CAP0_CHECKSUM, .cap1 = CAP1_SSL,
     .content = kTwoColor, .colorMode = 1, .compMethod = 4, .colors = 2, .height = 2048},
    // The edge filter on a red and black page: each plane by itself, and
    // pure black, red and white print exactly.
    {.name = "RedAndBlackQualityMode", .content = kTwoColor, .colorMode = 1, .quality = 1, .colors = 2,
     .height = 2048},
    {.name = "RedAndBlackQualityModeSecondGeneration", .feature = DF_CHIP_B, .content = kTwoColor, .colorMode = 1,
     .quality = 1, .compMethod = 2, .colors = 2, .height = 2048},
    {.name = "RedLevelAboveEveryRed", .content = kTwoColor, .colorMode = 1, .colorLevel = 255, .colors = 2,
     .height = 2048},

    // --- Edge quality ------------------------------------------------------------------
    {.name = "ThinLinesQualityMode", .content = kGrayLines, .quality = 1, .density = 2, .check = kEdgesSolid},
    {.name = "ThinLinesPlainScreen", .content = kGrayLines, .density = 2, .check = kEdgesScreened},

    // --- Job header variants ------------------------------------------------------------
    {.name = "FixedTicketCodes", .feature = DF_TICKET_FIXED, .settings = kOwnTicketCodes,
     .headerHas = {"@PJL COMMENT Copies,1", std::string("+@PJL SET FAUTHCODE=") + kOwnAuthCode,
                   std::string("+@PJL SET ORDERNO=") + kOwnOrderNo,
                   std::string("+@PJL SET USERNAME=\"") + kOwnAuthCode + "\"",
                   std::string("+@PJL SET ACCTPASS=\"") + kOwnOrderNo + "\"", "+" + kJobName},
     .headerLacks = {"@PJL SET NOTIFYURL", "@PJL SET CHECKAUTHCODEURL"}},
    // No ticket tool is installed: the ticket lines carry empty values.
    {.name = "TicketFileWithoutTicket", .feature = DF_TICKET_FILE,
     .headerHas = {"@PJL COMMENT Copies,1", "+@PJL SET FAUTHCODE=\"\"", "+@PJL SET USERNAME=\"\"",
                   "+@PJL SET ACCTPASS=\"\"", "+@PJL SET NOTIFYURL=\"\"", "+@PJL SET CHECKAUTHCODEURL=\"\"",
                   "+" + kJobName},
     .headerLacks = {"@PJL SET ORDERNO"}},
    {.name = "BothTicketModes", .feature = DF_TICKET_FIXED | DF_TICKET_FILE, .settings = kOwnTicketCodes,
     .headerHas = {"@PJL COMMENT Copies,1", std::string("+@PJL SET FAUTHCODE=") + kOwnAuthCode,
                   std::string("+@PJL SET ORDERNO=") + kOwnOrderNo,
                   std::string("+@PJL SET USERNAME=\"") + kOwnAuthCode + "\"",
                   std::string("+@PJL SET ACCTPASS=\"") + kOwnOrderNo + "\"", "+@PJL SET FAUTHCODE=\"\"",
                   "+@PJL SET USERNAME=\"\"", "+@PJL SET ACCTPASS=\"\"", "+@PJL SET NOTIFYURL=\"\"",
                   "+@PJL SET CHECKAUTHCODEURL=\"\"", "+" + kJobName}},
    // Without a scheduler the queue has no location: the location comment
    // right after the copies comment is empty.
    {.name = "VariantHeaderIgnoresTickets", .feature = DF_TREDIX | DF_TICKET_FIXED | DF_TICKET_FILE,
     .settings = kOwnTicketCodes,
     .headerHas = {"@PJL COMMENT JBIG,00, 8", "+@PJL COMMENT Copies,1", "+@PJL COMMENT ", "+" + kJobName,
                   "+@PJL SET ECONOMODE=OFF"},
     .headerLacks = kNoTicketLines},
};

// Failure messages name the row.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case *FindCase(const std::string &name)
{
    for (const Case &c : kCases)
        if (name == c.name)
            return &c;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Rasters
// ---------------------------------------------------------------------------

enum Ink : uint8_t { kWhite, kBlack, kRed };

uint32_t Mix(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

unsigned RasterWidth(const Case &c) { return c.pageWpt * c.dpi / 72; }
unsigned RasterHeight(const Case &c) { return c.pageHpt * c.dpi / 72; }
unsigned Align32(unsigned v) { return (v + 31) / 32 * 32; }
// The printable extent of a paper side: 12 points off each end, to the
// nearest pixel; the page has it rounded up to 32 pixels.
unsigned PrintableExact(unsigned points, unsigned dpi) { return ((points - 24) * dpi + 36) / 72; }
unsigned Printable(unsigned points, unsigned dpi) { return Align32(PrintableExact(points, dpi)); }

// Cells of 13 x 11 pixels, about a third of them inked, and a hairline on
// the diagonal; the content differs from page to page unless the row asks
// for the same content on every page.
Ink PatternInk(const Case &c, unsigned page, unsigned x, unsigned y)
{
    const unsigned seed = c.sameContent ? 0 : page;
    if (x == y + 7 * seed)
        return kBlack;
    const uint32_t h = Mix(x / 13, y / 11, seed) % 10;
    if (c.content == kTwoColor)
        return h < 3 ? kBlack : h < 5 ? kRed : kWhite;
    return h < 3 ? kBlack : kWhite;
}

// Gray-lines page: vertical lines 2 pixels wide, horizontal lines 2 pixels
// high, both of gray 128, and a black block; all in raster pixels at 600 dpi.
struct Rect {
    unsigned x0, y0, x1, y1; // [x0, x1) x [y0, y1)
};
constexpr uint8_t kLineGray = 128;
constexpr unsigned kVerticalLines = 9, kHorizontalLines = 5;
Rect VerticalLine(unsigned k) { return {200 + 80 * k, 200, 202 + 80 * k, 700}; }
Rect HorizontalLine(unsigned k) { return {200, 760 + 60 * k, 1000, 762 + 60 * k}; }
constexpr Rect kBlackBlock = {900, 200, 1000, 300};

bool Inside(const Rect &r, unsigned x, unsigned y) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; }

uint8_t LinesGray(unsigned x, unsigned y)
{
    if (Inside(kBlackBlock, x, y))
        return 0;
    for (unsigned k = 0; k < kVerticalLines; ++k)
        if (Inside(VerticalLine(k), x, y))
            return kLineGray;
    for (unsigned k = 0; k < kHorizontalLines; ++k)
        if (Inside(HorizontalLine(k), x, y))
            return kLineGray;
    return 255;
}

RasterPage MakePage(const Case &c, unsigned page)
{
    const unsigned w = RasterWidth(c), h = RasterHeight(c);
    const unsigned bpp = c.content == kBilevel ? 1 : c.content == kTwoColor ? 24 : 8;
    RasterPage p;
    p.header = MakeHeader(w, h, bpp, c.dpi, (float)c.pageWpt, (float)c.pageHpt);
    cups_page_header2_t &hd = p.header;
    hd.cupsInteger[0] = c.tonerSave;
    hd.cupsInteger[1] = c.invert;
    hd.cupsInteger[2] = c.mirror;
    hd.cupsInteger[4] = c.colorMode;
    hd.cupsInteger[5] = c.colorLevel;
    hd.cupsInteger[8] = c.resMode;
    hd.cupsInteger[10] = c.quality;
    hd.cupsCompression = c.density;
    hd.Duplex = c.duplex ? CUPS_TRUE : CUPS_FALSE;
    hd.Tumble = c.tumble ? CUPS_TRUE : CUPS_FALSE;
    hd.MediaPosition = c.mediaPosition;
    hd.cupsMediaType = c.mediaType;
    const size_t bpl = hd.cupsBytesPerLine;
    p.pixels.assign(bpl * h, c.content == kBilevel ? 0x00 : 0xFF);
    for (unsigned y = 0; y < h; ++y) {
        uint8_t *row = p.pixels.data() + bpl * y;
        for (unsigned x = 0; x < w; ++x) {
            if (c.content == kGrayLines) {
                row[x] = LinesGray(x, y);
                continue;
            }
            const Ink ink = PatternInk(c, page, x, y);
            if (c.content == kBilevel) {
                if (ink == kBlack)
                    row[x / 8] |= (uint8_t)(0x80 >> (x % 8));
            } else if (ink != kWhite) {
                row[3 * x] = ink == kRed ? 255 : 0;
                row[3 * x + 1] = 0;
                row[3 * x + 2] = 0;
            }
        }
    }
    return p;
}

// ---------------------------------------------------------------------------
// The page the rules make of a raster page
// ---------------------------------------------------------------------------

// A 1-bit page (1 = black), most significant bit first; `care` (same shape,
// empty for "every pixel") marks the pixels whose value the rules fix.
struct Bitmap {
    unsigned width = 0; // bits per line
    unsigned lines = 0;
    unsigned bpl = 0;
    std::vector<uint8_t> bits;
    std::vector<uint8_t> care;
};

Bitmap NewBitmap(unsigned width, unsigned lines)
{
    Bitmap b;
    b.width = width;
    b.lines = lines;
    b.bpl = (width + 7) / 8;
    b.bits.assign((size_t)b.bpl * lines, 0);
    return b;
}

bool GetBit(const std::vector<uint8_t> &v, unsigned bpl, unsigned x, unsigned y)
{
    return (v[(size_t)y * bpl + x / 8] >> (7 - x % 8)) & 1;
}

void SetBit(std::vector<uint8_t> &v, unsigned bpl, unsigned x, unsigned y, bool on)
{
    uint8_t &b = v[(size_t)y * bpl + x / 8];
    const uint8_t m = (uint8_t)(0x80 >> (x % 8));
    b = on ? (uint8_t)(b | m) : (uint8_t)(b & ~m);
}

// A pixel-wise re-mapping of every plane: target (x, y) takes source
// Map(x, y) of the same plane.
template <typename Fn>
Bitmap Remap(const Bitmap &src, unsigned planes, unsigned width, unsigned planeLines, Fn map)
{
    const unsigned srcPlaneLines = src.lines / planes;
    Bitmap dst = NewBitmap(width, planeLines * planes);
    const bool withCare = !src.care.empty();
    if (withCare)
        dst.care.assign(dst.bits.size(), 0);
    for (unsigned p = 0; p < planes; ++p) {
        for (unsigned y = 0; y < planeLines; ++y) {
            for (unsigned x = 0; x < width; ++x) {
                unsigned sx, sy;
                map(x, y, &sx, &sy);
                sy += p * srcPlaneLines;
                SetBit(dst.bits, dst.bpl, x, p * planeLines + y, GetBit(src.bits, src.bpl, sx, sy));
                if (withCare)
                    SetBit(dst.care, dst.bpl, x, p * planeLines + y, GetBit(src.care, src.bpl, sx, sy));
            }
        }
    }
    return dst;
}

// Whether a raster pixel of red R, green G, blue B goes to the red plane at
// the colour level `level`.
bool IsRedPixel(unsigned R, unsigned G, unsigned B, unsigned level)
{
    const unsigned diff = level & 0xFF;
    const unsigned t = R > diff ? R - diff : 0;
    return t > B && t > G && R > 150;
}

// Toner saving, byte by byte. At 600 dpi each nibble is thinned on its own;
// at 1200 dpi whole bytes are substituted and six run-breaking rules follow.
uint8_t Nibble600(unsigned n, bool high)
{
    switch (n) {
    case 0x3:
        return high ? 0x3 : 0x2;
    case 0x6:
    case 0x7:
        return 0x4;
    case 0xC:
    case 0xE:
        return 0x8;
    case 0xF:
        return 0x9;
    default:
        return (uint8_t)n;
    }
}

uint8_t TonerSave600(uint8_t b) { return (uint8_t)(Nibble600(b >> 4, true) << 4 | Nibble600(b & 0xF, false)); }

uint8_t TonerSave1200(uint8_t b)
{
    static const std::map<uint8_t, uint8_t> kSubst = {
        {0x0F, 0x09}, {0x1E, 0x12}, {0x1F, 0x11}, {0x3C, 0x24}, {0x3E, 0x22}, {0x3F, 0x30}, {0x78, 0x48},
        {0x7C, 0x44}, {0x7E, 0x60}, {0xEF, 0x43}, {0xF0, 0x90}, {0xF8, 0x88}, {0xFC, 0xC0}, {0xFE, 0xC2},
        {0xFF, 0xC3}};
    auto it = kSubst.find(b);
    unsigned c = it == kSubst.end() ? b : it->second;
    static const unsigned kRules[6][2] = {{0xE0, 0x60}, {0x70, 0x30}, {0x0E, 0x06},
                                          {0x07, 0x03}, {0x28, 0x10}, {0x1C, 0x08}};
    for (const auto &r : kRules)
        if ((c & r[0]) == r[0])
            c &= ~r[1];
    return (uint8_t)c;
}

// The printed page of raster page `page` of job `c`, as the rules make it.
Bitmap ExpectedPage(const Case &c, unsigned page)
{
    const unsigned planes = c.colorMode == 1 ? 2 : 1;
    const unsigned rw = RasterWidth(c), rh = RasterHeight(c);
    const unsigned W = Printable(c.pageWpt, c.dpi), H = Printable(c.pageHpt, c.dpi);
    const unsigned ew = PrintableExact(c.pageWpt, c.dpi), eh = PrintableExact(c.pageHpt, c.dpi);
    // The raster is the whole paper: the page starts at the printable area,
    // 12 points in from the paper's edges, and is white beyond it.
    const unsigned xm = (12 * c.dpi + 36) / 72, ym = xm;
    const bool redSplits = IsRedPixel(255, 0, 0, c.colorLevel);

    Bitmap b = NewBitmap(W, H * planes);
    if (planes == 2 && !redSplits)
        b.care.assign(b.bits.size(), 0xFF);
    for (unsigned y = 0; y < H; ++y) {
        for (unsigned x = 0; x < W; ++x) {
            const unsigned rx = x + xm, ry = y + ym;
            const Ink ink = x < ew && y < eh && rx < rw && ry < rh ? PatternInk(c, page, rx, ry) : kWhite;
            if (planes == 1) {
                SetBit(b.bits, b.bpl, x, y, ink == kBlack);
            } else if (redSplits) {
                SetBit(b.bits, b.bpl, x, y, ink == kBlack);
                SetBit(b.bits, b.bpl, x, H + y, ink == kRed);
            } else {
                // Red that does not split off is a mid-gray in the black
                // plane: its screen is not fixed by the rules.
                SetBit(b.bits, b.bpl, x, y, ink == kBlack);
                SetBit(b.care, b.bpl, x, y, ink != kRed);
            }
        }
    }

    // Negative print turns the printable area of the black plane over (the
    // paper less 12 points on every side, at the top left of the page): ink
    // where the page was blank, none where it had black or red, so that red
    // marks stay red. The alignment padding beyond it is not printable and
    // keeps what the page had there. The turns and the mirror below move
    // the inverted area with the page.
    if (c.invert) {
        const unsigned pw = (c.pageWpt - 24) * c.dpi / 72, ph = (c.pageHpt - 24) * c.dpi / 72;
        for (unsigned y = 0; y < ph && y < H; ++y)
            for (unsigned x = 0; x < pw && x < W; ++x)
                if (planes == 1 || !GetBit(b.bits, b.bpl, x, H + y))
                    SetBit(b.bits, b.bpl, x, y, !GetBit(b.bits, b.bpl, x, y));
    }
    // Back side of a long-edge duplex sheet: each plane turned by 180 degrees.
    if (c.backTurned && (page & 1))
        b = Remap(b, planes, W, H, [&](unsigned x, unsigned y, unsigned *sx, unsigned *sy) {
            *sx = W - 1 - x;
            *sy = H - 1 - y;
        });
    if (c.mirror)
        b = Remap(b, planes, W, H, [&](unsigned x, unsigned y, unsigned *sx, unsigned *sy) {
            *sx = W - 1 - x;
            *sy = y;
        });
    if (c.rotated) {
        // The sheet turned clockwise, each plane by itself: the left column
        // of a plane, read bottom to top, becomes the plane's line 0, and a
        // red and black page keeps its black plane above its red plane.
        b = Remap(b, planes, H, W, [&](unsigned x, unsigned y, unsigned *sx, unsigned *sy) {
            *sx = y;
            *sy = H - 1 - x;
        });
    }
    // Toner saving thins the 1-bit page; a page sent with two bits a pixel
    // is thinned before it is packed.
    if (c.toner == kToner600)
        for (uint8_t &v : b.bits)
            v = TonerSave600(v);
    if (c.toner == kToner1200)
        for (uint8_t &v : b.bits)
            v = TonerSave1200(v);
    if (c.bits == 2) {
        // Each pixel p becomes the bit pair 2p: 10 for black.
        Bitmap wide = NewBitmap(b.width * 2, b.lines);
        for (unsigned y = 0; y < b.lines; ++y)
            for (unsigned x = 0; x < b.width; ++x)
                SetBit(wide.bits, wide.bpl, 2 * x, y, GetBit(b.bits, b.bpl, x, y));
        b = wide;
    }
    return b;
}

// Raster pages in the order the printer receives them: in duplex every sheet
// goes back side first.
std::vector<unsigned> StreamOrder(const Case &c)
{
    std::vector<unsigned> order;
    for (unsigned i = 0; i < c.pages; ++i)
        order.push_back(i);
    if (c.duplex)
        for (unsigned i = 0; i + 1 < c.pages; i += 2)
            std::swap(order[i], order[i + 1]);
    return order;
}

// ---------------------------------------------------------------------------
// Running a job
// ---------------------------------------------------------------------------

struct KeyIv {
    std::string key, iv;
};

// The page key and IV of the settings file the jobs use.
KeyIv DefaultKeyIv()
{
    KeyIv k;
    std::istringstream in(ReadFileText(std::string(KV_SOURCE_DIR) + "/config/settings.conf"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PageKey=", 0) == 0)
            k.key = line.substr(8);
        if (line.rfind("PageIv=", 0) == 0)
            k.iv = line.substr(7);
    }
    return k;
}

// AES-128-CBC with PKCS#7 padding, through libcrypto.
bool Decrypt(const uint8_t *cipher, size_t len, const KeyIv &k, std::vector<uint8_t> *plain)
{
    plain->assign(len + 16, 0);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx && len <= (size_t)INT_MAX && k.key.size() == 16 && k.iv.size() == 16 &&
              EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, (const unsigned char *)k.key.data(),
                                 (const unsigned char *)k.iv.data()) == 1 &&
              EVP_DecryptUpdate(ctx, plain->data(), &n1, cipher, (int)len) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain->data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    plain->resize(ok ? (size_t)n1 + (size_t)n2 : 0);
    return ok;
}

uint32_t LE32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint32_t BE32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

struct Outcome {
    RunResult run;
    KvgdiStream stream;
    std::string parseError;
    // Page data of every page as it was before encryption.
    std::vector<std::vector<uint8_t>> plain;
};

void WriteCapability(const std::string &path, BYTE cap0, BYTE cap1)
{
    std::vector<uint8_t> record(sizeof(PrinterCapability), 0);
    record[0] = cap0;
    record[1] = cap1;
    WriteFileBytes(path, record);
}

Outcome RunJob(const Case &c)
{
    static unsigned counter = 0;
    ++counter;
    Outcome o;
    TempDir dir;
    const std::string queue = "kvmatrix-" + std::to_string(getpid()) + "-" + std::to_string(counter);
    const std::string capPath = "/tmp/" + queue + ".dat";
    const std::string sharedCapPath = "/tmp/PRN.dat";
    const bool sharedCap = (c.feature & DF_NO_STATUS_MONITOR) != 0;

    const std::string ppd = dir.File("printer.ppd");
    WriteFileText(ppd, MakePpdText({"*DriverFeature: \"" + std::to_string(c.feature) + "\""}));

    std::vector<uint8_t> savedShared;
    bool hadShared = false;
    if (sharedCap) {
        // The shared file is read instead of the queue's: the queue's file
        // says something else, so that reading the wrong one shows.
        hadShared = FileExists(sharedCapPath);
        if (hadShared)
            savedShared = ReadFileBytes(sharedCapPath);
        WriteCapability(sharedCapPath, c.cap0, c.cap1);
        WriteCapability(capPath, CAP0_CHECKSUM, CAP1_SSL);
    } else {
        WriteCapability(capPath, c.cap0, c.cap1);
    }

    RunOptions ro;
    ro.args = FilterArgs(queue, std::to_string(700 + counter), "", "1", "combo job");
    std::vector<RasterPage> pages;
    for (unsigned i = 0; i < c.pages; ++i)
        pages.push_back(MakePage(c, i));
    const std::string raster = dir.File("job.ras");
    EXPECT_TRUE(WriteRaster(raster, pages));
    ro.args.push_back(raster);
    ro.env["PPD"] = ppd;
    if (c.settings != kDefaultSettings) {
        const std::string settings = dir.File("settings.conf");
        if (c.settings == kNoPageKey)
            WriteFileText(settings, "TicketAuthCode=QTRWXHJNMDKS41386027\nTicketOrderNo=VNSGYZQKWTPL63510482\n");
        else
            WriteFileText(settings, std::string("TicketAuthCode=") + kOwnAuthCode + "\nTicketOrderNo=" +
                                        kOwnOrderNo + "\n");
        ro.env["RASTERTOPWG2_SETTINGS"] = settings;
    }
    o.run = RunFilter(ro);

    unlink(capPath.c_str());
    if (sharedCap) {
        if (hadShared)
            WriteFileBytes(sharedCapPath, savedShared);
        else
            unlink(sharedCapPath.c_str());
    }

    const KeyIv k = DefaultKeyIv();
    KvgdiParseOptions po;
    po.key = k.key.c_str();
    po.iv = k.iv.c_str();
    if (!KvgdiParseStream(o.run.out.data(), o.run.out.size(), &po, &o.stream))
        o.parseError = o.stream.error + " at offset " + std::to_string(o.stream.errorOffset);
    for (const KvgdiPage &p : o.stream.pages) {
        const uint8_t *data = o.run.out.data() + p.dataOffset;
        std::vector<uint8_t> plain;
        if (p.bEncrypted)
            Decrypt(data + 4, p.cipherLen, k, &plain);
        else
            plain.assign(data, data + p.header.compsize);
        o.plain.push_back(plain);
    }
    return o;
}

// Each job runs once per process, also when another row refers to it.
const Outcome &JobOutcome(const Case &c)
{
    static std::map<std::string, Outcome> done;
    auto it = done.find(c.name);
    if (it == done.end())
        it = done.emplace(c.name, RunJob(c)).first;
    return it->second;
}

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------

void CheckHeader(const Case &c, const KvgdiStream &s)
{
    const std::vector<std::string> &lines = s.headerLines;
    size_t at = 0;      // where the search for the next line starts
    size_t previous = 0; // index of the line found last
    bool first = true;
    for (const std::string &entry : c.headerHas) {
        const bool adjacent = !entry.empty() && entry[0] == '+';
        const std::string want = adjacent ? entry.substr(1) : entry;
        if (adjacent) {
            ASSERT_FALSE(first) << "a '+' line needs a line before it";
            EXPECT_TRUE(previous + 1 < lines.size() && lines[previous + 1] == want)
                << "header line \"" << want << "\" does not follow \"" << lines[previous] << "\" directly";
            previous = previous + 1;
            at = previous + 1;
        } else {
            size_t i = at;
            while (i < lines.size() && lines[i] != want)
                ++i;
            EXPECT_LT(i, lines.size()) << "header line \"" << want << "\" missing or out of order";
            if (i == lines.size())
                return;
            previous = i;
            at = i + 1;
        }
        first = false;
    }
    for (const std::string &prefix : c.headerLacks)
        for (const std::string &line : lines)
            EXPECT_NE(line.rfind(prefix, 0), 0u) << "header has \"" << line << "\"";
}

// Compares a decoded page with the expected one; describes the first
// differences.
void ExpectSamePage(const Bitmap &want, const std::vector<uint8_t> &got, const std::string &what)
{
    ASSERT_EQ(got.size(), want.bits.size()) << what;
    size_t differing = 0;
    std::ostringstream first;
    for (size_t i = 0; i < got.size(); ++i) {
        const uint8_t mask = want.care.empty() ? 0xFF : want.care[i];
        if (((got[i] ^ want.bits[i]) & mask) == 0)
            continue;
        if (differing < 4)
            first << " line " << i / want.bpl << " byte " << i % want.bpl << ": got 0x" << std::hex << (int)got[i]
                  << " want 0x" << (int)want.bits[i] << " (care 0x" << (int)mask << ")" << std::dec << ";";
        ++differing;
    }
    EXPECT_EQ(differing, 0u) << what << ": " << differing << " bytes differ;" << first.str();
}

// A 1200-dpi page on a 600-dpi printer: halved with the bilinear scaler
// (each printed pixel from a 2 x 2 block of the cropped raster, which starts
// 12 points, 200 pixels, in from the paper's edges), placed at the top left
// of the 1024-pixel page, then screened. White blocks stay white and black
// blocks stay black: full black and full white are what every screen prints
// exactly.
void CheckResampledHalf(const Case &c, const KvgdiPage &p)
{
    const unsigned xm = (12 * 1200 + 36) / 72;
    const unsigned half = PrintableExact(c.pageWpt, 1200) / 2; // 1000 lines and columns come from the raster
    size_t whiteWrong = 0, blackBlocks = 0, blackPrinted = 0;
    for (unsigned y = 0; y < p.lines; ++y) {
        for (unsigned x = 0; x < p.header.page_width; ++x) {
            const bool printed = GetBit(p.bitmap, p.bytesPerLine, x, y);
            if (x >= half || y >= half) {
                whiteWrong += printed;
                continue;
            }
            unsigned inked = 0;
            for (unsigned dy = 0; dy < 2; ++dy)
                for (unsigned dx = 0; dx < 2; ++dx)
                    inked += PatternInk(c, 0, xm + 2 * x + dx, xm + 2 * y + dy) == kBlack;
            if (inked == 0) {
                whiteWrong += printed;
            } else if (inked == 4) {
                ++blackBlocks;
                blackPrinted += printed;
            }
        }
    }
    EXPECT_EQ(whiteWrong, 0u) << "pixels printed where the raster was white";
    ASSERT_GT(blackBlocks, 10000u);
    EXPECT_EQ(blackPrinted, blackBlocks) << "pixels of black blocks printed";
}

// The gray-lines page: the black block prints solid, paper at least 3 pixels
// from anything inked stays white, and the lines print solid (edge-quality
// mode: the edge mask covers both pixels of every line) or as screen dots.
void CheckEdges(const Case &c, const KvgdiPage &p)
{
    const unsigned off = 100; // the printable area starts 12 points in from the paper's edges
    auto black = [&](unsigned rx, unsigned ry) { return GetBit(p.bitmap, p.bytesPerLine, rx - off, ry - off); };
    std::vector<Rect> inked = {kBlackBlock};
    for (unsigned k = 0; k < kVerticalLines; ++k)
        inked.push_back(VerticalLine(k));
    for (unsigned k = 0; k < kHorizontalLines; ++k)
        inked.push_back(HorizontalLine(k));

    size_t blockWhite = 0, paperBlack = 0;
    for (unsigned ry = off; ry < off + p.lines; ++ry) {
        for (unsigned rx = off; rx < off + p.header.page_width; ++rx) {
            if (Inside(kBlackBlock, rx, ry)) {
                blockWhite += !black(rx, ry);
                continue;
            }
            bool near = false;
            for (const Rect &r : inked)
                near = near || Inside({r.x0 - 2, r.y0 - 2, r.x1 + 2, r.y1 + 2}, rx, ry);
            if (!near)
                paperBlack += black(rx, ry);
        }
    }
    EXPECT_EQ(blockWhite, 0u) << "white pixels in the black block";
    EXPECT_EQ(paperBlack, 0u) << "black pixels on the paper away from the drawing";

    // Along each line, away from its ends: positions where both of its
    // pixels print, and the longest run of such positions.
    const bool solid = c.check == kEdgesSolid;
    auto judge = [&](const std::string &what, unsigned length, auto bothBlackAt) {
        unsigned both = 0, run = 0, longest = 0;
        for (unsigned i = 0; i < length; ++i) {
            if (bothBlackAt(i)) {
                ++both;
                longest = std::max(longest, ++run);
            } else {
                run = 0;
            }
        }
        if (solid) {
            EXPECT_EQ(both, length) << what << " is not solid";
        } else {
            EXPECT_LT(both * 4, length * 3) << what << " prints nearly solid";
            EXPECT_LT(longest, 40u) << what << " has a solid run of " << longest;
        }
    };
    for (unsigned k = 0; k < kVerticalLines; ++k) {
        const Rect r = VerticalLine(k);
        judge("vertical line " + std::to_string(k), r.y1 - r.y0 - 8,
              [&](unsigned i) { return black(r.x0, r.y0 + 4 + i) && black(r.x0 + 1, r.y0 + 4 + i); });
    }
    for (unsigned k = 0; k < kHorizontalLines; ++k) {
        const Rect r = HorizontalLine(k);
        judge("horizontal line " + std::to_string(k), r.x1 - r.x0 - 8,
              [&](unsigned i) { return black(r.x0 + 4 + i, r.y0) && black(r.x0 + 4 + i, r.y0 + 1); });
    }
}

// The page's data as it travels: gen-1 JBIG without its image header, gen-2
// with it, a checksum word behind compressed data only.
void CheckPageData(const Case &c, const KvgdiPage &p, const std::vector<uint8_t> &plain)
{
    const KvgdiPageHeader &h = p.header;
    ASSERT_EQ(plain.size(), h.compsize) << "compsize is not the length of the page data before encryption";
    if (c.cap1 & CAP1_SSL) {
        EXPECT_TRUE(p.bEncrypted);
        EXPECT_EQ(p.cipherLen, (h.compsize / 16 + 1) * 16);
    } else {
        EXPECT_FALSE(p.bEncrypted);
    }
    if (h.CompMethod == 0) {
        EXPECT_EQ(h.compsize, h.datasize) << "raw page data with a checksum word or other bytes";
        return;
    }
    const bool checksum = h.CompMethod >= 3;
    EXPECT_EQ(h.compsize, p.jbigLen + (checksum ? 4u : 0u));
    ASSERT_GE(plain.size(), 20u);
    const bool bih = plain[0] == 0 && plain[1] == 0 && plain[2] == 1 && plain[3] == 0 &&
                     BE32(plain.data() + 4) == p.bitWidth && BE32(plain.data() + 8) == p.lines;
    if (h.CompMethod == 2 || h.CompMethod == 4) {
        EXPECT_TRUE(bih) << "second-generation data must begin with its image header";
        EXPECT_EQ(BE32(plain.data() + 12), p.lines) << "one stripe for the whole page";
        EXPECT_EQ(plain[19], 0x40) << "options LRLTWO";
    } else {
        EXPECT_FALSE(bih) << "first-generation data must not carry the image header";
    }
    if (checksum) {
        EXPECT_EQ(LE32(plain.data() + p.jbigLen), p.checksumWord);
    }
    if (h.CompMethod == 3) {
        // One byte in every 32 lines, the column stepping a byte per sampled
        // line, plus the last byte of the page.
        DWORD sum = 0;
        for (unsigned i = 0; i < p.lines; i += 32)
            sum += p.bitmap[(size_t)i * p.bytesPerLine + i % p.bytesPerLine];
        sum += p.bitmap.back();
        EXPECT_EQ(p.checksumWord, sum);
        EXPECT_EQ(p.checksum, KVS_CHECKSUM_OK);
    }
    if (h.CompMethod == 4) {
        // The corners travelled as 0xAA; the word holds them.
        for (BYTE corner : p.cornersDecoded)
            EXPECT_EQ(corner, 0xAA);
        EXPECT_EQ(p.checksum, KVS_CHECKSUM_OK);
    }
}

void CheckRelation(const Case &c, const Outcome &mine)
{
    const Case *otherCase = FindCase(c.other);
    ASSERT_NE(otherCase, nullptr) << c.other;
    const Outcome &other = JobOutcome(*otherCase);
    ASSERT_EQ(other.stream.pages.size(), mine.stream.pages.size()) << c.other;
    for (size_t i = 0; i < mine.stream.pages.size(); ++i) {
        const KvgdiPage &a = mine.stream.pages[i];
        const KvgdiPage &b = other.stream.pages[i];
        SCOPED_TRACE("against " + std::string(c.other) + ", page " + std::to_string(i));
        switch (c.relation) {
        case kSamePageData:
            EXPECT_EQ(a.header.compsize, b.header.compsize);
            EXPECT_TRUE(mine.plain[i] == other.plain[i]) << "page data differs";
            break;
        case kSameBitmap:
            EXPECT_TRUE(a.bitmap == b.bitmap) << "decoded pages differ";
            break;
        case kInkSubset: {
            ASSERT_EQ(a.bitmap.size(), b.bitmap.size());
            size_t added = 0;
            for (size_t k = 0; k < a.bitmap.size(); ++k)
                added += (DWORD)__builtin_popcount(a.bitmap[k] & ~b.bitmap[k]);
            EXPECT_EQ(added, 0u) << "black pixels where the other page is white";
            EXPECT_LT(a.header.blackDots, b.header.blackDots);
            EXPECT_LT(CountSetBits(a.bitmap) * 10, CountSetBits(b.bitmap) * 9) << "hardly any toner saved";
            break;
        }
        case kTurnedPlanes:
            EXPECT_EQ(TurnedPlanesDiffer(a, b), "") << "the planes are not the other job's planes turned";
            break;
        case kNoRelation:
            break;
        }
    }
}

class FeatureMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(FeatureMatrix, PrintsAsTheRulesSay)
{
    const Case &c = GetParam();
    const Outcome &o = JobOutcome(c);
    // A job that cannot print fails; every other job succeeds.
    ASSERT_EQ(o.run.exitCode, c.check == kRefused ? 1 : 0) << o.run.err.substr(0, 4000);

    if (c.check == kRefused) {
        // Not one page may leave in the clear; the user is told why.
        EXPECT_EQ(CountOccurrences(o.run.out, std::string("\033EGDI\0", 6)), 0u);
        EXPECT_NE(o.run.err.find("ERROR: "), std::string::npos);
        EXPECT_NE(o.run.err.find("no page key"), std::string::npos) << "the message does not say why";
        ASSERT_TRUE(o.parseError.empty()) << o.parseError;
        EXPECT_TRUE(o.stream.pages.empty());
        EXPECT_TRUE(o.stream.bCancelled);
        return;
    }

    ASSERT_TRUE(o.parseError.empty()) << o.parseError;
    EXPECT_TRUE(o.stream.bHasHeader);
    EXPECT_TRUE(o.stream.bHasTrailer);
    EXPECT_FALSE(o.stream.bCancelled);
    EXPECT_EQ(o.stream.bEncryption != 0, (c.cap1 & CAP1_SSL) != 0);
    EXPECT_EQ(o.run.err.find("ERROR:"), std::string::npos) << o.run.err.substr(o.run.err.find("ERROR:"), 200);
    CheckHeader(c, o.stream);

    const std::vector<unsigned> order = StreamOrder(c);
    ASSERT_EQ(o.stream.pages.size(), order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        const KvgdiPage &p = o.stream.pages[k];
        const KvgdiPageHeader &h = p.header;
        SCOPED_TRACE("stream page " + std::to_string(k) + " (raster page " + std::to_string(order[k]) + ")");
        EXPECT_EQ(h.page_width, c.width);
        EXPECT_EQ(h.page_height, c.height);
        EXPECT_EQ(h.Bits, c.bits);
        EXPECT_EQ(h.datasize, (DWORD)(c.width * c.bits / 8 * c.height));
        EXPECT_EQ(h.Colors, c.colors);
        EXPECT_EQ(h.ColorMode, c.colorModeOut);
        EXPECT_EQ(h.CompMethod, c.compMethod);
        EXPECT_EQ(h.paper_type, c.paper);
        EXPECT_EQ(h.MediaPosition, c.tray);
        EXPECT_EQ(h.MediaType, c.media);
        EXPECT_EQ(h.OutBin, 0);
        EXPECT_TRUE(p.bSizeFits) << p.sizeNote;
        // The black dots of the page as printed (after toner saving; the
        // corners the checksum marks are restored).
        EXPECT_EQ(h.blackDots, CountSetBits(p.bitmap));
        CheckPageData(c, p, o.plain[k]);

        switch (c.check) {
        case kExact:
            ExpectSamePage(ExpectedPage(c, order[k]), p.bitmap, "page as the rules make it");
            break;
        case kResampledHalf:
            CheckResampledHalf(c, p);
            break;
        case kEdgesSolid:
        case kEdgesScreened:
            CheckEdges(c, p);
            break;
        case kRefused:
            break;
        }
    }

    // A back side printed turned holds exactly its front side's content
    // turned by 180 degrees.
    if (c.backTurned && c.sameContent && o.stream.pages.size() == 2) {
        const KvgdiPage &back = o.stream.pages[0], &front = o.stream.pages[1];
        ASSERT_EQ(back.bitmap.size(), front.bitmap.size());
        size_t differing = 0;
        for (unsigned y = 0; y < front.lines; ++y)
            for (unsigned x = 0; x < front.bitWidth; ++x)
                differing += GetBit(back.bitmap, back.bytesPerLine, x, y) !=
                             GetBit(front.bitmap, front.bytesPerLine, front.bitWidth - 1 - x, front.lines - 1 - y);
        EXPECT_EQ(differing, 0u) << "the back side is not the front side turned";
    }

    if (c.relation != kNoRelation)
        CheckRelation(c, o);
}

std::string CaseName(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Printers, FeatureMatrix, ::testing::ValuesIn(kCases), CaseName);

} // namespace

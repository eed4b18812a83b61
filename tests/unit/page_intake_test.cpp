// Raster intake without threads: the header check, the reading of a page into
// its slot (geometry, padding, colour-space polarity, 1-bit kept or expanded)
// and the handling of a raster that ends inside a page.
#include "pipeline_harness.h"
#include "globals.h"
#include "job_info.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "page_intake.h"
#include "printer_features.h"
#include "raster_options.h"
#include "slot_handover.h"
#include "test_support.h"
#include "cancel_flag.h"
#include "job_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace kvtest;

namespace {

// ---------------------------------------------------------------------------
// Header check
// ---------------------------------------------------------------------------
struct HeaderCase {
    const char *name;
    // Applied to a fresh copy of the A4 gray header, so a case describes just its difference from
    // a page that passes.
    std::function<void(cups_page_header2_t &)> change;
    bool valid;
    const char *reasonNames; // text the reason must contain when refused
};

// Base header of the table: 595 points at 600 dpi are 4958 pixels, so a width of 4960 agrees with
// the page size. The row with no change shows that it passes, which lets a refusal in another row
// be put down to that row's change.
cups_page_header2_t A4Gray600()
{
    // An A4 page at 600 dpi, 8-bit gray.
    return MakeHeader(4960, 7016, 8, 600, 595, 842);
}

// Sets depth and colour space together and recomputes the line length from them, so a case about
// the format cannot be refused for a stale cupsBytesPerLine. For the 4960-pixel page, 1 bit gives
// (4960 + 7) / 8 = 620 bytes and 24 bits give 14880.
void SetFormat(cups_page_header2_t &h, unsigned bpc, unsigned bpp, cups_cspace_t cs)
{
    h.cupsBitsPerColor = bpc;
    h.cupsBitsPerPixel = bpp;
    h.cupsColorSpace = cs;
    // Widened to 64 bits before the multiplication, since a large width times the depth could wrap
    // in 32 bits. The 7 rounds a partly filled last byte up.
    h.cupsBytesPerLine = (unsigned)(((uint64_t)h.cupsWidth * bpp + 7) / 8);
}

// Accepted headers come first and carry an empty reason, then the refused ones, each with the
// field or word its reason must contain. A new refused row should break one rule alone, otherwise
// the reason may name a different field.
const HeaderCase kHeaderCases[] = {
    {"plain 8-bit gray", [](cups_page_header2_t &) {}, true, ""},
    {"1-bit black", [](cups_page_header2_t &h) { SetFormat(h, 1, 1, CUPS_CSPACE_K); }, true, ""},
    {"1-bit white", [](cups_page_header2_t &h) { SetFormat(h, 1, 1, CUPS_CSPACE_W); }, true, ""},
    {"8-bit black", [](cups_page_header2_t &h) { SetFormat(h, 8, 8, CUPS_CSPACE_K); }, true, ""},
    {"8-bit sGray", [](cups_page_header2_t &h) { SetFormat(h, 8, 8, CUPS_CSPACE_SW); }, true, ""},
    {"24-bit RGB", [](cups_page_header2_t &h) { SetFormat(h, 8, 24, CUPS_CSPACE_RGB); }, true, ""},
    {"24-bit sRGB", [](cups_page_header2_t &h) { SetFormat(h, 8, 24, CUPS_CSPACE_SRGB); }, true, ""},
    {"24-bit AdobeRGB", [](cups_page_header2_t &h) { SetFormat(h, 8, 24, CUPS_CSPACE_ADOBERGB); }, true, ""},
    {"32-bit RGBW", [](cups_page_header2_t &h) { SetFormat(h, 8, 32, CUPS_CSPACE_RGBW); }, true, ""},
    {"32-bit RGBA", [](cups_page_header2_t &h) { SetFormat(h, 8, 32, CUPS_CSPACE_RGBA); }, true, ""},
    {"gray in banded order", [](cups_page_header2_t &h) { h.cupsColorOrder = CUPS_ORDER_BANDED; }, true, ""},
    {"A3 at 1200 dpi in colour",
     [](cups_page_header2_t &h) {
         // Replaces the whole header, not just a field. The raster holds 14032 x 19843 x 3 bytes,
         // about 835 million, so a large colour page has to pass as long as it stays under the
         // size limit.
         h = MakeHeader(14032, 19843, 24, 1200, 842, 1191);
     },
     true, ""},
    {"scale 400 percent", [](cups_page_header2_t &h) { h.cupsInteger[7] = 400; }, true, ""},

    {"bytes per line too large", [](cups_page_header2_t &h) { h.cupsBytesPerLine += 1; }, false,
     "cupsBytesPerLine"},
    {"bytes per line of 1 bit for 8 bits",
     [](cups_page_header2_t &h) { h.cupsBytesPerLine = (h.cupsWidth + 7) / 8; }, false, "cupsBytesPerLine"},
    {"zero width", [](cups_page_header2_t &h) { h.cupsWidth = 0, h.cupsBytesPerLine = 0; }, false, "cupsWidth"},
    {"zero height", [](cups_page_header2_t &h) { h.cupsHeight = 0; }, false, "cupsHeight"},
    {"absurd width",
     [](cups_page_header2_t &h) {
         // The line length is changed along with the width, as 8-bit pixels need one byte each.
         // The two agree, so the refusal has to come from the limit on the width itself.
         h.cupsWidth = 4000000;
         h.cupsBytesPerLine = 4000000;
     },
     false, "cupsWidth"},
    {"absurd height", [](cups_page_header2_t &h) { h.cupsHeight = 0xFFFFFFFFu; }, false, "cupsHeight"},
    {"16 bits per colour", [](cups_page_header2_t &h) { SetFormat(h, 16, 16, CUPS_CSPACE_W); }, false,
     "cupsBitsPerColor 16"},
    {"48-bit colour", [](cups_page_header2_t &h) { SetFormat(h, 16, 48, CUPS_CSPACE_RGB); }, false,
     "cupsBitsPerColor 16"},
    {"2 bits per colour", [](cups_page_header2_t &h) { SetFormat(h, 2, 2, CUPS_CSPACE_K); }, false,
     "cupsBitsPerColor"},
    {"24 bits in a gray space", [](cups_page_header2_t &h) { SetFormat(h, 8, 24, CUPS_CSPACE_K); }, false,
     "cupsColorSpace"},
    {"8 bits in RGB", [](cups_page_header2_t &h) { SetFormat(h, 8, 8, CUPS_CSPACE_RGB); }, false,
     "cupsColorSpace"},
    {"32 bits in RGB", [](cups_page_header2_t &h) { SetFormat(h, 8, 32, CUPS_CSPACE_RGB); }, false,
     "cupsColorSpace"},
    {"CMYK", [](cups_page_header2_t &h) { SetFormat(h, 8, 32, CUPS_CSPACE_CMYK); }, false, "cupsColorSpace"},
    {"1 bit per colour in 8-bit pixels", [](cups_page_header2_t &h) { SetFormat(h, 1, 8, CUPS_CSPACE_W); },
     false, "cupsBitsPerColor"},
    {"colour in planar order",
     [](cups_page_header2_t &h) {
         // Chunked 24-bit RGB passes further up, so the planar order set next is what gets this
         // header refused. Gray differs: with one colour per pixel, the banded order is accepted.
         SetFormat(h, 8, 24, CUPS_CSPACE_RGB);
         h.cupsColorOrder = CUPS_ORDER_PLANAR;
     },
     false, "cupsColorOrder"},
    {"colour space number past the enumeration",
     [](cups_page_header2_t &h) { SetHeaderNumber(h.cupsColorSpace, 0x12345); }, false, "cupsColorSpace 74565"},
    {"colour order number past the enumeration",
     [](cups_page_header2_t &h) {
         SetFormat(h, 8, 24, CUPS_CSPACE_RGB);
         // The order is an enumeration, to which C++ does not convert a plain integer, hence the
         // helper. The reason has to print the number in decimal, as it does for the colour space
         // above, where 0x12345 appears as 74565.
         SetHeaderNumber(h.cupsColorOrder, 7);
     },
     false, "cupsColorOrder 7"},
    {"resolution too low", [](cups_page_header2_t &h) { h.HWResolution[0] = h.HWResolution[1] = 50; }, false,
     "HWResolution"},
    {"resolution too high", [](cups_page_header2_t &h) { h.HWResolution[0] = h.HWResolution[1] = 4800; },
     false, "HWResolution"},
    {"different resolutions", [](cups_page_header2_t &h) { h.HWResolution[1] = 300; }, false,
     "HWResolution"},
    {"zero page width", [](cups_page_header2_t &h) { h.PageSize[0] = 0; }, false, "PageSize[0]"},
    {"absurd page height", [](cups_page_header2_t &h) { h.PageSize[1] = 0x80000000u; }, false,
     "PageSize[1]"},
    {"page too large at 2400 dpi",
     [](cups_page_header2_t &h) {
         // The raster is a mere 1000 x 1000 pixels, but 14400 points at 2400 dpi make 480000
         // pixels a side. The page size has to be bounded on its own, apart from the raster's
         // dimensions.
         h = MakeHeader(1000, 1000, 8, 2400, 14400, 14400);
     },
     false, "PageSize"},
    {"colour two-plane page over 2 GB",
     [](cups_page_header2_t &h) {
         // The raster itself takes 19000 x 19000 x 4 = 1,444,000,000 bytes, still below 2 GB. The
         // page is far bigger: 11400 points at 1200 dpi are 190000 pixels a side.
         h = MakeHeader(19000, 19000, 32, 1200, 11400, 11400);
         h.cupsInteger[4] = 1;
     },
     false, "too large"},
    {"scale that wraps 32 bits", [](cups_page_header2_t &h) { h.cupsInteger[7] = 0xFFFFFFFFu; }, false,
     "scale"},
    {"300 dpi at 1000 percent",
     [](cups_page_header2_t &h) {
         // An ordinary A4 header at 300 dpi, so the scale set next is the cause of the refusal.
         // The limit lies above 400 percent at 600 dpi, which an earlier row accepts.
         h = MakeHeader(2480, 3508, 8, 300, 595, 842);
         h.cupsInteger[7] = 1000;
     },
     false, "scale"},
};

TEST(ValidateRasterHeader, TableOfCases)
{
    for (const HeaderCase &c : kHeaderCases) {
        // Built anew in each round, because the changes write into the header and would otherwise
        // add up from case to case.
        cups_page_header2_t h = A4Gray600();
        c.change(h);
        char reason[200];
        // Filled with a non-zero byte so that the check for an empty reason proves something: the
        // first byte is 0 on success just when the function has written it.
        memset(reason, 'x', sizeof(reason));
        // A paper of 0 x 0 stands for no queue, which switches off the bound tested in
        // PageFitsQueuePaper below and leaves the fixed limits.
        BOOL ok = ValidateRasterHeader(&h, QueuePaper{0, 0}, reason, sizeof(reason));
        EXPECT_EQ(ok != FALSE, c.valid) << c.name << ": " << reason;
        if (!c.valid)
            EXPECT_NE(strstr(reason, c.reasonNames), nullptr) << c.name << ": reason \"" << reason << "\"";
        else
            EXPECT_EQ(reason[0], '\0') << c.name;
    }
}

TEST(ValidateRasterHeader, ReasonIsCutToItsBuffer)
{
    cups_page_header2_t h = A4Gray600();
    // A line of 3 bytes cannot hold 4960 gray pixels, which forces a refusal whose text is longer
    // than the small buffer.
    h.cupsBytesPerLine = 3;
    char reason[12];
    memset(reason, 'x', sizeof(reason));
    EXPECT_FALSE(ValidateRasterHeader(&h, QueuePaper{0, 0}, reason, sizeof(reason)));
    // Of the 12 bytes, 11 hold text and the last holds the terminator. A shorter result would mean
    // that the text was cut too early.
    EXPECT_EQ(strlen(reason), sizeof(reason) - 1);
}

// The bound of the queue's largest paper (Legal here, 612 x 1008 points):
// each side at most 1.75 times the paper's (1071 x 1764 points), the raster
// taken at no more than 2400 dpi, the user's scale up to 200 %.
TEST(PageFitsQueuePaper, LegalQueue)
{
    const QueuePaper legal = {612, 1008};
    struct Case {
        const char *name;
        cups_page_header2_t h;
        unsigned scale; // cupsInteger[7]
        bool fits;
    };
    // Sides are compared shorter with shorter and longer with longer, so landscape passes. Page
    // size and raster are bounded separately: 4800 pixels at 600 dpi are 576 points and fit, yet
    // the 1075-point page size is refused. The 4800 dpi raster counts at 2400, so its 40000 pixels
    // become 1200 points, over 1071. At 200 % the 612-point side becomes 1224 points and still
    // passes, as a scale up to that value is not held against the page.
    const Case cases[] = {
        {"Legal full-bleed at 1200 dpi", MakeHeader(10200, 16800, 8, 1200, 612, 1008), 0, true},
        {"Legal in landscape at 1200 dpi", MakeHeader(16800, 10200, 8, 1200, 1008, 612), 0, true},
        {"A3 at 600 dpi (fitted to Legal)", MakeHeader(7017, 9921, 8, 600, 842, 1191), 0, true},
        {"1071 x 1764 points at 600 dpi: the bound itself", MakeHeader(8925, 14700, 8, 600, 1071, 1764), 0, true},
        {"page size 1075 x 1100 points: the shorter side beyond 1071", MakeHeader(4800, 4800, 8, 600, 1075, 1100), 0,
         false},
        {"raster of 1680 x 2400 points under a Legal page size", MakeHeader(14000, 20000, 8, 600, 612, 1008), 0,
         false},
        {"Legal full-bleed at 2400 dpi", MakeHeader(20400, 33600, 8, 2400, 612, 1008), 0, true},
        {"4800 dpi: twice the pixels the paper holds at 2400", MakeHeader(40000, 40000, 8, 4800, 600, 600), 0,
         false},
        {"Legal at 75 dpi", MakeHeader(638, 1050, 8, 75, 612, 1008), 0, true},
        {"Legal at the user's 200 %", MakeHeader(5100, 8400, 8, 600, 612, 1008), 200, true},
        {"Legal at 400 %", MakeHeader(5100, 8400, 8, 600, 612, 1008), 400, false},
    };
    for (const Case &c : cases) {
        // The table is const, so the scale goes into a copy.
        cups_page_header2_t h = c.h;
        h.cupsInteger[kRasterScaling] = c.scale;
        char reason[200] = "";
        EXPECT_EQ(PageFitsQueuePaper(&h, legal, reason, sizeof(reason)) != FALSE, c.fits) << c.name << ": " << reason;
        if (!c.fits) {
            // The message has to quote the queue's paper, so that a user can see which limit the
            // page broke.
            EXPECT_NE(strstr(reason, "far larger than the queue's largest paper (612 x 1008 points)"), nullptr)
                << c.name << ": " << reason;
        }
        // Without a queue, only the fixed limits apply.
        EXPECT_TRUE(PageFitsQueuePaper(&h, QueuePaper{0, 0}, nullptr, 0)) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Reading a page into a slot
// ---------------------------------------------------------------------------
struct Slot {
    // Holds the page buffer through its atomic lpbuf pointer. These tests run no output thread to
    // take the page over, so the slot here stays its owner.
    JobInfo job;
    Slot() { SlotInit(&job, 0); }
    // Releases what the intake allocated. After a failed intake the pointer is null, which free
    // accepts, so the same destructor serves the failure tests.
    ~Slot() { free(job.lpbuf.load()); }
    BYTE *Buffer() { return job.lpbuf.load(); }
};

// Fills `slot` as the intake's caller does for `header` from `ras`.
void PrepareSlot(Slot &slot, const cups_page_header2_t &header, cups_raster_t *ras, BYTE cap1 = 0)
{
    // The slot gets its own copy, since the intake rewrites it: a 1-bit page expanded to gray
    // comes back with 8 bits per pixel and a new line length.
    slot.job.inheader = header;
    // The stream is shared, not copied, and has to stand just after this page's header, because
    // the intake reads the pixels from its current position.
    slot.job.inras = ras;
    // Counted from 0, while messages count from 1: a failure of this slot is reported as page 1.
    slot.job.PageIndex = 0;
    slot.job.Feature[0] = 0;
    slot.job.Feature[1] = cap1;
    // The opposite of the capability bit: 0 when the printer prints 1200 dpi, 1 when it does not.
    // The two have to be set together, or a 1200 dpi page would see contradictory settings.
    slot.job.SCALE1200 = (cap1 & CAP1_1200) ? 0 : 1;
    slot.job.MaxMediaWidth = 595;
    slot.job.MaxMediaHeight = 842;
    slot.job.DriverFeature = 0;
    SlotClaim(&slot.job);
}

// Reads the next page header, makes it the job's reference header and loads
// it into the slot, as the page loop and SendOnePage do before the intake.
bool ReadIntoSlot(RasterInput &in, Slot &slot, cups_page_header2_t *read, BYTE cap1 = 0)
{
    // Returns false when no further header can be read; the slot and the reference header are then
    // left as they were.
    if (!in.NextHeader(read))
        return false;
    // A global that has to hold the reference header before GetCUPSPageDataEx runs. Tests that
    // bypass this helper set it themselves if they read pixels.
    ginheader_bak = *read;
    PrepareSlot(slot, *read, in.Raster(), cap1);
    return true;
}

// Sets pixel (x, y) of a 1-bit raster page to `bit`.
void SetRasterBit(RasterPage &page, unsigned x, unsigned y, int bit)
{
    // The leftmost pixel is the highest bit of its byte. Pixel x = 99 lies in byte 99 / 8 = 12
    // under the mask 0x80 >> 3 = 0x10.
    uint8_t &b = page.pixels[(size_t)y * page.header.cupsBytesPerLine + x / 8];
    if (bit)
        b = (uint8_t)(b | (0x80 >> (x % 8)));
    else
        b = (uint8_t)(b & ~(0x80 >> (x % 8)));
}

class IntakeTest : public ::testing::Test {
protected:
    // GoogleTest constructs a new fixture for each test, so this member is built and destroyed
    // around every one of them.
    PipelineGlobals globals_;
};

// A 1-bit raster at 600 dpi stays 1-bit: 1 = white, padding white, and a
// black pixel of either colour space lands as a 0 bit at its place.
TEST_F(IntakeTest, OneBitPageKeptWithWhitePaddingInBothPolarities)
{
    struct Case {
        cups_cspace_t space;
        uint8_t white, black;
    } cases[] = {{CUPS_CSPACE_K, 0, 1}, {CUPS_CSPACE_W, 1, 0}};
    for (const Case &c : cases) {
        cups_page_header2_t h = MakeHeader(100, 100, 1, 600, 120, 120);
        h.cupsColorSpace = c.space;
        RasterPage p = MakeUniformPage(h, c.white ? 0xFF : 0x00);
        SetRasterBit(p, 3, 2, c.black);
        // The last pixel of the raster borders on the padding both to its right and below, where a
        // wrong mask or line count would show first.
        SetRasterBit(p, 99, 99, c.black);
        RasterInput in({p});
        cups_page_header2_t read;
        Slot slot;
        ASSERT_TRUE(ReadIntoSlot(in, slot, &read));
        DWORD dots = 0;
        ASSERT_TRUE(GetCUPSPageDataEx(&slot.job, 0, &dots)) << c.space;
        // Sides are rounded up to a multiple of 32, so 100 becomes 128. The 28 columns added are
        // recorded in linebyteLeft, in pixels, and a 1-bit line takes 128 / 8 = 16 bytes.
        EXPECT_EQ(slot.job.page_width, 128u);
        EXPECT_EQ(slot.job.page_height, 128u);
        EXPECT_EQ(slot.job.linebyteLeft, 28u);
        EXPECT_EQ(slot.job.linebyte, 16u);
        EXPECT_EQ(slot.job.pagesize, 16u * 128u);
        EXPECT_EQ(slot.job.inheader.cupsBitsPerPixel, 1u);
        EXPECT_EQ(slot.job.flag.load() & SLOT_PASS1_DONE, 0u) << "geometry is left to the image thread";
        EXPECT_EQ(dots, 2u) << "two bytes hold a black pixel";

        const BYTE *buf = slot.Buffer();
        for (unsigned y = 0; y < 128; ++y)
            for (unsigned x = 0; x < 128; ++x) {
                // In the slot 0 is black for both colour spaces, so one expectation serves both
                // cases, padding included.
                bool black = (x == 3 && y == 2) || (x == 99 && y == 99);
                ASSERT_EQ(Bit(buf + y * 16, x), black ? 0 : 1) << "space " << c.space << " x " << x << " y " << y;
            }
    }
}

// 8-bit K rasters have 255 = black; the pipeline's gray has 255 = white.
TEST_F(IntakeTest, EightBitPolarityFollowsTheColourSpace)
{
    struct Case {
        cups_cspace_t space;
        // Raster values of blank paper and of full ink in that colour space; the slot has to end
        // up with 255 and 0 in every case.
        uint8_t paper, ink;
    } cases[] = {{CUPS_CSPACE_K, 0, 255}, {CUPS_CSPACE_W, 255, 0}, {CUPS_CSPACE_SW, 255, 0}};
    for (const Case &c : cases) {
        // 120 points at 600 dpi less the margins is exactly 800 pixels, so
        // the page fitting leaves the page as it is.
        cups_page_header2_t h = MakeHeader(800, 800, 8, 600, 120, 120);
        h.cupsColorSpace = c.space;
        h.ImagingBoundingBox[0] = 12; // no crop
        RasterPage p = MakeUniformPage(h, c.paper);
        for (unsigned y = 10; y < 20; ++y)
            for (unsigned x = 30; x < 40; ++x)
                p.pixels[(size_t)y * 800 + x] = c.ink;
        // Black and white alone would not tell an inversion from a threshold. A gray of 100 does:
        // K turns it into 255 - 100 = 155, the other spaces keep it.
        p.pixels[5 * 800 + 7] = 100; // a mid gray
        RasterInput in({p});
        cups_page_header2_t read;
        Slot slot;
        ASSERT_TRUE(ReadIntoSlot(in, slot, &read));
        DWORD dots = 0;
        ASSERT_TRUE(GetCUPSPageDataEx(&slot.job, 0, &dots));
        // The 10 x 10 square and the single gray pixel, at one byte each.
        EXPECT_EQ(dots, 101u);
        // Unlike a kept 1-bit page, a gray page has its geometry finished by the intake, and the
        // flag tells the image thread not to do it again.
        EXPECT_NE(slot.job.flag.load() & SLOT_PASS1_DONE, 0u);
        ASSERT_EQ(slot.job.page_width, 800u);
        ASSERT_EQ(slot.job.linebyte, 800u);
        const BYTE *buf = slot.Buffer();
        EXPECT_EQ(buf[15 * 800 + 35], 0) << "ink is black, space " << c.space;
        EXPECT_EQ(buf[100 * 800 + 100], 255) << "paper is white, space " << c.space;
        EXPECT_EQ(buf[5 * 800 + 7], c.space == CUPS_CSPACE_K ? 155 : 100) << "space " << c.space;
    }
}

TEST_F(IntakeTest, ColourIsReadAndTurnedGray)
{
    cups_page_header2_t h = MakeHeader(800, 800, 24, 600, 120, 120);
    h.ImagingBoundingBox[0] = 12;
    RasterPage p = MakeUniformPage(h, 0xFF);
    // Three bytes per pixel in the order red, green, blue, which puts pixel (4, 3) at offset (3 *
    // 800 + 4) * 3 = 7212.
    p.pixels[(size_t)(3 * 800 + 4) * 3 + 0] = 255; // pure red
    p.pixels[(size_t)(3 * 800 + 4) * 3 + 1] = 0;
    p.pixels[(size_t)(3 * 800 + 4) * 3 + 2] = 0;
    RasterInput in({p});
    cups_page_header2_t read;
    Slot slot;
    ASSERT_TRUE(ReadIntoSlot(in, slot, &read));
    DWORD dots = 0;
    ASSERT_TRUE(GetCUPSPageDataEx(&slot.job, 0, &dots));
    EXPECT_EQ(dots, 2u) << "green and blue bytes of the red pixel";
    // One byte per pixel now, against 2400 bytes in the raster line.
    ASSERT_EQ(slot.job.linebyte, 800u);
    const BYTE *buf = slot.Buffer();
    EXPECT_EQ(buf[3 * 800 + 4], 76) << "(30 * 255 + 1) / 100";
    EXPECT_EQ(buf[3 * 800 + 5], 255);
}

// A 1-bit page that must be resampled (300 dpi) is read as 8-bit gray and
// takes the gray path: fitted and doubled on the main thread.
TEST_F(IntakeTest, OneBitPageThatIsResampledBecomesGray)
{
    // 120 points at 300 dpi are 500 pixels. A 1-bit line of them takes 63 bytes, and the header
    // has to report 500 once the page is expanded.
    cups_page_header2_t h = MakeHeader(500, 500, 1, 300, 120, 120);
    h.ImagingBoundingBox[0] = 12;
    RasterPage p = MakeUniformPage(h, 0x00); // K: all white
    for (unsigned y = 50; y < 60; ++y)
        for (unsigned x = 100; x < 110; ++x)
            SetRasterBit(p, x, y, 1);
    RasterInput in({p});
    cups_page_header2_t read;
    Slot slot;
    ASSERT_TRUE(ReadIntoSlot(in, slot, &read));
    DWORD dots = 0;
    ASSERT_TRUE(GetCUPSPageDataEx(&slot.job, 0, &dots));
    EXPECT_EQ(dots, 100u) << "one gray byte per black pixel";
    EXPECT_EQ(slot.job.inheader.cupsBitsPerPixel, 8u);
    EXPECT_EQ(slot.job.inheader.cupsBytesPerLine, 500u);
    EXPECT_NE(slot.job.flag.load() & SLOT_PASS1_DONE, 0u);
    // 300 dpi doubled to 600; the printable 96 points are 800 pixels.
    ASSERT_EQ(slot.job.page_width, 800u);
    ASSERT_EQ(slot.job.page_height, 800u);
    ASSERT_EQ(slot.job.linebyte, 800u);
    const BYTE *buf = slot.Buffer();
    EXPECT_LT(buf[110 * 800 + 210], 128) << "the black square, doubled";
    EXPECT_EQ(buf[300 * 800 + 300], 255);
    // The same line as the square but far to its right, which would reveal a square smeared or
    // repeated along the line.
    EXPECT_EQ(buf[110 * 800 + 600], 255);
}

// At 600 dpi a user scale also resamples, so the page is read as gray.
TEST_F(IntakeTest, OneBitPageWithUserScaleBecomesGray)
{
    cups_page_header2_t h = MakeHeader(800, 800, 1, 600, 120, 120);
    h.ImagingBoundingBox[0] = 12;
    h.cupsInteger[7] = 50;
    RasterInput in({MakeUniformPage(h, 0x00)});
    cups_page_header2_t read;
    Slot slot;
    ASSERT_TRUE(ReadIntoSlot(in, slot, &read));
    // Starts at a non-zero value, so the 0 expected for a white page has to have been written by
    // the intake.
    DWORD dots = 7;
    ASSERT_TRUE(GetCUPSPageDataEx(&slot.job, 0, &dots));
    EXPECT_EQ(dots, 0u);
    EXPECT_EQ(slot.job.inheader.cupsBitsPerPixel, 8u);
    EXPECT_EQ(slot.job.linebyte, slot.job.page_width);
}

// 1200 dpi stays 1-bit only on a printer that prints 1200 dpi.
TEST_F(IntakeTest, OneBitAt1200KeptOnlyWhenThePrinterPrints1200)
{
    for (BYTE cap1 : {(BYTE)CAP1_1200, (BYTE)0}) {
        // The same 640-pixel page is read with and without the capability. Without it the page has
        // to be brought down from 1200 dpi, which needs gray values, hence 8 bits.
        cups_page_header2_t h = MakeHeader(640, 640, 1, 1200, 38, 38);
        h.ImagingBoundingBox[0] = 12;
        RasterInput in({MakeUniformPage(h, 0x00)});
        cups_page_header2_t read;
        Slot slot;
        ASSERT_TRUE(ReadIntoSlot(in, slot, &read, cap1));
        DWORD dots = 0;
        ASSERT_TRUE(GetCUPSPageDataEx(&slot.job, 0, &dots));
        EXPECT_EQ(slot.job.inheader.cupsBitsPerPixel, cap1 ? 1u : 8u) << "cap1 " << (int)cap1;
    }
}

TEST_F(IntakeTest, InsertedBlankPageReadsNothing)
{
    cups_page_header2_t h = MakeHeader(800, 800, 8, 600, 120, 120);
    RasterPage second = MakeUniformPage(h, 0x00);
    RasterInput in({MakeUniformPage(h, 0x00), second});
    cups_page_header2_t read;
    // Read directly instead of through ReadIntoSlot, because two slots in turn are prepared from
    // this one header.
    ASSERT_TRUE(in.NextHeader(&read));
    ginheader_bak = read;
    {
        // The inner scope frees the blank page's buffer before the real page is loaded.
        Slot blank;
        PrepareSlot(blank, read, in.Raster());
        DWORD dots = 77;
        // The 1 asks for an inserted blank page. Both raster pages are black, so a single line
        // read by mistake would show up in the white buffer.
        ASSERT_TRUE(GetCUPSPageDataEx(&blank.job, 1, &dots));
        EXPECT_EQ(dots, 77u) << "untouched for a blank page";
        const BYTE *buf = blank.Buffer();
        for (DWORD i = 0; i < blank.job.linebyte * blank.job.page_height; ++i)
            ASSERT_EQ(buf[i], 255) << i;
    }
    // The raster is still at the first page's pixels.
    Slot real;
    PrepareSlot(real, read, in.Raster());
    DWORD dots = 0;
    ASSERT_TRUE(GetCUPSPageDataEx(&real.job, 0, &dots));
    // Every pixel of the first page is black, so a full count proves that the blank page consumed
    // none of its lines.
    EXPECT_EQ(dots, 800u * 800u);
    cups_page_header2_t next;
    // With the first page's lines read, the stream stands at the second header.
    EXPECT_TRUE(in.NextHeader(&next));
}

// The count of non-white bytes takes every byte of a line, wherever it sits
// and whatever its bits (values one bit away from white included), on lines
// long enough to hold thousands of them and of a length off the 8-byte grid.
TEST_F(IntakeTest, InkCountTakesEveryNonWhiteByte)
{
    struct Case {
        const char *name;
        std::function<uint8_t(unsigned x, unsigned y)> pixel;
    };
    // 2101 is 262 * 8 + 5, so five bytes of each line are left over after whole groups of eight
    // and must be counted too.
    const unsigned W = 2101, H = 40;
    const Case cases[] = {
        {"all one bit off white", [](unsigned, unsigned) { return (uint8_t)0xFE; }},
        {"all black", [](unsigned, unsigned) { return (uint8_t)0x00; }},
        {"last byte of every line", [](unsigned x, unsigned) { return (uint8_t)(x == W - 1 ? 0x7F : 0xFF); }},
        {"first byte of every line", [](unsigned x, unsigned) { return (uint8_t)(x == 0 ? 0x80 : 0xFF); }},
        {"scattered values",
         [](unsigned x, unsigned y) {
             static const uint8_t kInk[] = {0x00, 0x7F, 0x80, 0xFE, 0x01, 0xEF};
             // Marks one pixel in five on each line, and the offset shifts from line to line.
             // Steps of 5 taken modulo 6 run through all six ink values.
             return (x * 7 + y * 3) % 5 == 0 ? kInk[(x + y) % 6] : (uint8_t)0xFF;
         }},
        {"white", [](unsigned, unsigned) { return (uint8_t)0xFF; }},
    };
    for (const Case &c : cases) {
        // 300 x 30 points less the 24-point margins leave 2300 x 50 pixels, enough for the 2101 x
        // 40 raster, so no ink is cut off.
        cups_page_header2_t h = MakeHeader(W, H, 8, 600, 300, 30);
        h.ImagingBoundingBox[0] = 12; // no crop
        RasterPage p = MakeUniformPage(h, 0xFF);
        DWORD expected = 0;
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                p.pixels[(size_t)y * W + x] = c.pixel(x, y);
                // The comparison adds 1 or 0, which gives an expected count independent of the one
                // under test.
                expected += p.pixels[(size_t)y * W + x] != 0xFF;
            }
        RasterInput in({p});
        cups_page_header2_t read;
        Slot slot;
        ASSERT_TRUE(ReadIntoSlot(in, slot, &read));
        DWORD dots = 12345;
        ASSERT_TRUE(GetCUPSPageDataEx(&slot.job, 0, &dots)) << c.name;
        EXPECT_EQ(dots, expected) << c.name;
    }
}

// The padding that makes an 8-bit page's width and height multiples of 32 is
// white, whatever the raster's last column and line hold.
TEST_F(IntakeTest, EightBitPaddingIsWhite)
{
    // 803 x 803 pixels on a page whose printable area is 833 pixels wide
    // and high at 600 dpi: the placed page is 864 x 864.
    cups_page_header2_t h = MakeHeader(803, 803, 8, 600, 124, 124);
    // The printable width of 833 pixels is rounded up to 27 * 32 = 864, so columns and lines from
    // 803 on have no raster data behind them.
    h.ImagingBoundingBox[0] = 12; // no crop
    RasterInput in({MakeUniformPage(h, 0x00)});
    cups_page_header2_t read;
    Slot slot;
    ASSERT_TRUE(ReadIntoSlot(in, slot, &read));
    DWORD dots = 0;
    ASSERT_TRUE(GetCUPSPageDataEx(&slot.job, 0, &dots));
    // The count covers the raster's own bytes and excludes the padding.
    EXPECT_EQ(dots, 803u * 803u);
    ASSERT_EQ(slot.job.page_width, 864u);
    ASSERT_EQ(slot.job.page_height, 864u);
    ASSERT_EQ(slot.job.linebyte, 864u);
    const BYTE *buf = slot.Buffer();
    for (unsigned y = 0; y < 864; ++y)
        for (unsigned x = 0; x < 864; ++x)
            ASSERT_EQ(buf[(size_t)y * 864 + x], (x < 803 && y < 803) ? 0 : 255) << "x " << x << " y " << y;
}

TEST_F(IntakeTest, RasterEndingInsideAPageFailsWithoutBuffer)
{
    // The full page needs 800 * 800 = 640000 bytes of pixels. After the 4-byte sync word and the
    // 1796-byte header, the cut leaves 240200: 300 whole lines and 200 bytes of the next.
    cups_page_header2_t h = MakeHeader(800, 800, 8, 600, 120, 120);
    // Cut the file in the middle of the pixels.
    RasterInput in({MakeUniformPage(h, 0x80)}, 2000 + 800 * 300);
    cups_page_header2_t read;
    Slot slot;
    // Succeeds, as the header lies before the cut; the failure belongs to the reading of the
    // pixels.
    ASSERT_TRUE(ReadIntoSlot(in, slot, &read));
    DWORD dots = 5;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GetCUPSPageDataEx(&slot.job, 0, &dots));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot.Buffer(), nullptr);
    // A failed page leaves the caller's count alone, so a partial count cannot be taken for a real
    // one.
    EXPECT_EQ(dots, 5u);
    EXPECT_NE(err.find("ERROR: The raster data ends inside page 1"), std::string::npos) << err;
}

TEST_F(IntakeTest, UnsupportedHeaderIsRefusedBeforeAnythingIsRead)
{
    cups_page_header2_t h = MakeHeader(64, 64, 8, 600, 120, 120);
    RasterInput in({MakeUniformPage(h, 0x80)});
    cups_page_header2_t read;
    ASSERT_TRUE(in.NextHeader(&read));
    // Altered after the header has been read and before the slot is filled, which is why this test
    // does not use ReadIntoSlot.
    read.cupsBytesPerLine = 65; // does not match the width
    Slot slot;
    PrepareSlot(slot, read, in.Raster());
    DWORD dots = 0;
    // Set to a good outcome first, so the exit status of 1 checked below comes from this refusal
    // and not from an earlier test.
    gJobOutcome = JOB_OUTCOME_PRINTED;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(GetCUPSPageDataEx(&slot.job, 0, &dots));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slot.Buffer(), nullptr);
    EXPECT_NE(err.find("ERROR: Unsupported raster page 1: cupsBytesPerLine 65"), std::string::npos) << err;
    // The job cannot print the page: it fails, and the printer is told to
    // discard it.
    EXPECT_EQ(JobExitStatus(), 1);
    EXPECT_EQ(gCancelJob.load(), 1);
    // The outcome is global, so the failure provoked here is cleared before other tests run.
    gJobOutcome = JOB_OUTCOME_PRINTED;
}

} // namespace

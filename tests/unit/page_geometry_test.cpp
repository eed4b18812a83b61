// The first geometry pass: crop or shrink to the printable area, resampling
// to the printer's resolution and the user's scale, and placing the page on a
// white page of aligned printable size.
#include "page_slot.h"
#include "globals.h"
#include "kv_types.h"
#include "page_geometry.h"
#include "printer_features.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using kvtest::BitAt;
using kvtest::GlobalsGuard;
using kvtest::MakeHeader;
using kvtest::NoiseBytes;
using kvtest::PageSlot;
using kvtest::SetBit;

namespace {

// A pattern in which a shift by one pixel in either direction (or by 256)
// changes the value.
uint8_t F(uint64_t x, uint64_t y)
{
    return (uint8_t)(x * 7 + y * 13 + (x >> 8) * 5 + (y >> 8) * 3);
}

uint8_t G(uint64_t x, uint64_t y)
{
    return (uint8_t)(x * 3 + y * 29 + 101);
}

using PixelFn = std::function<uint8_t(int plane, uint64_t x, uint64_t y)>;

// A gray page as the intake leaves it: `planes` planes of `planeLines` lines of
// `linebyte` bytes; pixel x below `width` from `fn`, the line's tail white.
void MakeGrayPage(PageSlot &slot, DWORD width, DWORD planeLines, DWORD linebyte, int planes, const PixelFn &fn)
{
    std::vector<uint8_t> page((size_t)linebyte * planeLines * planes, 0xFF);
    for (int p = 0; p < planes; ++p)
        for (DWORD y = 0; y < planeLines; ++y) {
            uint8_t *line = &page[((size_t)p * planeLines + y) * linebyte];
            for (DWORD x = 0; x < width; ++x)
                line[x] = fn(p, x, y);
        }
    slot.SetPage(page, width, planeLines * planes, linebyte);
}

// Checks the gray page in the slot: `W` x `H` per plane, lines of W bytes,
// every pixel as `fn` says.
void ExpectGrayPage(const PageSlot &slot, DWORD W, DWORD H, int planes, const PixelFn &fn)
{
    ASSERT_EQ(slot.job.page_width, W);
    ASSERT_EQ(slot.job.page_height, H * planes);
    ASSERT_EQ(slot.job.linebyte, W);
    ASSERT_EQ(slot.job.pagesize, W * H * planes);
    const BYTE *b = slot.Buffer();
    for (int p = 0; p < planes; ++p)
        for (DWORD y = 0; y < H; ++y) {
            const BYTE *line = b + ((size_t)p * H + y) * W;
            for (DWORD x = 0; x < W; ++x)
                if (line[x] != fn(p, x, y)) {
                    ADD_FAILURE() << "plane " << p << " pixel (" << x << ", " << y << ") is " << (int)line[x]
                                  << ", expected " << (int)fn(p, x, y);
                    return;
                }
        }
}

// A4 at 600 dpi: the printable area is 571 x 818 points, which is
// 4758.3 x 6816.7 pixels, 4758 x 6817 to the nearest (as libcups sizes a
// raster of it), 4768 x 6848 once aligned to 32.
constexpr DWORD kA4ExactW = 4758, kA4ExactH = 6817;
constexpr DWORD kA4W = 4768, kA4H = 6848;

} // namespace

// ---------------------------------------------------------------------------
// ImageCrop
// ---------------------------------------------------------------------------

// A full-bleed A4 raster (4958 x 7016 pixels, in a buffer of 4960 x 7040)
// starts the page at the printable area's corner, 12 points (100 pixels) in
// from the paper's edges: the raster less the printable area, halved, is
// (4958 - 4758) / 2 = 100 columns and (7016 - 6817) / 2 = 99.5, 100 lines (the
// raster is 2/3 of a line short of the paper). Beyond the printable area the
// page is white: the paper's margin is not printed.
TEST(ImageCrop, A4FullBleedAt600Dpi)
{
    GlobalsGuard guard;
    PageSlot slot;
    slot.job.inheader = MakeHeader(4958, 7016, 8, 600, 595, 842);
    MakeGrayPage(slot, 4960, 7040, 4960, 1, [](int, uint64_t x, uint64_t y) { return F(x, y); });
    ImageCrop(&slot.job);
    ExpectGrayPage(slot, kA4W, kA4H, 1, [](int, uint64_t x, uint64_t y) -> uint8_t {
        return x < kA4ExactW && y < kA4ExactH ? F(x + 100, y + 100) : 255;
    });
}

TEST(ImageCrop, ImagingBoxMeansNoCrop)
{
    GlobalsGuard guard;
    for (int which = 0; which < 2; ++which) {
        PageSlot slot;
        slot.job.inheader = MakeHeader(4958, 7016, 8, 600, 595, 842);
        slot.job.inheader.ImagingBoundingBox[which] = 18;
        MakeGrayPage(slot, 64, 64, 64, 1, [](int, uint64_t x, uint64_t y) { return F(x, y); });
        std::vector<uint8_t> before = slot.Bytes();
        ImageCrop(&slot.job);
        EXPECT_EQ(slot.job.page_width, 64u);
        EXPECT_EQ(slot.job.page_height, 64u);
        EXPECT_EQ(slot.job.linebyte, 64u);
        EXPECT_EQ(slot.Bytes(), before);
    }
}

// A header that gives no usable printable area (no resolution, a page size
// no buffer could hold) or a slot without a page: nothing changes.
TEST(ImageCrop, UnusableInputLeavesThePage)
{
    GlobalsGuard guard;
    struct Case {
        unsigned dpi, pw, ph;
    };
    static const Case cases[] = {{0, 595, 842}, {600, 4000000000u, 842}, {600, 595, 4000000000u}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpi << " dpi, " << c.pw << " x " << c.ph);
        PageSlot slot;
        slot.job.inheader = MakeHeader(64, 64, 8, 600);
        slot.job.inheader.HWResolution[0] = c.dpi;
        slot.job.inheader.PageSize[0] = c.pw;
        slot.job.inheader.PageSize[1] = c.ph;
        MakeGrayPage(slot, 64, 64, 64, 1, [](int, uint64_t x, uint64_t y) { return F(x, y); });
        std::vector<uint8_t> before = slot.Bytes();
        ImageCrop(&slot.job);
        EXPECT_EQ(slot.job.page_width, 64u);
        EXPECT_EQ(slot.job.page_height, 64u);
        EXPECT_EQ(slot.job.linebyte, 64u);
        EXPECT_EQ(slot.Bytes(), before);
    }
    PageSlot empty;
    empty.job.inheader = MakeHeader(64, 64, 8, 600, 595, 842);
    empty.job.page_width = 64;
    empty.job.page_height = 64;
    empty.job.linebyte = 64;
    ImageCrop(&empty.job);
    EXPECT_EQ(empty.Buffer(), nullptr);
    EXPECT_EQ(empty.job.page_width, 64u);
}

// A raster whose pixel size does not match its page size: the crop stays
// within the page, and where the page is smaller than the printable area the
// rest is white (the page at the top left).
TEST(ImageCrop, RasterSizeDisagreesWithPageSize)
{
    GlobalsGuard guard;
    struct Case {
        DWORD pageW, pageH;     // aligned pixel size of the raster
        uint64_t xOff, yOff;    // expected crop offsets
    };
    // Offsets: the raster less the printable 4758 x 6817, halved, rounded.
    static const Case cases[] = {
        {1024, 1024, 0, 0},     // smaller both ways
        {6016, 8000, 629, 592}, // larger both ways
        {6016, 1024, 629, 0},   // wider, shorter
        {1024, 8000, 0, 592},   // narrower, longer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pageW << " x " << c.pageH);
        PageSlot slot;
        slot.job.inheader = MakeHeader(c.pageW, c.pageH, 8, 600, 595, 842);
        MakeGrayPage(slot, c.pageW, c.pageH, c.pageW, 1, [](int, uint64_t x, uint64_t y) { return F(x, y); });
        ImageCrop(&slot.job);
        ExpectGrayPage(slot, kA4W, kA4H, 1, [&](int, uint64_t x, uint64_t y) -> uint8_t {
            uint64_t sx = x + c.xOff, sy = y + c.yOff;
            return x < kA4ExactW && y < kA4ExactH && sx < c.pageW && sy < c.pageH ? F(sx, sy) : 255;
        });
    }
}

// Each plane of a two-plane page is cropped by itself and the red plane
// follows the black one directly. A 56 x 56 point paper at 72 dpi has a
// printable area of 32 x 32 pixels.
TEST(ImageCrop, TwoPlanePage)
{
    GlobalsGuard guard;
    auto fn = [](int p, uint64_t x, uint64_t y) { return p ? G(x, y) : F(x, y); };
    struct Case {
        DWORD pageW, planeH;
        uint64_t xOff, yOff;
    };
    static const Case cases[] = {{48, 40, 8, 4}, {16, 10, 0, 0}, {64, 20, 16, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pageW << " x " << c.planeH);
        PageSlot slot;
        slot.job.inheader = MakeHeader(c.pageW, c.planeH, 8, 72, 56, 56);
        slot.job.inheader.cupsInteger[4] = 1;
        MakeGrayPage(slot, c.pageW, c.planeH, c.pageW, 2, fn);
        ImageCrop(&slot.job);
        ExpectGrayPage(slot, 32, 32, 2, [&](int p, uint64_t x, uint64_t y) -> uint8_t {
            uint64_t sx = x + c.xOff, sy = y + c.yOff;
            return sx < c.pageW && sy < c.planeH ? fn(p, sx, sy) : 255;
        });
    }
}

namespace {

// A 1-bit page (1 = white) of `width` pixels and `lines` lines of `L` bytes
// filled with noise; the bits past the width are 0 so that a copy that
// takes them shows.
std::vector<uint8_t> OneBitNoise(DWORD width, DWORD lines, DWORD L, uint32_t seed)
{
    std::vector<uint8_t> page = NoiseBytes((size_t)L * lines, seed);
    for (DWORD y = 0; y < lines; ++y)
        for (DWORD x = width; x < L * 8; ++x)
            SetBit(&page[(size_t)y * L], x, 0);
    return page;
}

// Checks a 1-bit page of W x H (lines of W / 8 bytes): pixel (x, y) is the
// source's (x + xOff, y + yOff) where the source has it, else white.
void ExpectOneBitWindow(const PageSlot &slot, DWORD W, DWORD H, const std::vector<uint8_t> &src, DWORD srcW,
                        DWORD srcH, DWORD srcL, uint64_t xOff, uint64_t yOff)
{
    ASSERT_EQ(slot.job.page_width, W);
    ASSERT_EQ(slot.job.page_height, H);
    ASSERT_EQ(slot.job.linebyte, W / 8);
    ASSERT_EQ(slot.job.pagesize, W / 8 * H);
    const BYTE *b = slot.Buffer();
    for (DWORD y = 0; y < H; ++y)
        for (DWORD x = 0; x < W; ++x) {
            uint64_t sx = x + xOff, sy = y + yOff;
            int expect = sx < srcW && sy < srcH ? BitAt(&src[sy * srcL], sx) : 1;
            ASSERT_EQ(BitAt(b + (size_t)y * (W / 8), x), expect) << "pixel (" << x << ", " << y << ")";
        }
}

} // namespace

// A 1-bit page is cropped by whole pixels: a margin of 9 pixels shifts the
// bits; a page smaller than the printable area is padded with white bits.
TEST(ImageCrop, OneBitPageByPixels)
{
    GlobalsGuard guard;
    struct Case {
        DWORD pageW, pageH, L;
        uint64_t xOff, yOff;
    };
    static const Case cases[] = {
        {50, 40, 7, 9, 4},  // (50 - 32) / 2 = 9, (40 - 32) / 2 = 4
        {20, 10, 3, 0, 0},  // smaller: the 20 x 10 pixels at the top left
        {62, 32, 8, 15, 0}, // odd margin of 15
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pageW << " x " << c.pageH);
        PageSlot slot;
        slot.job.inheader = MakeHeader(c.pageW, c.pageH, 1, 72, 56, 56);
        std::vector<uint8_t> src = OneBitNoise(c.pageW, c.pageH, c.L, c.pageW);
        slot.SetPage(src, c.pageW, c.pageH, c.L);
        ImageCrop(&slot.job);
        ExpectOneBitWindow(slot, 32, 32, src, c.pageW, c.pageH, c.L, c.xOff, c.yOff);
    }
}

// Zero edge: the whole page is scaled into the printable area. A 64 x 64
// page into 32 x 32 samples column pairs 2j, 2j + 1, both black or both
// white: full black stays 0 and full white 255.
TEST(ImageCrop, ZeroEdgeShrinksIntoTheArea)
{
    GlobalsGuard guard;
    PageSlot slot;
    slot.job.inheader = MakeHeader(64, 64, 8, 72, 56, 56);
    slot.job.inheader.cupsInteger[3] = 1;
    MakeGrayPage(slot, 64, 64, 64, 1, [](int, uint64_t x, uint64_t) -> uint8_t { return x < 32 ? 0 : 255; });
    ImageCrop(&slot.job);
    ExpectGrayPage(slot, 32, 32, 1, [](int, uint64_t x, uint64_t) -> uint8_t { return x < 16 ? 0 : 255; });
}

// Two planes are scaled one by one: the raster's white padding lines
// (60 raster lines in planes of 64) never land inside the other plane.
TEST(ImageCrop, ZeroEdgeTwoPlanesStaySeparate)
{
    GlobalsGuard guard;
    PageSlot slot;
    slot.job.inheader = MakeHeader(64, 60, 8, 72, 56, 56);
    slot.job.inheader.cupsInteger[3] = 1;
    slot.job.inheader.cupsInteger[4] = 1;
    MakeGrayPage(slot, 64, 64, 64, 2, [](int, uint64_t, uint64_t y) -> uint8_t { return y < 60 ? 0 : 255; });
    ImageCrop(&slot.job);
    ExpectGrayPage(slot, 32, 32, 2, [](int, uint64_t, uint64_t) -> uint8_t { return 0; });
}

// A raster smaller than the printable area is enlarged into it; the result
// is larger than the page buffer it came from.
TEST(ImageCrop, ZeroEdgeEnlargesASmallRaster)
{
    GlobalsGuard guard;
    PageSlot slot;
    // 88 x 88 points at 72 dpi: 64 x 64 printable; the raster is 16 x 16
    // (32 x 32 aligned), so both rates are 4.
    slot.job.inheader = MakeHeader(16, 16, 8, 72, 88, 88);
    slot.job.inheader.cupsInteger[3] = 1;
    MakeGrayPage(slot, 32, 32, 32, 1, [](int, uint64_t x, uint64_t y) -> uint8_t { return x < 16 && y < 16 ? 0 : 255; });
    ImageCrop(&slot.job);
    ASSERT_EQ(slot.job.page_width, 64u);
    ASSERT_EQ(slot.job.page_height, 64u);
    ASSERT_EQ(slot.job.linebyte, 64u);
    const BYTE *b = slot.Buffer();
    // The raster covers the whole printable area, to its last line and
    // column: its white padding is no part of the page.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(b[y * 64 + x], 0) << x << "," << y;
}

// A black full-bleed A4 raster at 600 dpi (4958 x 7017 pixels, as
// ghostscript writes it) shrunk in zero edge mode covers the printable area
// (4758 x 6817 pixels) to its edges, and nothing beyond it once placed.
TEST(ImageCrop, ZeroEdgeCoversThePrintableAreaToItsEdges)
{
    GlobalsGuard guard;
    GlobalsGuard::Enable("A4");
    PageSlot slot;
    slot.job.inheader = MakeHeader(4958, 7017, 8, 600, 595, 842);
    slot.job.inheader.cupsInteger[3] = 1;
    ginheader_bak = slot.job.inheader;
    MakeGrayPage(slot, 4960, 7040, 4960, 1,
                 [](int, uint64_t x, uint64_t y) -> uint8_t { return x < 4958 && y < 7017 ? 0 : 255; });
    ImageCrop(&slot.job);
    ASSERT_TRUE(DoScaling(&slot.job));
    ASSERT_TRUE(DoWholePage(&slot.job));
    ASSERT_EQ(slot.job.page_width, kA4W);
    ASSERT_EQ(slot.job.page_height, kA4H);
    const BYTE *b = slot.Buffer();
    size_t whiteInside = 0, inkOutside = 0;
    for (uint64_t y = 0; y < kA4H; ++y)
        for (uint64_t x = 0; x < kA4W; ++x) {
            const BYTE v = b[y * kA4W + x];
            if (x < kA4ExactW && y < kA4ExactH)
                whiteInside += v > 128;
            else
                inkOutside += v < 255;
        }
    EXPECT_EQ(whiteInside, 0u);
    EXPECT_EQ(inkOutside, 0u);
}

// A 1-bit page in zero edge mode is cropped instead of scaled.
TEST(ImageCrop, ZeroEdgeOneBitPageIsCropped)
{
    GlobalsGuard guard;
    PageSlot slot;
    slot.job.inheader = MakeHeader(50, 40, 1, 72, 56, 56);
    slot.job.inheader.cupsInteger[3] = 1;
    std::vector<uint8_t> src = OneBitNoise(50, 40, 7, 3);
    slot.SetPage(src, 50, 40, 7);
    ImageCrop(&slot.job);
    ExpectOneBitWindow(slot, 32, 32, src, 50, 40, 7, 9, 4);
}

// ---------------------------------------------------------------------------
// DoScaling
// ---------------------------------------------------------------------------

// Which pages are resampled, and to what size. A black page stays full
// black, resampled or not.
TEST(DoScaling, ResolutionAndScale)
{
    GlobalsGuard guard;
    struct Case {
        unsigned dpi;
        int scale1200, scale;
        bool resampled;
        DWORD W, H;
    };
    static const Case cases[] = {
        {300, 0, 100, true, 128, 128},  // doubled to 600 dpi
        {300, 1, 0, true, 128, 128},
        {150, 0, 100, true, 256, 256},  // ratio 400
        {600, 0, 100, false, 64, 64},   // left alone
        {600, 0, 0, false, 64, 64},     // scale 0 means 100
        {600, 1, 100, false, 64, 64},
        {600, 0, 50, true, 32, 32},     // user's scale
        {600, 0, 200, true, 128, 128},
        {1200, 1, 100, true, 32, 32},   // printer without 1200 dpi: halved
        {1200, 0, 100, false, 64, 64},  // printer with 1200 dpi: kept
        {1200, 0, 50, true, 32, 32},    // only the user's scale applies
        {1200, 1, 50, true, 16, 16},
        {300, 0, 50, true, 64, 64},     // ratio 100, but resampled
        // Any other resolution ends at one the printer has: 600 dpi on a
        // printer without 1200 dpi; above 600 dpi on a printer with 1200 dpi,
        // 1200 dpi.
        {2400, 1, 100, true, 16, 16},
        {2400, 1, 200, true, 32, 32},
        {720, 1, 100, true, 53, 53},    // 64 x 600 / 720 = 53.3
        {2400, 0, 100, true, 32, 32},
        {720, 0, 100, true, 106, 106},  // 64 x 1200 / 720 = 106.7
        {720, 0, 50, true, 53, 53},
        {1000, 0, 100, true, 76, 76},   // 64 x 1.2 = 76.8
        {1000, 1, 100, true, 38, 38},   // 64 x 0.6 = 38.4
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpi << " dpi, SCALE1200 " << c.scale1200 << ", scale " << c.scale);
        PageSlot slot;
        slot.job.inheader = MakeHeader(64, 64, 8, c.dpi);
        slot.job.inheader.cupsInteger[7] = c.scale;
        slot.job.SCALE1200 = c.scale1200;
        MakeGrayPage(slot, 64, 64, 64, 1, [](int, uint64_t, uint64_t) -> uint8_t { return 0; });
        BYTE *before = slot.Buffer();
        ASSERT_TRUE(DoScaling(&slot.job));
        if (!c.resampled) {
            EXPECT_EQ(slot.Buffer(), before);
        }
        ExpectGrayPage(slot, c.W, c.H, 1, [&](int, uint64_t, uint64_t) -> uint8_t { return 0; });
    }
}

// A resolution change that is no whole percent keeps the page's size: a
// 10-inch line at 720 dpi (7200 pixels) is 6000 pixels at 600 dpi, within
// the scaler's rate steps of a thousandth (6 pixels), not 83 % of it (5976).
TEST(DoScaling, ResolutionChangeKeepsTheSize)
{
    GlobalsGuard guard;
    PageSlot slot;
    slot.job.inheader = MakeHeader(7200, 8, 8, 720);
    slot.job.SCALE1200 = 1;
    MakeGrayPage(slot, 7200, 8, 7200, 1, [](int, uint64_t, uint64_t) -> uint8_t { return 0; });
    ASSERT_TRUE(DoScaling(&slot.job));
    EXPECT_NEAR((double)slot.job.page_width, 6000.0, 6.0);
}

// Each plane is scaled into its own half: the red plane starts at
// width x height bytes and is not mixed with the black one.
TEST(DoScaling, TwoPlanePage)
{
    GlobalsGuard guard;
    PageSlot slot;
    slot.job.inheader = MakeHeader(64, 48, 8, 300);
    slot.job.inheader.cupsInteger[4] = 1;
    // Black plane 0, red plane 200: doubling gives only the weights 0, 1/4,
    // 1/2 and 1, exact for both, so full black stays 0 and the gray is 202
    // everywhere.
    MakeGrayPage(slot, 64, 48, 64, 2, [](int p, uint64_t, uint64_t) -> uint8_t { return p ? 200 : 0; });
    ASSERT_TRUE(DoScaling(&slot.job));
    ExpectGrayPage(slot, 128, 96, 2, [](int p, uint64_t, uint64_t) -> uint8_t { return p ? 202 : 0; });
}

// Gray lines longer than the width (padded to 4 bytes) are read by their
// real length.
TEST(DoScaling, PaddedGrayLines)
{
    GlobalsGuard guard;
    PageSlot slot;
    slot.job.inheader = MakeHeader(62, 10, 8, 300);
    MakeGrayPage(slot, 62, 10, 64, 1, [](int, uint64_t x, uint64_t) -> uint8_t { return x % 2 ? 200 : 0; });
    ASSERT_TRUE(DoScaling(&slot.job));
    // Doubling: target column 2k is source column k, 2k + 1 is half of k
    // and half of k + 1 (held at the last column); black stays 0.
    ExpectGrayPage(slot, 124, 20, 1, [](int, uint64_t x, uint64_t) -> uint8_t {
        uint64_t k = x / 2;
        if (x % 2 == 0 || k == 61)
            return k % 2 ? 202 : 0;
        return 102;
    });
}

// A 1-bit page is never read as bytes: when it would need resampling it is
// left as it is (the intake widens such pages to gray first).
TEST(DoScaling, OneBitPageIsLeftAlone)
{
    GlobalsGuard guard;
    PageSlot slot;
    slot.job.inheader = MakeHeader(64, 16, 1, 300);
    std::vector<uint8_t> page = NoiseBytes(8 * 16, 12);
    slot.SetPage(page, 64, 16, 8);
    EXPECT_TRUE(DoScaling(&slot.job));
    EXPECT_EQ(slot.job.page_width, 64u);
    EXPECT_EQ(slot.job.linebyte, 8u);
    EXPECT_EQ(slot.Bytes(), page);
}

// Scales and resolutions that cannot give a page fail the step, leave the
// page as it was and tell the user why (not "out of memory").
TEST(DoScaling, ImpossibleSizesFail)
{
    GlobalsGuard guard;
    struct Case {
        unsigned dpi;
        int scale;
    };
    static const Case cases[] = {{600, 2000000000}, {600, -50}, {0, 100}, {600, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpi << " dpi, scale " << c.scale);
        PageSlot slot;
        slot.job.inheader = MakeHeader(64, 64, 8, 600);
        slot.job.inheader.HWResolution[0] = c.dpi;
        slot.job.inheader.cupsInteger[7] = c.scale;
        MakeGrayPage(slot, 64, 64, 64, 1, [](int, uint64_t x, uint64_t y) { return F(x, y); });
        slot.job.PageIndex = 2;
        std::vector<uint8_t> before = slot.Bytes();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(DoScaling(&slot.job));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ERROR: Page 3 cannot be scaled for the printer (" + std::to_string(c.dpi) +
                           " dpi, scale " + std::to_string(c.scale) + " %)\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("memory"), std::string::npos) << err;
        EXPECT_EQ(slot.job.page_width, 64u);
        EXPECT_EQ(slot.job.page_height, 64u);
        EXPECT_EQ(slot.Bytes(), before);
    }
}

// ---------------------------------------------------------------------------
// DoWholePage
// ---------------------------------------------------------------------------

namespace {

// Places a gray page of `w` x `h` (lines of `L` bytes) and checks it landed
// at the top left of a W32 x H32 white page, cut at its right and bottom.
void ExpectPlaced(PageSlot &slot, DWORD w, DWORD h, DWORD L, int planes, DWORD W32, DWORD H32)
{
    auto fn = [](int p, uint64_t x, uint64_t y) { return p ? G(x, y) : F(x, y); };
    MakeGrayPage(slot, w, h, L, planes, fn);
    ASSERT_TRUE(DoWholePage(&slot.job));
    ExpectGrayPage(slot, W32, H32, planes,
                   [&](int p, uint64_t x, uint64_t y) -> uint8_t { return x < w && y < h ? fn(p, x, y) : 255; });
}

} // namespace

TEST(DoWholePage, SmallerAndLargerPagesOnA4)
{
    GlobalsGuard guard;
    GlobalsGuard::Enable("A4");
    ginheader_bak = MakeHeader(4958, 7016, 8, 600, 595, 842);
    struct Case {
        DWORD w, h, L;
    };
    static const Case cases[] = {{100, 50, 100}, {100, 50, 104}, {5000, 7000, 5000}, {5000, 40, 5000}, {40, 7000, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " lines of " << c.L);
        PageSlot slot;
        slot.job.inheader = ginheader_bak;
        ExpectPlaced(slot, c.w, c.h, c.L, 1, kA4W, kA4H);
    }
}

// The printable size comes from the reference page size and the resolution:
// 600 dpi when the printer lacks 1200 dpi, never below 600.
TEST(DoWholePage, PrintableSizeFromPaperAndResolution)
{
    GlobalsGuard guard;
    for (const char *name : {"A4", "A5", "A6"})
        GlobalsGuard::Enable(name);
    struct Case {
        unsigned pw, ph;  // reference page size in points
        unsigned dpi;
        int scale1200;
        float maxW, maxH;
        DWORD W32, H32;
    };
    static const Case cases[] = {
        {595, 842, 600, 0, 842, 1191, kA4W, kA4H},
        {595, 842, 300, 0, 842, 1191, kA4W, kA4H},   // raised to 600
        {595, 842, 1200, 1, 842, 1191, kA4W, kA4H},  // processed at 600
        {297, 420, 1200, 0, 842, 1191, 4576, 6624},  // A6 at 1200: 4550 x 6600
        {420, 595, 600, 0, 842, 1191, 3328, 4768},   // A5: 3300 x 4758
        // Sizes the paper table does not offer: within the largest paper the
        // page's own size, beyond it the largest paper less 24 points.
        {300, 400, 600, 0, 842, 1191, 2304, 3136},   // 2300 x 3133
        {1000, 1500, 600, 0, 842, 1191, 6848, 9728}, // 818 x 1167 points: 6817 x 9725
        {1000, 800, 600, 0, 842, 1191, 6848, 9728},  // only the width too large: still the largest paper
        {10, 10, 600, 0, 842, 1191, 32, 32},         // nothing printable: one block
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pw << " x " << c.ph << " at " << c.dpi);
        ginheader_bak = MakeHeader(64, 64, 8, c.dpi, (float)c.pw, (float)c.ph);
        PageSlot slot;
        slot.job.inheader = ginheader_bak;
        slot.job.SCALE1200 = c.scale1200;
        slot.job.MaxMediaWidth = c.maxW;
        slot.job.MaxMediaHeight = c.maxH;
        ExpectPlaced(slot, 64, 64, 64, 1, c.W32, c.H32);
    }
}

// Without DF_A3 the job's reference header gives the paper; with it, the
// page's own header.
TEST(DoWholePage, ReferenceHeaderOrOwnHeader)
{
    GlobalsGuard guard;
    GlobalsGuard::Enable("A4");
    GlobalsGuard::Enable("A5");
    ginheader_bak = MakeHeader(64, 64, 8, 600, 595, 842);
    for (DWORD feature : {0u, DF_A3}) {
        PageSlot slot;
        slot.job.inheader = MakeHeader(64, 64, 8, 600, 420, 595);
        slot.job.DriverFeature = feature;
        slot.job.MaxMediaWidth = 842;
        slot.job.MaxMediaHeight = 1191;
        if (feature) {
            ExpectPlaced(slot, 64, 64, 64, 1, 3328, 4768);
        } else {
            ExpectPlaced(slot, 64, 64, 64, 1, kA4W, kA4H);
        }
    }
}

// The red plane starts exactly W32 x H32 bytes into the new page.
TEST(DoWholePage, TwoPlanePage)
{
    GlobalsGuard guard;
    // 56 x 40 points, not in the table, at 600 dpi: 266 x 133, so 288 x 160.
    ginheader_bak = MakeHeader(64, 64, 8, 600, 56, 40);
    struct Case {
        DWORD w, h;
    };
    for (Case c : {Case{100, 50}, Case{300, 170}}) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        PageSlot slot;
        slot.job.inheader = ginheader_bak;
        slot.job.inheader.cupsInteger[4] = 1;
        slot.job.MaxMediaWidth = 842;
        slot.job.MaxMediaHeight = 1191;
        ExpectPlaced(slot, c.w, c.h, c.w, 2, 288, 160);
        const BYTE *b = slot.Buffer();
        EXPECT_EQ(b[288 * 160], G(0, 0));
        EXPECT_EQ(b[288 * 160 + 288 + 1], G(1, 1));
    }
}

// A 1-bit page is placed bit by bit: lines of W32 / 8 bytes, white (1) where
// the page does not reach, cut at the right and bottom.
TEST(DoWholePage, OneBitPage)
{
    GlobalsGuard guard;
    ginheader_bak = MakeHeader(64, 64, 1, 600, 56, 40); // 288 x 160
    struct Case {
        DWORD w, h, L;
    };
    static const Case cases[] = {{45, 20, 6}, {300, 170, 38}, {288, 160, 36}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        PageSlot slot;
        slot.job.inheader = ginheader_bak;
        slot.job.MaxMediaWidth = 842;
        slot.job.MaxMediaHeight = 1191;
        std::vector<uint8_t> src = OneBitNoise(c.w, c.h, c.L, c.w + c.h);
        slot.SetPage(src, c.w, c.h, c.L);
        ASSERT_TRUE(DoWholePage(&slot.job));
        ExpectOneBitWindow(slot, 288, 160, src, c.w, c.h, c.L, 0, 0);
    }
}

// A printable size that no page buffer may hold fails the step before
// anything is allocated; the page stays. A page buffer holds at most 2 GiB
// less 1 MiB (2146435072 bytes).
TEST(DoWholePage, ImpossibleSizeFails)
{
    struct Case {
        const char *name;
        float w, h; // paper in points
    };
    static const Case cases[] = {
        {"2e9 x 2e9 points", 2000000000.0f, 2000000000.0f},
        // 5556 x 5564 printable points at 600 dpi: 46300 x 46366 pixels,
        // placed on 46304 x 46368 = 2147023872 bytes: less than 2 GiB, but
        // 575 KiB above the limit.
        {"575 KiB above the limit", 5580.0f, 5588.0f},
    };
    for (const Case &c : cases) {
        GlobalsGuard guard;
        ginheader_bak = MakeHeader(64, 64, 8, 600, c.w, c.h);
        PageSlot slot;
        slot.job.inheader = ginheader_bak;
        slot.job.MaxMediaWidth = 1e9f;
        slot.job.MaxMediaHeight = 1e9f;
        MakeGrayPage(slot, 64, 64, 64, 1, [](int, uint64_t x, uint64_t y) { return F(x, y); });
        std::vector<uint8_t> before = slot.Bytes();
        EXPECT_FALSE(DoWholePage(&slot.job)) << c.name;
        EXPECT_EQ(slot.job.page_width, 64u) << c.name;
        EXPECT_EQ(slot.job.linebyte, 64u) << c.name;
        EXPECT_EQ(slot.Bytes(), before) << c.name;
    }
}

// The pass tells its callers which step failed: the intake reports a page
// that cannot be placed itself, while DoScaling has told the user why a page
// cannot be scaled. A failed step leaves the page for the caller to free.
TEST(GeometryPass, TellsWhichStepFailed)
{
    struct Case {
        const char *name;
        int scale;  // cupsInteger[7]
        float w, h; // paper in points
        GeometryResult result;
    };
    static const Case cases[] = {
        {"scale -50 %", -50, 120, 120, GEOMETRY_SCALE_FAILED},
        {"paper of 2e9 x 2e9 points", 0, 2000000000.0f, 2000000000.0f, GEOMETRY_PLACE_FAILED},
        {"120 x 120 points", 0, 120, 120, GEOMETRY_DONE},
    };
    for (const Case &c : cases) {
        GlobalsGuard guard;
        PageSlot slot;
        // The raster leaves the margins out (no crop) and is at the
        // printer's resolution (no resampling unless scaled).
        slot.job.inheader = MakeHeader(64, 64, 8, 600, c.w, c.h);
        slot.job.inheader.ImagingBoundingBox[0] = 12;
        slot.job.inheader.ImagingBoundingBox[1] = 12;
        slot.job.inheader.cupsInteger[7] = (unsigned)c.scale;
        slot.job.SCALE1200 = 1;
        slot.job.MaxMediaWidth = 1e9f;
        slot.job.MaxMediaHeight = 1e9f;
        ginheader_bak = slot.job.inheader;
        MakeGrayPage(slot, 64, 64, 64, 1, [](int, uint64_t x, uint64_t y) { return F(x, y); });
        testing::internal::CaptureStderr();
        EXPECT_EQ(GeometryPass(&slot.job, "test"), c.result) << c.name;
        testing::internal::GetCapturedStderr();
        if (c.result == GEOMETRY_DONE) {
            // 96 x 96 printable points at 600 dpi: 800 x 800 pixels.
            EXPECT_EQ(slot.job.page_width, 800u) << c.name;
            EXPECT_EQ(slot.job.page_height, 800u) << c.name;
        } else {
            EXPECT_NE(slot.Buffer(), nullptr) << c.name;
        }
    }
}

// A 2400-dpi raster on a printer that prints 600 dpi is a quarter of its
// pixel size on the page: a black box 400 pixels in from the top left corner
// of the printable area lands 100 pixels in, 1/4 of its size, and the rest
// of the page is there too (a box near the bottom right corner).
TEST(GeometryPass, Raster2400OnA600DpiPrinter)
{
    GlobalsGuard guard;
    PageSlot slot;
    // 144 x 144 points: printable 120 x 120 points, 4000 pixels at 2400 dpi,
    // 1000 (page 1024) at 600. The raster covers the printable area only.
    slot.job.inheader = MakeHeader(4000, 4000, 8, 2400, 144, 144);
    slot.job.inheader.ImagingBoundingBox[0] = 12;
    slot.job.inheader.ImagingBoundingBox[1] = 12;
    slot.job.SCALE1200 = 1;
    slot.job.MaxMediaWidth = 595;
    slot.job.MaxMediaHeight = 842;
    ginheader_bak = slot.job.inheader;
    auto inBox = [](uint64_t x, uint64_t y, uint64_t x0, uint64_t y0, uint64_t size) {
        return x >= x0 && x < x0 + size && y >= y0 && y < y0 + size;
    };
    MakeGrayPage(slot, 4000, 4000, 4000, 1, [&](int, uint64_t x, uint64_t y) -> uint8_t {
        return inBox(x, y, 400, 400, 800) || inBox(x, y, 3200, 3200, 400) ? 0 : 255;
    });
    ASSERT_EQ(GeometryPass(&slot.job, "test"), GEOMETRY_DONE);
    ASSERT_EQ(slot.job.page_width, 1024u);
    ASSERT_EQ(slot.job.page_height, 1024u);
    const BYTE *b = slot.Buffer();
    // Inside the boxes (two pixels off their edges for the resampling) the
    // page is black, outside them (two pixels off as well) white.
    size_t wrong = 0;
    for (uint64_t y = 0; y < 1024; ++y)
        for (uint64_t x = 0; x < 1024; ++x) {
            const bool inner = inBox(x, y, 102, 102, 196) || inBox(x, y, 802, 802, 96);
            const bool near = inBox(x, y, 98, 98, 204) || inBox(x, y, 798, 798, 104);
            const uint8_t v = b[y * 1024 + x];
            if (inner)
                wrong += v > 10;
            else if (!near)
                wrong += v < 245;
        }
    EXPECT_EQ(wrong, 0u);
}

// The whole pass on a black 300-dpi A4 raster: crop at 300 dpi, doubling,
// placing at 600 dpi gives the A4 page of 4768 x 6848, black over the
// printable area (2379 x 3408 pixels at 300 dpi, 4758 x 6816 at 600; the
// doubled edge pixel is half black) and white beyond it.
TEST(GeometryPass, A4At300DpiEndsAlignedAt600)
{
    GlobalsGuard guard;
    GlobalsGuard::Enable("A4");
    PageSlot slot;
    slot.job.inheader = MakeHeader(2479, 3508, 8, 300, 595, 842);
    ginheader_bak = slot.job.inheader;
    MakeGrayPage(slot, 2496, 3520, 2496, 1, [](int, uint64_t, uint64_t) -> uint8_t { return 0; });
    ImageCrop(&slot.job);
    // 571 x 818 points at 300 dpi: 2379 x 3408, aligned 2400 x 3424.
    EXPECT_EQ(slot.job.page_width, 2400u);
    EXPECT_EQ(slot.job.page_height, 3424u);
    ASSERT_TRUE(DoScaling(&slot.job));
    EXPECT_EQ(slot.job.page_width, 4800u);
    EXPECT_EQ(slot.job.page_height, 6848u);
    ASSERT_TRUE(DoWholePage(&slot.job));
    const BYTE *b = slot.Buffer();
    size_t wrong = 0;
    for (uint64_t y = 0; y < kA4H; ++y)
        for (uint64_t x = 0; x < kA4W; ++x) {
            const BYTE v = b[y * kA4W + x];
            // Next to the black area white may take a little of it.
            const bool bad = (x < 4757 && y < 6815) ? v != 0 : ((x >= 4758 || y >= 6816) && v < 254);
            if (bad && wrong++ < 5)
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << (int)v;
        }
    EXPECT_EQ(wrong, 0u);
}

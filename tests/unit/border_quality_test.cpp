// The edge-quality filter: the 3x3 convolution with repeated border pixels,
// and the page that keeps solid edges on top of the halftone.
#include "filter_3x3.h"
#include "page_slot.h"
#include "border_quality.h"
#include "halftone.h"
#include "job_info.h"
#include "kv_types.h"
#include "cancel_flag.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kvtest::BitAt;
using kvtest::GlobalsGuard;
using kvtest::NoiseBytes;
using kvtest::PageSlot;

const int kAverage[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
const int kEdge[9] = {2, 1, 2, 1, -12, 1, 2, 1, 2};

// The convolution by its definition: neighbours outside the image are the
// nearest edge pixels, the sum divided by the kernel's sum (1 when that is
// below 1) truncating toward zero, then limited to 0..255.
std::vector<uint8_t> ReferenceFilter(const std::vector<uint8_t> &img, int width, int height, const int *k)
{
    int divisor = 0;
    for (int i = 0; i < 9; ++i)
        divisor += k[i];
    if (divisor < 1)
        divisor = 1;
    auto at = [&](int x, int y) {
        x = x < 0 ? 0 : (x >= width ? width - 1 : x);
        y = y < 0 ? 0 : (y >= height ? height - 1 : y);
        return (int)img[(size_t)y * width + x];
    };
    std::vector<uint8_t> out(img.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            long sum = 0;
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i)
                    sum += (long)k[j * 3 + i] * at(x + i - 1, y + j - 1);
            long q = sum / divisor; // C++ truncates toward zero
            out[(size_t)y * width + x] = (uint8_t)(q < 0 ? 0 : (q > 255 ? 255 : q));
        }
    return out;
}

std::vector<uint8_t> Filtered(const std::vector<uint8_t> &img, DWORD width, DWORD height, const int *k)
{
    PageSlot slot;
    slot.SetPage(img, width, height, width);
    EXPECT_NE(ApplyFilter3x3(&slot.job, slot.Buffer(), 8, k, 3), 0);
    return slot.Bytes();
}

TEST(ApplyFilter3x3, MatchesTheConvolutionWithRepeatedEdges)
{
    GlobalsGuard guard;
    const int identity[9] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    const int cross[9] = {0, 1, 0, 1, 0, 1, 0, 1, 0};           // sum 4
    const int lopsided[9] = {3, 0, 0, 0, 1, 0, 0, 0, 3};        // sum 7
    const int sharpen[9] = {-1, -1, -1, -1, 13, -1, -1, -1, -1}; // sum 5
    const int dark[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};    // sum -9: divisor 1
    // Sums past 16 bits, and a divisor above 256.
    const int heavy[9] = {20, 0, 0, 0, 100, 0, 0, 0, 20};        // sum 140
    const int balanced[9] = {-50, 0, 0, 0, 100, 0, 0, 0, -50};   // sum 0: divisor 1
    const int wide[9] = {100, 100, 100, 0, 0, 0, 0, 3, 100};     // sum 403
    // Sums within 16 bits, but a divisor whose quotient is not exact as a
    // 16-bit multiply.
    const int hundred[9] = {12, 12, 12, 12, 4, 12, 12, 12, 12};  // sum 100
    const int *kernels[] = {kAverage, kEdge, identity, cross, lopsided, sharpen, dark, heavy, balanced, wide, hundred};
    // Widths below, at and past the runs of 8 and 16 pixels the filter
    // takes at a time, with remainders.
    const DWORD sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 3}, {17, 3}, {18, 3}, {33, 5}, {64, 40}, {203, 9}};
    int seed = 1;
    for (size_t ki = 0; ki < sizeof(kernels) / sizeof(kernels[0]); ++ki)
        for (const auto &size : sizes) {
            const int *k = kernels[ki];
            const std::vector<uint8_t> img = NoiseBytes((size_t)size[0] * size[1], seed++);
            EXPECT_EQ(Filtered(img, size[0], size[1], k), ReferenceFilter(img, size[0], size[1], k))
                << "kernel " << ki << ", " << size[0] << " x " << size[1];
        }
}

// A single black pixel on white. The edge kernel alone marks only the pixel;
// after smoothing the ring of eight around it is marked and the centre not.
TEST(ApplyFilter3x3, SingleBlackPixel)
{
    GlobalsGuard guard;
    const DWORD width = 32, height = 32;
    const int px = 10, py = 20;
    std::vector<uint8_t> img((size_t)width * height, 255);
    img[py * width + px] = 0;

    const std::vector<uint8_t> edgeOnly = Filtered(img, width, height, kEdge);
    for (int y = 0; y < (int)height; ++y)
        for (int x = 0; x < (int)width; ++x)
            EXPECT_EQ(edgeOnly[y * width + x], (x == px && y == py) ? 255 : 0) << x << "," << y;

    const std::vector<uint8_t> smooth = Filtered(img, width, height, kAverage);
    for (int y = 0; y < (int)height; ++y)
        for (int x = 0; x < (int)width; ++x) {
            const bool inBlock = std::abs(x - px) <= 1 && std::abs(y - py) <= 1;
            EXPECT_EQ(smooth[y * width + x], inBlock ? 226 : 255) << x << "," << y;
        }
    const std::vector<uint8_t> edges = Filtered(smooth, width, height, kEdge);
    for (int y = 0; y < (int)height; ++y)
        for (int x = 0; x < (int)width; ++x) {
            const int dx = std::abs(x - px), dy = std::abs(y - py);
            int want = 0;
            if (dx == 1 && dy == 1)
                want = 232; // corners of the block
            else if (dx + dy == 1)
                want = 145; // sides
            EXPECT_EQ(edges[y * width + x], want) << x << "," << y;
        }
}

// A red and black page holds its planes one below the other: each is
// filtered as an image of its own, with its own first and last lines
// repeated, so that no plane reads the other's lines.
TEST(ApplyFilter3x3, EachPlaneHasItsOwnBorders)
{
    GlobalsGuard guard;
    const DWORD sizes[][2] = {{32, 8}, {64, 40}, {203, 2}};
    int seed = 40;
    for (const int *k : {kAverage, kEdge})
        for (const auto &size : sizes) {
            const DWORD w = size[0], planeLines = size[1];
            const std::vector<uint8_t> img = NoiseBytes((size_t)w * planeLines * 2, seed++);
            const std::vector<uint8_t> black(img.begin(), img.begin() + (long)(w * planeLines));
            const std::vector<uint8_t> red(img.begin() + (long)(w * planeLines), img.end());
            std::vector<uint8_t> want = ReferenceFilter(black, (int)w, (int)planeLines, k);
            const std::vector<uint8_t> redWant = ReferenceFilter(red, (int)w, (int)planeLines, k);
            want.insert(want.end(), redWant.begin(), redWant.end());

            PageSlot slot;
            slot.SetPage(img, w, planeLines * 2, w);
            slot.job.inheader.cupsInteger[4] = 1;
            EXPECT_NE(ApplyFilter3x3(&slot.job, slot.Buffer(), 8, k, 3), 0);
            EXPECT_EQ(slot.Bytes(), want) << w << " x " << planeLines << " a plane";
        }
}

TEST(ApplyFilter3x3, RejectsWhatItDoesNotSupport)
{
    GlobalsGuard guard;
    const std::vector<uint8_t> img = NoiseBytes(32 * 4, 2);
    const int huge[9] = {0, 0, 0, 0, 1 << 30, 0, 0, 0, 0};
    struct Case {
        const char *what;
        int bits, width;
        const int *kernel;
        DWORD pageWidth, pageHeight;
    };
    const Case cases[] = {
        {"16-bit pixels", 16, 3, kEdge, 32, 4},
        {"5x5 kernel", 8, 5, kEdge, 32, 4},
        {"no kernel", 8, 3, nullptr, 32, 4},
        {"products beyond 32 bits", 8, 3, huge, 32, 4},
        {"no columns", 8, 3, kEdge, 0, 4},
        {"no lines", 8, 3, kEdge, 32, 0},
    };
    for (const Case &c : cases) {
        PageSlot slot;
        slot.SetPage(img, 32, 4, 32);
        slot.job.page_width = c.pageWidth;
        slot.job.page_height = c.pageHeight;
        EXPECT_EQ(ApplyFilter3x3(&slot.job, slot.Buffer(), c.bits, c.kernel, c.width), 0) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(slot.Buffer(), slot.Buffer() + img.size()), img) << c.what;
    }
    PageSlot slot;
    slot.SetPage(img, 32, 4, 32);
    EXPECT_EQ(ApplyFilter3x3(&slot.job, nullptr, 8, kEdge, 3), 0);
    EXPECT_EQ(ApplyFilter3x3(nullptr, slot.Buffer(), 8, kEdge, 3), 0);
}

// ---------------------------------------------------------------------------
// DoBorderQuality
// ---------------------------------------------------------------------------

void PrepareGray(PageSlot &slot, const std::vector<uint8_t> &gray, DWORD width, DWORD height, unsigned colorMode)
{
    slot.SetPage(gray, width, height, width);
    slot.job.inheader.HWResolution[0] = 600;
    slot.job.inheader.HWResolution[1] = 600;
    slot.job.inheader.cupsCompression = 2;
    slot.job.inheader.cupsInteger[4] = colorMode;
}

// The plain halftone of the same page.
std::vector<uint8_t> PlainHalftone(const std::vector<uint8_t> &gray, DWORD width, DWORD height, unsigned colorMode)
{
    PageSlot slot;
    PrepareGray(slot, gray, width, height, colorMode);
    EXPECT_TRUE(ApplyHalftone(&slot.job));
    return slot.Bytes();
}

std::vector<uint8_t> QualityPage(const std::vector<uint8_t> &gray, DWORD width, DWORD height, unsigned colorMode)
{
    PageSlot slot;
    PrepareGray(slot, gray, width, height, colorMode);
    EXPECT_TRUE(DoBorderQuality(&slot.job));
    EXPECT_EQ(slot.job.linebyte, width / 8);
    EXPECT_EQ(slot.job.pagesize, width / 8 * height);
    return slot.Bytes();
}

// Smoothing turns one black pixel into a solid 3x3 square; a red and black
// page is not smoothed and keeps the single pixel.
TEST(DoBorderQuality, SingleBlackPixelPrintsAsSolidSquare)
{
    GlobalsGuard guard;
    const DWORD width = 64, height = 32;
    const int px = 30, py = 12;
    std::vector<uint8_t> gray((size_t)width * height, 255);
    gray[py * width + px] = 0;
    for (unsigned colorMode : {0u, 1u}) {
        const std::vector<uint8_t> page = QualityPage(gray, width, height, colorMode);
        const int reach = colorMode == 1 ? 0 : 1;
        for (int y = 0; y < (int)height; ++y)
            for (int x = 0; x < (int)width; ++x) {
                const bool black = std::abs(x - px) <= reach && std::abs(y - py) <= reach;
                EXPECT_EQ(BitAt(&page[y * (width / 8)], x), black ? 0 : 1)
                    << x << "," << y << ", color mode " << colorMode;
            }
    }
}

// No edge anywhere, also not at the page's borders: the plain halftone.
TEST(DoBorderQuality, UniformPageEqualsPlainHalftone)
{
    GlobalsGuard guard;
    const DWORD width = 96, height = 70;
    for (uint8_t value : {(uint8_t)0, (uint8_t)60, (uint8_t)128, (uint8_t)200, (uint8_t)255})
        for (unsigned colorMode : {0u, 1u}) {
            const std::vector<uint8_t> gray((size_t)width * height, value);
            EXPECT_EQ(QualityPage(gray, width, height, colorMode), PlainHalftone(gray, width, height, colorMode))
                << "gray " << (int)value << ", color mode " << colorMode;
        }
}

// Thin mid-gray lines on white: under the quality mode every line pixel
// prints (solid edges); the plain screen breaks them into dots.
TEST(DoBorderQuality, ThinGrayLinesPrintSolid)
{
    GlobalsGuard guard;
    const DWORD width = 128, height = 96;
    std::vector<uint8_t> gray((size_t)width * height, 255);
    auto onLine = [](int y) { return y % 12 == 5 || y % 12 == 6; }; // 2 px lines, 10 px apart
    for (int y = 0; y < (int)height; ++y)
        if (onLine(y))
            std::fill(gray.begin() + (size_t)y * width, gray.begin() + (size_t)(y + 1) * width, 128);

    const std::vector<uint8_t> quality = QualityPage(gray, width, height, 0);
    const std::vector<uint8_t> plain = PlainHalftone(gray, width, height, 0);
    int plainWhiteOnLines = 0;
    for (int y = 0; y < (int)height; ++y)
        for (int x = 0; x < (int)width; ++x) {
            const int q = BitAt(&quality[y * (width / 8)], x), p = BitAt(&plain[y * (width / 8)], x);
            if (onLine(y)) {
                EXPECT_EQ(q, 0) << "line pixel " << x << "," << y << " is not black";
                plainWhiteOnLines += p;
            } else {
                EXPECT_EQ(q, 1) << "paper pixel " << x << "," << y << " is not white";
                EXPECT_EQ(p, 1);
            }
        }
    // Mid gray through the screen: a good part of the line stays paper.
    EXPECT_GT(plainWhiteOnLines, (int)width * 16 / 4);
}

// The merge only adds black: every pixel the halftone prints still prints,
// black areas stay solid, and on white paper only edge pixels are added.
TEST(DoBorderQuality, MergeNeverWhitensAHalftoneDot)
{
    GlobalsGuard guard;
    const DWORD width = 160, height = 96;
    std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 31);
    // A black block of 20 x 20 in the middle.
    for (int y = 40; y < 60; ++y)
        for (int x = 70; x < 90; ++x)
            gray[y * width + x] = 0;
    const std::vector<uint8_t> quality = QualityPage(gray, width, height, 0);
    const std::vector<uint8_t> plain = PlainHalftone(gray, width, height, 0);
    for (size_t i = 0; i < quality.size(); ++i)
        ASSERT_EQ(quality[i] & ~plain[i], 0) << "byte " << i << " lost a black pixel";
    for (int y = 40; y < 60; ++y)
        for (int x = 70; x < 90; ++x)
            EXPECT_EQ(BitAt(&quality[y * (width / 8)], x), 0) << x << "," << y;
    EXPECT_NE(quality, plain); // noise has edges
}

// A mid-gray area that reaches the bottom of the black plane above a white
// red plane: the last line of the black plane prints screened like the lines
// above it, not as a solid bar; the red plane stays white. (Filtered as one
// image, the black plane's last line would see the white red plane below it
// as an edge.)
TEST(DoBorderQuality, GrayAtTheBottomOfTheBlackPlaneStaysScreened)
{
    GlobalsGuard guard;
    const DWORD width = 128, planeLines = 64;
    std::vector<uint8_t> gray((size_t)width * planeLines * 2, 255);
    // Gray 128 over the lower half of the black plane, except a white
    // margin of 16 pixels at the left and right.
    for (DWORD y = planeLines / 2; y < planeLines; ++y)
        for (DWORD x = 16; x < width - 16; ++x)
            gray[(size_t)y * width + x] = 128;
    const std::vector<uint8_t> page = QualityPage(gray, width, planeLines * 2, 1);
    auto ink = [&](DWORD y) {
        int n = 0;
        for (DWORD x = 24; x < width - 24; ++x)
            n += BitAt(&page[(size_t)y * (width / 8)], x) == 0;
        return n;
    };
    const int span = (int)width - 48;
    for (DWORD y = planeLines / 2 + 2; y < planeLines; ++y) {
        EXPECT_GT(ink(y), 0) << "line " << y << " is white";
        EXPECT_LT(ink(y), span) << "line " << y << " prints solid";
    }
    // The last line is screened as the line above the last is, with the
    // same screen rows apart.
    EXPECT_LT(ink(planeLines - 1), span * 3 / 4);
    for (DWORD y = planeLines; y < 2 * planeLines; ++y)
        EXPECT_EQ(ink(y), 0) << "red plane line " << y - planeLines << " has ink";
}

TEST(DoBorderQuality, CancelLeavesTheGrayPage)
{
    GlobalsGuard guard;
    const DWORD width = 64, height = 40;
    const std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 8);
    for (unsigned colorMode : {0u, 1u}) {
        PageSlot slot;
        PrepareGray(slot, gray, width, height, colorMode);
        gCancelJob.store(1);
        EXPECT_FALSE(DoBorderQuality(&slot.job));
        gCancelJob.store(0);
        EXPECT_EQ(slot.job.linebyte, width);
        EXPECT_EQ(slot.job.pagesize, width * height);
        EXPECT_EQ(slot.Bytes(), gray);
    }
}

TEST(DoBorderQuality, RejectsSlotsWithoutAGrayPage)
{
    GlobalsGuard guard;
    const DWORD width = 64, height = 8;
    const std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 12);
    struct Case {
        const char *what;
        void (*spoil)(JobInfo &);
    };
    const Case cases[] = {
        {"no page buffer", [](JobInfo &j) { free(j.lpbuf.load()); j.lpbuf.store(nullptr); }},
        {"no lines", [](JobInfo &j) { j.page_height = 0; }},
        {"no columns", [](JobInfo &j) { j.page_width = 0; }},
        {"lines longer than the width", [](JobInfo &j) { j.linebyte = j.page_width + 4; }},
        {"buffer smaller than the page", [](JobInfo &j) { j.pagesize -= 1; }},
    };
    for (const Case &c : cases) {
        PageSlot slot;
        PrepareGray(slot, gray, width, height, 0);
        c.spoil(slot.job);
        EXPECT_FALSE(DoBorderQuality(&slot.job)) << c.what;
        if (slot.Buffer()) {
            EXPECT_EQ(std::vector<uint8_t>(slot.Buffer(), slot.Buffer() + gray.size()), gray) << c.what;
        }
    }
    EXPECT_FALSE(DoBorderQuality(nullptr));
}

} // namespace

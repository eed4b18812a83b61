// Colour to gray and the split of a colour page into black and red planes.
#include "page_slot.h"
#include "color_convert.h"
#include "kv_types.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <vector>

using kvtest::MakeHeader;
using kvtest::NoiseBytes;
using kvtest::PageSlot;

namespace {

struct Rgb {
    uint8_t r, g, b;
};

// A colour page of `width` pixels (as the intake leaves it: page_width
// aligned, linebyte = depth / 8 * page_width) with the given pixels in line
// order; the 4th byte of 32-bit pixels is `fourth`.
void MakeColourPage(PageSlot &slot, unsigned bits, DWORD pageWidth, DWORD lines, const std::vector<Rgb> &pixels,
                    uint8_t fourth = 0x11)
{
    const DWORD step = bits / 8;
    const DWORD L = pageWidth * step;
    std::vector<uint8_t> page((size_t)L * lines, 0xFF);
    for (size_t i = 0; i < pixels.size(); ++i) {
        size_t o = (i / pageWidth) * L + (i % pageWidth) * step;
        page[o] = pixels[i].r;
        page[o + 1] = pixels[i].g;
        page[o + 2] = pixels[i].b;
        if (step == 4)
            page[o + 3] = fourth;
    }
    slot.job.inheader = MakeHeader(pageWidth, lines, bits, 600);
    slot.SetPage(page, pageWidth, lines, L);
}

int GrayOf(Rgb c)
{
    int v = (30 * c.r + 53 * c.g + 17 * c.b + 1) / 100;
    return v > 255 ? 255 : v;
}

} // namespace

TEST(ImageToGray, DocumentedValuesAt24And32Bits)
{
    const std::vector<Rgb> colours = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const int expect[] = {255, 0, 76, 135, 43};
    for (unsigned bits : {24u, 32u}) {
        PageSlot slot;
        MakeColourPage(slot, bits, 32, 1, colours, 0x00);
        ASSERT_TRUE(ImageToGray(&slot.job)) << bits;
        EXPECT_EQ(slot.job.linebyte, 32u);
        EXPECT_EQ(slot.job.page_width, 32u);
        EXPECT_EQ(slot.job.page_height, 1u);
        EXPECT_EQ(slot.job.pagesize, 32u);
        std::vector<uint8_t> gray = slot.Bytes();
        for (size_t i = 0; i < colours.size(); ++i)
            EXPECT_EQ(gray[i], expect[i]) << bits << " bits, pixel " << i;
        for (size_t i = colours.size(); i < 32; ++i)
            EXPECT_EQ(gray[i], 255) << "white padding " << i;
    }
}

// Every pixel follows (30 R + 53 G + 17 B + 1) / 100, over a spread of
// colours that covers every value of each byte.
TEST(ImageToGray, EveryPixelFollowsTheWeights)
{
    const DWORD W = 256, H = 64;
    std::vector<Rgb> pixels;
    std::vector<uint8_t> noise = NoiseBytes(W * H * 2, 77);
    for (DWORD y = 0; y < H; ++y)
        for (DWORD x = 0; x < W; ++x)
            pixels.push_back({(uint8_t)x, noise[2 * (y * W + x)], noise[2 * (y * W + x) + 1]});
    PageSlot slot;
    MakeColourPage(slot, 24, W, H, pixels);
    ASSERT_TRUE(ImageToGray(&slot.job));
    std::vector<uint8_t> gray = slot.Bytes();
    ASSERT_EQ(gray.size(), (size_t)W * H);
    for (size_t i = 0; i < pixels.size(); ++i)
        ASSERT_EQ(gray[i], GrayOf(pixels[i])) << "pixel " << i;
}

// The raster's padding at the right (linebyteLeft pixels) is white whatever
// the page held there, and gray lines are padded to 4 bytes with white.
TEST(ImageToGray, PaddingIsWhite)
{
    struct Case {
        DWORD pageWidth, left, G;
    };
    static const Case cases[] = {{128, 28, 128}, {130, 30, 132}, {33, 0, 36}};
    for (const Case &c : cases) {
        std::vector<Rgb> pixels(c.pageWidth * 3, Rgb{0, 0, 0}); // black everywhere
        PageSlot slot;
        MakeColourPage(slot, 24, c.pageWidth, 3, pixels);
        slot.job.linebyteLeft = c.left;
        ASSERT_TRUE(ImageToGray(&slot.job));
        ASSERT_EQ(slot.job.linebyte, c.G);
        EXPECT_EQ(slot.job.page_width, c.pageWidth);
        std::vector<uint8_t> gray = slot.Bytes();
        for (DWORD y = 0; y < 3; ++y)
            for (DWORD x = 0; x < c.G; ++x)
                ASSERT_EQ(gray[y * c.G + x], x < c.pageWidth - c.left ? 0 : 255)
                    << "width " << c.pageWidth << " line " << y << " x " << x;
    }
}

// Nothing is converted when there is no page or its pixels are not 24 or 32
// bits: the page stays as it was and the result says so.
TEST(ImageToGray, UnconvertiblePagesAreLeftAlone)
{
    for (unsigned bits : {8u, 16u, 1u}) {
        PageSlot slot;
        slot.job.inheader = MakeHeader(32, 2, bits, 600);
        std::vector<uint8_t> page = NoiseBytes(64, bits);
        slot.SetPage(page, 32, 2, 32);
        BYTE *before = slot.Buffer();
        EXPECT_FALSE(ImageToGray(&slot.job)) << bits;
        EXPECT_EQ(slot.Buffer(), before);
        EXPECT_EQ(slot.job.linebyte, 32u);
        EXPECT_EQ(slot.Bytes(), page);
    }
    PageSlot empty;
    empty.job.inheader = MakeHeader(32, 2, 24, 600);
    empty.job.page_width = 32;
    empty.job.page_height = 2;
    empty.job.linebyte = 96;
    EXPECT_FALSE(ImageToGray(&empty.job));

    // Lines shorter than the width claims would be read past their end.
    PageSlot shortLines;
    std::vector<Rgb> px(32, Rgb{1, 2, 3});
    MakeColourPage(shortLines, 24, 32, 1, px);
    shortLines.job.linebyte = 90;
    EXPECT_FALSE(ImageToGray(&shortLines.job));
}

TEST(Page_24BitProcessRedColor, RedSplitThresholds)
{
    struct Case {
        int level;
        Rgb c;
        bool red;
    };
    static const Case cases[] = {
        {50, {200, 100, 100}, true},
        {50, {200, 160, 100}, false}, // t = 150 is not above green 160
        {50, {200, 100, 160}, false}, // nor above blue
        {50, {140, 0, 0}, false},     // red not above 150
        {50, {151, 0, 0}, true},
        {0, {151, 150, 150}, true},
        {255, {255, 0, 0}, false}, // nothing is red at the highest level
        {256 + 50, {200, 100, 100}, true}, // only the low byte of the level counts
        {50, {255, 255, 255}, false},
    };
    for (unsigned bits : {24u, 32u}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << bits << " bits, level " << c.level << ", colour " << (int)c.c.r
                                            << "," << (int)c.c.g << "," << (int)c.c.b);
            PageSlot slot;
            MakeColourPage(slot, bits, 32, 1, {c.c}, 0x42);
            slot.job.inheader.cupsInteger[4] = 1;
            slot.job.inheader.cupsInteger[5] = c.level;
            const DWORD L = slot.job.linebyte;
            ASSERT_TRUE(Page_24BitProcessRedColor(&slot.job));
            EXPECT_EQ(slot.job.page_height, 2u);
            EXPECT_EQ(slot.job.linebyte, L);
            EXPECT_EQ(slot.job.pagesize, 2 * L);
            std::vector<uint8_t> p = slot.Bytes();
            const uint8_t *black = &p[0];
            const uint8_t *red = &p[L];
            if (c.red) {
                EXPECT_EQ(black[0], 255);
                EXPECT_EQ(black[1], 255);
                EXPECT_EQ(black[2], 255);
                EXPECT_EQ(red[0], 0);
                EXPECT_EQ(red[1], 0);
                EXPECT_EQ(red[2], 0);
            } else {
                EXPECT_EQ(black[0], c.c.r);
                EXPECT_EQ(black[1], c.c.g);
                EXPECT_EQ(black[2], c.c.b);
                if (bits == 32) {
                    EXPECT_EQ(black[3], 0x42); // the 4th byte goes with the black plane
                }
                EXPECT_EQ(red[0], 255);
                EXPECT_EQ(red[1], 255);
                EXPECT_EQ(red[2], 255);
            }
            // The rest of both planes is white.
            for (DWORD i = bits / 8; i < L; ++i) {
                EXPECT_EQ(black[i], 255) << i;
                EXPECT_EQ(red[i], 255) << i;
            }
        }
    }
}

// The split followed by the gray conversion gives the black page with the
// red pixels white, and below it a mask that is black where red prints.
TEST(Page_24BitProcessRedColor, SplitThenGray)
{
    const std::vector<Rgb> pixels = {{200, 100, 100}, {10, 20, 30}, {255, 255, 255}, {250, 0, 0}};
    for (unsigned bits : {24u, 32u}) {
        PageSlot slot;
        MakeColourPage(slot, bits, 32, 2, pixels);
        slot.job.inheader.cupsInteger[4] = 1;
        slot.job.inheader.cupsInteger[5] = 50;
        ASSERT_TRUE(Page_24BitProcessRedColor(&slot.job));
        ASSERT_TRUE(ImageToGray(&slot.job));
        ASSERT_EQ(slot.job.page_height, 4u);
        ASSERT_EQ(slot.job.linebyte, 32u);
        std::vector<uint8_t> g = slot.Bytes();
        const int blackPlane[] = {255, GrayOf(pixels[1]), 255, 255};
        const int redPlane[] = {0, 255, 255, 0};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(g[i], blackPlane[i]) << bits << " bits, pixel " << i;
            EXPECT_EQ(g[2 * 32 + i], redPlane[i]) << bits << " bits, pixel " << i;
        }
        // Second line of each plane and the padding are white.
        for (int i = 0; i < 32; ++i) {
            EXPECT_EQ(g[32 + i], 255);
            EXPECT_EQ(g[3 * 32 + i], 255);
        }
    }
}

TEST(Page_24BitProcessRedColor, UnusablePagesFailUnchanged)
{
    PageSlot slot;
    slot.job.inheader = MakeHeader(32, 2, 8, 600);
    std::vector<uint8_t> page(64, 7);
    slot.SetPage(page, 32, 2, 32);
    BYTE *before = slot.Buffer();
    EXPECT_FALSE(Page_24BitProcessRedColor(&slot.job));
    EXPECT_EQ(slot.Buffer(), before);
    EXPECT_EQ(slot.job.page_height, 2u);
    EXPECT_EQ(slot.Bytes(), page);

    PageSlot empty;
    empty.job.inheader = MakeHeader(32, 2, 24, 600);
    empty.job.page_width = 32;
    empty.job.page_height = 2;
    empty.job.linebyte = 96;
    EXPECT_FALSE(Page_24BitProcessRedColor(&empty.job));
    EXPECT_EQ(empty.job.page_height, 2u);
}

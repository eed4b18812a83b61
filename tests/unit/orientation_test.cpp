// The 1-bit page transforms: inversion, negative print, mirror, half and
// quarter turns, and the widening to 2 bits per pixel.
#include "page_slot.h"
#include "kv_types.h"
#include "orientation.h"
#include "raster_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using kvtest::BitAt;
using kvtest::NoiseBytes;
using kvtest::PageSlot;
using kvtest::SetBit;

namespace {

std::vector<uint8_t> Complement(std::vector<uint8_t> v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)~v[i];
    return v;
}

} // namespace

TEST(DoNegative, WholeOrFirstHalf)
{
    struct Case {
        DWORD linebyte, lines;
        int half;
        size_t inverted;
    };
    static const Case cases[] = {
        {8, 3, 1, 12}, // half of 24 bytes
        {8, 3, 0, 24},
        {5, 3, 1, 7},  // half of 15 bytes, rounded down
        {5, 3, 0, 15}, // not a multiple of the word size
        {36, 64, 1, 1152},
        {1, 1, 0, 1},
    };
    for (const Case &c : cases) {
        PageSlot slot;
        std::vector<uint8_t> page = NoiseBytes((size_t)c.linebyte * c.lines, c.linebyte + c.lines);
        slot.SetPage(page, c.linebyte * 8, c.lines, c.linebyte);
        DoNegative(&slot.job, c.half);
        EXPECT_EQ(slot.Bytes(), Complement(page, c.inverted))
            << c.linebyte << " x " << c.lines << " half " << c.half;
    }
}

TEST(DoNegative, MissingBufferIsLeftAlone)
{
    PageSlot slot;
    slot.job.linebyte = 8;
    slot.job.page_height = 8;
    DoNegative(&slot.job, 0); // must not touch memory
    EXPECT_EQ(slot.Buffer(), nullptr);
}

// Negative print on a placed page (1 = black): inside the printable area a
// pixel prints black exactly where the page had neither black nor red (a
// pixel under red keeps its black bit, so a red mark stays red); the red
// plane is not touched, and the padding beyond the printable width and
// height keeps what it held. The pages are 32 pixels wide, 4 lines a plane.
TEST(DoNegativePrint, PrintableAreaTurnsOverRedStaysRed)
{
    struct Pixel {
        unsigned x, y;
    };
    struct Case {
        const char *name;
        bool twoPlane;
        DWORD printableWidth, printableHeight;
        std::vector<Pixel> black, red; // what the page holds before
    };
    const Case cases[] = {
        // The printable area ends inside a byte (13 pixels) and a line short
        // of the plane; pixels set in the padding stay as they are.
        {"red and black", true, 13, 3, {{0, 0}, {3, 1}, {12, 1}, {13, 1}, {20, 0}, {5, 3}},
         {{2, 0}, {3, 1}, {12, 2}, {31, 3}}},
        {"red and black, whole bytes", true, 24, 4, {{7, 2}, {23, 3}}, {{8, 0}, {16, 3}, {30, 1}}},
        {"black only", false, 30, 4, {{0, 0}, {29, 3}, {30, 3}}, {}},
        {"black only, printable larger than the page", false, 64, 9, {{31, 3}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DWORD L = 4, planeLines = 4, planes = c.twoPlane ? 2 : 1;
        std::vector<uint8_t> page(L * planeLines * planes, 0);
        for (const Pixel &p : c.black)
            SetBit(&page[p.y * L], p.x, 1);
        for (const Pixel &p : c.red)
            SetBit(&page[(planeLines + p.y) * L], p.x, 1);
        PageSlot slot;
        slot.SetPage(page, L * 8, planeLines * planes, L);
        slot.job.inheader.cupsInteger[kRasterColorMode] = c.twoPlane ? 1 : 0;
        slot.job.printable_width = c.printableWidth;
        slot.job.printable_height = c.printableHeight;
        DoNegativePrint(&slot.job);
        const std::vector<uint8_t> got = slot.Bytes();
        ASSERT_EQ(got.size(), page.size());

        auto listed = [](const std::vector<Pixel> &v, unsigned x, unsigned y) {
            for (const Pixel &p : v)
                if (p.x == x && p.y == y)
                    return true;
            return false;
        };
        for (unsigned y = 0; y < planeLines; ++y) {
            for (unsigned x = 0; x < L * 8; ++x) {
                const bool printable = x < c.printableWidth && y < c.printableHeight;
                const bool wasBlack = listed(c.black, x, y), red = listed(c.red, x, y);
                const bool want = printable && !red ? !wasBlack : wasBlack;
                EXPECT_EQ(BitAt(&got[y * L], x), want ? 1 : 0) << "black plane (" << x << ", " << y << ")";
                if (c.twoPlane) {
                    EXPECT_EQ(BitAt(&got[(planeLines + y) * L], x), red ? 1 : 0)
                        << "red plane (" << x << ", " << y << ")";
                }
            }
        }
    }
}

TEST(DoMirror, DocumentedBytes)
{
    struct Case {
        std::vector<uint8_t> in, out;
    };
    const Case cases[] = {
        {{0x80, 0x00}, {0x00, 0x01}},
        {{0x80, 0xF0, 0x01}, {0x80, 0x0F, 0x01}}, // odd length: the middle byte only turns its bits
        {{0xC4}, {0x23}},
    };
    for (const Case &c : cases) {
        PageSlot slot;
        slot.SetPage(c.in, (DWORD)c.in.size() * 8, 1, (DWORD)c.in.size());
        DoMirror(&slot.job);
        EXPECT_EQ(slot.Bytes(), c.out);
    }
}

// Pixel x of every line moves to linebyte * 8 - 1 - x; both planes of a
// two-plane page are lines like any other.
TEST(DoMirror, EveryPixelMovesToTheOtherSide)
{
    for (DWORD L : {1u, 4u, 7u, 36u}) {
        const DWORD lines = 6;
        std::vector<uint8_t> page = NoiseBytes((size_t)L * lines, L);
        PageSlot slot;
        slot.SetPage(page, L * 8, lines, L);
        DoMirror(&slot.job);
        std::vector<uint8_t> out = slot.Bytes();
        for (DWORD y = 0; y < lines; ++y)
            for (DWORD x = 0; x < L * 8; ++x)
                ASSERT_EQ(BitAt(&out[(size_t)y * L], L * 8 - 1 - x), BitAt(&page[(size_t)y * L], x))
                    << "linebyte " << L << " line " << y << " pixel " << x;
    }
}

TEST(Transpose_1BPP180, DocumentedBytesAndTwiceIsIdentity)
{
    std::vector<uint8_t> b = {0x01, 0x02, 0x03};
    Transpose_1BPP180(b.data(), 3, 1);
    EXPECT_EQ(b, (std::vector<uint8_t>{0xC0, 0x40, 0x80}));
    Transpose_1BPP180(b.data(), 3, 1);
    EXPECT_EQ(b, (std::vector<uint8_t>{0x01, 0x02, 0x03}));

    std::vector<uint8_t> even = {0x01, 0x80, 0xF0, 0x0C};
    Transpose_1BPP180(even.data(), 2, 2);
    EXPECT_EQ(even, (std::vector<uint8_t>{0x30, 0x0F, 0x01, 0x80}));
}

// Pixel (x, y) of a W x H page moves to (W - 1 - x, H - 1 - y).
TEST(Transpose_1BPP180, EveryPixelTurns)
{
    const DWORD L = 5, H = 7, W = L * 8;
    std::vector<uint8_t> page = NoiseBytes((size_t)L * H, 99);
    std::vector<uint8_t> turned = page;
    Transpose_1BPP180(turned.data(), L, H);
    for (DWORD y = 0; y < H; ++y)
        for (DWORD x = 0; x < W; ++x)
            ASSERT_EQ(BitAt(&turned[(size_t)(H - 1 - y) * L], W - 1 - x), BitAt(&page[(size_t)y * L], x));

    // A null buffer or an empty image is no work.
    Transpose_1BPP180(nullptr, 4, 4);
    Transpose_1BPP180(turned.data(), 0, 4);
}

namespace {

// Turns a W x H 1-bit image clockwise into a fresh buffer (lines of
// (H + 7) / 8 bytes); the bytes that no result pixel covers start as `fill`.
std::vector<uint8_t> Turn(const std::vector<uint8_t> &src, int64_t W, int64_t H, uint8_t fill = 0x5A)
{
    int64_t srcstep = (W + 7) / 8;
    int64_t dststep = (H + 7) / 8;
    std::vector<uint8_t> dst((size_t)(dststep * W), fill);
    MISC_1BPP90(src.data(), dst.data(), srcstep, dststep, W, H);
    return dst;
}

} // namespace

TEST(MISC_1BPP90, SinglePixelAndFourTurns)
{
    std::vector<uint8_t> one(8, 0);
    one[0] = 0x80; // line 0, column 0
    std::vector<uint8_t> turned = Turn(one, 8, 8);
    std::vector<uint8_t> expect(8, 0);
    expect[0] = 0x01; // line 0, column 7
    EXPECT_EQ(turned, expect);

    std::vector<uint8_t> img = NoiseBytes(8, 3);
    std::vector<uint8_t> t = img;
    for (int i = 0; i < 4; ++i)
        t = Turn(t, 8, 8);
    EXPECT_EQ(t, img);

    // A page that is not square: 24 x 40 -> 40 x 24 -> 24 x 40 -> ...
    std::vector<uint8_t> page = NoiseBytes(3 * 40, 4);
    std::vector<uint8_t> r = Turn(page, 24, 40);
    r = Turn(r, 40, 24);
    r = Turn(r, 24, 40);
    r = Turn(r, 40, 24);
    EXPECT_EQ(r, page);
}

// Result pixel (line r, column c) is source pixel (line H - 1 - c, column r),
// for sizes with and without a narrow last column group.
TEST(MISC_1BPP90, EveryPixelFollowsTheRule)
{
    struct Size {
        int64_t W, H;
    };
    for (Size s : {Size{24, 40}, Size{13, 16}, Size{64, 8}, Size{8, 64}}) {
        int64_t srcstep = (s.W + 7) / 8, dststep = (s.H + 7) / 8;
        std::vector<uint8_t> src = NoiseBytes((size_t)(srcstep * s.H), (uint32_t)(s.W * 100 + s.H));
        std::vector<uint8_t> dst = Turn(src, s.W, s.H);
        for (int64_t r = 0; r < s.W; ++r)
            for (int64_t c = 0; c < s.H; ++c)
                ASSERT_EQ(BitAt(&dst[(size_t)(r * dststep)], c), BitAt(&src[(size_t)((s.H - 1 - c) * srcstep)], r))
                    << s.W << " x " << s.H << " result line " << r << " column " << c;
    }
}

// Only the srcW result lines are written: a wider destination keeps the rest.
TEST(MISC_1BPP90, NarrowLastColumnGroupWritesOnlyItsLines)
{
    const int64_t W = 13, H = 16;
    std::vector<uint8_t> src = NoiseBytes(2 * 16, 8);
    std::vector<uint8_t> dst(2 * 16, 0x5A); // room for 16 result lines
    MISC_1BPP90(src.data(), dst.data(), 2, 2, W, H);
    for (size_t i = 2 * 13; i < dst.size(); ++i)
        EXPECT_EQ(dst[i], 0x5A) << "byte " << i;
}

// A height that is not a multiple of 8: the result columns follow the rule
// and the padding bits of each result line are white (0).
TEST(MISC_1BPP90, ShortLastLineGroup)
{
    const int64_t W = 16, H = 12;
    std::vector<uint8_t> src = NoiseBytes(2 * 12, 21);
    std::vector<uint8_t> dst = Turn(src, W, H);
    for (int64_t r = 0; r < W; ++r) {
        const uint8_t *line = &dst[(size_t)(r * 2)];
        for (int64_t c = 0; c < H; ++c)
            ASSERT_EQ(BitAt(line, c), BitAt(&src[(size_t)((H - 1 - c) * 2)], r)) << r << "," << c;
        for (int64_t c = H; c < 16; ++c)
            EXPECT_EQ(BitAt(line, c), 0) << "padding of line " << r << " column " << c;
    }
}

TEST(Prnt_AdjustData, EachPixelBecomesTwiceItsValue)
{
    struct Case {
        uint8_t in, hi, lo;
    };
    static const Case cases[] = {{0xFF, 0xAA, 0xAA}, {0x80, 0x80, 0x00}, {0x01, 0x00, 0x02}, {0x00, 0x00, 0x00}};
    for (const Case &c : cases) {
        BYTE *out = Prnt_AdjustData(&c.in, 1);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out[0], c.hi) << (int)c.in;
        EXPECT_EQ(out[1], c.lo) << (int)c.in;
        free(out);
    }

    // Pixel order is kept: 1-bit pixel x becomes the 2-bit pair at bits
    // 2x, 2x + 1 with the value 2p (10 for black, 00 for white).
    std::vector<uint8_t> data = NoiseBytes(37, 5);
    BYTE *out = Prnt_AdjustData(data.data(), (DWORD)data.size());
    ASSERT_NE(out, nullptr);
    for (size_t x = 0; x < data.size() * 8; ++x) {
        int p = BitAt(data.data(), x);
        ASSERT_EQ(BitAt(out, 2 * x), p) << x;
        ASSERT_EQ(BitAt(out, 2 * x + 1), 0) << x;
    }
    free(out);

    EXPECT_EQ(Prnt_AdjustData(nullptr, 4), nullptr);
    EXPECT_EQ(Prnt_AdjustData(data.data(), 0), nullptr);
}

// The steps of the image thread on a two-plane page: mirror turns both
// planes, the half negative only the black one.
TEST(Orientation, TwoPlanePage)
{
    const DWORD L = 4, lines = 8; // 4 lines per plane
    std::vector<uint8_t> page(L * lines, 0);
    SetBit(&page[0], 0, 1);         // black plane, line 0, pixel 0
    SetBit(&page[4 * L], 1, 1);     // red plane, line 0, pixel 1
    PageSlot slot;
    slot.SetPage(page, L * 8, lines, L);
    DoMirror(&slot.job);
    std::vector<uint8_t> m = slot.Bytes();
    EXPECT_EQ(BitAt(&m[0], 31), 1);
    EXPECT_EQ(BitAt(&m[4 * L], 30), 1);
    DoNegative(&slot.job, 1);
    std::vector<uint8_t> n = slot.Bytes();
    for (size_t i = 0; i < 4 * L; ++i)
        EXPECT_EQ(n[i], (uint8_t)~m[i]) << i;
    for (size_t i = 4 * L; i < n.size(); ++i)
        EXPECT_EQ(n[i], m[i]) << i;
}

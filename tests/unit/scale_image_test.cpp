// The bilinear scaler: its rounding rule, its edges and its limits.
#include "page_slot.h"
#include "kv_types.h"
#include "scale_image.h"
#include "cancel_flag.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

using kvtest::GlobalsGuard;
using kvtest::NoiseBytes;

namespace {

// Source and target buffers of exactly the size given, on the heap, so that
// a sanitizer build catches any byte read or written outside them.
std::unique_ptr<BYTE[]> HeapCopy(const std::vector<uint8_t> &v)
{
    std::unique_ptr<BYTE[]> p(new BYTE[v.size()]);
    std::copy(v.begin(), v.end(), p.get());
    return p;
}

// The resampling rule written out pixel by pixel: source coordinate
// j / rate + offset (offset 1 - rate when the rate is at most 1), clamped to
// the last column; the next pixel and row held at the image's edge; four
// single-precision terms, each truncated, then + 2.99 and the limit 255;
// except that a byte whose sources of non-zero weight are all 0 (or all 255)
// is 0 (or 255).
std::vector<uint8_t> Reference(const std::vector<uint8_t> &src, long W, long H, long PB, long trgW, long rows,
                               long Xratio, long Yratio)
{
    const float Xrate = (float)Xratio / 1000.0f, Yrate = (float)Yratio / 1000.0f;
    const float ox = Xrate > 1.0f ? 0.0f : 1.0f - Xrate;
    const float oy = Yrate > 1.0f ? 0.0f : 1.0f - Yrate;
    std::vector<uint8_t> out((size_t)(trgW * PB * rows));
    for (long r = 0; r < rows; ++r) {
        float y = (float)r / Yrate + oy;
        long iy = (long)y;
        float fy = y - (float)iy;
        long ny = iy + 1 < H ? iy + 1 : H - 1;
        for (long j = 0; j < trgW; ++j) {
            float x = (float)j / Xrate + ox;
            if (x > (float)(W - 1))
                x = (float)(W - 1);
            long ix = (long)x;
            float fx = x - (float)ix;
            long nx = ix + 1 < W ? ix + 1 : W - 1;
            for (long k = 0; k < PB; ++k) {
                auto A = [&](long col) { return (float)src[(size_t)((iy * W + col) * PB + k)]; };
                auto B = [&](long col) { return (float)src[(size_t)((ny * W + col) * PB + k)]; };
                float ry = 1.0f - fy, rx = 1.0f - fx;
                int v = (int)(A(nx) * (ry * fx));
                v = (int)(B(nx) * (fx * fy) + (float)v);
                v = (int)(A(ix) * (ry * rx) + (float)v);
                v = (int)(B(ix) * (rx * fy) + (float)v);
                v = (int)((float)v + 2.99f);
                const std::pair<float, float> terms[4] = {
                    {A(nx), ry * fx}, {B(nx), fx * fy}, {A(ix), ry * rx}, {B(ix), rx * fy}};
                bool allBlack = true, allWhite = true;
                for (const auto &[value, weight] : terms) {
                    allBlack = allBlack && (weight == 0.0f || value == 0.0f);
                    allWhite = allWhite && (weight == 0.0f || value == 255.0f);
                }
                if (allBlack)
                    v = 0;
                if (allWhite)
                    v = 255;
                out[(size_t)((r * trgW + j) * PB + k)] = (uint8_t)(v > 255 ? 255 : v);
            }
        }
    }
    return out;
}

} // namespace

// At rate 1000 every gray comes back 2 lighter, up to 255; full black stays
// 0 and full white 255.
TEST(ScaleImage, UnchangedRateLightensGraysByTwo)
{
    GlobalsGuard guard;
    const std::vector<uint8_t> values = {0, 1, 100, 200, 252, 253, 254, 255};
    for (short bits : {(short)8, (short)24, (short)32}) {
        const long PB = bits / 8;
        const long W = (long)values.size(), H = 3;
        std::vector<uint8_t> src((size_t)(W * H * PB));
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = values[(i / PB + i) % values.size()];
        auto s = HeapCopy(src);
        std::vector<uint8_t> trg((size_t)(W * H * PB), 0x77);
        auto t = HeapCopy(trg);
        EXPECT_EQ(ScaleImage(s.get(), W, H, H, t.get(), W, H, 1000, 1000, bits), H);
        for (size_t i = 0; i < src.size(); ++i)
            ASSERT_EQ(t[i], src[i] == 0 ? 0 : src[i] >= 253 ? 255 : src[i] + 2) << bits << " bits, byte " << i;
    }
}

// Doubling a row [0, 200]: the first column is the black pixel alone and
// stays black, the in-between column takes half of each, the last two
// columns hold the last pixel (the next pixel at the edge has weight 0), and
// the second row mixes the only row with itself.
TEST(ScaleImage, DoublingByHand)
{
    GlobalsGuard guard;
    const std::vector<uint8_t> src = {0, 200};
    auto s = HeapCopy(src);
    auto t = HeapCopy(std::vector<uint8_t>(8, 0x77));
    EXPECT_EQ(ScaleImage(s.get(), 2, 1, 1, t.get(), 4, 2, 2000, 2000, 8), 2);
    const uint8_t expect[8] = {0, 102, 202, 202, 0, 102, 202, 202};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(t[i], expect[i]) << i;
}

// A black box on white, resampled at the rates the page fitting uses (1200
// to 600 dpi, 300 to 600 dpi, zero-edge shrinks, page scales): every target
// pixel that lies two source pixels or more inside the box is full black, and
// every one that lies three or more outside it full white, in every byte of
// the pixel. A target pixel j lies at source position j / rate (within one
// source pixel).
TEST(ScaleImage, SolidBlackAndWhiteSurviveEveryRate)
{
    GlobalsGuard guard;
    struct Case {
        long Xratio, Yratio;
        short bits;
    };
    static const Case cases[] = {
        {500, 500, 8},   {2000, 2000, 8}, {953, 953, 8},  {961, 947, 8},   {1250, 1250, 8},
        {333, 333, 8},   {1500, 700, 8},  {500, 500, 24}, {2000, 2000, 24}, {953, 953, 32},
    };
    const long W = 97, H = 83;
    const long bx0 = 20, bx1 = 71, by0 = 15, by1 = 64; // the box, [x0, x1) x [y0, y1)
    for (const Case &c : cases) {
        const long PB = c.bits / 8;
        std::vector<uint8_t> src((size_t)(W * H * PB), 255);
        for (long y = by0; y < by1; ++y)
            for (long x = bx0; x < bx1; ++x)
                for (long k = 0; k < PB; ++k)
                    src[(size_t)((y * W + x) * PB + k)] = 0;
        const float Xrate = (float)c.Xratio / 1000.0f, Yrate = (float)c.Yratio / 1000.0f;
        const long trgW = (long)((float)W * Xrate);
        const long T = (long)((float)H * Yrate);
        auto s = HeapCopy(src);
        auto t = HeapCopy(std::vector<uint8_t>((size_t)(trgW * T * PB), 0x77));
        ASSERT_EQ(ScaleImage(s.get(), W, H, H, t.get(), trgW, T, c.Xratio, c.Yratio, c.bits), T);
        size_t inside = 0, notBlack = 0, outside = 0, notWhite = 0;
        for (long r = 0; r < T; ++r) {
            const float sy = (float)r / Yrate;
            for (long j = 0; j < trgW; ++j) {
                const float sx = (float)j / Xrate;
                const bool in = sx >= bx0 + 2 && sx <= bx1 - 3 && sy >= by0 + 2 && sy <= by1 - 3;
                const bool out = sx <= bx0 - 3 || sx >= bx1 + 2 || sy <= by0 - 3 || sy >= by1 + 2;
                for (long k = 0; k < PB; ++k) {
                    const uint8_t v = t[(size_t)((r * trgW + j) * PB + k)];
                    inside += in;
                    notBlack += in && v != 0;
                    outside += out;
                    notWhite += out && v != 255;
                }
            }
        }
        SCOPED_TRACE(std::to_string(c.Xratio) + "/" + std::to_string(c.Yratio) + ", " + std::to_string(c.bits) +
                     " bits");
        EXPECT_GT(inside, 100u);
        EXPECT_GT(outside, 100u);
        EXPECT_EQ(notBlack, 0u) << "of " << inside << " bytes inside the box";
        EXPECT_EQ(notWhite, 0u) << "of " << outside << " bytes outside the box";
    }
}

// The running value is truncated after every term: [1, 3] doubled gives 3 in
// the middle column (1.5 + 1.5 summed first would give 4).
TEST(ScaleImage, TruncatesAfterEachTerm)
{
    GlobalsGuard guard;
    auto s = HeapCopy({1, 3});
    auto t = HeapCopy(std::vector<uint8_t>(4, 0));
    ScaleImage(s.get(), 2, 1, 1, t.get(), 4, 1, 2000, 2000, 8);
    EXPECT_EQ(t[0], 3);
    EXPECT_EQ(t[1], 3);
    EXPECT_EQ(t[2], 5);
    EXPECT_EQ(t[3], 5);
}

// Many rates, up and down, on images whose buffers are exactly their size:
// every pixel follows the rule, and nothing outside the source or the target
// is touched (the sanitizer build checks the reads).
TEST(ScaleImage, RatesUpAndDownFollowTheRule)
{
    GlobalsGuard guard;
    struct Case {
        long W, H;
        short bits;
        long Xratio, Yratio;
    };
    static const Case cases[] = {
        {37, 23, 8, 500, 500},   {37, 23, 8, 2000, 2000}, {37, 23, 8, 1370, 820}, {31, 17, 8, 333, 3000},
        {16, 16, 24, 1500, 700}, {9, 5, 32, 2500, 2500},  {64, 40, 8, 953, 953},  {1, 1, 8, 4000, 4000},
        {7, 3, 8, 1000, 250},
    };
    for (const Case &c : cases) {
        const long PB = c.bits / 8;
        std::vector<uint8_t> src = NoiseBytes((size_t)(c.W * c.H * PB), (uint32_t)(c.W * 7 + c.Xratio));
        const long trgW = (long)((float)c.W * (float)c.Xratio / 1000.0f);
        const long T = (long)((float)c.H * ((float)c.Yratio / 1000.0f));
        auto s = HeapCopy(src);
        auto t = HeapCopy(std::vector<uint8_t>((size_t)(trgW * T * PB), 0x77));
        EXPECT_EQ(ScaleImage(s.get(), c.W, c.H, c.H, t.get(), trgW, T, c.Xratio, c.Yratio, c.bits), T);
        std::vector<uint8_t> expect = Reference(src, c.W, c.H, PB, trgW, T, c.Xratio, c.Yratio);
        std::vector<uint8_t> got(t.get(), t.get() + expect.size());
        EXPECT_EQ(got, expect) << c.W << "x" << c.H << " at " << c.Xratio << "/" << c.Yratio;
    }
}

// The scaler writes no more lines than the target holds.
TEST(ScaleImage, WritesAtMostTrgLines)
{
    GlobalsGuard guard;
    std::vector<uint8_t> src = NoiseBytes(20 * 20, 1);
    auto s = HeapCopy(src);
    auto t = HeapCopy(std::vector<uint8_t>(40 * 30, 0x77)); // 30 of the 40 lines of rate 2000
    EXPECT_EQ(ScaleImage(s.get(), 20, 20, 20, t.get(), 40, 30, 2000, 2000, 8), 30);
    std::vector<uint8_t> expect = Reference(src, 20, 20, 1, 40, 30, 2000, 2000);
    EXPECT_EQ(std::vector<uint8_t>(t.get(), t.get() + 40 * 30), expect);

    // Zero lines asked: nothing written.
    auto none = HeapCopy(std::vector<uint8_t>(40, 0x77));
    EXPECT_EQ(ScaleImage(s.get(), 20, 20, 20, none.get(), 40, 0, 2000, 2000, 8), 0);
    EXPECT_EQ(none[0], 0x77);
}

// A cancelled job stops before the next line: the target keeps what it held.
TEST(ScaleImage, CancelLeavesTheTargetAsItWas)
{
    GlobalsGuard guard;
    std::vector<uint8_t> src(16 * 16, 0);
    auto s = HeapCopy(src);
    std::vector<uint8_t> white(16 * 16, 0xFF);
    auto t = HeapCopy(white);
    gCancelJob.store(1);
    ScaleImage(s.get(), 16, 16, 16, t.get(), 16, 16, 1000, 1000, 8);
    EXPECT_EQ(std::vector<uint8_t>(t.get(), t.get() + white.size()), white);
}

TEST(ScaleImage, BadArgumentsDoNothing)
{
    GlobalsGuard guard;
    std::vector<uint8_t> src(16, 10);
    std::vector<uint8_t> trg(64, 0x77);
    EXPECT_EQ(ScaleImage(nullptr, 4, 4, 4, trg.data(), 4, 4, 1000, 1000, 8), 0);
    EXPECT_EQ(ScaleImage(src.data(), 4, 4, 4, nullptr, 4, 4, 1000, 1000, 8), 0);
    EXPECT_EQ(ScaleImage(src.data(), 0, 4, 4, trg.data(), 4, 4, 1000, 1000, 8), 0);
    EXPECT_EQ(ScaleImage(src.data(), 4, 4, 5, trg.data(), 4, 4, 1000, 1000, 8), 0); // more lines than the source
    EXPECT_EQ(ScaleImage(src.data(), 4, 4, 4, trg.data(), 4, 4, 0, 1000, 8), 0);
    EXPECT_EQ(ScaleImage(src.data(), 4, 4, 4, trg.data(), 4, 4, 1000, -5, 8), 0);
    for (uint8_t b : trg)
        EXPECT_EQ(b, 0x77);
}

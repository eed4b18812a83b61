// Black-dot count and the two page checksum words of the 1-bit page.
#include "dot_count_table.h"
#include "page_slot.h"
#include "kv_types.h"
#include "page_checksum.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace {

using kvtest::GlobalsGuard;
using kvtest::NoiseBytes;
using kvtest::PageSlot;

// A 1-bit page of `width` pixels and `height` lines (width / 8 bytes a line).
void PreparePage(PageSlot &slot, const std::vector<uint8_t> &bytes, DWORD width, DWORD height)
{
    slot.SetPage(bytes, width, height, width / 8);
}

constexpr DWORD kBadInputNew = 0xAABBCCDD;

TEST(Prnt_CountBlackDots, CountsEveryOneBit)
{
    std::vector<uint8_t> all(256);
    for (int v = 0; v < 256; ++v)
        all[v] = (uint8_t)v;
    EXPECT_EQ(Prnt_CountBlackDots(all.data(), 256), 256u * 4); // each bit position set in half the values
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(Prnt_CountBlackDots(&all[v], 1), (DWORD)std::popcount((unsigned)v)) << "byte " << v;

    const std::vector<uint8_t> noise = NoiseBytes(10007, 3);
    DWORD want = 0;
    for (uint8_t b : noise)
        want += (DWORD)std::popcount((unsigned)b);
    EXPECT_EQ(Prnt_CountBlackDots(noise.data(), (DWORD)noise.size()), want);
    EXPECT_EQ(Prnt_CountBlackDots(noise.data(), 0), 0u);
    EXPECT_EQ(Prnt_CountBlackDots(nullptr, 100), 0u);
}

TEST(DotTable, CountsTheBitsOfEveryByte)
{
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(dottbl[v], std::popcount((unsigned)v)) << "byte " << v;
}

TEST(PageChecksums, AllWhitePage)
{
    GlobalsGuard guard;
    const DWORD width = 256, height = 64;
    const std::vector<uint8_t> white((size_t)width / 8 * height, 0x00);
    PageSlot slot;
    PreparePage(slot, white, width, height);
    EXPECT_EQ(Prnt_CountBlackDots(slot.Buffer(), slot.job.pagesize), 0u);
    EXPECT_EQ(DataPatternChkSum(&slot.job), 0u);
    EXPECT_EQ(slot.Bytes(), white) << "the first-generation checksum leaves the page alone";
    EXPECT_EQ(DataPatternChkSum_new(&slot.job), 0u);
    std::vector<uint8_t> marked = white;
    const size_t bpl = width / 8;
    marked[0] = marked[bpl - 1] = marked[(height - 1) * bpl] = marked[height * bpl - 1] = 0xAA;
    EXPECT_EQ(slot.Bytes(), marked);
}

TEST(PageChecksums, AllBlackPageOf64Lines)
{
    GlobalsGuard guard;
    const DWORD width = 256, height = 64;
    PageSlot slot;
    PreparePage(slot, std::vector<uint8_t>((size_t)width / 8 * height, 0xFF), width, height);
    EXPECT_EQ(Prnt_CountBlackDots(slot.Buffer(), slot.job.pagesize), width * height);
    EXPECT_EQ(DataPatternChkSum(&slot.job), 3u * 255); // lines 0 and 32 plus the last byte
    EXPECT_EQ(DataPatternChkSum_new(&slot.job), 0xFFFFFFFFu);
}

// One byte of every 32nd line, its column stepping one byte per line and
// wrapping at the end of the line, plus the page's last byte.
TEST(DataPatternChkSum, SamplesTheDiagonalAndTheLastByte)
{
    GlobalsGuard guard;
    struct Case {
        DWORD width, height;
        std::vector<size_t> offsets; // the bytes summed
    };
    const Case cases[] = {
        // 12 bytes a line: columns 0, 32 mod 12 = 8, 64 mod 12 = 4, 96 mod 12 = 0.
        {96, 100, {0, 32 * 12 + 8, 64 * 12 + 4, 96 * 12 + 0, 100 * 12 - 1}},
        // 33 lines: lines 0 and 32; 4 bytes a line.
        {32, 33, {0, 32 * 4 + 0, 33 * 4 - 1}},
        // One line: its first byte and its last.
        {64, 1, {0, 7}},
        // A width of 100 pixels has 12 whole bytes a line (the rest is ignored).
        {100, 40, {0, 32 * 12 + 8, 40 * 12 - 1}},
    };
    for (const Case &c : cases) {
        const size_t bpl = c.width / 8;
        std::vector<uint8_t> page = NoiseBytes(bpl * c.height, c.width + c.height);
        PageSlot slot;
        slot.SetPage(page, c.width, c.height, (DWORD)bpl);
        DWORD want = 0;
        for (size_t off : c.offsets)
            want += page[off];
        EXPECT_EQ(DataPatternChkSum(&slot.job), want) << c.width << " x " << c.height;
        EXPECT_EQ(slot.Bytes(), page);
    }
}

// A page 8 pixels wide has one byte a line: the first-generation checksum
// sums the only byte of every 32nd line; in the second generation the first
// two corners are one byte, and so are the last two.
TEST(PageChecksums, PageOneByteWide)
{
    GlobalsGuard guard;
    const DWORD width = 8, height = 64;
    std::vector<uint8_t> page(height);
    for (DWORD i = 0; i < height; ++i)
        page[i] = (uint8_t)(i + 1);
    PageSlot slot;
    PreparePage(slot, page, width, height);
    EXPECT_EQ(DataPatternChkSum(&slot.job), 1u + 33u + 64u);
    EXPECT_EQ(DataPatternChkSum_new(&slot.job), (1u << 24) | (0xAAu << 16) | (64u << 8) | 0xAAu);
    EXPECT_EQ(slot.Buffer()[0], 0xAA);
    EXPECT_EQ(slot.Buffer()[height - 1], 0xAA);
    for (DWORD i = 1; i + 1 < height; ++i)
        EXPECT_EQ(slot.Buffer()[i], page[i]);
}

// The four corners in order (first line's first and last byte, last line's
// first and last byte), each marked 0xAA in the page once read.
TEST(DataPatternChkSum_new, CornersInOrderAndMarked)
{
    GlobalsGuard guard;
    const DWORD width = 96, height = 40;
    const size_t bpl = width / 8;
    std::vector<uint8_t> page = NoiseBytes(bpl * height, 77);
    page[0] = 0x12;
    page[bpl - 1] = 0x34;
    page[(height - 1) * bpl] = 0x56;
    page[height * bpl - 1] = 0x78;
    PageSlot slot;
    PreparePage(slot, page, width, height);
    EXPECT_EQ(DataPatternChkSum_new(&slot.job), 0x12345678u);
    std::vector<uint8_t> marked = page;
    marked[0] = marked[bpl - 1] = marked[(height - 1) * bpl] = marked[height * bpl - 1] = 0xAA;
    EXPECT_EQ(slot.Bytes(), marked);

    // One line: the last line is the first, so its corners read the marker.
    std::vector<uint8_t> line = {0x01, 0x02, 0x03, 0x04};
    PageSlot one;
    PreparePage(one, line, 32, 1);
    EXPECT_EQ(DataPatternChkSum_new(&one.job), 0x0104AAAAu);
}

// Bad input: 0 and 0xAABBCCDD, and the page is not touched.
TEST(PageChecksums, BadInput)
{
    GlobalsGuard guard;
    const std::vector<uint8_t> page = NoiseBytes(64, 5);
    struct Case {
        const char *what;
        DWORD width, height, pagesize;
        bool buffer;
    };
    const Case cases[] = {
        {"no page buffer", 64, 8, 64, false},
        {"narrower than 8 pixels", 7, 8, 64, true},
        {"no lines", 64, 0, 64, true},
        {"lines beyond the buffer", 64, 9, 64, true},
        {"buffer size 0", 64, 8, 0, true},
    };
    for (const Case &c : cases) {
        PageSlot slot;
        slot.SetPage(page, c.width, c.height, c.width / 8);
        slot.job.pagesize = c.pagesize;
        if (!c.buffer) {
            free(slot.job.lpbuf.load());
            slot.job.lpbuf.store(nullptr);
        }
        EXPECT_EQ(DataPatternChkSum(&slot.job), 0u) << c.what;
        EXPECT_EQ(DataPatternChkSum_new(&slot.job), kBadInputNew) << c.what;
        if (c.buffer) {
            EXPECT_EQ(std::vector<uint8_t>(slot.Buffer(), slot.Buffer() + page.size()), page) << c.what;
        }
    }
    EXPECT_EQ(DataPatternChkSum(nullptr), 0u);
    EXPECT_EQ(DataPatternChkSum_new(nullptr), kBadInputNew);
}

} // namespace

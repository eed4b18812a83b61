// Software toner saving of the finished 1-bit page (1 = black).
#include "kv_types.h"
#include "toner_save.h"
#include "page_slot.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using kvtest::GlobalsGuard;
using kvtest::PageSlot;

// 1200 dpi as the rule reads: the substitution table, then the six
// run-breaking rules in order.
BYTE Rule1200(BYTE in)
{
    static const std::map<BYTE, BYTE> substitutions = {
        {0x0F, 0x09}, {0x3F, 0x30}, {0xF0, 0x90}, {0x1E, 0x12}, {0x78, 0x48},
        {0xF8, 0x88}, {0x1F, 0x11}, {0x7C, 0x44}, {0xFC, 0xC0}, {0x3C, 0x24},
        {0x7E, 0x60}, {0xFE, 0xC2}, {0x3E, 0x22}, {0xEF, 0x43}, {0xFF, 0xC3},
    };
    auto it = substitutions.find(in);
    BYTE c = it == substitutions.end() ? in : it->second;
    if ((c & 0xE0) == 0xE0)
        c &= (BYTE)~0x60;
    if ((c & 0x70) == 0x70)
        c &= (BYTE)~0x30;
    if ((c & 0x0E) == 0x0E)
        c &= (BYTE)~0x06;
    if ((c & 0x07) == 0x07)
        c &= (BYTE)~0x03;
    if ((c & 0x28) == 0x28)
        c &= (BYTE)~0x10;
    if ((c & 0x1C) == 0x1C)
        c &= (BYTE)~0x08;
    return c;
}

// 600 dpi as the rule reads: each nibble through its column of the table.
BYTE Rule600(BYTE in)
{
    //                         0  1  2  3    4  5  6    7    8  9  A  B  C    D  E    F
    static const BYTE high[16] = {0, 1, 2, 0x3, 4, 5, 0x4, 0x4, 8, 9, 10, 11, 0x8, 13, 0x8, 0x9};
    static const BYTE low[16] = {0, 1, 2, 0x2, 4, 5, 0x4, 0x4, 8, 9, 10, 11, 0x8, 13, 0x8, 0x9};
    return (BYTE)(high[in >> 4] << 4 | low[in & 0x0F]);
}

// A page holding every byte value once: 32 bytes per line, 8 lines.
void PrepareAllBytes(PageSlot &slot, unsigned dpi, int scale1200)
{
    std::vector<uint8_t> page(256);
    for (int v = 0; v < 256; ++v)
        page[v] = (uint8_t)v;
    slot.SetPage(page, 256, 8, 32);
    slot.job.inheader.HWResolution[0] = dpi;
    slot.job.inheader.HWResolution[1] = dpi;
    slot.job.SCALE1200 = scale1200;
}

std::vector<uint8_t> Thinned(unsigned dpi, int scale1200)
{
    PageSlot slot;
    PrepareAllBytes(slot, dpi, scale1200);
    Prnt_SimulateTonerSaving(&slot.job);
    EXPECT_EQ(slot.job.linebyte, 32u);
    EXPECT_EQ(slot.job.pagesize, 256u);
    return slot.Bytes();
}

TEST(TonerSaving, DocumentedExamples)
{
    GlobalsGuard guard;
    const std::vector<uint8_t> at1200 = Thinned(1200, 0);
    const std::vector<uint8_t> at600 = Thinned(600, 0);
    struct Case {
        BYTE in, out;
    };
    for (const Case &c : {Case{0xFF, 0xC3}, {0xFE, 0xC2}, {0x77, 0x44}, {0x66, 0x66}, {0xAA, 0xAA}})
        EXPECT_EQ(at1200[c.in], c.out) << "1200 dpi, byte " << (int)c.in;
    for (const Case &c : {Case{0xFF, 0x99}, {0x77, 0x44}, {0x3C, 0x38}, {0x33, 0x32}, {0x66, 0x44}, {0xCC, 0x88}})
        EXPECT_EQ(at600[c.in], c.out) << "600 dpi, byte " << (int)c.in;
}

// Every byte value of both transforms: the rule's result, never a white
// pixel turned black, and at 1200 dpi no run of three black pixels left.
TEST(TonerSaving, EveryByteOfBothTransforms)
{
    GlobalsGuard guard;
    const std::vector<uint8_t> at1200 = Thinned(1200, 0);
    const std::vector<uint8_t> at600 = Thinned(600, 0);
    for (int v = 0; v < 256; ++v) {
        EXPECT_EQ(at1200[v], Rule1200((BYTE)v)) << "1200 dpi, byte " << v;
        EXPECT_EQ(at600[v], Rule600((BYTE)v)) << "600 dpi, byte " << v;
        EXPECT_EQ(at1200[v] & ~v, 0) << "1200 dpi turns white to black in byte " << v;
        EXPECT_EQ(at600[v] & ~v, 0) << "600 dpi turns white to black in byte " << v;
        for (int shift = 0; shift <= 5; ++shift)
            EXPECT_NE((at1200[v] >> shift) & 7, 7) << "1200 dpi keeps a run of three in byte " << v;
    }
    EXPECT_EQ(at1200[0x00], 0x00);
    EXPECT_EQ(at600[0x00], 0x00);
}

// The transform follows the resolution the page is printed at.
TEST(TonerSaving, ResolutionChoosesTheTransform)
{
    GlobalsGuard guard;
    const std::vector<uint8_t> at1200 = Thinned(1200, 0);
    const std::vector<uint8_t> at600 = Thinned(600, 0);
    ASSERT_NE(at1200, at600);
    EXPECT_EQ(Thinned(1200, 1), at600) << "1200 dpi printed at 600";
    EXPECT_EQ(Thinned(300, 0), at600) << "300 dpi counts as 600";
    EXPECT_EQ(Thinned(0, 0), at600);
    // A raster finer than 600 dpi prints at 1200 dpi on a printer that has
    // it and at 600 dpi on one that has not: the page is thinned for that.
    EXPECT_EQ(Thinned(2400, 0), at1200) << "2400 dpi printed at 1200";
    EXPECT_EQ(Thinned(720, 0), at1200) << "720 dpi printed at 1200";
    EXPECT_EQ(Thinned(2400, 1), at600) << "2400 dpi printed at 600";
    EXPECT_EQ(Thinned(720, 1), at600) << "720 dpi printed at 600";
}

TEST(TonerSaving, StaysWithinThePageBuffer)
{
    GlobalsGuard guard;
    PageSlot slot;
    PrepareAllBytes(slot, 600, 0);
    slot.job.pagesize = 100; // the slot says the buffer holds fewer bytes than the lines
    Prnt_SimulateTonerSaving(&slot.job);
    const BYTE *page = slot.Buffer();
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(page[v], v < 100 ? Rule600((BYTE)v) : v) << "byte " << v;

    PageSlot empty;
    empty.SetPage({}, 0, 0, 0);
    free(empty.job.lpbuf.load());
    empty.job.lpbuf.store(nullptr);
    empty.job.linebyte = 32;
    empty.job.page_height = 8;
    empty.job.pagesize = 256;
    Prnt_SimulateTonerSaving(&empty.job); // no buffer: nothing to do, no crash
    Prnt_SimulateTonerSaving(nullptr);
}

} // namespace

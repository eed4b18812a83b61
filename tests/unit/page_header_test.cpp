// The 32-byte page header: every field's bytes for the printer's feature and
// capability combinations.
#include "page_slot.h"
#include "job_info.h"
#include "kv_types.h"
#include "page_header.h"
#include "paper_table.h"
#include "printer_features.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// Expected header values in wire order: five 32-bit words, then eight single bytes. The test
// tables fill this by position, so reordering the members would silently shift every expected row.
struct Fields {
    DWORD width, height, datasize, compsize, dots;
    BYTE paper, media, tray, outbin, bits, colors, colorMode, comp;
};

// The header as the wire layout describes it, little-endian.
std::array<BYTE, 32> Expected(const Fields &f)
{
    // Value-initialised to zero, then every one of the 32 bytes is set: 4 for the signature, 20
    // for the words and 8 for the byte fields.
    std::array<BYTE, 32> b{};
    b[0] = 'G';
    b[1] = 'D';
    b[2] = 'I';
    b[3] = 0;
    const DWORD words[5] = {f.width, f.height, f.datasize, f.compsize, f.dots};
    for (int w = 0; w < 5; ++w) {
        // Shifting instead of copying memory makes the result independent of the host's byte
        // order. The width 4960 is 0x1360, so bytes 4 to 7 become 60 13 00 00.
        for (int i = 0; i < 4; ++i)
            b[4 + 4 * w + i] = (BYTE)(words[w] >> (8 * i));
    }
    b[24] = f.paper;
    b[25] = f.media;
    b[26] = f.tray;
    b[27] = f.outbin;
    b[28] = f.bits;
    b[29] = f.colors;
    b[30] = f.colorMode;
    b[31] = f.comp;
    return b;
}

// Renders bytes high nibble first with a space after each, so a failing header can be compared
// byte by byte with the expected one.
std::string Hex(const BYTE *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
        s += ' ';
    }
    return s;
}

// Inputs for one slot. The defaults describe an A4 page with consistent sizes: 4960 one-bit pixels
// take 4960 / 8 = 620 bytes a line. A test overrides only what it examines; designated
// initialisers must follow the declaration order, so driverFeature comes before feature0.
struct SlotSetup {
    DWORD driverFeature = 0;
    BYTE feature0 = 0;
    unsigned colorMode = 0;  // cupsInteger[4]
    unsigned resolution = 1; // cupsInteger[8]
    unsigned mediaPosition = 1;
    unsigned mediaType = 0;
    DWORD pageWidth = 4960;
    DWORD pageHeight = 7008;
    DWORD linebyte = 620;
    unsigned pageW = 595, pageH = 842; // the slot's page size in points
};

// Each test runs between a SetUp that loads the paper list and sets an A4 reference page, and a
// TearDown that undoes both, because the job config is shared by the tests.
class PageHeader : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtest::TempDir dir;
        std::string path = dir.File("q.ppd");
        kvtest::WriteFileText(path, kvtest::MakePpdText({}));
        ppd_file_t *ppd = ppdOpenFile(path.c_str());
        // A fatal failure here leaves SetUp at once and googletest skips the test body, but
        // TearDown still runs.
        ASSERT_NE(ppd, nullptr);
        BuildPaperList(ppd, &kvtest::TestJobConfig());
        ppdClose(ppd);
        // Clearing the whole reference page first leaves its two page sizes as the only nonzero
        // values.
        memset(&kvtest::TestJobConfig().referencePage, 0, sizeof(kvtest::TestJobConfig().referencePage));
        kvtest::TestJobConfig().referencePage.PageSize[0] = 595; // the job's reference page: A4
        kvtest::TestJobConfig().referencePage.PageSize[1] = 842;
    }
    void TearDown() override
    {
        // Passing a null PPD and zeroing the reference page keeps this test's paper setup from
        // reaching later users of the shared config.
        BuildPaperList(nullptr, &kvtest::TestJobConfig());
        memset(&kvtest::TestJobConfig().referencePage, 0, sizeof(kvtest::TestJobConfig().referencePage));
    }

    // Runs the writer on a slot made from `s`; the header goes 2 bytes into a
    // block filled with a guard pattern, as in a page block.
    std::array<BYTE, 32> Write(const SlotSetup &s, DWORD compsize, DWORD dots, DWORD *widthAfter = nullptr)
    {
        // Value-initialised, so members not set below start from their defaults and not from stack
        // contents.
        JobInfo slot{};
        // The slot points at the shared config, so a test that edits referencePage between two
        // calls changes what the next call sees.
        slot.config = &kvtest::TestJobConfig();
        slot.inheader.cupsInteger[4] = s.colorMode;
        slot.inheader.cupsInteger[8] = s.resolution;
        slot.inheader.MediaPosition = s.mediaPosition;
        slot.inheader.cupsMediaType = s.mediaType;
        slot.inheader.PageSize[0] = s.pageW;
        slot.inheader.PageSize[1] = s.pageH;
        slot.DriverFeature = s.driverFeature;
        slot.Feature[0] = s.feature0;
        slot.page_width = s.pageWidth;
        slot.page_height = s.pageHeight;
        slot.linebyte = s.linebyte;
        BYTE block[40];
        // The header occupies block bytes 2 to 33, leaving 2 guard bytes before it and 6 after. A
        // header byte that the writer skipped would also show up as a5 in the result.
        memset(block, 0xA5, sizeof(block));
        PJL_WritePageHeader(&slot, block + 2, compsize, dots);
        for (size_t i = 0; i < sizeof(block); ++i) {
            if (i < 2 || i >= 34) {
                // This must stay an EXPECT: the ASSERT macros return without a value and would not
                // compile in a function that returns an array.
                EXPECT_EQ(block[i], 0xA5) << "byte " << i << " outside the header was changed";
            }
        }
        // The slot is local to this call, so a caller that wants to see the writer's change to
        // page_width has to receive it here.
        if (widthAfter)
            *widthAfter = slot.page_width;
        std::array<BYTE, 32> out;
        memcpy(out.data(), block + 2, 32);
        return out;
    }
};

} // namespace

TEST_F(PageHeader, FieldsForFeatureCombinations)
{
    // One row of the table: the name identifies the row in failure output, and the slot lists just
    // its differences from the defaults.
    struct Case {
        const char *name;
        SlotSetup slot;
        Fields expected;
    };
    // All four bytes differ within each value, so a swapped or dropped byte cannot go unnoticed;
    // cs must appear as 04 03 02 01.
    const DWORD cs = 0x01020304, dots = 0xA0B0C0D0;
    // A4 page: 4960 x 7008, 620 bytes a line, datasize 620 * 7008 = 4344960.
    const Case cases[] = {
        {"plain JBIG, first generation", {}, {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 1, 0, 1}},
        {"second generation", {.driverFeature = DF_CHIP_B}, {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 1, 0, 2}},
        {"checksum, first generation", {.feature0 = CAP0_CHECKSUM},
         {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 1, 0, 3}},
        {"checksum, second generation", {.driverFeature = DF_CHIP_B, .feature0 = CAP0_CHECKSUM},
         {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 1, 0, 4}},
        {"raw data wins over the rest",
         {.driverFeature = DF_CHIP_B, .feature0 = CAP0_CHECKSUM | CAP0_RAW_DATA},
         {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 1, 0, 0}},
        {"compression disabled", {.driverFeature = DF_DISABLE_COMPRESS | DF_CHIP_B, .feature0 = CAP0_CHECKSUM},
         {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 1, 0, 0}},
        {"two-plane red and black", {.colorMode = 1}, {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 2, 0, 1}},
        {"colour mode 2", {.colorMode = 2}, {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 1, 1, 1}},
        {"automatic tray", {.mediaPosition = 250}, {4960, 7008, 4344960, cs, dots, 2, 8, 0, 0, 1, 1, 0, 1}},
        {"tray 2", {.mediaPosition = 2}, {4960, 7008, 4344960, cs, dots, 2, 8, 2, 0, 1, 1, 0, 1}},
        {"tray sent as its low byte", {.mediaPosition = 258}, {4960, 7008, 4344960, cs, dots, 2, 8, 2, 0, 1, 1, 0, 1}},
        {"media: thick", {.mediaType = 2}, {4960, 7008, 4344960, cs, dots, 2, 17, 1, 0, 1, 1, 0, 1}},
        {"media: automatic", {.mediaType = 9}, {4960, 7008, 4344960, cs, dots, 2, 0, 1, 0, 1, 1, 0, 1}},
        {"media beyond the table prints as plain", {.mediaType = 10},
         {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 1, 0, 1}},
        {"media far beyond the table", {.mediaType = 0xFFFFFFFFu},
         {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 1, 0, 1}},
        {"two-bit capability without the resolution option", {.feature0 = CAP0_TWO_BIT_600},
         {4960, 7008, 4344960, cs, dots, 2, 8, 1, 0, 1, 1, 0, 1}},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every failing row.
    for (const Case &c : cases) {
        std::array<BYTE, 32> got = Write(c.slot, cs, dots);
        std::array<BYTE, 32> want = Expected(c.expected);
        EXPECT_EQ(got, want) << c.name << "\n got  " << Hex(got.data(), 32) << "\n want " << Hex(want.data(), 32);
    }
}

TEST_F(PageHeader, TwoBitModeHalvesTheWidth)
{
    SlotSetup s;
    // The capability alone leaves the header in one-bit form, as the last row of the table above
    // shows; here resolution 2 is added to switch the mode on.
    s.feature0 = CAP0_TWO_BIT_600;
    s.resolution = 2;
    s.pageWidth = 4800; // 2400 pixels of two bits
    s.pageHeight = 100;
    s.linebyte = 600;
    DWORD widthAfter = 0;
    std::array<BYTE, 32> got = Write(s, 1234, 55, &widthAfter);
    // Only the width is halved, 4800 to 2400. The data size still comes from the line bytes, 600 *
    // 100 = 60000, and the bits field becomes 2.
    EXPECT_EQ(got, Expected({2400, 100, 60000, 1234, 55, 2, 8, 1, 0, 2, 1, 0, 1}));
    EXPECT_EQ(widthAfter, 2400u) << "the slot's width is halved too";
}

TEST_F(PageHeader, PaperCodeFromTheReferencePageOrOnA3FromTheSlot)
{
    // Not an A3 engine: the job's reference page decides, not the slot's.
    SlotSetup letterSlot;
    letterSlot.pageW = 612;
    letterSlot.pageH = 792;
    std::array<BYTE, 32> got = Write(letterSlot, 0, 0);
    EXPECT_EQ(got[24], 2) << "reference page A4";

    // Only the reference page changes here while the slot stays Letter, so the code moving from 2
    // to 15 proves which page is read.
    kvtest::TestJobConfig().referencePage.PageSize[0] = 612;
    kvtest::TestJobConfig().referencePage.PageSize[1] = 792;
    got = Write(letterSlot, 0, 0);
    EXPECT_EQ(got[24], 15) << "reference page Letter, never turned without A3";

    // A3 engine: the slot's own page, Letter turned (15 + 128); automatic tray 1.
    SlotSetup a3 = letterSlot;
    a3.driverFeature = DF_A3;
    a3.mediaPosition = 250;
    // Back to A4, so that a Letter code below can come only from the slot's page.
    kvtest::TestJobConfig().referencePage.PageSize[0] = 595;
    kvtest::TestJobConfig().referencePage.PageSize[1] = 842;
    got = Write(a3, 0, 0);
    EXPECT_EQ(got[24], 143);
    EXPECT_EQ(got[26], 1);

    // Copied from a3, so it keeps the A3 feature and the automatic tray; just the page size
    // differs.
    SlotSetup a3Page = a3;
    a3Page.pageW = 842;
    a3Page.pageH = 1191;
    got = Write(a3Page, 0, 0);
    EXPECT_EQ(got[24], 1) << "A3 is never turned";

    SlotSetup custom = a3;
    // 600 x 800 is near known sizes without matching: Letter is 12 and 8 points away, A4 is 5 and
    // 42. It must give the custom code, not the nearest paper.
    custom.pageW = 600;
    custom.pageH = 800;
    got = Write(custom, 0, 0);
    EXPECT_EQ(got[24], PAPER_CODE_CUSTOM);
}

TEST_F(PageHeader, LargeValuesKeepAllFourBytes)
{
    SlotSetup s;
    s.pageWidth = 0x00012345;
    s.pageHeight = 0x00010001;
    s.linebyte = 0x2469; // datasize 0x2469 * 0x10001 = 0x24692469
    std::array<BYTE, 32> got = Write(s, 0xFFFFFFFFu, 0x80000000u);
    EXPECT_EQ(got, Expected({0x12345, 0x10001, 0x24692469u, 0xFFFFFFFFu, 0x80000000u, 2, 8, 1, 0, 1, 1, 0, 1}));

    // A size beyond the 32-bit field is sent as its largest value, not
    // wrapped to a small one.
    s.linebyte = 0x10000;
    // 0x10000 * 0x10000 is 2^32, one more than a DWORD can hold; plain 32-bit multiplication would
    // give 0.
    s.pageHeight = 0x10000;
    got = Write(s, 1, 1);
    // Offset 12 is the data size, the third word after the 4-byte signature: 4 + 4 * 2.
    EXPECT_EQ(GetLE32(got.data() + 12), 0xFFFFFFFFu);
}

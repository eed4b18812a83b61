// Halftoning of the gray page with the threshold screens, and the
// fixed-threshold conversion of the edge filter.
#include "halftone_tables.h"
#include "page_slot.h"
#include "debug_log.h"
#include "halftone.h"
#include "job_info.h"
#include "kv_types.h"
#include "printer_features.h"
#include "cancel_flag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using kvtest::BitAt;
using kvtest::GlobalsGuard;
using kvtest::NoiseBytes;
using kvtest::PageSlot;

// The page's settings that steer the screen and the gamma curve.
struct PageSetup {
    // The defaults match the type1_600dpi row, so a plain PageSetup{} is halftoned with
    // HT128_600_106LPI at density 2. Tests that use it as it stands pass exactly those two values
    // to ExpectedHalftone.
    unsigned dpi = 600;
    int scale1200 = 0;
    unsigned resolutionMode = 0; // cupsInteger[8]
    BYTE feature0 = 0;           // capability byte 0 (CAP0_LSU)
    DWORD driverFeature = 0;     // DF_A3, DF_CHIP_B
    unsigned density = 2;        // cupsCompression
    // Set to 1, it overrides density: the page then comes out as with kGammaIdentity, whatever
    // density holds.
    unsigned tonerSave = 0;      // cupsInteger[0]
};

// The gray page has one byte per pixel and no padding, so the last argument, the line length, is
// the width again. Both axes get the same resolution.
void Prepare(PageSlot &slot, const std::vector<uint8_t> &gray, DWORD width, DWORD height, const PageSetup &ps)
{
    slot.SetPage(gray, width, height, width);
    slot.job.inheader.HWResolution[0] = ps.dpi;
    slot.job.inheader.HWResolution[1] = ps.dpi;
    slot.job.inheader.cupsInteger[8] = ps.resolutionMode;
    slot.job.inheader.cupsCompression = ps.density;
    slot.job.inheader.cupsInteger[0] = ps.tonerSave;
    slot.job.SCALE1200 = ps.scale1200;
    slot.job.Feature[0] = ps.feature0;
    slot.job.DriverFeature = ps.driverFeature;
}

// Bytes of a 1-bit line: pixels are rounded up to bytes, then bytes to a multiple of 4. Width 165
// needs 21 bytes and gets 24; widths 37 and 40 both need 5 and get 8; width 160 fills 20 exactly
// and has no padding.
uint64_t OneBitLine(uint64_t width)
{
    return ((width + 7) / 8 + 3) / 4 * 4;
}

// The 1-bit page by the rule: pixel (x, y) is white (1) when its gray is at
// least 255 - gamma(screen[y mod h][x mod h]), limited to 1..254.
std::vector<uint8_t> ExpectedHalftone(const std::vector<uint8_t> &gray, DWORD width, DWORD height,
                                      HalftoneScreenId id, int select)
{
    BYTE gamma[256];
    BuildGammaTable(select, gamma);
    const BYTE *screen = HalftoneScreenTable(id);
    const int h = kHalftoneScreens[id].size;
    const uint64_t line = OneBitLine(width);
    // Starting from zeros makes pixels black by default and fixes the padding at 0. The loop only
    // sets white bits, so comparing whole buffers checks the padding as well.
    std::vector<uint8_t> out(line * height, 0);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x) {
            // The screen is a square stored row by row, so h serves as both its height and its row
            // length. With h = 64, pixel (130, 70) falls on column 2 of row 6, which is entry 6 *
            // 64 + 2 = 386.
            int t = 255 - gamma[screen[(y % h) * h + x % h]];
            // A gamma value of 255 would give threshold 0 and turn gray 0 white; raising it to 1
            // keeps black printing. At the other end a gamma value of 0 gives 255, which is
            // lowered to 254, so gray 254 is white too.
            t = t < 1 ? 1 : (t > 254 ? 254 : t);
            if (gray[y * width + x] >= t)
                kvtest::SetBit(&out[y * line], x, 1);
        }
    return out;
}

struct ChoiceCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char *label;
    PageSetup setup;
    HalftoneScreenId screen;
};

// Each inner list sets dpi, scale1200, resolutionMode, feature0 and driverFeature in that order;
// density and tonerSave keep their defaults until a test replaces the density. Adding a field in
// the middle of PageSetup would shift these values without an error where the types still convert.
// Some rows differ in one setting only, so a wrong branch shows: type1 and type2 differ in
// CAP0_LSU, type2 and type5 in DF_A3.
const ChoiceCase kChoices[] = {
    // A 720-dpi raster prints at 600 dpi on a printer without 1200 dpi and
    // at 1200 dpi on one that has it, with that resolution's screen.
    {"type0_720dpi_on_600dpi_printer", {720, 1, 0, 0, 0}, HT128_600_106LPI},
    {"type7_720dpi_printed_at_1200", {720, 0, 0, 0, 0}, HT64_1200_106LPI_A4},
    {"type1_600dpi", {600, 0, 0, 0, 0}, HT128_600_106LPI},
    {"type2_600dpi_lsu", {600, 0, 0, CAP0_LSU, 0}, HT64_600_106LPI_A4},
    {"type3_1200dpi_scaled", {1200, 1, 0, 0, 0}, HT64_600_212LPI_A4},
    {"type4_600dpi_mode2_a3", {600, 1, 2, CAP0_LSU, DF_A3 | DF_CHIP_B}, HT64_600_212LPI_A3},
    {"type5_600dpi_lsu_a3", {600, 0, 0, CAP0_LSU, DF_A3}, HT64_600_106LPI_A3},
    {"type6_1200dpi_a3", {1200, 0, 0, 0, DF_A3}, HT64_1200_160LPI_A3},
    {"type7_1200dpi", {1200, 0, 0, CAP0_LSU, DF_CHIP_B}, HT64_1200_106LPI_A4},
    {"type8_600dpi_mode2_lsu_chipb", {600, 1, 2, CAP0_LSU, DF_CHIP_B}, HT64_600_212LPI_A4_LSU},
};

class HalftoneChoiceTest : public testing::TestWithParam<ChoiceCase> {
protected:
    // As a fixture member it is built before the test body runs and destroyed after it, so it
    // spans all densities tried in one case.
    GlobalsGuard guard;
};

// A noise page larger than every screen tile in both directions, with a
// height that is no multiple of the tile: the whole page follows the rule.
TEST_P(HalftoneChoiceTest, EveryPixelFollowsTheThresholdRule)
{
    // Against a 128-pixel tile, 160 columns and 150 lines wrap once with 32 and 22 left over; a
    // 64-pixel tile wraps twice. Since 160 is a multiple of 32, the 1-bit line has no padding and
    // width / 8 = 20 is its true length.
    const DWORD width = 160, height = 150;
    for (unsigned density : {0u, 2u, 6u, 9u}) {
        PageSetup ps = GetParam().setup;
        ps.density = density;
        // The seed moves with the density, so each round sees different noise, yet a failure
        // repeats with the same page.
        const std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 7 + density);
        PageSlot slot;
        Prepare(slot, gray, width, height, ps);
        ASSERT_TRUE(ApplyHalftone(&slot.job)) << "density " << density;
        EXPECT_EQ(slot.job.linebyte, width / 8);
        EXPECT_EQ(slot.job.pagesize, width / 8 * height);
        EXPECT_EQ(slot.job.page_width, width);
        EXPECT_EQ(slot.job.page_height, height);
        EXPECT_EQ(slot.Bytes(), ExpectedHalftone(gray, width, height, GetParam().screen, (int)density))
            << "density " << density;
    }
}

// Gray 0 always prints and gray 255 never does, whatever screen and density.
TEST_P(HalftoneChoiceTest, BlackStaysBlackAndWhiteStaysWhite)
{
    // The 70 lines run past the end of a 64-line screen, so its first rows are used again.
    const DWORD width = 64, height = 70;
    for (unsigned density = 0; density <= 9; ++density)
        for (uint8_t value : {(uint8_t)0, (uint8_t)255}) {
            PageSetup ps = GetParam().setup;
            ps.density = density;
            PageSlot slot;
            Prepare(slot, std::vector<uint8_t>((size_t)width * height, value), width, height, ps);
            ASSERT_TRUE(ApplyHalftone(&slot.job));
            // A width of 64 fills 8 bytes with no padding, so a white page is 0xFF in all 560
            // bytes. With a padded line this simple fill would be wrong, because padding bits stay
            // 0.
            const std::vector<uint8_t> want((size_t)width / 8 * height, value == 0 ? 0x00 : 0xFF);
            EXPECT_EQ(slot.Bytes(), want) << "gray " << (int)value << ", density " << density;
        }
}

// A pixel exactly at its threshold prints white, one level darker prints
// black: even lines sit at their thresholds, odd lines one below. The width
// of 165 leaves 5 pixels in a last, partial byte.
TEST_P(HalftoneChoiceTest, PixelAtItsThresholdIsWhite)
{
    const DWORD width = 165, height = 130;
    for (unsigned density : {2u, 7u}) {
        PageSetup ps = GetParam().setup;
        ps.density = density;
        BYTE gamma[256];
        BuildGammaTable((int)density, gamma);
        const BYTE *screen = HalftoneScreenTable(GetParam().screen);
        const int h = kHalftoneScreens[GetParam().screen].size;
        std::vector<uint8_t> gray((size_t)width * height);
        for (DWORD y = 0; y < height; ++y)
            for (DWORD x = 0; x < width; ++x) {
                int t = 255 - gamma[screen[(y % h) * h + x % h]];
                // This must repeat the limits of ExpectedHalftone. They also keep t - 1 within 0
                // to 253, so the darker lines never wrap around from 0 to 255.
                t = t < 1 ? 1 : (t > 254 ? 254 : t);
                gray[y * width + x] = (uint8_t)(y % 2 == 0 ? t : t - 1);
            }
        PageSlot slot;
        Prepare(slot, gray, width, height, ps);
        ASSERT_TRUE(ApplyHalftone(&slot.job));
        const DWORD line = (DWORD)OneBitLine(width);
        // The expected page below is laid out with this line length, so a mismatch ends the test
        // before the bytes are compared.
        ASSERT_EQ(slot.job.linebyte, line);
        // Zeros already describe the odd lines, which are all black, and the padding of the even
        // ones.
        std::vector<uint8_t> want((size_t)line * height, 0);
        for (DWORD y = 0; y < height; y += 2) {
            // Of the 165 white pixels, 160 fill 20 whole bytes. The other 5 take the top bits of
            // byte 20, since the leftmost pixel is the highest bit: 11111000 is 0xF8. Bytes 21 to
            // 23 are padding and stay 0.
            std::fill(want.begin() + y * line, want.begin() + y * line + width / 8, 0xFF);
            want[y * line + width / 8] = 0xF8;
        }
        EXPECT_EQ(slot.Bytes(), want) << "density " << density;
    }
}

INSTANTIATE_TEST_SUITE_P(AllScreenChoices, HalftoneChoiceTest, testing::ValuesIn(kChoices),
                         [](const testing::TestParamInfo<ChoiceCase> &info) { return info.param.label; });

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot return from a function with a result.
// After a failed call the caller therefore still compares whatever the slot holds.
std::vector<uint8_t> Halftoned(const std::vector<uint8_t> &gray, DWORD width, DWORD height, const PageSetup &ps)
{
    PageSlot slot;
    Prepare(slot, gray, width, height, ps);
    EXPECT_TRUE(ApplyHalftone(&slot.job));
    return slot.Bytes();
}

TEST(ApplyHalftone, TonerSavingIgnoresTheDensity)
{
    GlobalsGuard guard;
    const DWORD width = 128, height = 64;
    const std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 3);
    PageSetup dark;
    dark.density = 7;
    PageSetup darkSaving = dark;
    darkSaving.tonerSave = 1;
    PageSetup identity;
    identity.density = kGammaIdentity;
    EXPECT_EQ(Halftoned(gray, width, height, darkSaving), Halftoned(gray, width, height, identity));
    // The control for the check above: density 7 without toner saving must differ from the
    // identity curve, otherwise the equality would hold even if tonerSave did nothing.
    EXPECT_NE(Halftoned(gray, width, height, dark), Halftoned(gray, width, height, identity));
}

// The density indexes ten exponents; a value past the last one takes the
// darkest.
TEST(ApplyHalftone, DensityPastNineActsAsNine)
{
    GlobalsGuard guard;
    const DWORD width = 64, height = 64;
    const std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 11);
    PageSetup nine;
    nine.density = 9;
    // 10 is the first value past the table, and 0xFFFFFFFF becomes -1 when converted to int, which
    // would slip through a signed test for values above 9.
    for (unsigned density : {10u, 77u, 0xFFFFFFFFu}) {
        PageSetup beyond;
        beyond.density = density;
        EXPECT_EQ(Halftoned(gray, width, height, beyond), Halftoned(gray, width, height, nine)) << density;
    }
}

TEST(ApplyHalftone, LowResolutionIsTreatedAs600)
{
    GlobalsGuard guard;
    const DWORD width = 160, height = 40;
    const std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 5);
    PageSetup low;
    // At 300 dpi the expected screens are those of the type1 and type2 rows, first without and
    // then with CAP0_LSU. The 2 passed as select is the default density.
    low.dpi = 300;
    EXPECT_EQ(Halftoned(gray, width, height, low), ExpectedHalftone(gray, width, height, HT128_600_106LPI, 2));
    low.feature0 = CAP0_LSU;
    EXPECT_EQ(Halftoned(gray, width, height, low), ExpectedHalftone(gray, width, height, HT64_600_106LPI_A4, 2));
}

// A width that is no multiple of 32 (or not even of 8): the 1-bit line is
// rounded up to whole 4-byte words and the padding stays 0.
TEST(ApplyHalftone, WidthOffTheWordGrid)
{
    GlobalsGuard guard;
    const DWORD height = 9;
    // Both widths need 5 bytes and get 8. At 40 the padding is 3 whole bytes; at 37 it is also the
    // low 3 bits of the fifth byte. The page size is 8 * 9 = 72 bytes either way.
    for (DWORD width : {40u, 37u}) {
        const std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 21 + width);
        PageSlot slot;
        Prepare(slot, gray, width, height, PageSetup{});
        const DWORD line = (DWORD)OneBitLine(width);
        ASSERT_TRUE(ApplyHalftone(&slot.job)) << width;
        EXPECT_EQ(slot.job.linebyte, line);
        EXPECT_EQ(slot.job.pagesize, line * height);
        EXPECT_EQ(slot.Bytes(), ExpectedHalftone(gray, width, height, HT128_600_106LPI, 2)) << width;
    }
}

TEST(ApplyHalftone, CancelLeavesTheGrayPage)
{
    GlobalsGuard guard;
    const DWORD width = 64, height = 32;
    const std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 9);
    PageSlot slot;
    Prepare(slot, gray, width, height, PageSetup{});
    // The flag is raised before the call, so the job is already cancelled on entry. The call must
    // then return false with line length, page size and pixels as they were, so the slot still
    // describes a valid gray page.
    gCancelJob.store(1);
    EXPECT_FALSE(ApplyHalftone(&slot.job));
    EXPECT_EQ(slot.job.linebyte, width);
    EXPECT_EQ(slot.job.pagesize, width * height);
    EXPECT_EQ(slot.Bytes(), gray);
}

TEST(ApplyHalftone, RejectsSlotsItCannotHalftone)
{
    GlobalsGuard guard;
    const DWORD width = 64, height = 8;
    const std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 1);
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas below capture nothing. Each one
        // breaks a single property of a slot that is otherwise fit for halftoning.
        void (*spoil)(JobInfo &);
    };
    // In the last case the width becomes 8 * 512 = 4096 pixels, so a 1-bit line takes 512 bytes
    // and 8 lines need 4096, while the buffer has 512. The first case stores null after freeing,
    // so no stale address remains in the job.
    const Case cases[] = {
        {"no page buffer", [](JobInfo &j) { free(j.lpbuf.load()); j.lpbuf.store(nullptr); }},
        {"no lines", [](JobInfo &j) { j.page_height = 0; }},
        {"gray line length 0", [](JobInfo &j) { j.linebyte = 0; }},
        {"width 0", [](JobInfo &j) { j.page_width = 0; }},
        {"buffer smaller than the page", [](JobInfo &j) { j.pagesize -= 1; }},
        {"1-bit page larger than the buffer", [](JobInfo &j) { j.page_width = 8 * j.pagesize; }},
    };
    for (const Case &c : cases) {
        PageSlot slot;
        Prepare(slot, gray, width, height, PageSetup{});
        c.spoil(slot.job);
        // Read after spoil, because some cases change these two fields themselves; the test is
        // that ApplyHalftone leaves them alone.
        const DWORD linebyte = slot.job.linebyte, pagesize = slot.job.pagesize;
        EXPECT_FALSE(ApplyHalftone(&slot.job)) << c.what;
        EXPECT_EQ(slot.job.linebyte, linebyte) << c.what;
        EXPECT_EQ(slot.job.pagesize, pagesize) << c.what;
        // The pixels are compared only when there is a buffer and its recorded size is still that
        // of the gray page. This leaves out the freed buffer and the case with pagesize 511.
        if (slot.Buffer() && slot.job.pagesize == gray.size()) {
            EXPECT_EQ(std::vector<uint8_t>(slot.Buffer(), slot.Buffer() + gray.size()), gray) << c.what;
        }
    }
    EXPECT_FALSE(ApplyHalftone(nullptr));
}

// The trace of a page, when it goes to standard error (no log folder).
TEST(ApplyHalftone, TracesTheChoiceAndTheGamma)
{
    // Where the log folder can be read and written, the trace does not reach standard error and
    // there is nothing to capture, so the test is skipped.
    if (access(kLogFolder, R_OK | W_OK) == 0)
        GTEST_SKIP() << "the trace goes to " << kLogFolder;
    GlobalsGuard guard;
    PageSetup ps;
    ps.dpi = 1200;
    ps.driverFeature = DF_A3;
    // Density 8 with toner saving on must be traced as select = 2 and Gamma = 1.000000, which
    // shows that the override happens before the curve is built.
    ps.density = 8;
    ps.tonerSave = 1;
    PageSlot slot;
    Prepare(slot, std::vector<uint8_t>(64 * 4, 128), 64, 4, ps);
    // Capturing starts after Prepare, so the text holds what is written during the call.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ApplyHalftone(&slot.job));
    const std::string err = testing::internal::GetCapturedStderr();
    // The order of the entries is part of the test. The linebyte of 64 is the gray line, as the
    // 1-bit line would be 8 bytes, and the last entry stops before the value that follows it.
    const char *lines[] = {
        "[--ApplyHalftone--] In",
        "[--ApplyHalftone--] resolution = 1200",
        "[--ApplyHalftone--] SCALE1200 = 0",
        "[--ApplyHalftone--] using HT64_1200_160LPI_A3",
        "[--ApplyHalftone--] h_x = 64",
        "[--ApplyHalftone--] h_y = 64",
        "[--ApplyHalftone--] HalftoneType = 6",
        "[--ApplyHalftone--] Calculate Brightness & Gamma Start",
        "[--ApplyHalftone--] brightness = 255",
        "[--ApplyHalftone--] select = 2",
        "[--ApplyHalftone--] Gamma = 1.000000",
        "[--ApplyHalftone--] Calculate Brightness & Gamma Finish",
        "[--ApplyHalftone--] Calculate Halftone Start",
        "[--ApplyHalftone--] Calculate Halftone Finish",
        "[--ApplyHalftone--] Apply Halftone Start",
        "[--ApplyHalftone--] lineLeft = 4",
        "[--ApplyHalftone--] linebyte = 64",
        "[--ApplyHalftone--] Apply Halftone Finish",
        "[--ApplyHalftone--] Out, using = ",
    };
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << err;
        // Searching on from just behind the last match enforces the order while still allowing
        // other output in between.
        at = found + 1;
    }
}

TEST(GrayToLineart, StrictlyAboveTheThresholdIsWhite)
{
    GlobalsGuard guard;
    // Unlike ApplyHalftone, this conversion does not round lines to 4 bytes and treats a pixel
    // equal to the threshold as black.
    const DWORD width = 64, height = 9;
    // Lines 0 to 4 are uniform 78 to 82, so every bit position of a byte
    // sees the values around the threshold; the rest is noise.
    std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 17);
    for (DWORD y = 0; y < 5; ++y)
        std::fill(gray.begin() + y * width, gray.begin() + (y + 1) * width, (uint8_t)(78 + y));
    PageSlot slot;
    slot.SetPage(gray, width, height, width);
    // The slot's own buffer is passed in and overwritten with the result, so the checks below
    // compare with the separate gray vector.
    ASSERT_TRUE(GrayToLineart(&slot.job, slot.Buffer(), 80));
    // The slot still describes the gray page; the 1-bit result sits at the
    // start of the buffer, page_width / 8 bytes per line.
    EXPECT_EQ(slot.job.linebyte, width);
    EXPECT_EQ(slot.job.pagesize, width * height);
    const BYTE *out = slot.Buffer();
    const BYTE wantUniform[5] = {0x00, 0x00, 0x00, 0xFF, 0xFF}; // 78, 79, 80 black; 81, 82 white
    for (DWORD y = 0; y < 5; ++y)
        for (DWORD xb = 0; xb < width / 8; ++xb)
            EXPECT_EQ(out[y * (width / 8) + xb], wantUniform[y]) << "gray " << 78 + y << ", byte " << xb;
    for (DWORD y = 0; y < height; ++y)
        for (DWORD x = 0; x < width; ++x)
            ASSERT_EQ(BitAt(out + y * (width / 8), x), gray[y * width + x] > 80 ? 1 : 0) << x << "," << y;
}

// Thresholds next to the ends of the byte range: above 0 is every gray but
// black, above 254 only white; every gray value on lines long enough for the
// conversion's widest steps.
TEST(GrayToLineart, ThresholdsNextToTheEnds)
{
    GlobalsGuard guard;
    const DWORD width = 256, height = 3;
    std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 9);
    // The column number equals the gray value here, so at threshold 253 exactly columns 254 and
    // 255 of this line must be white.
    for (DWORD x = 0; x < width; ++x)
        gray[x] = (uint8_t)x; // line 0: every value once
    for (int threshold : {0, 1, 253, 254}) {
        // Each threshold needs a fresh slot, since the previous conversion replaced the start of
        // the gray page with bits.
        PageSlot slot;
        slot.SetPage(gray, width, height, width);
        ASSERT_TRUE(GrayToLineart(&slot.job, slot.Buffer(), threshold));
        const BYTE *out = slot.Buffer();
        for (DWORD y = 0; y < height; ++y)
            for (DWORD x = 0; x < width; ++x)
                ASSERT_EQ(BitAt(out + y * (width / 8), x), gray[y * width + x] > threshold ? 1 : 0)
                    << "threshold " << threshold << ", " << x << "," << y;
    }
}

TEST(GrayToLineart, ThresholdsAtTheEnds)
{
    GlobalsGuard guard;
    const DWORD width = 32, height = 2;
    const std::vector<uint8_t> gray = NoiseBytes((size_t)width * height, 4);
    // These lie outside the useful range: each byte value is above -1, so the page is all white,
    // and none is above 255, so it is all black, whatever the noise holds.
    for (int threshold : {-1, 255}) {
        PageSlot slot;
        slot.SetPage(gray, width, height, width);
        ASSERT_TRUE(GrayToLineart(&slot.job, slot.Buffer(), threshold));
        const BYTE want = threshold < 0 ? 0xFF : 0x00;
        for (DWORD i = 0; i < width / 8 * height; ++i)
            EXPECT_EQ(slot.Buffer()[i], want) << "threshold " << threshold;
    }
    PageSlot slot;
    slot.SetPage(gray, width, height, width);
    // A null buffer or a null job makes the call return false.
    EXPECT_FALSE(GrayToLineart(&slot.job, nullptr, 80));
    EXPECT_FALSE(GrayToLineart(nullptr, slot.Buffer(), 80));
}

} // namespace

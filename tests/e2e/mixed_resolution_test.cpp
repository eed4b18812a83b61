// Jobs whose pages come at different resolutions print every page at the
// resolution the job header announced.
//
// The printer is told the job's resolution once, in the header's RESOLUTION
// line, and reads every page's pixels at it. Each page here is a Postcard
// (284 x 419 points) raster of the printable area (the paper less 12 points
// on every side) at its own resolution, with one black box whose corners lie
// at known places in points. Whatever resolution a page came at, on the
// printed page the box must sit at the same place in points, so at pixel
// points x announced dpi / 72 (the page starts at the printable area, 12
// points in from the paper's edge), and the page must have the printable size
// at the announced resolution, rounded up to 32 pixels.
//
// Box corners in points from the paper's top left: (48, 60) and (120, 96),
// i.e. (36, 48) and (108, 84) from the printable area's corner. By hand:
//   600 dpi:  x 300 .. 900,  y 400 .. 700; page 260 x 395 pt -> 2166 x 3291,
//             rounded up 2176 x 3296
//   1200 dpi: x 600 .. 1800, y 800 .. 1400; page 4333 x 6583, rounded up
//             4352 x 6592
// A resampled edge may be gray and screened, so the two pixels on each side
// of an edge are not checked, and a resampled black may leave single white
// dots of the screen inside the box.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver_checks.h"
#include "kvgdi_stream.h"
#include "job_control.h"
#include "kv_types.h"
#include "test_support.h"

using namespace kvtest;

namespace {

constexpr unsigned kPaperW = 284, kPaperH = 419; // Postcard, points
constexpr BYTE kCap1Prints1200 = 0x20;           // capability byte 1: prints 1200 dpi

struct Rect {
    unsigned x0, y0, x1, y1; // [x0, x1) x [y0, y1)
};

// The box at a resolution, from the printable area's corner.
Rect BoxAt(unsigned dpi)
{
    switch (dpi) {
    case 600:
        return {300, 400, 900, 700};
    case 1200:
        return {600, 800, 1800, 1400};
    }
    ADD_FAILURE() << "no box stated for " << dpi << " dpi";
    return {0, 0, 0, 0};
}

struct PageSize {
    unsigned width, height; // the printed page, pixels
};

PageSize PrintedPageAt(unsigned dpi)
{
    switch (dpi) {
    case 600:
        return {2176, 3296};
    case 1200:
        return {4352, 6592};
    }
    ADD_FAILURE() << "no page size stated for " << dpi << " dpi";
    return {0, 0};
}

RasterPage BoxPage(unsigned dpi, unsigned bpp)
{
    // The raster's size: the printable area at its resolution.
    const unsigned W = dpi == 600 ? 2166 : 4333;
    const unsigned H = dpi == 600 ? 3291 : 6583;
    RasterPage p;
    p.header = MakeHeader(W, H, bpp, dpi, (float)kPaperW, (float)kPaperH);
    cups_page_header2_t &h = p.header;
    h.ImagingBoundingBox[0] = 12;
    h.ImagingBoundingBox[1] = 12;
    h.ImagingBoundingBox[2] = kPaperW - 12;
    h.ImagingBoundingBox[3] = kPaperH - 12;
    for (int i = 0; i < 4; ++i)
        h.cupsImagingBBox[i] = (float)h.ImagingBoundingBox[i];
    h.MediaPosition = 1;
    h.cupsCompression = 2;
    const size_t bpl = h.cupsBytesPerLine;
    const Rect box = BoxAt(dpi);
    if (bpp == 8) {
        // Gray: 255 is white, 0 black.
        p.pixels.assign(bpl * H, 0xFF);
        for (unsigned y = box.y0; y < box.y1; ++y)
            for (unsigned x = box.x0; x < box.x1; ++x)
                p.pixels[(size_t)y * bpl + x] = 0;
    } else {
        // 1-bit black: 1 is black.
        p.pixels.assign(bpl * H, 0x00);
        for (unsigned y = box.y0; y < box.y1; ++y)
            for (unsigned x = box.x0; x < box.x1; ++x)
                p.pixels[(size_t)y * bpl + x / 8] |= (uint8_t)(0x80u >> (x % 8));
    }
    return p;
}

bool Black(const KvgdiPage &p, unsigned x, unsigned y)
{
    return (p.bitmap[(size_t)y * p.bytesPerLine + x / 8] >> (7 - x % 8)) & 1;
}

// Black pixels that must be white and white pixels that must be black, the
// two pixels on each side of the box's edges left out.
void ExpectBox(const KvgdiPage &p, unsigned width, unsigned height, const Rect &box, const std::string &what)
{
    constexpr unsigned kEdge = 2;
    size_t wrongInside = 0, wrongOutside = 0;
    std::string firstWrong;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const bool inside = x >= box.x0 + kEdge && x < box.x1 - kEdge && y >= box.y0 + kEdge &&
                                y < box.y1 - kEdge;
            const bool outside = x + kEdge < box.x0 || x >= box.x1 + kEdge || y + kEdge < box.y0 ||
                                 y >= box.y1 + kEdge;
            if (inside && !Black(p, x, y) && wrongInside++ < 6)
                firstWrong += " (" + std::to_string(x) + ", " + std::to_string(y) + ")";
            if (outside && Black(p, x, y))
                ++wrongOutside;
        }
    unsigned bx0 = width, by0 = height, bx1 = 0, by1 = 0; // the black pixels' bounds, for the message
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            if (Black(p, x, y)) {
                bx0 = std::min(bx0, x), by0 = std::min(by0, y);
                bx1 = std::max(bx1, x + 1), by1 = std::max(by1, y + 1);
            }
    const std::string found = " (black from (" + std::to_string(bx0) + ", " + std::to_string(by0) + ") to (" +
                              std::to_string(bx1) + ", " + std::to_string(by1) + "))";
    // A resampled black reaches the screen a shade lighter than full black,
    // which leaves single white dots of the screen's lightest threshold; the
    // box is still solid but for at most 2 % of its pixels.
    const size_t interior = (size_t)(box.x1 - box.x0 - 2 * kEdge) * (box.y1 - box.y0 - 2 * kEdge);
    EXPECT_LE(wrongInside * 50, interior) << what << ": " << wrongInside << " white pixels inside the box" << found
                                          << firstWrong;
    // The black pixels' bounds are the box's, within the edge allowance.
    EXPECT_LE(std::max(bx0, box.x0) - std::min(bx0, box.x0), kEdge) << what << found;
    EXPECT_LE(std::max(by0, box.y0) - std::min(by0, box.y0), kEdge) << what << found;
    EXPECT_LE(std::max(bx1, box.x1) - std::min(bx1, box.x1), kEdge) << what << found;
    EXPECT_LE(std::max(by1, box.y1) - std::min(by1, box.y1), kEdge) << what << found;
    EXPECT_EQ(wrongOutside, 0u) << what << ": black pixels outside the box" << found;
}

struct Case {
    const char *name;
    BYTE cap1;
    unsigned bpp;
    unsigned dpi[2];  // of the two pages
    unsigned announced; // the RESOLUTION line: the first page's on a 1200-dpi printer, else 600
};

const Case kCases[] = {
    {"Gray600Then1200", kCap1Prints1200, 8, {600, 1200}, 600},
    {"Gray1200Then600", kCap1Prints1200, 8, {1200, 600}, 1200},
    {"Bilevel600Then1200", kCap1Prints1200, 1, {600, 1200}, 600},
    {"Bilevel1200Then600", kCap1Prints1200, 1, {1200, 600}, 1200},
    {"Gray1200Then600On600DpiPrinter", 0, 8, {1200, 600}, 600},
};

class MixedResolution : public ::testing::TestWithParam<Case> {};

TEST_P(MixedResolution, EveryPageAtTheAnnouncedResolution)
{
    const Case &c = GetParam();
    static unsigned counter = 0;
    ++counter;
    TempDir dir;
    const std::string queue = "kvmixdpi-" + std::to_string(getpid()) + "-" + std::to_string(counter);
    ScopedCapabilityFile cap(queue, 0, c.cap1);
    const std::string ppd = dir.File("printer.ppd");
    WriteFileText(ppd, MakePpdText({}));
    const std::string raster = dir.File("mixed.ras");
    ASSERT_TRUE(WriteRaster(raster, {BoxPage(c.dpi[0], c.bpp), BoxPage(c.dpi[1], c.bpp)}));

    RunOptions ro;
    ro.args = FilterArgs(queue, std::to_string(700 + counter), "", "1", "mixed");
    ro.args.push_back(raster);
    ro.env = FilterSanitizerEnv();
    ro.env["PPD"] = ppd;
    const RunResult run = RunFilter(ro);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const KvgdiStream stream = DecodeJob(run.out);
    ASSERT_TRUE(stream.bOk) << stream.error;
    EXPECT_EQ(stream.resolution, c.announced);
    ASSERT_EQ(stream.pages.size(), 2u);

    const PageSize size = PrintedPageAt(c.announced);
    const Rect box = BoxAt(c.announced);
    for (size_t i = 0; i < 2; ++i) {
        const KvgdiPage &p = stream.pages[i];
        const std::string what = "page " + std::to_string(i + 1) + " (" + std::to_string(c.dpi[i]) + " dpi)";
        EXPECT_EQ(p.header.page_width, size.width) << what;
        EXPECT_EQ(p.lines, size.height) << what;
        // The inspector's own check against the RESOLUTION line.
        EXPECT_TRUE(p.bSizeFits) << what << ": " << p.sizeNote;
        if (p.header.page_width == size.width && p.lines == size.height)
            ExpectBox(p, size.width, size.height, box, what);
    }
    EXPECT_EQ(stream.misfitPages, 0u);
}

INSTANTIATE_TEST_SUITE_P(Jobs, MixedResolution, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace

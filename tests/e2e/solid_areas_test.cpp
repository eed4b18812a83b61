// Solid black, solid red and white through every way a page is resampled:
// a raster at another resolution than the printer's (1200 dpi on a 600-dpi
// printer, 300 dpi), a full-bleed page shrunk into the printable area (zero
// edge), a page scale, for 1-bit, 8-bit gray and red-and-black rasters, at
// light and neutral densities.
//
// Each raster holds a solid black box and, on red-and-black pages, a solid
// red box beside it, on white. Whatever the resampling and the screen, a
// printed pixel well inside a box must be set on the box's plane (a screen
// prints full black and full red everywhere), and a pixel well away from a
// box must be clear on its plane (white paper gets no toner). Where the
// boxes land follows from the page alone: the raster starts at the top left
// of the printable area, one raster pixel covers printer-dpi / raster-dpi
// printer pixels, a page scale of s % makes it s / 100 times as large, and a
// zero-edge page has the whole paper squeezed into the printable area.
// "Well inside" and "well away" leave a few pixels for the blur of the
// resampling at the box edges, and on zero-edge pages room for the printable
// area's rounding to 32 pixels.
//
// The jobs run the built filter as the scheduler runs it; the pages are
// decoded with JBIG-KIT's decoder through the inspector library.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver_checks.h"
#include "kvgdi_stream.h"
#include "job_control.h"
#include "kv_types.h"
#include "printer_features.h"
#include "raster_options.h"
#include "test_support.h"

using namespace kvtest;

namespace {

// The paper: a custom 144 x 144 point sheet, printable area 120 x 120 points
// from (12, 12).
constexpr unsigned kPaperPt = 144;
constexpr unsigned kMarginPt = 12;
constexpr unsigned kPrintablePt = kPaperPt - 2 * kMarginPt;

// The boxes in points from the printable area's top left corner.
struct BoxPt {
    double x0, y0, x1, y1;
};
constexpr BoxPt kBlackBox = {18, 24, 48, 54};
constexpr BoxPt kRedBox = {60, 24, 90, 54};

struct Row {
    const char *name;
    unsigned bits;          // raster: 1 (black on white), 8 (gray) or 24 (RGB, printed red and black)
    unsigned dpi;           // raster resolution
    unsigned density;       // Density choice 1..10 (cupsCompression = choice - 1)
    bool zeroEdge = false;  // full-bleed raster shrunk into the printable area
    unsigned scale = 0;     // page scale in percent; 0: none
    BYTE cap1 = 0;          // printer capabilities (CAP1_1200: prints at 1200 dpi)
    unsigned printerDpi = 600;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

const Row kRows[] = {
    {.name = "Gray1200On600Density3", .bits = 8, .dpi = 1200, .density = 3},
    {.name = "Gray1200On600Density1", .bits = 8, .dpi = 1200, .density = 1},
    {.name = "Gray300Density3", .bits = 8, .dpi = 300, .density = 3},
    {.name = "Gray300Density5", .bits = 8, .dpi = 300, .density = 5},
    {.name = "GrayZeroEdgeDensity3", .bits = 8, .dpi = 600, .density = 3, .zeroEdge = true},
    {.name = "GrayScale50Density3", .bits = 8, .dpi = 600, .density = 3, .scale = 50},
    {.name = "GrayScale125Density1", .bits = 8, .dpi = 600, .density = 1, .scale = 125},
    {.name = "Gray1200Scale125On1200Density3", .bits = 8, .dpi = 1200, .density = 3, .scale = 125,
     .cap1 = CAP1_1200, .printerDpi = 1200},
    {.name = "Bilevel1200On600Density3", .bits = 1, .dpi = 1200, .density = 3},
    {.name = "Bilevel300Density1", .bits = 1, .dpi = 300, .density = 1},
    {.name = "BilevelZeroEdgeDensity3", .bits = 1, .dpi = 600, .density = 3, .zeroEdge = true},
    {.name = "RedBlack1200On600Density3", .bits = 24, .dpi = 1200, .density = 3},
    {.name = "RedBlack300Density1", .bits = 24, .dpi = 300, .density = 1},
    {.name = "RedBlackZeroEdgeDensity5", .bits = 24, .dpi = 600, .density = 5, .zeroEdge = true},
    {.name = "RedBlackScale50Density3", .bits = 24, .dpi = 600, .density = 3, .scale = 50},
};

enum Ink { kPaper, kBlack, kRed };

// A rectangle in pixels, [x0, x1) x [y0, y1), in doubles.
struct Area {
    double x0, y0, x1, y1;
    bool Holds(double x, double y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
    Area Grown(double d) const { return {x0 - d, y0 - d, x1 + d, y1 + d}; }
};

// The raster: on a zero-edge page it covers the whole paper, otherwise the
// printable area only (as CUPS's producers render it).
RasterPage MakeRaster(const Row &r)
{
    const bool bleed = r.zeroEdge;
    const unsigned sidePt = bleed ? kPaperPt : kPrintablePt;
    const unsigned side = sidePt * r.dpi / 72;
    const double originPt = bleed ? kMarginPt : 0; // where the printable area starts in the raster
    auto toPx = [&](double pt) { return (unsigned)std::lround((originPt + pt) * r.dpi / 72.0); };

    RasterPage p;
    p.header = MakeHeader(side, side, r.bits, r.dpi, (float)kPaperPt, (float)kPaperPt);
    cups_page_header2_t &h = p.header;
    if (!bleed) {
        h.ImagingBoundingBox[0] = kMarginPt;
        h.ImagingBoundingBox[1] = kMarginPt;
        h.ImagingBoundingBox[2] = kPaperPt - kMarginPt;
        h.ImagingBoundingBox[3] = kPaperPt - kMarginPt;
        for (int i = 0; i < 4; ++i)
            h.cupsImagingBBox[i] = (float)h.ImagingBoundingBox[i];
    }
    h.cupsInteger[kRasterZeroEdge] = bleed ? 1 : 0;
    h.cupsInteger[kRasterColorMode] = r.bits == 24 ? 1 : 0;
    h.cupsInteger[kRasterScaling] = r.scale;
    h.cupsCompression = r.density - 1;

    const size_t bpl = h.cupsBytesPerLine;
    // 1-bit rasters are black ink on white (K colour space: 1 = black).
    p.pixels.assign(bpl * side, r.bits == 1 ? 0x00 : 0xFF);
    auto paint = [&](const BoxPt &b, Ink ink) {
        for (unsigned y = toPx(b.y0); y < toPx(b.y1); ++y) {
            uint8_t *row = p.pixels.data() + bpl * y;
            for (unsigned x = toPx(b.x0); x < toPx(b.x1); ++x) {
                if (r.bits == 1) {
                    row[x / 8] |= (uint8_t)(0x80 >> (x % 8));
                } else if (r.bits == 8) {
                    row[x] = 0;
                } else {
                    row[3 * x] = ink == kRed ? 255 : 0;
                    row[3 * x + 1] = 0;
                    row[3 * x + 2] = 0;
                }
            }
        }
    };
    paint(kBlackBox, kBlack);
    if (r.bits == 24)
        paint(kRedBox, kRed);
    return p;
}

// Where a box lands on the printed plane, in printer pixels.
Area Printed(const Row &r, const BoxPt &b)
{
    // Printer pixels per point of the printable area.
    double k = r.printerDpi / 72.0;
    if (r.scale)
        k *= r.scale / 100.0;
    if (r.zeroEdge)
        k *= (double)kPrintablePt / kPaperPt; // the paper squeezed into the printable area
    const double shift = r.zeroEdge ? kMarginPt : 0; // the paper's margin, squeezed in too
    return {(b.x0 + shift) * k, (b.y0 + shift) * k, (b.x1 + shift) * k, (b.y1 + shift) * k};
}

// Pixels left for the blur at box edges; on zero-edge pages also for the
// printable area's rounding to 32 pixels, which may stretch the squeezed
// paper by up to 32 pixels over the printable width.
double Margin(const Row &r, const Area &a)
{
    if (!r.zeroEdge)
        return 3;
    const double printable = kPrintablePt * r.printerDpi / 72.0;
    return 3 + 32.0 * std::max(a.x1, a.y1) / printable;
}

struct PlaneCount {
    size_t inside = 0, insideClear = 0; // pixels well inside the box, and those not set
    size_t away = 0, awaySet = 0;       // pixels well away from the box, and those set
    std::string firstWrong;
};

bool Set(const KvgdiPage &p, unsigned x, unsigned y)
{
    return (p.bitmap[(size_t)y * p.bytesPerLine + x / 8] >> (7 - x % 8)) & 1;
}

// Counts plane `plane` of the page (lines `top` .. `top + lines`) against
// the box `box`: inside shrunk by the margin, away beyond the grown box.
PlaneCount CountPlane(const KvgdiPage &p, unsigned top, unsigned lines, const Area &box, double margin)
{
    const Area inner = box.Grown(-margin), outer = box.Grown(margin);
    PlaneCount c;
    std::ostringstream wrong;
    unsigned noted = 0;
    for (unsigned y = 0; y < lines; ++y) {
        for (unsigned x = 0; x < p.header.page_width; ++x) {
            // The pixel's centre.
            const double cx = x + 0.5, cy = y + 0.5;
            const bool set = Set(p, x, top + y);
            if (inner.Holds(cx, cy)) {
                ++c.inside;
                if (!set) {
                    ++c.insideClear;
                    if (noted++ < 4)
                        wrong << " (" << x << ", " << y << ") clear inside;";
                }
            } else if (!outer.Holds(cx, cy)) {
                ++c.away;
                if (set) {
                    ++c.awaySet;
                    if (noted++ < 4)
                        wrong << " (" << x << ", " << y << ") set away from the box;";
                }
            }
        }
    }
    c.firstWrong = wrong.str();
    return c;
}

class SolidAreas : public ::testing::TestWithParam<Row> {};

TEST_P(SolidAreas, StaySolidAndWhiteStaysWhite)
{
    const Row &r = GetParam();
    static unsigned counter = 0;
    ++counter;
    TempDir dir;
    const std::string queue = "kvsolid-" + std::to_string(getpid()) + "-" + std::to_string(counter);
    ScopedCapabilityFile cap(queue, 0, r.cap1);
    const std::string ppd = dir.File("printer.ppd");
    WriteFileText(ppd, MakePpdText({"*DriverFeature: \"0\""}));
    const std::string raster = dir.File("solid.ras");
    ASSERT_TRUE(WriteRaster(raster, {MakeRaster(r)}));

    RunOptions ro;
    ro.args = FilterArgs(queue, std::to_string(500 + counter), "", "1", "solid areas");
    ro.args.push_back(raster);
    ro.env = FilterSanitizerEnv();
    ro.env["PPD"] = ppd;
    const RunResult run = RunFilter(ro);
    ASSERT_EQ(run.exitCode, 0) << run.err.substr(0, 3000);
    const KvgdiStream stream = DecodeJob(run.out);
    ASSERT_TRUE(stream.bOk) << stream.error << " at offset " << stream.errorOffset;
    ASSERT_EQ(stream.pages.size(), 1u);
    const KvgdiPage &p = stream.pages[0];
    EXPECT_EQ(stream.resolution, r.printerDpi);
    ASSERT_EQ(p.header.Bits, 1);
    const unsigned planes = r.bits == 24 ? 2 : 1;
    ASSERT_EQ(p.header.Colors, planes);
    ASSERT_EQ(p.lines % planes, 0u);
    const unsigned planeLines = p.lines / planes;

    struct Check {
        const char *what;
        unsigned plane;
        BoxPt box;
    };
    // The black plane's "away" part takes in the red box: red prints red only.
    std::vector<Check> checks = {{"black box on the black plane", 0, kBlackBox}};
    if (planes == 2)
        checks.push_back({"red box on the red plane", 1, kRedBox});
    for (const Check &ck : checks) {
        SCOPED_TRACE(ck.what);
        const Area box = Printed(r, ck.box);
        ASSERT_LE(box.x1, p.header.page_width) << "the box does not fit the printed page";
        ASSERT_LE(box.y1, planeLines) << "the box does not fit the printed page";
        const PlaneCount c = CountPlane(p, ck.plane * planeLines, planeLines, box, Margin(r, box));
        ASSERT_GT(c.inside, 1000u);
        ASSERT_GT(c.away, 1000u);
        EXPECT_EQ(c.insideClear, 0u) << "of " << c.inside << " pixels well inside the box;" << c.firstWrong;
        EXPECT_EQ(c.awaySet, 0u) << "of " << c.away << " pixels well away from the box;" << c.firstWrong;
    }
}

std::string RowName(const ::testing::TestParamInfo<Row> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Resampled, SolidAreas, ::testing::ValuesIn(kRows), RowName);

} // namespace

// Where marks of the raster land on the printed sheet, plane by plane.
//
// Each raster covers the printable area of its paper (the paper less 12
// points on every side, as CUPS's producers render it) at 600 dpi and carries
// marks at known places: a black box near the top left corner, a red box near
// the bottom right corner (a second black box on one-plane pages) and a
// one-pixel black frame 20 pixels inside the edges. The marks are pure black,
// pure red and white, so every pixel of the printed page is fixed whatever
// the screen.
//
// The expectations say where each mark must land on each plane of the page
// the printer receives, stated as what happens to the sheet, not as the
// filter's steps:
//  - upright, the raster's pixel (x, y) is the page's pixel (x, y), and the
//    page is the printable area rounded up to 32 pixels, white beyond it;
//  - the A3 engine takes A4, A5, Letter, B5, Statement, Postcard and 16K
//    turned by 90 degrees clockwise: the top left corner of the upright sheet
//    becomes the top right corner, so a box's left edge becomes its top edge;
//  - a back side of a long-edge duplex sheet on a second-generation printer
//    that does not turn it itself is turned by 180 degrees;
//  - a mirrored page is flipped left to right over the page's width;
//  - a negative page prints the printable area of its black plane inverted:
//    ink wherever the raster is white, none on its black marks and none
//    under its red marks, which stay red on the red plane; the padding
//    beyond the printable area stays blank;
//  - a red and black page holds its black plane above its red plane, each
//    one of the above by itself.
// The pages are decoded with JBIG-KIT's decoder through the inspector
// library. A turned page is also compared with the same job on a printer
// without the A3 engine: plane by plane the same bits, turned.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver_checks.h"
#include "kvgdi_stream.h"
#include "job_control.h"
#include "kv_types.h"
#include "printer_features.h"
#include "test_papers.h"
#include "test_support.h"

using namespace kvtest;

namespace {

constexpr unsigned kDpi = 600;

struct Rect {
    unsigned x0, y0, x1, y1; // [x0, x1) x [y0, y1)
};

using Paper = TestPaper;
// The printable area at 600 dpi, by hand: points less 24, times 600 / 72,
// rounded to the nearest pixel as CUPS sizes a raster of the printable area.
//   Postcard 284 x 419: 260 x 395 pt -> 2166.7 x 3291.7, so 2167 x 3292
//   pixels, page 2176 x 3296
//   A5 420 x 595: 396 x 571 pt -> 3300 x 4758 pixels, page 3328 x 4768
//   A6 297 x 420: 273 x 396 pt -> 2275 x 3300 pixels, page 2304 x 3328
//   custom 144 x 120: 120 x 96 pt -> 1000 x 800 pixels, page 1024 x 800
const Paper kPostcard = TestPaperNamed("Postcard");
const Paper kA5 = TestPaperNamed("A5");
const Paper kA6 = TestPaperNamed("A6");
const Paper kCustom = {"custom", 144, 120, 96, false};

unsigned RasterExtent(unsigned points) { return ((points - 24) * kDpi + 36) / 72; }
unsigned Aligned(unsigned pixels) { return (pixels + 31) / 32 * 32; }

struct Row {
    const char *name;
    DWORD feature;
    Paper paper;
    unsigned planes;    // 1: 8-bit gray raster, 2: 24-bit raster printed red and black
    bool turned;        // the A3 engine takes this paper turned
    bool duplex = false; // two pages, long edge: the second is a back side
    bool backTurned = false;
    bool mirror = false;
    bool edges = false;    // EdgeEnhance
    bool band = false;     // a mid-gray band reaching the bottom of the printable area
    bool negative = false; // NegativeImage
    const char *twin = nullptr; // the same job on a printer without the A3 engine
};

const Row kRows[] = {
    {.name = "PostcardRedBlackA3FirstGeneration", .feature = DF_A3, .paper = kPostcard, .planes = 2, .turned = true,
     .twin = "PostcardRedBlackFirstGeneration"},
    {.name = "PostcardRedBlackA3SecondGeneration", .feature = DF_A3 | DF_CHIP_B, .paper = kPostcard, .planes = 2,
     .turned = true, .twin = "PostcardRedBlackSecondGeneration"},
    {.name = "PostcardRedBlackFirstGeneration", .feature = 0, .paper = kPostcard, .planes = 2, .turned = false},
    {.name = "PostcardRedBlackSecondGeneration", .feature = DF_CHIP_B, .paper = kPostcard, .planes = 2,
     .turned = false},
    {.name = "PostcardGrayA3", .feature = DF_A3, .paper = kPostcard, .planes = 1, .turned = true,
     .twin = "PostcardGray"},
    {.name = "PostcardGray", .feature = 0, .paper = kPostcard, .planes = 1, .turned = false},
    {.name = "PostcardRedBlackA3Mirror", .feature = DF_A3 | DF_CHIP_B, .paper = kPostcard, .planes = 2,
     .turned = true, .mirror = true},
    {.name = "PostcardRedBlackA3EdgeEnhance", .feature = DF_A3, .paper = kPostcard, .planes = 2, .turned = true,
     .edges = true},
    {.name = "A5RedBlackA3", .feature = DF_A3 | DF_CHIP_B, .paper = kA5, .planes = 2, .turned = true},
    {.name = "A6RedBlackA3NotTurned", .feature = DF_A3 | DF_CHIP_B, .paper = kA6, .planes = 2, .turned = false},
    {.name = "PostcardRedBlackBackSide", .feature = DF_CHIP_B, .paper = kPostcard, .planes = 2, .turned = false,
     .duplex = true, .backTurned = true},
    {.name = "PostcardGrayBackSideMirror", .feature = DF_CHIP_B, .paper = kPostcard, .planes = 1, .turned = false,
     .duplex = true, .backTurned = true, .mirror = true},
    // The printable height of the custom paper is 800 pixels, a multiple of
    // 32: the band reaches the black plane's last line.
    {.name = "CustomRedBlackEdgeEnhance", .feature = 0, .paper = kCustom, .planes = 2, .turned = false,
     .edges = true, .band = true},
    {.name = "CustomRedBlackEdgeEnhanceSecondGeneration", .feature = DF_CHIP_B, .paper = kCustom, .planes = 2,
     .turned = false, .edges = true, .band = true},
    {.name = "CustomGrayBandPlainScreen", .feature = 0, .paper = kCustom, .planes = 2, .turned = false,
     .band = true},
    // Negative print: Postcard leaves 9 columns and 4 lines of padding.
    {.name = "PostcardRedBlackNegative", .feature = 0, .paper = kPostcard, .planes = 2, .turned = false,
     .negative = true},
    {.name = "PostcardRedBlackA3NegativeMirror", .feature = DF_A3 | DF_CHIP_B, .paper = kPostcard, .planes = 2,
     .turned = true, .mirror = true, .negative = true},
    {.name = "PostcardGrayNegativeBackSide", .feature = DF_CHIP_B, .paper = kPostcard, .planes = 1, .turned = false,
     .duplex = true, .backTurned = true, .negative = true},
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

const Row *FindRow(const std::string &name)
{
    for (const Row &r : kRows)
        if (name == r.name)
            return &r;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The marks, in raster pixels (the upright printable area)
// ---------------------------------------------------------------------------

struct Marks {
    std::vector<Rect> black; // black plane
    std::vector<Rect> red;   // red plane (two-plane pages; else black too)
    Rect band = {0, 0, 0, 0}; // mid-gray band, empty when x0 == x1
};

constexpr uint8_t kBandGray = 128;

Marks MarksFor(const Row &r, bool backPage)
{
    const unsigned W = RasterExtent(r.paper.w), H = RasterExtent(r.paper.h);
    Marks m;
    // Black box near the top left, wider than high and off the byte grid.
    m.black.push_back({45, 67, 285, 211});
    // The frame, one pixel wide, 20 pixels inside the edges.
    m.black.push_back({20, 20, W - 20, 21});
    m.black.push_back({20, H - 21, W - 20, H - 20});
    m.black.push_back({20, 20, 21, H - 20});
    m.black.push_back({W - 21, 20, W - 20, H - 20});
    // A back side carries a small extra box at the top middle, so that it
    // cannot be taken for its front side.
    if (backPage)
        m.black.push_back({W / 2 - 20, 100, W / 2 + 24, 132});
    // Box near the bottom right: red, or black on a one-plane page.
    const Rect corner = {W - 50 - 180, H - 70 - 110, W - 50, H - 70};
    if (r.planes == 2)
        m.red.push_back(corner);
    else
        m.black.push_back(corner);
    // A mid-gray band that reaches the bottom of the printable area.
    if (r.band)
        m.band = {100, H - 64, W - 100, H};
    return m;
}

bool InRect(const Rect &rc, unsigned x, unsigned y) { return x >= rc.x0 && x < rc.x1 && y >= rc.y0 && y < rc.y1; }

RasterPage MakeRasterPage(const Row &r, bool backPage)
{
    const unsigned W = RasterExtent(r.paper.w), H = RasterExtent(r.paper.h);
    const Marks m = MarksFor(r, backPage);
    const unsigned bpp = r.planes == 2 ? 24 : 8;
    RasterPage p;
    p.header = MakeHeader(W, H, bpp, kDpi, (float)r.paper.w, (float)r.paper.h);
    cups_page_header2_t &h = p.header;
    // The raster covers the printable area only.
    h.ImagingBoundingBox[0] = 12;
    h.ImagingBoundingBox[1] = 12;
    h.ImagingBoundingBox[2] = r.paper.w - 12;
    h.ImagingBoundingBox[3] = r.paper.h - 12;
    for (int i = 0; i < 4; ++i)
        h.cupsImagingBBox[i] = (float)h.ImagingBoundingBox[i];
    h.cupsInteger[1] = r.negative ? 1 : 0;
    h.cupsInteger[2] = r.mirror ? 1 : 0;
    h.cupsInteger[4] = r.planes == 2 ? 1 : 0;
    h.cupsInteger[10] = r.edges ? 1 : 0;
    h.Duplex = r.duplex ? CUPS_TRUE : CUPS_FALSE;
    h.MediaPosition = 1;
    h.cupsCompression = 2; // density 3: the neutral curve, mid-gray prints about half
    const size_t bpl = h.cupsBytesPerLine;
    const unsigned px = bpp / 8;
    p.pixels.assign(bpl * H, 0xFF);
    auto paint = [&](const Rect &rc, uint8_t R, uint8_t G, uint8_t B) {
        for (unsigned y = rc.y0; y < rc.y1; ++y)
            for (unsigned x = rc.x0; x < rc.x1; ++x) {
                uint8_t *q = p.pixels.data() + (size_t)y * bpl + (size_t)x * px;
                q[0] = R;
                if (px == 3) {
                    q[1] = G;
                    q[2] = B;
                }
            }
    };
    if (m.band.x1 > m.band.x0)
        paint(m.band, kBandGray, kBandGray, kBandGray);
    for (const Rect &rc : m.black)
        paint(rc, 0, 0, 0);
    for (const Rect &rc : m.red)
        paint(rc, 255, 0, 0);
    return p;
}

// ---------------------------------------------------------------------------
// Where the marks must land
// ---------------------------------------------------------------------------

// A sheet of `width` x `height` pixels a plane and what is black on each
// plane; `dontCare` covers pixels the rules do not fix (a screened gray).
// On a negative page `inverted` is the printable area: there the black
// plane is black where no mark of either plane is.
struct Sheet {
    unsigned width = 0, height = 0;
    std::vector<Rect> plane[2];
    std::vector<Rect> dontCare;
    std::vector<Rect> inverted;
};

Rect HalfTurn(const Rect &r, unsigned W, unsigned H) { return {W - r.x1, H - r.y1, W - r.x0, H - r.y0}; }
Rect Flip(const Rect &r, unsigned W) { return {W - r.x1, r.y0, W - r.x0, r.y1}; }
// A quarter turn clockwise of a sheet H lines high: the left edge becomes
// the top edge, the top edge the right edge.
Rect QuarterTurn(const Rect &r, unsigned H) { return {H - r.y1, r.x0, H - r.y0, r.x1}; }

template <typename Fn>
void ForEachRect(Sheet *s, Fn fn)
{
    for (auto &plane : s->plane)
        for (Rect &r : plane)
            r = fn(r);
    for (Rect &r : s->dontCare)
        r = fn(r);
    for (Rect &r : s->inverted)
        r = fn(r);
}

Sheet ExpectedSheet(const Row &r, bool backPage)
{
    const Marks m = MarksFor(r, backPage);
    Sheet s;
    s.width = Aligned(RasterExtent(r.paper.w));
    s.height = Aligned(RasterExtent(r.paper.h));
    s.plane[0] = m.black;
    s.plane[1] = m.red;
    if (m.band.x1 > m.band.x0)
        s.dontCare.push_back(m.band);
    if (r.negative)
        s.inverted.push_back({0, 0, RasterExtent(r.paper.w), RasterExtent(r.paper.h)});
    if (backPage && r.backTurned) {
        const unsigned W = s.width, H = s.height;
        ForEachRect(&s, [&](const Rect &rc) { return HalfTurn(rc, W, H); });
    }
    if (r.mirror) {
        const unsigned W = s.width;
        ForEachRect(&s, [&](const Rect &rc) { return Flip(rc, W); });
    }
    if (r.turned) {
        const unsigned H = s.height;
        ForEachRect(&s, [&](const Rect &rc) { return QuarterTurn(rc, H); });
        std::swap(s.width, s.height);
    }
    return s;
}

bool Black(const KvgdiPage &p, unsigned x, unsigned y)
{
    return (p.bitmap[(size_t)y * p.bytesPerLine + x / 8] >> (7 - x % 8)) & 1;
}

// Compares plane `plane` of the decoded page with the sheet; names the first
// pixels that differ and says which mark they belong to.
void ExpectPlane(const KvgdiPage &p, const Sheet &s, unsigned plane, const std::string &what)
{
    const unsigned top = plane * s.height;
    size_t wrong = 0;
    std::ostringstream first;
    for (unsigned y = 0; y < s.height; ++y) {
        for (unsigned x = 0; x < s.width; ++x) {
            bool skip = false;
            for (const Rect &rc : s.dontCare)
                skip = skip || InRect(rc, x, y);
            if (skip)
                continue;
            bool want = false;
            for (const Rect &rc : s.plane[plane])
                want = want || InRect(rc, x, y);
            if (plane == 0) {
                bool inverted = false, red = false;
                for (const Rect &rc : s.inverted)
                    inverted = inverted || InRect(rc, x, y);
                for (const Rect &rc : s.plane[1])
                    red = red || InRect(rc, x, y);
                if (inverted && !red)
                    want = !want;
            }
            if (Black(p, x, top + y) == want)
                continue;
            if (wrong < 5)
                first << " (" << x << ", " << y << ") " << (want ? "white, want black;" : "black, want white;");
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u) << what << ": " << wrong << " pixels off;" << first.str();
}

// ---------------------------------------------------------------------------
// Running the jobs
// ---------------------------------------------------------------------------

struct Outcome {
    RunResult run;
    KvgdiStream stream;
};

Outcome RunRow(const Row &r)
{
    static unsigned counter = 0;
    ++counter;
    Outcome o;
    TempDir dir;
    const std::string queue = "kvmarks-" + std::to_string(getpid()) + "-" + std::to_string(counter);
    ScopedCapabilityFile cap(queue, 0, 0);
    const std::string ppd = dir.File("printer.ppd");
    WriteFileText(ppd, MakePpdText({"*DriverFeature: \"" + std::to_string(r.feature) + "\""}));
    std::vector<RasterPage> pages = {MakeRasterPage(r, false)};
    if (r.duplex)
        pages.push_back(MakeRasterPage(r, true));
    const std::string raster = dir.File("marks.ras");
    EXPECT_TRUE(WriteRaster(raster, pages));

    RunOptions ro;
    ro.args = FilterArgs(queue, std::to_string(900 + counter), "", "1", "marks");
    ro.args.push_back(raster);
    ro.env = FilterSanitizerEnv();
    ro.env["PPD"] = ppd;
    o.run = RunFilter(ro);
    o.stream = DecodeJob(o.run.out);
    // KV_MARKS_KEEP=<folder> keeps every job's stream for a look with
    // kvgdi-inspect --out-dir.
    if (const char *keep = getenv("KV_MARKS_KEEP"))
        WriteFileBytes(std::string(keep) + "/" + r.name + ".prn", o.run.out);
    return o;
}

const Outcome &RowOutcome(const Row &r)
{
    static std::map<std::string, Outcome> done;
    auto it = done.find(r.name);
    if (it == done.end())
        it = done.emplace(r.name, RunRow(r)).first;
    return it->second;
}

// Share of black pixels of plane line `y` between x0 and x1.
double LineInk(const KvgdiPage &p, unsigned y, unsigned x0, unsigned x1)
{
    unsigned n = 0;
    for (unsigned x = x0; x < x1; ++x)
        n += Black(p, x, y);
    return (double)n / (x1 - x0);
}

class PageMarks : public ::testing::TestWithParam<Row> {};

TEST_P(PageMarks, LandWhereTheSheetPutsThem)
{
    const Row &r = GetParam();
    const Outcome &o = RowOutcome(r);
    ASSERT_EQ(o.run.exitCode, 0) << o.run.err.substr(0, 3000);
    ASSERT_TRUE(o.stream.bOk) << o.stream.error << " at offset " << o.stream.errorOffset;
    ASSERT_EQ(o.stream.pages.size(), r.duplex ? 2u : 1u);

    for (size_t k = 0; k < o.stream.pages.size(); ++k) {
        // A duplex sheet reaches the printer back side first.
        const bool backPage = r.duplex && k == 0;
        SCOPED_TRACE(backPage ? "back side" : "front side");
        const KvgdiPage &p = o.stream.pages[k];
        const Sheet s = ExpectedSheet(r, backPage);
        EXPECT_EQ(p.header.paper_type, r.paper.code + (r.turned ? 128 : 0));
        EXPECT_EQ(p.header.Colors, r.planes);
        ASSERT_EQ(p.header.Bits, 1);
        ASSERT_EQ(p.header.page_width, s.width) << "a plane is " << s.width << " x " << s.height;
        ASSERT_EQ(p.header.page_height, s.height * r.planes) << "a plane is " << s.width << " x " << s.height;
        EXPECT_TRUE(p.bSizeFits) << p.sizeNote;
        for (unsigned plane = 0; plane < r.planes; ++plane)
            ExpectPlane(p, s, plane, plane == 0 ? "black plane" : "red plane");

        if (r.band) {
            // The mid-gray band prints screened right down to the bottom of
            // the black plane: its last line is no solid bar, and the red
            // plane's first line holds nothing of it.
            const Rect band = s.dontCare.at(0);
            ASSERT_FALSE(r.turned) << "the band checks read an upright page";
            const unsigned x0 = band.x0 + 8, x1 = band.x1 - 8;
            const double middle = LineInk(p, (band.y0 + band.y1) / 2, x0, x1);
            const double last = LineInk(p, band.y1 - 1, x0, x1);
            EXPECT_GT(middle, 0.02) << "the band does not print";
            EXPECT_LT(middle, 0.9) << "the band prints solid";
            EXPECT_LT(last, 0.9) << "the band's last line prints as a solid bar";
            EXPECT_LT(last, middle + 0.25) << "the band's last line is far darker than its middle";
            EXPECT_EQ(LineInk(p, s.height, 0, s.width), 0.0) << "the red plane's first line has ink";
        }
    }
}

// The turned page on the A3 engine carries exactly the bits of the same page
// on a printer without it, turned clockwise plane by plane: the turned
// plane's pixel (x, y) is the upright plane's pixel (y, H - 1 - x).
TEST(PageMarksTwins, TurnedPageIsTheUprightPageTurned)
{
    size_t pairs = 0;
    for (const Row &r : kRows) {
        if (!r.twin)
            continue;
        SCOPED_TRACE(std::string(r.name) + " against " + r.twin);
        const Row *twin = FindRow(r.twin);
        ASSERT_NE(twin, nullptr);
        const Outcome &a = RowOutcome(r);
        const Outcome &b = RowOutcome(*twin);
        ASSERT_TRUE(a.stream.bOk && b.stream.bOk);
        ASSERT_EQ(a.stream.pages.size(), 1u);
        ASSERT_EQ(b.stream.pages.size(), 1u);
        const KvgdiPage &turned = a.stream.pages[0];
        const KvgdiPage &upright = b.stream.pages[0];
        EXPECT_EQ(TurnedPlanesDiffer(turned, upright), "");
        EXPECT_GT(CountSetBits(upright.bitmap), 10000u) << "the pages are nearly blank";
        ++pairs;
    }
    EXPECT_EQ(pairs, 3u);
}

std::string RowName(const ::testing::TestParamInfo<Row> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Sheets, PageMarks, ::testing::ValuesIn(kRows), RowName);

} // namespace

// Every edge of the printable area reaches the paper: a sweep over every
// paper size of both printer models, both ways a raster comes, several
// resolutions and one and two planes.
//
// Each raster carries a frame one pixel (at 600 dpi) wide on the printable
// area's edges and a filled square in each corner, 6 to 30 points in from the
// printable corner. The raster comes either as ghostscript's cups device
// writes it without margins (full-bleed: the whole paper, PageSize x dpi / 72
// pixels rounded, imaging box 0 0 w h), or as libcups sizes it from the PPD's
// imageable area (the paper less 12 points on every side, rounded, imaging
// box 12 12 w-12 h-12). Both describe the same sheet: a raster pixel is a
// patch of the paper, known in points from the paper's corner.
//
// What the printer must get, stated from the sheet: its page starts at the
// printable area's top left corner (12 points in from the paper's edges), at
// a resolution the printer has (600 dpi; 1200 dpi for rasters above 600 dpi
// on a printer that has 1200 dpi), and is the printable area rounded to the
// nearest pixel and then up to 32 pixels, white beyond the printable area. A
// patch of the paper at p points from the printable corner lands at pixel
// p x dpi / 72; every mark must be found there within one pixel, on each
// plane it belongs to, and be absent from the other plane. The A3 engine
// takes A4, A5, Letter, B5, Statement, Postcard and 16K turned clockwise: the
// upright page's pixel (x, y) is then the sent page's pixel (H - 1 - y, x),
// H being the upright page's height.
//
// A page of another size than the printer takes is fitted: the whole of its
// printable area goes into the printable area it is placed in, scaled by one
// factor, as large as fits within a percent.
//
// The pages are decoded with JBIG-KIT's decoder through the inspector library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <cups/raster.h>

#include "driver_checks.h"
#include "kvgdi_stream.h"
#include "test_papers.h"
#include "test_support.h"
#include "job_control.h"

using namespace kvtest;

namespace {

constexpr double kMarginPt = 12;
constexpr double kBoxNearPt = 6, kBoxFarPt = 30; // box edges from the printable corner

enum class Style { kFullBleed, kImageable };

struct Model {
    const char *name;
    const char *ppd;     // in ppd/
    unsigned char cap1;  // capability byte 1 (0x20: prints 1200 dpi)
    bool a3Engine;
    std::vector<const char *> papers;
};

const Model kModels[] = {
    {"A4model", "kestrel-kv-m600.ppd", 0x00, false,
     {"Letter", "Legal", "A4", "A5", "B5", "B6", "A6", "Legal13", "Postcard", "Statement", "16K"}},
    {"A3model", "kestrel-kv-t3200.ppd", 0x20, true,
     {"Letter", "Legal", "Tabloid", "A3", "A4", "A5", "B4", "B5", "B6", "A6", "Legal13", "Postcard", "Statement",
      "8K", "16K"}},
};

// The resolution the printer prints a raster of `dpi` at.
unsigned PrintedDpi(const Model &m, unsigned dpi) { return (m.cap1 & 0x20) && dpi > 600 ? 1200 : 600; }

long Round(double v) { return std::lround(v); }

// ---------------------------------------------------------------------------
// The raster: marks in raster pixels, written line by line
// ---------------------------------------------------------------------------

struct PixRect {
    long x0, y0, x1, y1; // [x0, x1) x [y0, y1), raster pixels
    int plane;           // 0: black, 1: red
};

struct RasterSpec {
    double w, h;  // paper, points
    unsigned dpi;
    Style style;
    unsigned planes;
    double framePt = 0; // width of the frame's lines; 0: one pixel at 600 dpi
};

// Raster pixel of a position in points from the printable corner.
long ToRaster(const RasterSpec &r, double pt)
{
    const double fromPaper = r.style == Style::kFullBleed ? pt + kMarginPt : pt;
    return Round(fromPaper * r.dpi / 72.0);
}

long RasterWidth(const RasterSpec &r)
{
    return Round((r.style == Style::kFullBleed ? r.w : r.w - 2 * kMarginPt) * r.dpi / 72.0);
}
long RasterHeight(const RasterSpec &r)
{
    return Round((r.style == Style::kFullBleed ? r.h : r.h - 2 * kMarginPt) * r.dpi / 72.0);
}

// The frame: lines along the printable area's edges, of the raster pixels
// whose larger part lies inside it, one pixel at 600 dpi wide (one raster
// pixel at 600 dpi and below, two at 1000 and 1200 dpi, so that a raster
// reduced to 600 dpi still has a line there), or framePt wide; the corner boxes; on two planes the top left and bottom right boxes
// are red.
std::vector<PixRect> Marks(const RasterSpec &r)
{
    const double pw = r.w - 2 * kMarginPt, ph = r.h - 2 * kMarginPt;
    const long L = ToRaster(r, 0), T = ToRaster(r, 0);
    const long t = r.framePt > 0 ? Round(r.framePt * r.dpi / 72.0) : std::max(1L, Round(r.dpi / 600.0));
    const long R = ToRaster(r, pw) - t, B = ToRaster(r, ph) - t;
    std::vector<PixRect> m = {{L, T, R + t, T + t, 0},
                              {L, B, R + t, B + t, 0},
                              {L, T, L + t, B + t, 0},
                              {R, T, R + t, B + t, 0}};
    const int red = r.planes == 2 ? 1 : 0;
    auto box = [&](double x0, double y0, int plane) {
        m.push_back({ToRaster(r, x0), ToRaster(r, y0), ToRaster(r, x0 + kBoxFarPt - kBoxNearPt),
                     ToRaster(r, y0 + kBoxFarPt - kBoxNearPt), plane});
    };
    box(kBoxNearPt, kBoxNearPt, red);                          // top left
    box(pw - kBoxFarPt, kBoxNearPt, 0);                        // top right
    box(kBoxNearPt, ph - kBoxFarPt, 0);                        // bottom left
    box(pw - kBoxFarPt, ph - kBoxFarPt, red);                  // bottom right
    return m;
}

cups_page_header2_t RasterHeader(const RasterSpec &r)
{
    const unsigned bpp = r.planes == 2 ? 24 : 8;
    cups_page_header2_t h = MakeHeader((unsigned)RasterWidth(r), (unsigned)RasterHeight(r), bpp, r.dpi,
                                       (float)r.w, (float)r.h);
    if (r.planes == 1)
        SetHeaderNumber(h.cupsColorSpace, CUPS_CSPACE_SW);
    if (r.style == Style::kImageable) {
        h.ImagingBoundingBox[0] = h.ImagingBoundingBox[1] = 12;
        h.ImagingBoundingBox[2] = (unsigned)r.w - 12;
        h.ImagingBoundingBox[3] = (unsigned)r.h - 12;
        h.Margins[0] = h.Margins[1] = 12;
    } else {
        h.ImagingBoundingBox[0] = h.ImagingBoundingBox[1] = 0;
        h.ImagingBoundingBox[2] = (unsigned)r.w;
        h.ImagingBoundingBox[3] = (unsigned)r.h;
    }
    for (int i = 0; i < 4; ++i)
        h.cupsImagingBBox[i] = (float)h.ImagingBoundingBox[i];
    h.cupsInteger[4] = r.planes == 2 ? 1 : 0;
    h.MediaPosition = 1;
    h.cupsCompression = 2; // density 3, the neutral curve
    return h;
}

// Writes the pages line by line into a compressed raster (a 1200-dpi A3
// page is mostly white and never held whole).
bool WriteMarkedRaster(const std::string &path, const std::vector<RasterSpec> &pages)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
    bool ok = ras != nullptr;
    for (const RasterSpec &r : pages) {
        if (!ok)
            break;
        cups_page_header2_t h = RasterHeader(r);
        ok = cupsRasterWriteHeader2(ras, &h) != 0;
        const std::vector<PixRect> marks = Marks(r);
        const unsigned px = h.cupsBitsPerPixel / 8;
        std::vector<unsigned char> line(h.cupsBytesPerLine);
        for (long y = 0; ok && y < (long)h.cupsHeight; ++y) {
            std::fill(line.begin(), line.end(), 0xFF);
            for (const PixRect &m : marks) {
                if (y < m.y0 || y >= m.y1)
                    continue;
                for (long x = std::max(0L, m.x0); x < std::min<long>(m.x1, h.cupsWidth); ++x) {
                    unsigned char *q = line.data() + (size_t)x * px;
                    if (px == 3) {
                        // Pure red on the red plane, pure black otherwise.
                        q[0] = m.plane == 1 ? 255 : 0;
                        q[1] = 0;
                        q[2] = 0;
                    } else {
                        q[0] = 0;
                    }
                }
            }
            ok = cupsRasterWritePixels(ras, line.data(), h.cupsBytesPerLine) == h.cupsBytesPerLine;
        }
    }
    if (ras)
        cupsRasterClose(ras);
    close(fd);
    return ok;
}

// ---------------------------------------------------------------------------
// The printed page
// ---------------------------------------------------------------------------

// A decoded page seen upright, plane by plane.
struct UprightPage {
    const KvgdiPage *page = nullptr;
    bool turned = false;
    unsigned width = 0, height = 0; // upright plane size
    unsigned planes = 1;

    bool Black(unsigned plane, long x, long y) const
    {
        if (x < 0 || y < 0 || x >= (long)width || y >= (long)height)
            return false;
        long px = x, py = y;
        if (turned) {
            px = (long)height - 1 - y;
            py = x;
        }
        const size_t row = (size_t)plane * (page->lines / planes) + (size_t)py;
        return (page->bitmap[row * page->bytesPerLine + (size_t)px / 8] >> (7 - px % 8)) & 1;
    }
    // Black pixels in [x0, x1) x [y0, y1).
    size_t Ink(unsigned plane, long x0, long y0, long x1, long y1) const
    {
        size_t n = 0;
        for (long y = std::max(0L, y0); y < std::min<long>(y1, height); ++y)
            for (long x = std::max(0L, x0); x < std::min<long>(x1, width); ++x)
                n += Black(plane, x, y);
        return n;
    }
};

// A mark where it must land on the upright page, in printed pixels (real
// numbers: a raster pixel may cover part of a printed one).
struct Landing {
    double x0, y0, x1, y1;
    int plane;
};

// The raster pixel span [i, j) as printed pixels: its place on the paper in
// points, less the margin, times the printed resolution, times the fit.
Landing Land(const RasterSpec &r, const PixRect &m, unsigned printedDpi, double fit)
{
    const double off = r.style == Style::kFullBleed ? kMarginPt : 0;
    auto at = [&](long px) { return ((double)px * 72.0 / r.dpi - off) * printedDpi / 72.0 * fit; };
    return {at(m.x0), at(m.y0), at(m.x1), at(m.y1), m.plane};
}

// Checks one mark on both planes. A line (one raster pixel thin) must show
// ink within one pixel of its place along its length: on every line across
// it when nothing was resampled, on a fifth of them at least when a thin
// line was resampled to part of a printed pixel (its screened gray). A box
// must be black inside (two pixels in from its edges) and leave a ring of
// two to five pixels around it white, except where another mark lies.
void ExpectMark(const UprightPage &pg, const Landing &m, bool resampled, const std::vector<Landing> &all,
                std::ostringstream *fail)
{
    const long ix0 = (long)std::floor(m.x0), iy0 = (long)std::floor(m.y0);
    const long ix1 = (long)std::ceil(m.x1), iy1 = (long)std::ceil(m.y1);
    const bool vertical = m.x1 - m.x0 < 3, horizontal = m.y1 - m.y0 < 3;
    for (unsigned plane = 0; plane < pg.planes; ++plane) {
        const bool here = (int)plane == m.plane;
        if (vertical || horizontal) {
            // Along the line, away from its ends (the corners belong to two
            // lines).
            const long a = vertical ? iy0 + 4 : ix0 + 4, b = vertical ? iy1 - 4 : ix1 - 4;
            size_t hit = 0, total = 0;
            for (long t = a; t < b; ++t, ++total) {
                const bool ink = vertical ? pg.Ink(plane, ix0 - 1, t, ix1 + 1, t + 1) > 0
                                          : pg.Ink(plane, t, iy0 - 1, t + 1, iy1 + 1) > 0;
                hit += ink;
            }
            if (!total)
                continue;
            const double share = (double)hit / (double)total;
            if (here && share < (resampled ? 0.2 : 1.0))
                *fail << " line [" << m.x0 << ", " << m.x1 << ") x [" << m.y0 << ", " << m.y1 << ") plane " << plane
                      << ": ink on " << hit << " of " << total << " places;";
            if (!here && hit > 0)
                *fail << " line [" << m.x0 << ", " << m.x1 << ") x [" << m.y0 << ", " << m.y1 << ") on plane "
                      << plane << ", where it does not belong (" << hit << " places);";
            continue;
        }
        const size_t area = (size_t)std::max(0L, ix1 - ix0 - 4) * (size_t)std::max(0L, iy1 - iy0 - 4);
        const size_t inside = pg.Ink(plane, ix0 + 2, iy0 + 2, ix1 - 2, iy1 - 2);
        if (here) {
            // Full black stays full black through every scaling path.
            if (inside != area)
                *fail << " box [" << m.x0 << ", " << m.x1 << ") x [" << m.y0 << ", " << m.y1 << ") plane " << plane
                      << ": " << inside << " of " << area << " pixels black inside;";
            // The ring around the box: white, but for the frame's lines.
            size_t ringInk = 0;
            for (long y = iy0 - 5; y < iy1 + 5; ++y)
                for (long x = ix0 - 5; x < ix1 + 5; ++x) {
                    if (x >= ix0 - 1 && x < ix1 + 1 && y >= iy0 - 1 && y < iy1 + 1)
                        continue;
                    bool other = false;
                    for (const Landing &o : all)
                        other = other || (&o != &m && x >= std::floor(o.x0) - 2 && x < std::ceil(o.x1) + 2 &&
                                          y >= std::floor(o.y0) - 2 && y < std::ceil(o.y1) + 2);
                    if (!other)
                        ringInk += pg.Black(plane, x, y);
                }
            if (ringInk)
                *fail << " box [" << m.x0 << ", " << m.x1 << ") x [" << m.y0 << ", " << m.y1 << ") plane " << plane
                      << ": " << ringInk << " black pixels in the white ring around it;";
        } else if (inside) {
            *fail << " box [" << m.x0 << ", " << m.x1 << ") x [" << m.y0 << ", " << m.y1 << ") has " << inside
                  << " black pixels on plane " << plane << ", where it does not belong;";
        }
    }
}

struct Job {
    RunResult run;
    KvgdiStream stream;
};

Job RunJob(const Model &m, const std::string &raster, const std::string &tag)
{
    static unsigned counter = 0;
    ++counter;
    Job job;
    const std::string queue = "kvedges-" + std::to_string(getpid()) + "-" + std::to_string(counter);
    ScopedCapabilityFile cap(queue, 0, m.cap1);
    RunOptions ro;
    ro.args = FilterArgs(queue, std::to_string(700 + counter), "", "1", tag);
    ro.args.push_back(raster);
    ro.env = FilterSanitizerEnv();
    ro.env["PPD"] = std::string(KV_PPD_BUILD_DIR) + "/" + m.ppd;
    job.run = RunFilter(ro);
    job.stream = DecodeJob(job.run.out);
    if (const char *keep = getenv("KV_EDGES_KEEP"))
        WriteFileBytes(std::string(keep) + "/" + std::to_string(counter) + ".prn", job.run.out);
    return job;
}

// Checks every mark of raster page `r` on printed page `p`; `fit` is the
// scale the page was fitted with (1 when it needs none), `area` the
// printable area the page was placed in, in points.
std::string CheckPage(const KvgdiPage &p, const RasterSpec &r, unsigned printedDpi, bool turned, double fit,
                      double areaW, double areaH)
{
    std::ostringstream fail;
    UprightPage pg;
    pg.page = &p;
    pg.turned = turned;
    pg.planes = r.planes;
    const unsigned wantW = PrintableAligned((unsigned)(areaW + 24), printedDpi);
    const unsigned wantH = PrintableAligned((unsigned)(areaH + 24), printedDpi);
    pg.width = turned ? p.header.page_height / r.planes : p.header.page_width;
    pg.height = turned ? p.header.page_width : p.header.page_height / r.planes;
    if (p.header.Colors != r.planes || p.header.Bits != 1 || pg.width != wantW || pg.height != wantH) {
        fail << " page " << pg.width << " x " << pg.height << " upright, " << (int)p.header.Colors
             << " planes; want " << wantW << " x " << wantH << ", " << r.planes;
        return fail.str();
    }
    std::vector<Landing> all;
    for (const PixRect &m : Marks(r))
        all.push_back(Land(r, m, printedDpi, fit));
    const bool resampled = r.dpi != printedDpi || fit != 1.0;
    for (const Landing &l : all)
        ExpectMark(pg, l, resampled, all, &fail);
    // Beyond the printable area (two pixels past its edge) the page is white.
    const long edgeX = Round(areaW * printedDpi / 72.0) + 2, edgeY = Round(areaH * printedDpi / 72.0) + 2;
    for (unsigned plane = 0; plane < r.planes; ++plane) {
        const size_t right = pg.Ink(plane, edgeX, 0, pg.width, pg.height);
        const size_t below = pg.Ink(plane, 0, edgeY, pg.width, pg.height);
        if (right || below)
            fail << " plane " << plane << ": " << right << " black pixels right of the printable area, " << below
                 << " below it;";
    }
    return fail.str();
}

std::string StyleName(Style s) { return s == Style::kFullBleed ? "full-bleed" : "imageable"; }

// ---------------------------------------------------------------------------
// The sweep
// ---------------------------------------------------------------------------

// The rounds of the sweep: every paper of both models in each. At 300 and
// 600 dpi every raster style with one and two planes; the large rasters
// (1000 and 1200 dpi, printed at 1200 dpi on the A3 model) in one style
// each, the odd resolution full-bleed (its 12-point margin is no whole
// pixel) and 1200 dpi as the imageable area, to keep the sweep's time to a
// few minutes. Two planes on the A3 model only, the black and red printer;
// its two-plane pages carry the black plane's marks as well.
struct SweepRound {
    unsigned dpi;
    Style style;
    bool onePlane, twoPlanes; // on the A3 model; the A4 model prints one plane
};
const SweepRound kRounds[] = {
    {300, Style::kFullBleed, true, true}, {300, Style::kImageable, true, true},
    {600, Style::kFullBleed, true, true}, {600, Style::kImageable, true, true},
    {1000, Style::kFullBleed, false, true}, {1200, Style::kImageable, false, true},
};

TEST(PrintableEdges, EveryPaperResolutionAndPlaneOfBothModels)
{
    TempDir dir;
    size_t jobs = 0;
    for (const SweepRound &round : kRounds)
        for (unsigned planes = 1; planes <= 2; ++planes) {
            // One raster file per paper, written once and printed on each
            // model that offers the paper.
            std::map<std::string, std::string> rasters;
            for (const Model &m : kModels) {
                if (m.a3Engine ? !(planes == 1 ? round.onePlane : round.twoPlanes) : planes != 1)
                    continue;
                for (const char *name : m.papers) {
                    const TestPaper &paper = TestPaperNamed(name);
                    const RasterSpec r = {(double)paper.w, (double)paper.h, round.dpi, round.style, planes};
                    const std::string label = std::string(m.name) + " " + name + " " + StyleName(round.style) +
                                              " " + std::to_string(round.dpi) + " dpi " + std::to_string(planes) +
                                              (planes == 1 ? " plane" : " planes");
                    SCOPED_TRACE(label);
                    std::string &file = rasters[name];
                    if (file.empty()) {
                        file = dir.File(std::string(name) + ".ras");
                        ASSERT_TRUE(WriteMarkedRaster(file, {r}));
                    }
                    // One job; a failing job leaves the sweep going on.
                    [&]() {
                        const Job job = RunJob(m, file, label);
                        ++jobs;
                        ASSERT_EQ(job.run.exitCode, 0) << job.run.err.substr(0, 2000);
                        ASSERT_TRUE(job.stream.bOk) << job.stream.error;
                        ASSERT_EQ(job.stream.pages.size(), 1u) << job.run.err.substr(0, 2000);
                        const unsigned printed = PrintedDpi(m, round.dpi);
                        EXPECT_EQ(job.stream.resolution, printed);
                        const KvgdiPage &p = job.stream.pages[0];
                        const bool turned = m.a3Engine && paper.turnedOnA3;
                        EXPECT_EQ(p.header.paper_type, paper.code + (turned ? 128 : 0));
                        EXPECT_TRUE(p.bSizeFits) << p.sizeNote;
                        EXPECT_EQ(CheckPage(p, r, printed, turned, 1.0, paper.w - 24.0, paper.h - 24.0), "");
                    }();
                }
            }
            for (const auto &entry : rasters)
                unlink(entry.second.c_str());
        }
    // 6 rounds of the A4 model's 11 papers; the A3 model's 15 in 4 rounds
    // with one plane and 6 with two.
    EXPECT_EQ(jobs, 6u * 11u + 10u * 15u);
}

// Pages the printer has no paper for are fitted into the printable area
// they are placed in, whole: the frame's four lines are all on the page, the
// page keeps its shape, and it is as large as fits within a percent. The
// scale is found on the page (its frame's right line) and the marks are
// checked at that scale. The frame's lines are 3 points wide here, so that
// they stay solid when the page is reduced.
struct FitCase {
    const char *name;
    const Model *model;
    std::vector<RasterSpec> pages; // the job
    double areaW, areaH;           // the printable area the last page goes into, points
};

TEST(PrintableEdges, FittedPageKeepsAllOfItself)
{
    const Model &a4 = kModels[0], &a3 = kModels[1];
    const FitCase kCases[] = {
        // Without the A3 engine every page prints on the first page's paper.
        {"A6 then Legal", &a4,
         {{297, 420, 600, Style::kImageable, 1, 3}, {612, 1008, 600, Style::kImageable, 1, 3}}, 273, 396},
        {"A6 then Legal, full-bleed", &a4,
         {{297, 420, 600, Style::kFullBleed, 1, 3}, {612, 1008, 600, Style::kFullBleed, 1, 3}}, 273, 396},
        // Larger than the A3 engine's largest paper (842 x 1224 points).
        {"custom 2000 x 1000", &a3, {{2000, 1000, 600, Style::kImageable, 1, 3}}, 818, 1200},
        {"custom 2000 x 1000, full-bleed, red and black", &a3, {{2000, 1000, 600, Style::kFullBleed, 2, 3}}, 818, 1200},
        {"custom 1000 x 2000 at 300 dpi", &a3, {{1000, 2000, 300, Style::kFullBleed, 1, 3}}, 818, 1200},
    };
    TempDir dir;
    for (const FitCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File("fit.ras");
        ASSERT_TRUE(WriteMarkedRaster(file, c.pages));
        const Job job = RunJob(*c.model, file, c.name);
        ASSERT_EQ(job.run.exitCode, 0) << job.run.err.substr(0, 2000);
        ASSERT_TRUE(job.stream.bOk) << job.stream.error;
        ASSERT_EQ(job.stream.pages.size(), c.pages.size()) << job.run.err;
        const RasterSpec &r = c.pages.back();
        const KvgdiPage &p = job.stream.pages.back();
        const unsigned dpi = PrintedDpi(*c.model, r.dpi);
        // The scale that fills the area on the binding side.
        const double best = std::min(c.areaW / (r.w - 24), c.areaH / (r.h - 24));
        // The frame's right line, found on the page: the last column with
        // ink in the middle of the page's height.
        UprightPage pg;
        pg.page = &p;
        pg.planes = r.planes;
        pg.width = p.header.page_width;
        pg.height = p.header.page_height / r.planes;
        const long midY = Round((r.h - 24) * best * dpi / 72.0 / 2);
        long right = -1;
        for (long x = 0; x < (long)pg.width; ++x)
            if (pg.Ink(0, x, midY - 8, x + 1, midY + 8) > 8)
                right = x;
        ASSERT_GT(right, 0) << "no frame found";
        const double fit = (double)(right + 1) / ((r.w - 24) * dpi / 72.0);
        EXPECT_LE(fit, best + 0.002) << "the page is larger than its area";
        EXPECT_GE(fit, best - 0.0125) << "the page is far smaller than its area";
        EXPECT_EQ(CheckPage(p, r, dpi, false, fit, c.areaW, c.areaH), "");
    }
}

} // namespace

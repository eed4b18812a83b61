// The filter on rasters made by real CUPS raster producers from a real PDF
// (the shipped sample document):
//  - ghostscript's cups device at 1, 8 and 24 bits and 300, 600 and 1200 dpi:
//    the pages decode to the printable area of their paper at the printer's
//    resolution, carry the paper code of the paper table, and look like a
//    reference rendering of the same page;
//  - CUPS's own filter chain (cupsfilter with the shipped PPDs) with print
//    options: the options reach the raster header and from there the job
//    header and the page headers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver_checks.h"
#include "external_tools.h"
#include "job_control.h"
#include "kv_types.h"
#include "printer_features.h"
#include "test_papers.h"
#include "test_support.h"

using namespace kvtest;

namespace {

const std::string kSampleSource = std::string(KV_SOURCE_DIR) + "/samples/sample.ps";
const std::string kA4Ppd = std::string(KV_PPD_BUILD_DIR) + "/kestrel-kv-m600.ppd";
const std::string kA3Ppd = std::string(KV_PPD_BUILD_DIR) + "/kestrel-kv-t3200.ppd";

// A4 at 600 dpi prints 4768 x 6848 pixels: the printable 571 x 818 points
// are 4758.3 x 6816.7 pixels, 4758 x 6817 to the nearest as libcups sizes the
// raster, rounded up to multiples of 32.
static_assert(((((595 - 24) * 600 + 36) / 72) + 31) / 32 * 32 == 4768);
static_assert(((((842 - 24) * 600 + 36) / 72) + 31) / 32 * 32 == 6848);

// One PDF of the sample for the whole program, made with ghostscript's
// PDF writer the way an application would hand it to CUPS.
class RealProducer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        pdf_ = dir_->File("sample.pdf");
        if (!ProgramAvailable("gs")) {
            why_ = "ghostscript (gs) is not installed; scripts/setup.sh installs it";
            return;
        }
        CommandResult r = RunCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                      "-sOutputFile=" + pdf_, kSampleSource});
        if (r.exitCode != 0)
            why_ = "ghostscript could not turn the sample into a PDF: " + r.err;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!why_.empty())
            GTEST_FAIL() << why_;
    }

    static TempDir *dir_;
    static std::string pdf_;
    static std::string why_;
};
TempDir *RealProducer::dir_ = nullptr;
std::string RealProducer::pdf_;
std::string RealProducer::why_;

std::string UniqueQueue(const std::string &what)
{
    return "kvprod-" + std::to_string(getpid()) + "-" + what;
}

// Runs the filter on a raster file with a PPD, as the scheduler does.
RunResult RunOnRaster(const std::string &queue, const std::string &ppd, const std::string &raster,
                      const std::string &options, const std::string &copies = "1")
{
    RunOptions run;
    run.args = FilterArgs(queue, "42", options, copies, "sample.pdf");
    run.args.push_back(raster);
    run.env = FilterSanitizerEnv();
    run.env["PPD"] = ppd;
    return RunFilter(run);
}

// ---------------------------------------------------------------------------
// ghostscript's cups device

struct GsCase {
    const char *name;
    unsigned bitsPerColor;
    unsigned colorSpace;   // CUPS_CSPACE_*
    unsigned dpi;
    const char *paper;     // ghostscript paper name, or null for the custom size
    unsigned paperW, paperH; // points, as the raster header carries them
    bool printer1200;      // the printer reports 1200 dpi (CAP1_1200)
    unsigned pages;        // pages 1..pages of the sample
    int paperCode;         // expected paper code of the page header
    std::vector<std::string> extra; // more ghostscript options
};

const GsCase kGsCases[] = {
    {"Bits1K_300_A4", 1, CUPS_CSPACE_K, 300, "a4", 595, 842, false, 2, 2, {}},
    {"Bits1W_600_Letter", 1, CUPS_CSPACE_W, 600, "letter", 612, 792, false, 1, 15, {}},
    {"Bits1K_1200_A6_PrintedAt600", 1, CUPS_CSPACE_K, 1200, "a6", 297, 420, false, 1, 4, {}},
    {"Bits8W_300_Letter", 8, CUPS_CSPACE_W, 300, "letter", 612, 792, false, 1, 15, {}},
    {"Bits8SW_600_A4", 8, CUPS_CSPACE_SW, 600, "a4", 595, 842, false, 2, 2, {}},
    {"Bits8W_1200_A6_PrintedAt1200", 8, CUPS_CSPACE_W, 1200, "a6", 297, 420, true, 1, 4, {}},
    {"Bits24RGB_300_A5", 8, CUPS_CSPACE_RGB, 300, "a5", 420, 595, false, 1, 3, {}},
    {"Bits24SRGB_600_A4", 8, CUPS_CSPACE_SRGB, 600, "a4", 595, 842, false, 1, 2, {}},
    {"Bits24RGB_1200_Custom_PrintedAt600", 8, CUPS_CSPACE_RGB, 1200, nullptr, 216, 360, false, 1, 96, {}},
    {"Bits24RGB_1200_Custom_PrintedAt1200", 8, CUPS_CSPACE_RGB, 1200, nullptr, 216, 360, true, 1, 96, {}},
};

void PrintTo(const GsCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<std::string> PaperArgs(const GsCase &c)
{
    std::vector<std::string> a;
    if (c.paper)
        a.push_back(std::string("-sPAPERSIZE=") + c.paper);
    else {
        a.push_back("-dDEVICEWIDTHPOINTS=" + std::to_string(c.paperW));
        a.push_back("-dDEVICEHEIGHTPOINTS=" + std::to_string(c.paperH));
    }
    a.push_back("-dFIXEDMEDIA");
    a.push_back("-dPDFFitPage");
    return a;
}

class GhostscriptRaster : public RealProducer, public ::testing::WithParamInterface<GsCase> {};

TEST_P(GhostscriptRaster, PagesDecodeToThePrintableAreaAndMatchTheDocument)
{
    const GsCase &c = GetParam();
    TempDir work;
    const std::string raster = work.File("job.ras");

    std::vector<std::string> gs = {"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=cups",
                                   "-dcupsBitsPerColor=" + std::to_string(c.bitsPerColor),
                                   "-dcupsColorSpace=" + std::to_string(c.colorSpace),
                                   "-r" + std::to_string(c.dpi), "-dFirstPage=1",
                                   // the neutral density curve, the PPDs' default
                                   "-dcupsCompression=2",
                                   "-dLastPage=" + std::to_string(c.pages)};
    for (const std::string &a : PaperArgs(c))
        gs.push_back(a);
    for (const std::string &a : c.extra)
        gs.push_back(a);
    gs.push_back("-sOutputFile=" + raster);
    gs.push_back(pdf_);
    CommandResult rendered = RunCommand(gs);
    ASSERT_EQ(rendered.exitCode, 0) << rendered.err;

    // The raster is what the case asks for.
    std::vector<cups_page_header2_t> headers = ReadRasterHeaders(raster);
    ASSERT_EQ(headers.size(), c.pages);
    const unsigned bpp = c.colorSpace == CUPS_CSPACE_RGB || c.colorSpace == CUPS_CSPACE_SRGB ? 24 : c.bitsPerColor;
    EXPECT_EQ(headers[0].cupsBitsPerPixel, bpp);
    EXPECT_EQ(headers[0].cupsColorSpace, c.colorSpace);
    EXPECT_EQ(headers[0].HWResolution[0], c.dpi);
    ASSERT_EQ(headers[0].PageSize[0], c.paperW);
    ASSERT_EQ(headers[0].PageSize[1], c.paperH);

    const std::string queue = UniqueQueue(c.name);
    ScopedCapabilityFile caps(queue, 0, c.printer1200 ? CAP1_1200 : 0);
    RunResult run = RunOnRaster(queue, kA4Ppd, raster, "");
    ASSERT_EQ(run.exitCode, 0) << run.err.substr(0, 4000);
    EXPECT_EQ(run.err.find("ERROR:"), std::string::npos) << run.err.substr(0, 4000);

    KvgdiStream job = DecodeJob(run.out);
    ASSERT_TRUE(job.bOk) << job.error << " at " << job.errorOffset;
    EXPECT_TRUE(job.bHasHeader);
    EXPECT_TRUE(job.bHasTrailer);
    EXPECT_FALSE(job.bCancelled);
    ASSERT_EQ(job.pages.size(), c.pages);

    // Printed at 1200 dpi only when both the raster and the printer are.
    const unsigned outDpi = c.dpi == 1200 && c.printer1200 ? 1200 : 600;
    EXPECT_EQ(HeaderValue(job, "RESOLUTION"), std::to_string(outDpi));
    const unsigned width = PrintableAligned(c.paperW, outDpi);
    const unsigned height = PrintableAligned(c.paperH, outDpi);

    for (unsigned p = 0; p < c.pages; ++p) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        const KvgdiPage &page = job.pages[p];
        EXPECT_EQ(page.header.page_width, width);
        EXPECT_EQ(page.header.page_height, height);
        EXPECT_EQ(page.header.paper_type, c.paperCode);
        EXPECT_TRUE(page.bSizeFits) << page.sizeNote;
        EXPECT_EQ(page.header.Bits, 1);
        EXPECT_EQ(page.header.Colors, 1);
        EXPECT_EQ(page.header.CompMethod, 1) << "JBIG, first controller generation, no checksum";
        ASSERT_EQ(page.bitWidth, width);
        ASSERT_EQ(page.lines, height);
        EXPECT_EQ(page.blackDotsCounted, page.header.blackDots);

        // The page looks like the document: a reference rendering of the
        // same page at the printer's resolution, whose printable area starts
        // 12 points in from the paper's corner, has its ink in the same
        // places. A mirrored or shifted page does not.
        const std::string pgm = work.File("ref-" + std::to_string(p + 1) + ".pgm");
        std::vector<std::string> ref = {"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pgmraw",
                                        "-r" + std::to_string(outDpi), "-dFirstPage=" + std::to_string(p + 1),
                                        "-dLastPage=" + std::to_string(p + 1)};
        for (const std::string &a : PaperArgs(c))
            ref.push_back(a);
        ref.push_back("-sOutputFile=" + pgm);
        ref.push_back(pdf_);
        CommandResult refRun = RunCommand(ref);
        ASSERT_EQ(refRun.exitCode, 0) << refRun.err;
        GrayImage reference;
        ASSERT_TRUE(ReadPgm(pgm, &reference));
        const unsigned margin = 12 * outDpi / 72;
        const unsigned cell = outDpi * 2 / 25;
        const unsigned slack = outDpi / 15; // 1.7 mm: the crop centres on the padded raster
        const InkMatch match = BestInkMatch(page, reference, margin, margin, cell, slack + 8);
        const InkMatch mirrored = BestInkMatch(page, reference, margin, margin, cell, slack + 8, true);
        printf("[   INFO   ] page %u: r = %.3f at (%+d, %+d), mirrored r = %.3f\n", p + 1, match.r, match.dx,
               match.dy, mirrored.r);
        EXPECT_GT(match.r, 0.97);
        EXPECT_LE(std::abs(match.dx), (int)slack);
        EXPECT_LE(std::abs(match.dy), (int)slack);
        EXPECT_LT(mirrored.r, match.r - 0.3);
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, GhostscriptRaster, ::testing::ValuesIn(kGsCases),
                         [](const ::testing::TestParamInfo<GsCase> &info) { return std::string(info.param.name); });

// Print options given to ghostscript as raster header fields reach the job
// header and the page header.
TEST_F(RealProducer, GhostscriptHeaderFieldsReachTheJobStream)
{
    TempDir work;
    const std::string raster = work.File("job.ras");
    CommandResult rendered = RunCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=cups",
                                         "-dcupsBitsPerColor=8", "-dcupsColorSpace=0", "-r600", "-sPAPERSIZE=a4",
                                         "-dFIXEDMEDIA", "-dPDFFitPage", "-dFirstPage=3", "-dLastPage=3",
                                         "-dcupsInteger0=1", "-dcupsCompression=4", "-dcupsMediaType=2",
                                         "-dMediaPosition=2", "-dcupsInteger6=45", "-sOutputFile=" + raster, pdf_});
    ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
    RunResult run = RunOnRaster(UniqueQueue("fields"), kA4Ppd, raster, "");
    ASSERT_EQ(run.exitCode, 0);
    KvgdiStream job = DecodeJob(run.out);
    ASSERT_TRUE(job.bOk) << job.error;
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(HeaderValue(job, "ECONOMODE"), "ON");
    EXPECT_EQ(HeaderValue(job, "DENSITY"), "5");
    EXPECT_EQ(HeaderValue(job, "TIMEOUT"), "45");
    EXPECT_EQ(HeaderValue(job, "AUTOSELECT"), "OFF");
    EXPECT_EQ(job.pages[0].header.MediaType, 17) << "thick paper";
    EXPECT_EQ(job.pages[0].header.MediaPosition, 2);
    EXPECT_EQ(job.pages[0].header.paper_type, 2);
}

// ---------------------------------------------------------------------------
// CUPS's filter chain with the shipped PPDs

struct ChainRun {
    std::vector<cups_page_header2_t> headers;
    RunResult filter;
    KvgdiStream job;
};

// Renders the sample through cupsfilter with the PPD and the options, then
// runs the filter on the raster with the same options.
ChainRun RenderAndPrint(const std::string &pdf, const std::string &ppd, const std::vector<std::string> &options,
                        const std::string &queue, const std::string &copies = "1")
{
    ChainRun result;
    TempDir work;
    const std::string raster = work.File("job.ras");
    std::vector<std::string> argv = {"cupsfilter", "-p", ppd, "-m", "application/vnd.cups-raster", "-n", copies};
    std::string joined;
    for (const std::string &o : options) {
        argv.push_back("-o");
        argv.push_back(o);
        joined += (joined.empty() ? "" : " ") + o;
    }
    argv.push_back(pdf);
    CommandOptions how;
    how.stdoutPath = raster;
    CommandResult r = RunCommand(argv, how);
    EXPECT_EQ(r.exitCode, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    result.headers = ReadRasterHeaders(raster);
    result.filter = RunOnRaster(queue, ppd, raster, joined, copies);
    result.job = DecodeJob(result.filter.out);
    return result;
}

TEST_F(RealProducer, CupsChainCarriesTheA4ModelsOptions)
{
    if (!ProgramAvailable("cupsfilter"))
        GTEST_FAIL() << "cupsfilter is missing (package cups; scripts/setup.sh installs it)";
    ChainRun run = RenderAndPrint(pdf_, kA4Ppd,
                                  {"page-ranges=1-2", "sides=two-sided-short-edge", "Density=10", "TonerSave=True",
                                   "MediaType=Envelope", "InputSlot=Manual", "PrinterTimeout=900", "PageScale=50",
                                   "MirrorImage=True", "EdgeEnhance=True", "OutputMode=Fine", "JobAccounting=Account",
                                   "ZeroEdge=True"},
                                  UniqueQueue("a4chain"));
    ASSERT_EQ(run.headers.size(), 2u);
    for (const cups_page_header2_t &h : run.headers) {
        EXPECT_EQ(h.cupsBitsPerPixel, 8u);
        EXPECT_EQ(h.cupsColorSpace, (unsigned)CUPS_CSPACE_W);
        EXPECT_EQ(h.cupsCompression, 9u);
        EXPECT_EQ(h.cupsInteger[0], 1u);
        EXPECT_EQ(h.cupsInteger[2], 1u);
        EXPECT_EQ(h.cupsInteger[3], 1u);
        EXPECT_EQ(h.cupsInteger[6], 900u);
        EXPECT_EQ(h.cupsInteger[8], 2u);
        EXPECT_EQ(h.cupsInteger[10], 1u);
        EXPECT_EQ(h.cupsInteger[11], 1u);
        EXPECT_EQ(h.cupsMediaType, 7u);
        EXPECT_EQ(h.MediaPosition, 3u);
        EXPECT_EQ(h.Duplex, 1u);
        EXPECT_EQ(h.Tumble, 1u);
        // The scale as the producer set it (the filter overwrites its own copy).
        EXPECT_EQ(h.cupsInteger[7], 50u);
    }
    ASSERT_EQ(run.filter.exitCode, 0);
    const KvgdiStream &job = run.job;
    ASSERT_TRUE(job.bOk) << job.error;
    EXPECT_EQ(HeaderValue(job, "DENSITY"), "10");
    EXPECT_EQ(HeaderValue(job, "ECONOMODE"), "ON");
    EXPECT_EQ(HeaderValue(job, "TIMEOUT"), "900");
    EXPECT_EQ(HeaderValue(job, "DUPLEX"), "ON");
    EXPECT_EQ(HeaderValue(job, "DUPLEXTYPE"), "CALENDAR");
    EXPECT_EQ(HeaderValue(job, "AUTOSELECT"), "OFF");
    EXPECT_EQ(HeaderValue(job, "COPIES"), "1");

    // One duplex sheet: the back side (page 2) goes first.
    ASSERT_EQ(job.pages.size(), 2u);
    const unsigned width = PrintableAligned(595, 600), height = PrintableAligned(842, 600);
    for (const KvgdiPage &page : job.pages) {
        EXPECT_EQ(page.header.page_width, width);
        EXPECT_EQ(page.header.page_height, height);
        EXPECT_EQ(page.header.paper_type, 2);
        EXPECT_TRUE(page.bSizeFits) << page.sizeNote;
        EXPECT_EQ(page.header.MediaType, 3) << "envelope";
        EXPECT_EQ(page.header.MediaPosition, 3);
    }
    // Page 1 carries far more ink (picture, gradients) than page 2.
    EXPECT_GT(job.pages[1].header.blackDots, job.pages[0].header.blackDots);
    // Scaled to half and mirrored: the ink sits in the top right quarter.
    for (const KvgdiPage &page : job.pages) {
        const double topRight = InkShare(page, width / 2, 0, width, height / 2);
        const double topLeft = InkShare(page, 0, 0, width / 2 - 64, height / 2);
        const double bottom = InkShare(page, 0, height / 2 + 64, width, height);
        EXPECT_GT(topRight, 0.005);
        EXPECT_EQ(topLeft, 0.0);
        EXPECT_EQ(bottom, 0.0);
    }
}

TEST_F(RealProducer, CupsChainCarriesTheA3ModelsBlackAndRed)
{
    if (!ProgramAvailable("cupsfilter"))
        GTEST_FAIL() << "cupsfilter is missing (package cups; scripts/setup.sh installs it)";
    ChainRun run = RenderAndPrint(pdf_, kA3Ppd,
                                  {"page-ranges=1", "ColorModel=RedBlack", "RedMargin=64", "PageSize=B6",
                                   "NegativeImage=True", "InputSlot=Tray2", "MediaType=Thick"},
                                  UniqueQueue("a3chain"), "2");
    ASSERT_EQ(run.headers.size(), 1u);
    const cups_page_header2_t &h = run.headers[0];
    EXPECT_EQ(h.cupsBitsPerPixel, 24u);
    EXPECT_EQ(h.cupsColorSpace, (unsigned)CUPS_CSPACE_RGB);
    EXPECT_EQ(h.cupsInteger[1], 1u);
    EXPECT_EQ(h.cupsInteger[4], 1u);
    EXPECT_EQ(h.cupsInteger[5], 64u);
    EXPECT_EQ(h.PageSize[0], 363u);
    EXPECT_EQ(h.PageSize[1], 516u);
    EXPECT_EQ(h.NumCopies, 2u);

    ASSERT_EQ(run.filter.exitCode, 0);
    const KvgdiStream &job = run.job;
    ASSERT_TRUE(job.bOk) << job.error;
    // Second controller generation on an A3 engine.
    EXPECT_TRUE(HasHeaderLine(job, "@PJL COMMENT JBIG,00,64"));
    EXPECT_TRUE(HasHeaderLine(job, "@PJL SET IMPR=1"));
    EXPECT_TRUE(HasHeaderLine(job, "@PJL COMMENT Copies,2"));
    EXPECT_EQ(HeaderValue(job, "COPIES"), "2") << "uncollated copies are made by the printer";

    ASSERT_EQ(job.pages.size(), 1u);
    const KvgdiPage &page = job.pages[0];
    const unsigned width = PrintableAligned(363, 600), plane = PrintableAligned(516, 600);
    EXPECT_EQ(page.header.paper_type, 13) << "B6 is never turned";
    EXPECT_TRUE(page.bSizeFits) << page.sizeNote;
    EXPECT_EQ(page.header.page_width, width);
    EXPECT_EQ(page.header.page_height, 2 * plane) << "black plane and red plane";
    EXPECT_EQ(page.header.Colors, 2);
    EXPECT_EQ(page.header.ColorMode, 0);
    EXPECT_EQ(page.header.MediaPosition, 2);
    EXPECT_EQ(page.header.MediaType, 17);
    EXPECT_EQ(page.header.CompMethod, 2);
    // Negative print inverts the black plane only: it is mostly ink, while
    // the red plane holds just the few red parts of the page.
    const double black = InkShare(page, 0, 0, width, plane);
    const double red = InkShare(page, 0, plane, width, 2 * plane);
    EXPECT_GT(black, 0.5);
    EXPECT_GT(red, 0.0);
    EXPECT_LT(red, 0.05);
}

// What IPP clients send (print-color-mode) reaches the A3 model's choices
// through CUPS's own mapping: color prints the black and the red plane,
// monochrome the black plane only, also when the option names the other
// choice's default. The sample's first page has red parts.
TEST_F(RealProducer, CupsChainMapsPrintColorModeOnTheA3Model)
{
    if (!ProgramAvailable("cupsfilter"))
        GTEST_FAIL() << "cupsfilter is missing (package cups; scripts/setup.sh installs it)";
    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool blackAndRed;
    };
    const Case cases[] = {
        {"color", {"page-ranges=1", "print-color-mode=color"}, true},
        {"monochrome", {"page-ranges=1", "print-color-mode=monochrome"}, false},
        {"the choice by its name", {"page-ranges=1", "ColorModel=RedBlack"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChainRun run = RenderAndPrint(pdf_, kA3Ppd, c.options, UniqueQueue("colormode"));
        ASSERT_EQ(run.headers.size(), 1u);
        EXPECT_EQ(run.headers[0].cupsColorSpace, c.blackAndRed ? (unsigned)CUPS_CSPACE_RGB : (unsigned)CUPS_CSPACE_W);
        ASSERT_EQ(run.filter.exitCode, 0);
        ASSERT_TRUE(run.job.bOk) << run.job.error;
        ASSERT_EQ(run.job.pages.size(), 1u);
        ExpectSampleA4OnTheA3Engine(run.job.pages[0], c.blackAndRed);
    }
}

// Without the status monitor the printer cannot tell that it prints 1200
// dpi: the queue's installable option says so. Without it a 1200-dpi job is
// printed at 600 dpi and the user is told; a capability cache file (the
// printer's own last answer) still wins over the option.
TEST_F(RealProducer, InstallableOptionGivesA1200DpiStreamAndTheCacheWins)
{
    if (!ProgramAvailable("cupsfilter"))
        GTEST_FAIL() << "cupsfilter is missing (package cups; scripts/setup.sh installs it)";
    TempDir work;
    const std::string raster = work.File("job.ras");
    CommandOptions how;
    how.stdoutPath = raster;
    CommandResult r = RunCommand({"cupsfilter", "-p", kA4Ppd, "-m", "application/vnd.cups-raster", "-o",
                                  "page-ranges=3", "-o", "Resolution=1200dpi", pdf_},
                                 how);
    ASSERT_EQ(r.exitCode, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    std::vector<cups_page_header2_t> headers = ReadRasterHeaders(raster);
    ASSERT_EQ(headers.size(), 1u);
    ASSERT_EQ(headers[0].HWResolution[0], 1200u);

    // The queue's copy of the PPD after `lpadmin -o Engine1200dpi=True`.
    const std::string with1200 = work.File("queue-1200.ppd");
    std::string text = ReadFileText(kA4Ppd);
    const std::string stored = "*DefaultEngine1200dpi: False";
    ASSERT_NE(text.find(stored), std::string::npos);
    text.replace(text.find(stored), stored.size(), "*DefaultEngine1200dpi: True");
    WriteFileText(with1200, text);

    struct Case {
        const char *name;
        const std::string &ppd;
        bool cacheWithout1200;
        unsigned dpi;
    };
    const Case cases[] = {
        {"installed", with1200, false, 1200},
        {"not installed", kA4Ppd, false, 600},
        {"installed, but the cache says no", with1200, true, 600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string queue = UniqueQueue("res1200");
        std::unique_ptr<ScopedCapabilityFile> cache;
        if (c.cacheWithout1200)
            cache = std::make_unique<ScopedCapabilityFile>(queue, 0, 0);
        RunResult run = RunOnRaster(queue, c.ppd, raster, "Resolution=1200dpi");
        ASSERT_EQ(run.exitCode, 0) << run.err.substr(0, 4000);
        KvgdiStream job = DecodeJob(run.out);
        ASSERT_TRUE(job.bOk) << job.error;
        EXPECT_EQ(HeaderValue(job, "RESOLUTION"), std::to_string(c.dpi));
        ASSERT_EQ(job.pages.size(), 1u);
        EXPECT_EQ(job.pages[0].header.page_width, PrintableAligned(595, c.dpi));
        EXPECT_EQ(job.pages[0].header.page_height, PrintableAligned(842, c.dpi));
        EXPECT_TRUE(job.pages[0].bSizeFits) << job.pages[0].sizeNote;
        const bool warned = run.err.find("WARNING: The printer does not print 1200 dpi") != std::string::npos;
        EXPECT_EQ(warned, c.dpi == 600) << run.err.substr(0, 4000);
    }
}

// The other choices a printer may lack: each is told on a WARNING line with
// what is printed instead, and not told when the queue's installable option
// says the printer has it.
TEST_F(RealProducer, ChoicesThePrinterCannotCarryOutAreTold)
{
    TempDir work;
    const std::string raster = work.File("page.ras");
    ASSERT_TRUE(WriteRaster(raster, {MakeUniformPage(MakeHeader(4768, 6816, 8, 600, 595, 842), 0xFF)}));
    auto withStored = [&](const std::string &name, const std::string &from, const std::string &to) {
        std::string text = ReadFileText(kA4Ppd);
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        WriteFileText(work.File(name), text);
        return work.File(name);
    };
    const std::string fineTwoBit = withStored("fine.ppd", "*DefaultFineMode: None", "*DefaultFineMode: TwoBit");
    const std::string fineRet = withStored("ret.ppd", "*DefaultFineMode: None", "*DefaultFineMode: Smoothing");
    struct Case {
        const char *name;
        std::string ppd, options;
        const char *warning; // null: no WARNING line at all
    };
    const Case cases[] = {
        {"fine mode, none installed", kA4Ppd, "OutputMode=Fine", "WARNING: The printer has no fine mode"},
        {"fine mode, 2-bit pixels installed", fineTwoBit, "OutputMode=Fine", nullptr},
        {"fine mode, smoothing installed", fineRet, "OutputMode=Fine", nullptr},
        {"accounting without the status monitor", kA4Ppd, "JobAccounting=Account",
         "WARNING: Job accounting needs the printer's status monitor"},
        {"nothing the printer lacks", kA4Ppd, "Density=6", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult run = RunOnRaster(UniqueQueue("warn"), c.ppd, raster, c.options);
        ASSERT_EQ(run.exitCode, 0) << run.err.substr(0, 4000);
        ASSERT_TRUE(DecodeJob(run.out).bOk);
        if (c.warning) {
            EXPECT_EQ(CountOccurrences(run.err, c.warning), 1u) << run.err.substr(0, 4000);
        } else {
            EXPECT_EQ(run.err.find("WARNING:"), std::string::npos) << run.err.substr(0, 4000);
        }
    }
}

// A black-and-red document through CUPS's own producer and the A3 model's
// PPD on A4 and A5, which the A3 engine takes turned: the document (made
// with ghostscript from PostScript) has a black box near the top left
// corner, a line of black text in the middle and a red box near the bottom
// right corner, each at a known distance from the paper's edges. On the
// sheet turned clockwise the top left corner of the page goes to the top
// right and the bottom right to the bottom left; the black plane lies above
// the red plane, each the turned printable area.
struct MarkedPaper {
    const char *name;     // cupsfilter's PageSize
    const char *gsPaper;  // ghostscript's paper name
    unsigned w, h;        // points
    BYTE code;            // paper code with the turn bit
};

TEST_F(RealProducer, CupsChainBlackAndRedTurnedPages)
{
    if (!ProgramAvailable("cupsfilter"))
        GTEST_FAIL() << "cupsfilter is missing (package cups; scripts/setup.sh installs it)";
    TempDir work;
    // Boxes in points from the paper's corners: black 60..160 from the left
    // and 60..120 from the top; red 60..160 from the right and 60..120 from
    // the bottom. Text at mid-height.
    const std::string ps = work.File("marks.ps");
    WriteFileText(ps, "%!PS\n"
                      "/pw currentpagedevice /PageSize get 0 get def\n"
                      "/ph currentpagedevice /PageSize get 1 get def\n"
                      "0 setgray 60 ph 120 sub 100 60 rectfill\n"
                      "1 0 0 setrgbcolor pw 160 sub 60 100 60 rectfill\n"
                      "0 setgray /Helvetica findfont 20 scalefont setfont\n"
                      "60 ph 2 div moveto (Black and red on a turned sheet) show\n"
                      "showpage\n");
    // Both papers go into the A3 engine turned: their codes carry bit 0x80.
    const TestPaper &a4 = TestPaperNamed("A4"), &a5 = TestPaperNamed("A5");
    const MarkedPaper papers[] = {{a4.name, "a4", a4.w, a4.h, (BYTE)(a4.code + 128)},
                                  {a5.name, "a5", a5.w, a5.h, (BYTE)(a5.code + 128)}};
    for (const MarkedPaper &paper : papers) {
        SCOPED_TRACE(paper.name);
        const std::string pdf = work.File(std::string("marks-") + paper.name + ".pdf");
        CommandResult made = RunCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                         std::string("-sPAPERSIZE=") + paper.gsPaper, "-dFIXEDMEDIA",
                                         "-sOutputFile=" + pdf, ps});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        ChainRun run = RenderAndPrint(pdf, kA3Ppd, {"ColorModel=RedBlack", std::string("PageSize=") + paper.name},
                                      UniqueQueue(std::string("turned") + paper.name));
        ASSERT_EQ(run.headers.size(), 1u);
        EXPECT_EQ(run.headers[0].cupsInteger[4], 1u);
        ASSERT_EQ(run.filter.exitCode, 0);
        const KvgdiStream &job = run.job;
        ASSERT_TRUE(job.bOk) << job.error;
        ASSERT_EQ(job.pages.size(), 1u);
        const KvgdiPage &page = job.pages[0];
        EXPECT_TRUE(page.bSizeFits) << page.sizeNote;

        // The upright printable area, and the turned plane.
        const unsigned W = PrintableAligned(paper.w, 600), H = PrintableAligned(paper.h, 600);
        EXPECT_EQ(page.header.paper_type, paper.code);
        EXPECT_EQ(page.header.Colors, 2);
        ASSERT_EQ(page.header.page_width, H) << "the turned plane is as wide as the upright one is high";
        ASSERT_EQ(page.header.page_height, 2 * W) << "two turned planes stacked";

        // A rectangle in points from the paper's top left corner, as pixels
        // of the turned plane: upright pixel (x, y) of the printable area
        // (12 points in) lands at (H - 1 - y, x). `inset` pixels are taken
        // off every side to leave room for the producer's placement.
        struct Box {
            unsigned x0, y0, x1, y1;
        };
        auto turned = [&](double left, double top, double right, double bottom, int inset) {
            auto px = [](double pt) { return (int)((pt - 12) * 600 / 72); };
            const int ux0 = px(left) + inset, ux1 = px(right) - inset;
            const int uy0 = px(top) + inset, uy1 = px(bottom) - inset;
            return Box{(unsigned)((int)H - uy1), (unsigned)ux0, (unsigned)((int)H - uy0), (unsigned)ux1};
        };
        auto ink = [&](unsigned plane, const Box &b) {
            return InkShare(page, b.x0, plane * W + b.y0, b.x1, plane * W + b.y1);
        };
        const Box blackBox = turned(60, 60, 160, 120, 24);
        const Box redBox = turned(paper.w - 160, paper.h - 120, paper.w - 60, paper.h - 60, 24);
        const Box text = turned(60, paper.h / 2.0 - 30, 360, paper.h / 2.0 + 10, 0);
        // Paper that must stay white on both planes: the right half of the
        // upright page's top (beyond the black box), and its left half at
        // the bottom (before the red box).
        const Box clearTop = turned(paper.w / 2.0, 30, paper.w - 30, 150, 24);
        const Box clearBottom = turned(30, paper.h - 150, paper.w / 2.0, paper.h - 30, 24);
        // Where the turned boxes sit: the black one at the top right of the
        // turned sheet, the red one at the bottom left.
        EXPECT_GT(blackBox.x0, H / 2);
        EXPECT_LT(blackBox.y1, W / 2);
        EXPECT_LT(redBox.x1, H / 2);
        EXPECT_GT(redBox.y0, W / 2);

        EXPECT_GT(ink(0, blackBox), 0.98) << "black box on the black plane";
        EXPECT_EQ(ink(1, blackBox), 0.0) << "black box on the red plane";
        EXPECT_GT(ink(1, redBox), 0.98) << "red box on the red plane";
        EXPECT_EQ(ink(0, redBox), 0.0) << "red box on the black plane";
        EXPECT_GT(ink(0, text), 0.02) << "text on the black plane";
        EXPECT_EQ(ink(1, text), 0.0) << "text on the red plane";
        for (unsigned plane = 0; plane < 2; ++plane) {
            EXPECT_EQ(ink(plane, clearTop), 0.0) << "plane " << plane;
            EXPECT_EQ(ink(plane, clearBottom), 0.0) << "plane " << plane;
        }
        if (const char *keep = getenv("KV_MARKS_KEEP"))
            WriteFileBytes(std::string(keep) + "/cupsfilter-" + paper.name + ".prn", run.filter.out);
    }
}

} // namespace

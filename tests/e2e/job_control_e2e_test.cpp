// The filter binary run exactly as the scheduler runs it (six or seven
// arguments, PPD in the environment) on rasters written with libcups: the
// argument checks, the job envelope, the page order of collated copies and
// duplex sheets, cancels and a reader that goes away.
#include "job_control.h"
#include "paper_table.h"
#include "printer_features.h"
#include "cancel_run.h"
#include "driver_checks.h"
#include "process_runner.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvtest;

namespace {

const std::string kUsage = "Usage: rastertopwg2 JOB_ID USERNAME DOC_TITLE COPIES OPTIONS [FILENAME]\n";
const std::string kEndOfJob = "\033E\033%-12345X@PJL\r\n";
const std::string kNormalBody = "@PJL SET TIMEOUT=5\r\n@PJL EOJ\r\n\033%-12345X";
const std::string kCancelBody = "@PJL SET TIMEOUT=5\r\n@PJL HOST_CANCEL\r\n@PJL EOJ\r\n\033%-12345X"
                                "\033E\033%-12345X@PJL HOST_CANCEL\r\n@PJL CANCEL\r\n@PJL EOJ\r\n\033%-12345X";
const std::string kEnterLanguage = "@PJL ENTER LANGUAGE=KVGDI\r\n";

struct PageBlock {
    uint32_t width, height, datasize, compsize, blackDots;
    uint8_t paper, media, tray, bits, colors, colorMode, compMethod;
};

struct JobStream {
    bool ok = false;           // the stream splits cleanly into its parts
    std::string error;
    std::string header;        // up to and including the ENTER LANGUAGE line
    std::vector<PageBlock> pages;
    std::string trailer;       // from the end-of-job sequence on
};

// Splits a job stream into header, page blocks and trailer with the
// inspector's reader; the page blocks must follow the header directly.
JobStream Split(const std::vector<uint8_t> &out)
{
    JobStream s;
    const KvgdiStream parsed = DecodeJob(out);
    if (!parsed.bOk) {
        s.error = parsed.error + " at " + std::to_string(parsed.errorOffset);
        return s;
    }
    if (!parsed.jcl.empty()) {
        s.error = "bytes between the job header and the first page block at " + std::to_string(parsed.jclOffset);
        return s;
    }
    s.header.assign(out.begin(), out.begin() + (long)parsed.headerSize);
    for (const KvgdiPage &page : parsed.pages) {
        const KvgdiPageHeader &h = page.header;
        s.pages.push_back({h.page_width, h.page_height, h.datasize, h.compsize, h.blackDots, h.paper_type,
                           h.MediaType, h.MediaPosition, h.Bits, h.Colors, h.ColorMode, h.CompMethod});
    }
    s.trailer.assign(out.begin() + (long)parsed.trailerOffset, out.end());
    s.ok = s.trailer.compare(0, kEndOfJob.size(), kEndOfJob) == 0;
    if (!s.ok)
        s.error = "no trailer at " + std::to_string(parsed.trailerOffset);
    return s;
}

// The trailer as the job must end: end-of-job sequence, an alignment line
// when the count would end on a multiple of 512, then the body.
std::string ExpectedTrailer(size_t bytesBefore, bool cancelled)
{
    const std::string &body = cancelled ? kCancelBody : kNormalBody;
    std::string t = kEndOfJob;
    if ((bytesBefore + kEndOfJob.size() + body.size()) % 512 == 0)
        t += "@PJL COMMENT DATA ALIGNMENT 512\r\n";
    return t + body;
}

// A small custom page: 144 x 144 points at 600 dpi, 8-bit gray, `gray`
// everywhere except a black frame, so that pages of different grays carry
// different dot counts.
RasterPage GrayPage(uint8_t gray, unsigned dpi = 600)
{
    unsigned px = 144 * dpi / 72;
    RasterPage page = MakeUniformPage(MakeHeader(px, px, 8, dpi, 144, 144), gray);
    for (unsigned y = 0; y < px; ++y) {
        for (unsigned x = 0; x < px; ++x) {
            if (y < 180 || y > px - 180 || x < 180 || x > px - 180)
                continue;
            if (y % 97 == 0 || x % 89 == 0)
                page.pixels[(size_t)y * px + x] = 0;
        }
    }
    return page;
}

class FilterJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        ppd_ = dir_.File("printer.ppd");
        WriteFileText(ppd_, MakePpdText({"*DriverFeature: \"0\""}));
    }

    std::string WritePpd(const std::vector<std::string> &lines)
    {
        WriteFileText(ppd_, MakePpdText(lines));
        return ppd_;
    }

    std::string Raster(const std::vector<RasterPage> &pages, const std::string &name = "job.ras")
    {
        std::string path = dir_.File(name);
        EXPECT_TRUE(WriteRaster(path, pages));
        return path;
    }

    RunResult Run(const std::string &raster, const std::string &options = "", const std::string &copies = "1",
                  const std::string &title = "test job")
    {
        RunOptions o;
        o.args = FilterArgs("kvqueue", jobId_, options, copies, title);
        o.args.push_back(raster);
        o.env["PPD"] = ppd_;
        return RunFilter(o);
    }

    TempDir dir_;
    std::string ppd_;
    std::string jobId_ = std::to_string(20000 + (getpid() % 10000));
};

} // namespace

TEST_F(FilterJob, WrongArgumentCountsPrintUsage)
{
    for (int count : {1, 5, 8}) {
        RunOptions o;
        o.args = {"kvqueue", "1", "user", "title", "1", "", "file", "extra"};
        o.args.resize((size_t)count);
        o.env["PPD"] = ppd_;
        RunResult r = RunFilter(o);
        EXPECT_EQ(r.exitCode, 1) << count << " arguments";
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), kUsage) << count << " arguments";
    }
}

TEST_F(FilterJob, UnreadableFileFailsWithTheSystemReason)
{
    RunResult r = Run(dir_.File("missing.ras"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("ERROR: Unable to open print file: No such file or directory\n"), std::string::npos)
        << r.err;
}

// No page: no job header, just the trailer. A raster without pages and empty
// input are jobs without pages, which succeed; input that is no raster at
// all is a job that cannot print, which fails with a line saying so.
TEST_F(FilterJob, JobWithoutPagesIsTrailerOnly)
{
    std::string empty = Raster({}, "empty.ras");
    std::string garbage = dir_.File("garbage.ras");
    WriteFileText(garbage, "%PDF-1.4 this is not a raster stream\n");
    std::string nothing = dir_.File("nothing.ras");
    WriteFileText(nothing, "");
    struct Case {
        std::string input;
        int exitCode;
    };
    for (const Case &c : {Case{empty, 0}, Case{garbage, 1}, Case{nothing, 0}}) {
        RunResult r = Run(c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.input;
        EXPECT_EQ(r.err.find("ERROR: The print data is not a CUPS raster stream") != std::string::npos,
                  c.exitCode != 0)
            << c.input << "\n" << r.err;
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), kEndOfJob + kNormalBody) << c.input;
        EXPECT_NE(r.err.find("0.000000 PPM"), std::string::npos) << c.input;
    }
}

// The toner marker is announced at the level "unknown" (-1): without the
// status monitor nothing ever reads a level, and no level is made up.
TEST_F(FilterJob, AnnouncesTheTonerMarker)
{
    RunResult r = Run(Raster({GrayPage(128)}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string lines = "ATTR: marker-types=toner\nATTR: marker-names=toner\nATTR: marker-colors=#000000\n"
                              "ATTR: marker-high-levels=100\nATTR: marker-levels=-1\nATTR: marker-low-levels=0\n"
                              "ATTR: marker-message='Printer Info'\n";
    std::string attrs;
    size_t pos = 0;
    while ((pos = r.err.find("ATTR: ", pos)) != std::string::npos) {
        size_t end = r.err.find('\n', pos);
        attrs += r.err.substr(pos, end - pos + 1);
        pos = end;
    }
    EXPECT_EQ(attrs, lines);
}

// Pages from a file and from standard input give the same page blocks; the
// stream is header, one block per page, trailer, with an exact byte count.
TEST_F(FilterJob, PagesFromFileAndStandardInput)
{
    std::string raster = Raster({GrayPage(255), GrayPage(128), GrayPage(200)});
    RunResult fromFile = Run(raster);
    RunOptions o;
    o.args = FilterArgs("kvqueue", jobId_);
    o.env["PPD"] = ppd_;
    o.stdinPath = raster;
    RunResult fromStdin = RunFilter(o);

    for (const RunResult *r : {&fromFile, &fromStdin}) {
        ASSERT_EQ(r->exitCode, 0) << r->err;
        JobStream s = Split(r->out);
        ASSERT_TRUE(s.ok) << s.error;
        ASSERT_EQ(s.pages.size(), 3u);
        EXPECT_EQ(s.header.compare(0, 43, std::string("\033E\033%-12345X@PJL CANCEL\r\n@PJL EOJ\r\n\033%-12345X")), 0);
        EXPECT_EQ(s.header.substr(43, 512), std::string(512, '\0'));
        EXPECT_EQ(s.trailer, ExpectedTrailer(r->out.size() - s.trailer.size(), false));
        for (const PageBlock &p : s.pages) {
            // 144 pt less the margins at 600 dpi: 1000 pixels, aligned to 1024.
            EXPECT_EQ(p.width, 1024u);
            EXPECT_EQ(p.height, 1024u);
            EXPECT_EQ(p.datasize, 1024u * 1024u / 8);
            EXPECT_EQ(p.paper, PAPER_CODE_CUSTOM);
            EXPECT_EQ(p.compMethod, 1);
        }
        EXPECT_LT(s.pages[0].blackDots, s.pages[2].blackDots);
        EXPECT_LT(s.pages[2].blackDots, s.pages[1].blackDots);
    }
    JobStream a = Split(fromFile.out), b = Split(fromStdin.out);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(a.pages[i].blackDots, b.pages[i].blackDots);
}

TEST_F(FilterJob, WithoutPpdEveryAttributeTakesItsDefault)
{
    std::string raster = Raster({GrayPage(128)});
    RunOptions o;
    o.args = FilterArgs("kvqueue", jobId_);
    o.args.push_back(raster);
    RunResult r = RunFilter(o);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("MaxMediaWidth = 595.000000"), std::string::npos);
    EXPECT_NE(r.err.find("MaxMediaHeight = 842.000000"), std::string::npos);
    EXPECT_NE(r.err.find("DriverFeature = 00000000"), std::string::npos);
    JobStream s = Split(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.pages.size(), 1u);
}

// A feature word that is no decimal number must not switch features on.
TEST_F(FilterJob, MalformedFeatureWordMeansNoFeatures)
{
    struct Case {
        const char *value;
        const char *logged;
    };
    const Case cases[] = {
        {"-1", "DriverFeature = 00000000"},
        {"abc", "DriverFeature = 00000000"},
        {"99999999999", "DriverFeature = 00000000"},
        {"16777216xyz", "DriverFeature = 01000000"},
        {"33554432", "DriverFeature = 02000000"},
    };
    for (const Case &c : cases) {
        WritePpd({std::string("*DriverFeature: \"") + c.value + "\"", "*MaxMediaWidth: \"842\""});
        RunResult r = Run(Raster({}));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.err.find(c.logged), std::string::npos) << c.value;
        EXPECT_NE(r.err.find("MaxMediaWidth = 842.000000"), std::string::npos);
        EXPECT_NE(r.err.find("MaxMediaHeight = 842.000000"), std::string::npos);
    }
}

TEST_F(FilterJob, OptionsNumberUpAndCollate)
{
    RunResult r = Run(Raster({}), "number-up=4 collate=TRUE");
    EXPECT_NE(r.err.find("numUP = 4"), std::string::npos);
    EXPECT_NE(r.err.find("bCollate = 1"), std::string::npos);
    r = Run(Raster({}));
    EXPECT_NE(r.err.find("numUP = 1"), std::string::npos);
    EXPECT_NE(r.err.find("bCollate = 0"), std::string::npos);
}

// Collated copies made by the filter: every copy a complete set, in order.
TEST_F(FilterJob, DriverCollationReplaysTheSpool)
{
    RasterPage one = GrayPage(240), two = GrayPage(60);
    one.header.NumCopies = two.header.NumCopies = 3;
    RunResult r = Run(Raster({one, two}), "Collate=true", "3");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    JobStream s = Split(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(s.pages.size(), 6u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(s.pages[i].blackDots, s.pages[i % 2].blackDots) << "page " << i;
    EXPECT_LT(s.pages[0].blackDots, s.pages[1].blackDots);
    EXPECT_NE(s.header.find("@PJL SET COPIES=1\r\n"), std::string::npos);
    EXPECT_EQ(s.trailer, ExpectedTrailer(r.out.size() - s.trailer.size(), false));
    // The spool file of the job is gone.
    EXPECT_NE(r.err.find("bDriverDoCollate = 1"), std::string::npos);
}

// Without collation the printer makes the copies: each page is sent once.
TEST_F(FilterJob, UncollatedCopiesAreThePrintersJob)
{
    RasterPage one = GrayPage(240), two = GrayPage(60);
    one.header.NumCopies = two.header.NumCopies = 3;
    RunResult r = Run(Raster({one, two}), "", "3");
    JobStream s = Split(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.pages.size(), 2u);
    EXPECT_NE(s.header.find("@PJL SET COPIES=3\r\n"), std::string::npos);
    EXPECT_EQ(r.err.find("Create Spool File"), std::string::npos);
}

// Duplex: each sheet's back side goes first, and an odd page count gets a
// blank back side.
TEST_F(FilterJob, DuplexSheetsBackSideFirst)
{
    std::vector<RasterPage> pages = {GrayPage(250), GrayPage(180), GrayPage(100)};
    for (RasterPage &p : pages)
        p.header.Duplex = CUPS_TRUE;
    RunResult r = Run(Raster(pages));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    JobStream s = Split(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(s.pages.size(), 4u);
    JobStream single = Split(Run(Raster({GrayPage(250), GrayPage(180), GrayPage(100)}, "simplex.ras")).out);
    ASSERT_EQ(single.pages.size(), 3u);
    EXPECT_EQ(s.pages[0].blackDots, single.pages[1].blackDots);
    EXPECT_EQ(s.pages[1].blackDots, single.pages[0].blackDots);
    EXPECT_EQ(s.pages[2].blackDots, 0u); // the blank back of sheet two
    EXPECT_EQ(s.pages[3].blackDots, single.pages[2].blackDots);
    EXPECT_NE(s.header.find("@PJL SET DUPLEX=ON\r\n"), std::string::npos);
}

// Duplex with driver collation, 2 copies of 3 pages: the spool holds four
// pages (the last blank) and the replay sends 2,1,4,3 once more.
TEST_F(FilterJob, DuplexCollatedCopies)
{
    std::vector<RasterPage> pages = {GrayPage(250), GrayPage(180), GrayPage(100)};
    for (RasterPage &p : pages) {
        p.header.Duplex = CUPS_TRUE;
        p.header.NumCopies = 2;
    }
    RunResult r = Run(Raster(pages), "Collate=true", "2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    JobStream s = Split(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_EQ(s.pages.size(), 8u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(s.pages[i + 4].blackDots, s.pages[i].blackDots) << i;
    EXPECT_EQ(s.pages[2].blackDots, 0u);
}

// SIGTERM from the scheduler: the job stops before the next page and ends
// with the cancel trailer; no page block is cut.
TEST_F(FilterJob, TerminateSignalCancelsWithTheCancelTrailer)
{
    std::vector<RasterPage> pages;
    for (int i = 0; i < 60; ++i)
        pages.push_back(GrayPage((uint8_t)(40 + i * 3), 600));
    // The raster stops flowing a third of the way in, as from a stalled
    // upstream filter, and the signal comes while the job waits for more:
    // however fast the machine, the job cannot have ended before it.
    CancelPlan plan;
    plan.args = FilterArgs("kvqueue", jobId_);
    plan.env["PPD"] = ppd_;
    plan.input = ReadFileBytes(Raster(pages));
    plan.feedBytes = plan.input.size() / 3;
    plan.feedStalled = true;
    CancelOutcome r = RunAndCancel(plan);
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.exitCode, 0);
    JobStream s = Split(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_LT(s.pages.size(), 60u);
    EXPECT_EQ(s.trailer, ExpectedTrailer(r.out.size() - s.trailer.size(), true));
}

// A reader that went away: the job ends with a message, not silently killed.
TEST_F(FilterJob, ClosedPrinterStreamEndsTheJobWithAMessage)
{
    std::vector<RasterPage> pages;
    for (int i = 0; i < 8; ++i)
        pages.push_back(GrayPage(100));
    RunOptions o;
    o.args = FilterArgs("kvqueue", jobId_);
    o.args.push_back(Raster(pages));
    o.env["PPD"] = ppd_;
    o.stdoutToClosedPipe = true;
    RunResult r = RunFilter(o);
    EXPECT_EQ(r.exitCode, 1) << "the job did not reach the printer";
    EXPECT_NE(r.err.find("ERROR: The printer stream cannot be written"), std::string::npos) << r.err;
}

// A raster that ends inside a page ends the job cleanly with the trailer;
// the job failed (its last page is missing).
TEST_F(FilterJob, TruncatedRasterEndsWithTheTrailer)
{
    std::string path = dir_.File("cut.ras");
    std::vector<RasterPage> pages = {GrayPage(128), GrayPage(128)};
    ASSERT_TRUE(WriteRaster(path, pages));
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    bytes.resize(bytes.size() - 300000);
    WriteFileBytes(path, bytes);
    RunResult r = Run(path);
    EXPECT_EQ(r.exitCode, 1);
    JobStream s = Split(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_LE(s.pages.size(), 1u);
    EXPECT_EQ(s.trailer.compare(0, kEndOfJob.size(), kEndOfJob), 0);
}

// A page header the filter cannot take is refused before anything is sized
// from it, with a message for the user, and the job ends with the trailer.
TEST_F(FilterJob, UnsupportedPageHeaderIsRefused)
{
    RasterPage page = GrayPage(128);
    page.header.cupsBitsPerColor = 16;
    page.header.cupsBitsPerPixel = 16;
    page.header.cupsBytesPerLine = page.header.cupsWidth * 2;
    page.pixels.assign((size_t)page.header.cupsBytesPerLine * page.header.cupsHeight, 0x80);
    RunResult r = Run(Raster({page}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("ERROR: Unsupported raster page 1"), std::string::npos) << r.err;
    JobStream s = Split(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_TRUE(s.pages.empty());
}

// A job that ends without sending its pages fails (exit status 1), so that
// the scheduler does not show it as completed, and the user reads what went
// wrong and what to do; a job that prints ends with 0. The encrypting printer
// (capability byte 1 with the SSL bit, from the queue's cache file) needs a
// page key of 16 characters from the settings file.
TEST_F(FilterJob, JobsThatCannotPrintFail)
{
    const std::string noKey = dir_.File("no-key.conf");
    WriteFileText(noKey, "TicketAuthCode=QTRWXHJNMDKS41386027\nTicketOrderNo=VNSGYZQKWTPL63510482\n");
    const std::string shortKey = dir_.File("short-key.conf");
    WriteFileText(shortKey, "PageKey=KestrelMapTile\nPageIv=GondolaRiverMoPZ\n");
    const std::string goodKey = dir_.File("good-key.conf");
    WriteFileText(goodKey, "PageKey=KestrelMapTileQJ\nPageIv=GondolaRiverMoPZ\n");
    const std::string missing = dir_.File("absent/settings.conf");

    RasterPage deep = GrayPage(128);
    deep.header.cupsBitsPerColor = 16;
    deep.header.cupsBitsPerPixel = 16;
    deep.header.cupsBytesPerLine = deep.header.cupsWidth * 2;
    deep.pixels.assign((size_t)deep.header.cupsBytesPerLine * deep.header.cupsHeight, 0x80);
    const std::string good = Raster({GrayPage(128), GrayPage(200)}, "good.ras");
    const std::string unsupported = Raster({GrayPage(128), deep}, "deep.ras");

    struct Case {
        const char *name;
        bool encrypting;                // the printer takes encrypted pages only
        std::string settings;           // RASTERTOPWG2_SETTINGS
        std::string raster;
        bool closedStdout;
        int exitCode;
        std::vector<std::string> said;  // texts of the ERROR line
    };
    const Case cases[] = {
        {"no page key", true, noKey, good, false, 1,
         {"no page key", "PageKey", noKey, "shipped in that file are examples"}},
        {"page key of 14 characters", true, shortKey, good, false, 1, {"PageKey", "16 characters", shortKey}},
        {"settings file that cannot be read", true, missing, good, false, 1,
         {missing, "cannot be read (No such file or directory)", "read access"}},
        {"unsupported raster page", false, goodKey, unsupported, false, 1, {"Unsupported raster page 2"}},
        {"printer stream cannot be written", false, goodKey, good, true, 1, {"The printer stream cannot be written"}},
        {"encrypted job that prints", true, goodKey, good, false, 0, {}},
        {"plain job that prints", false, goodKey, good, false, 0, {}},
    };
    for (const Case &c : cases) {
        const std::string queue = "kvfail-" + std::to_string(getpid()) + "-" + std::to_string(&c - cases);
        const std::string capFile = "/tmp/" + queue + ".dat";
        std::vector<uint8_t> capability(sizeof(PrinterCapability), 0);
        capability[1] = c.encrypting ? CAP1_SSL : 0;
        WriteFileBytes(capFile, capability);
        RunOptions o;
        o.args = FilterArgs(queue, jobId_);
        o.args.push_back(c.raster);
        o.env["PPD"] = ppd_;
        o.env["RASTERTOPWG2_SETTINGS"] = c.settings;
        o.stdoutToClosedPipe = c.closedStdout;
        RunResult r = RunFilter(o);
        unlink(capFile.c_str());

        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.err.substr(0, 3000);
        std::vector<std::string> errors;
        for (size_t at = r.err.find("ERROR: "); at != std::string::npos; at = r.err.find("ERROR: ", at + 1))
            errors.push_back(r.err.substr(at, r.err.find('\n', at) - at));
        if (c.said.empty()) {
            EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front();
            JobStream s = Split(r.out);
            ASSERT_TRUE(s.ok) << c.name << ": " << s.error;
            EXPECT_EQ(s.pages.size(), 2u) << c.name;
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << c.name << "\n" << r.err.substr(0, 3000);
        for (const std::string &text : c.said)
            EXPECT_NE(errors[0].find(text), std::string::npos) << c.name << ": \"" << text << "\" missing in\n"
                                                                << errors[0];
        if (!c.closedStdout) {
            // Nothing of the job reached the printer as printable: no page in
            // the clear for the encrypting printer, and a cancel trailer.
            KvgdiStream parsed = DecodeJob(r.out);
            ASSERT_TRUE(parsed.bOk) << c.name << ": " << parsed.error;
            EXPECT_TRUE(parsed.bCancelled) << c.name;
            if (c.encrypting) {
                EXPECT_TRUE(parsed.pages.empty()) << c.name;
            }
        }
    }
}

// The enumerated header fields carry whatever number the raster holds; libcups
// passes them on unchecked. A number outside the enumeration counts as the
// number it is (non-zero is on) and the job prints normally.
TEST_F(FilterJob, HeaderNumbersOutsideTheirEnumerationsPrint)
{
    struct Case {
        const char *name;
        std::function<void(cups_page_header2_t &)> change;
        const char *headerLine; // a line the job header must carry
        size_t pages;           // page blocks the printer gets
    };
    const Case cases[] = {
        {"orientation 7", [](cups_page_header2_t &h) { SetHeaderNumber(h.Orientation, 7); },
         "@PJL SET ORIENTATION=LANDSCAPE\r\n", 2},
        {"tumble 3 on duplex sheets",
         [](cups_page_header2_t &h) {
             SetHeaderNumber(h.Duplex, 1);
             SetHeaderNumber(h.Tumble, 3);
         },
         "@PJL SET DUPLEXTYPE=CALENDAR\r\n", 2},
        // Printed on both sides, so the printer must be told so.
        {"duplex 2", [](cups_page_header2_t &h) { SetHeaderNumber(h.Duplex, 2); }, "@PJL SET DUPLEX=ON\r\n", 2},
        // Collated: the filter sends both sets, the printer makes no copies.
        {"collate 5 with two copies",
         [](cups_page_header2_t &h) {
             SetHeaderNumber(h.Collate, 5);
             h.NumCopies = 2;
         },
         "@PJL SET COPIES=1\r\n", 4},
    };
    for (const Case &c : cases) {
        std::vector<RasterPage> pages = {GrayPage(250), GrayPage(180)};
        for (RasterPage &p : pages)
            c.change(p.header);
        RunResult r = Run(Raster(pages));
        ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
        JobStream s = Split(r.out);
        ASSERT_TRUE(s.ok) << c.name << ": " << s.error;
        EXPECT_EQ(s.pages.size(), c.pages) << c.name;
        EXPECT_NE(s.header.find(c.headerLine), std::string::npos) << c.name << "\n" << s.header;
        EXPECT_EQ(s.trailer, ExpectedTrailer(r.out.size() - s.trailer.size(), false)) << c.name;
    }
}

// The fixed ticket codes come from the installation settings; the capture
// copy of the stream carries them masked.
TEST_F(FilterJob, FixedTicketCodesAndTheMaskedCapture)
{
    CaptureFolder folder;
    if (!folder.usable())
        GTEST_SKIP() << "no capture folder /tmp/saveprn";
    WritePpd({"*DriverFeature: \"32\""});
    std::string settings = dir_.File("settings.conf");
    WriteFileText(settings, "TicketAuthCode=ABCDEFGHIJKL12345678\nTicketOrderNo=MNOPQRSTUVWX87654321\n");
    RunOptions o;
    o.args = FilterArgs("kvqueue", jobId_);
    o.args.push_back(Raster({GrayPage(128)}));
    o.env["PPD"] = ppd_;
    o.env["RASTERTOPWG2_SETTINGS"] = settings;
    RunResult r = RunFilter(o);
    std::string capturePath = CaptureFolder::File(jobId_);
    std::vector<uint8_t> capture = ReadFileBytes(capturePath);
    unlink(capturePath.c_str());

    ASSERT_EQ(r.exitCode, 0);
    std::string out(r.out.begin(), r.out.end());
    EXPECT_NE(out.find("@PJL SET FAUTHCODE=ABCDEFGHIJKL12345678\r\n"), std::string::npos);
    EXPECT_NE(out.find("@PJL SET ORDERNO=MNOPQRSTUVWX87654321\r\n"), std::string::npos);
    EXPECT_EQ(r.err.find("ABCDEFGHIJKL12345678"), std::string::npos) << "a code reached the log";
    EXPECT_EQ(r.err.find("MNOPQRSTUVWX87654321"), std::string::npos) << "a code reached the log";

    // The capture holds what the printer got, but for the masked codes.
    std::string cap(capture.begin(), capture.end());
    ASSERT_EQ(cap.size(), out.size());
    EXPECT_EQ(cap.find("ABCDEFGHIJKL12345678"), std::string::npos);
    EXPECT_NE(cap.find("@PJL SET FAUTHCODE=********************\r\n"), std::string::npos);
    size_t differing = 0;
    for (size_t i = 0; i < cap.size(); ++i)
        differing += cap[i] != out[i];
    EXPECT_EQ(differing, 4u * 20u); // FAUTHCODE, ORDERNO, USERNAME, ACCTPASS values
}

namespace {

const char kTicketToolPath[] = "/opt/Quorl/ATM";
const char kTicketToolMarker[] = "# kvtest ticket tool stand-in";

// The ticket tool lives at a fixed place outside the project. The stand-in
// records its arguments and writes the ticket the test hands it through the
// environment, which the filter passes on. Tests that install it run one at
// a time (a lock file), and the stand-in is removed again at the end.
class TicketTool {
public:
    TicketTool()
    {
        lockFd_ = open("/tmp/kvtest-ticket-tool.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd_ >= 0)
            flock(lockFd_, LOCK_EX);
        why_ = Install();
    }
    ~TicketTool()
    {
        if (installed_) {
            unlink(kTicketToolPath);
            if (madeFolder_)
                rmdir("/opt/Quorl");
        }
        if (lockFd_ >= 0) {
            flock(lockFd_, LOCK_UN);
            close(lockFd_);
        }
    }
    TicketTool(const TicketTool &) = delete;
    TicketTool &operator=(const TicketTool &) = delete;
    // Empty when the stand-in is in place, else why it is not.
    const std::string &why() const { return why_; }

private:
    std::string Install()
    {
        if (geteuid() != 0)
            return "installing the ticket tool stand-in needs root";
        struct stat st;
        if (lstat(kTicketToolPath, &st) == 0 &&
            ReadFileText(kTicketToolPath).find(kTicketToolMarker) == std::string::npos)
            return std::string(kTicketToolPath) + " holds a real ticket tool";
        if (stat("/opt/Quorl", &st) != 0) {
            if (mkdir("/opt", 0755) != 0 && errno != EEXIST)
                return "cannot create /opt";
            if (mkdir("/opt/Quorl", 0755) != 0)
                return "cannot create /opt/Quorl";
            madeFolder_ = true;
        }
        WriteFileText(kTicketToolPath, std::string("#!/bin/sh\n") + kTicketToolMarker +
                                           "\n[ -n \"$KV_TICKET_ARGS\" ] && printf '%s\\n' \"$@\" > \"$KV_TICKET_ARGS\"\n"
                                           "[ \"$1\" = -f ] && [ \"$3\" = -n ] || exit 2\n"
                                           "printf '%s' \"$KV_TICKET_CONTENT\" > \"$2\"\n");
        chmod(kTicketToolPath, 0755);
        installed_ = true;
        return "";
    }

    int lockFd_ = -1;
    bool madeFolder_ = false;
    bool installed_ = false;
    std::string why_;
};

} // namespace

// Ticket-file mode: the tool runs without a shell with the title exactly as
// received, its values reach the header, the ticket's DUPLEX decides the
// job's duplex (and so the spool file), and the ticket, which holds secrets,
// is gone after the job.
TEST_F(FilterJob, TicketFileModeRunsTheToolAndRemovesTheTicket)
{
    TicketTool tool;
    if (!tool.why().empty())
        GTEST_SKIP() << tool.why();

    WritePpd({"*DriverFeature: \"16\""});
    const std::string title = "Quarterly/Report \"Q3\" $(touch /tmp/kvtest-pwned)";
    const std::string ticket = "{\"AUTHCODE\":\"12345\",\"duplex\":\"on\",\"USERNAME\":\"alice\","
                               "\"ACCTPASS\":\"s3cret-pw\",\"NOTIFYURL\":\"http://n/x\","
                               "\"CHECKAUTHCODEURL\":\"http://c/y\"}";
    RunOptions o;
    o.args = FilterArgs("kvqueue", jobId_, "", "1", title);
    o.args.push_back(Raster({GrayPage(250), GrayPage(100)}));
    o.env["PPD"] = ppd_;
    o.env["KV_TICKET_CONTENT"] = ticket;
    o.env["KV_TICKET_ARGS"] = dir_.File("tool-args.txt");
    RunResult r = RunFilter(o);
    std::string toolArgs = ReadFileText(dir_.File("tool-args.txt"));

    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string ticketPath = "//tmp//Quarterly_Report \"Q3\" $(touch _tmp_kvtest-pwned)_job" + jobId_ + ".txt";
    EXPECT_EQ(toolArgs, "-f\n" + ticketPath + "\n-n\n" + title + "\n");
    EXPECT_FALSE(FileExists("/tmp/kvtest-pwned")) << "the title reached a shell";
    EXPECT_FALSE(FileExists(ticketPath)) << "the ticket with its secrets was left behind";

    JobStream s = Split(r.out);
    ASSERT_TRUE(s.ok) << s.error;
    for (const char *line : {"@PJL SET FAUTHCODE=\"12345\"\r\n", "@PJL SET USERNAME=\"alice\"\r\n",
                             "@PJL SET ACCTPASS=\"s3cret-pw\"\r\n", "@PJL SET NOTIFYURL=\"http://n/x\"\r\n",
                             "@PJL SET CHECKAUTHCODEURL=\"http://c/y\"\r\n", "@PJL SET DUPLEX=ON\r\n"})
        EXPECT_NE(s.header.find(line), std::string::npos) << line;
    EXPECT_EQ(r.err.find("s3cret-pw"), std::string::npos) << "the account password reached the log";
    // The ticket made the job duplex: the sheet goes back side first.
    EXPECT_NE(r.err.find("Create Spool File"), std::string::npos);
    ASSERT_EQ(s.pages.size(), 2u);
    EXPECT_GT(s.pages[0].blackDots, s.pages[1].blackDots);
}

// The PPD's JCL string follows the job header, opened by exactly one ESC:
// a string that begins with ESC (as a *JCLBegin does once decoded) is sent
// as it is, one without gets an ESC in front. The capture copy holds every
// byte the printer gets, and the trailer's 512-byte rule counts them all.
TEST_F(FilterJob, JclBeginStringFollowsTheHeader)
{
    CaptureFolder folder;
    if (!folder.usable())
        GTEST_SKIP() << "no capture folder /tmp/saveprn";
    auto run = [&](const std::string &ppdValue, std::string *capture) {
        WritePpd({"*DriverFeature: \"0\"", "*JCLBegin: \"" + ppdValue + "\""});
        RunResult r = Run(Raster({GrayPage(128)}));
        std::string capturePath = CaptureFolder::File(jobId_);
        *capture = ReadFileText(capturePath);
        unlink(capturePath.c_str());
        return r;
    };
    struct Case {
        const char *name;
        std::string ppdValue;
        std::string sent; // what must follow the job header
        const char *logged;
    };
    const Case cases[] = {
        {"begins with ESC", "<1B>%-12345X@PJL JOB=1<0A>", "\033%-12345X@PJL JOB=1\n", "len = 20"},
        {"without ESC", "%-12345X@PJL JOB=1<0A>", "\033%-12345X@PJL JOB=1\n", "len = 19"},
    };
    for (const Case &c : cases) {
        std::string capture;
        RunResult r = run(c.ppdValue, &capture);
        ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
        std::string out(r.out.begin(), r.out.end());
        size_t headerEnd = out.find(kEnterLanguage);
        ASSERT_NE(headerEnd, std::string::npos) << c.name;
        headerEnd += kEnterLanguage.size();
        EXPECT_EQ(out.substr(headerEnd, c.sent.size()), c.sent) << c.name;
        EXPECT_EQ(out.compare(headerEnd + c.sent.size(), 6, std::string("\033EGDI\0", 6)), 0) << c.name;
        EXPECT_NE(r.err.find(c.logged), std::string::npos) << c.name;
        EXPECT_EQ(capture, out) << c.name << ": the capture differs from the printer stream";
        size_t trailerAt = out.rfind(kEndOfJob);
        ASSERT_NE(trailerAt, std::string::npos) << c.name;
        EXPECT_EQ(out.substr(trailerAt), ExpectedTrailer(trailerAt, false)) << c.name;
    }

    // A string without a line end at its end would run into the first page
    // block: the printer would read the block's first bytes as part of the
    // last PJL command. It gets one line end (LF, as the PPD strings use);
    // the inspector then reads every page of the stream.
    const struct {
        const char *name;
        std::string ppdValue, sent;
    } unended[] = {
        {"PJL command", "<1B>%-12345X@PJL JOB NAME=x", "\033%-12345X@PJL JOB NAME=x\n"},
        {"UEL only", "%-12345X", "\033%-12345X\n"},
        {"ends in ESC", "<1B>%-12345X@PJL<0A><1B>", "\033%-12345X@PJL\n\033\n"},
    };
    for (const auto &c : unended) {
        std::string capture;
        WritePpd({"*DriverFeature: \"0\"", "*JCLBegin: \"" + c.ppdValue + "\""});
        RunResult r = Run(Raster({GrayPage(128), GrayPage(200)}));
        ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
        KvgdiStream parsed = DecodeJob(r.out);
        EXPECT_TRUE(parsed.bOk) << c.name << ": " << parsed.error;
        EXPECT_EQ(parsed.pages.size(), 2u) << c.name;
        EXPECT_EQ(parsed.jcl, c.sent) << c.name;
        std::string out(r.out.begin(), r.out.end());
        size_t trailerAt = out.rfind(kEndOfJob);
        ASSERT_NE(trailerAt, std::string::npos) << c.name;
        EXPECT_EQ(out.substr(trailerAt), ExpectedTrailer(trailerAt, false)) << c.name << ": the line end was not counted";
        unlink(CaptureFolder::File(jobId_).c_str());
    }

    // A JCL string of the length that makes the stream reach a multiple of
    // 512 bytes with the trailer: the alignment line must come, which it
    // does only when every byte of the string was counted. The string grows
    // by up to 511 bytes, more than one PPD line may hold (a PPD with a line
    // of over 255 characters is not read at all), so it goes on over several
    // lines of the PPD, each line of the string a PJL comment of its own.
    std::string capture;
    const std::string base = "<1B>@PJL COMMENT ";
    RunResult probe = run(base + "<0A>", &capture);
    std::string out(probe.out.begin(), probe.out.end());
    size_t trailerAt = out.rfind(kEndOfJob);
    ASSERT_NE(trailerAt, std::string::npos);
    const size_t rest = (trailerAt + kEndOfJob.size() + kNormalBody.size()) % 512;
    const size_t pad = rest == 0 ? 0 : 512 - rest;
    // `pad` more bytes of the string: x's, and a new comment line once a
    // PPD line has 200 characters (while more than the line break is left).
    const std::string nextLine = "\n@PJL COMMENT ";
    std::string extra;
    size_t lineChars = std::string("*JCLBegin: \"").size() + base.size();
    while (extra.size() < pad) {
        if (lineChars >= 200 && pad - extra.size() > nextLine.size()) {
            extra += nextLine;
            lineChars = nextLine.size() - 1;
        } else {
            extra += 'x';
            ++lineChars;
        }
    }
    ASSERT_EQ(extra.size(), pad);
    RunResult r = run(base + extra + "<0A>", &capture);
    out.assign(r.out.begin(), r.out.end());
    // The PPD was read: the whole string follows the job header.
    const std::string sent = "\033@PJL COMMENT " + extra + "\n";
    size_t headerEnd = out.find(kEnterLanguage);
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_EQ(out.substr(headerEnd + kEnterLanguage.size(), sent.size()), sent);
    trailerAt = out.rfind(kEndOfJob);
    ASSERT_NE(trailerAt, std::string::npos);
    ASSERT_EQ((trailerAt + kEndOfJob.size() + kNormalBody.size()) % 512, 0u) << "the probe missed the boundary";
    EXPECT_EQ(out.substr(trailerAt), ExpectedTrailer(trailerAt, false));
    EXPECT_NE(out.find("@PJL COMMENT DATA ALIGNMENT 512\r\n", trailerAt), std::string::npos);
}

namespace {

// A 144 x 144 point page at 300 dpi (600 x 600 pixels), white with one black
// box in its top left quarter: page 1 a square of 100 x 100 pixels, page 2 a
// box of 200 x 100, page 3 one of 300 x 100, so that a printed page tells by
// its ink which page it is and by where the ink lies which way up it is.
// `tall` makes the page 216 points high.
RasterPage MarkedPage(int number, bool tall = false)
{
    const unsigned w = 600, h = tall ? 900 : 600;
    RasterPage page = MakeUniformPage(MakeHeader(w, h, 8, 300, 144, tall ? 216 : 144), 255);
    for (unsigned y = 100; y < 200 && number > 0; ++y)
        for (unsigned x = 100; x < 100 + 100 * (unsigned)number; ++x)
            page.pixels[(size_t)y * w + x] = 0;
    return page;
}

// The printed pages in the order the printer gets them: per page its number,
// told by the shape of its box (width over height: 1, 2 or 3; 0 for a page
// without ink), and the corner the box lies in ("TL" top left, "BR" bottom
// right), e.g. "2BR 1TL 0 3TL". Shapes and corners survive a change of
// resolution; a page turned by 90 degrees or cut shows as "?".
std::string PrintedPages(const KvgdiStream &s)
{
    std::string out;
    for (const KvgdiPage &p : s.pages) {
        if (!out.empty())
            out += " ";
        unsigned x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
        for (unsigned y = 0; y < p.lines; ++y) {
            const uint8_t *row = p.bitmap.data() + (size_t)y * p.bytesPerLine;
            for (unsigned x = 0; x < p.bitWidth; ++x) {
                if ((row[x >> 3] >> (7 - (x & 7))) & 1) {
                    x0 = std::min(x0, x);
                    x1 = std::max(x1, x + 1);
                    y0 = std::min(y0, y);
                    y1 = std::max(y1, y + 1);
                }
            }
        }
        if (x1 == 0) {
            out += "0";
            continue;
        }
        const double shape = (double)(x1 - x0) / (double)(y1 - y0);
        const long number = lround(shape);
        if (number < 1 || number > 3 || fabs(shape - (double)number) > 0.1) {
            out += "?";
            continue;
        }
        // The box must be solid: a page cut or pieced together is no page.
        if (InkShare(p, x0, y0, x1, y1) < 0.9) {
            out += "?";
            continue;
        }
        out += std::to_string(number);
        const unsigned cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        const unsigned w = p.bitWidth, h = p.lines;
        out += cx < w / 2 && cy < h / 2 ? "TL" : cx >= w / 2 && cy >= h / 2 ? "BR" : "?";
    }
    return out;
}

} // namespace

// A job ticket that sets duplex decides it for the whole job: the header's
// DUPLEX line, the sheet order (back side first), the blank back side of an
// odd last page and the back-side turn of the second controller generation
// (long-edge back sides printed upside down, so the box of page 2 lies in the
// bottom right corner). ON, YES, TRUE and 1 in any case mean duplex, OFF,
// NO, FALSE and 0 simplex, and the line says ON or OFF; a ticket without a
// DUPLEX member, or with a word that is none of these, leaves the raster's
// duplex in charge of the line and of the pages alike.
TEST_F(FilterJob, JobTicketDecidesDuplexForEveryPage)
{
    TicketTool tool;
    if (!tool.why().empty())
        GTEST_SKIP() << tool.why();

    struct Case {
        const char *name;
        const char *ticket;
        bool rasterDuplex;
        const char *duplexLine;
        const char *firstGeneration;  // printed pages
        const char *secondGeneration; // printed pages
        bool notUnderstood = false;   // the user's log says the ticket's word was not taken
    };
    const Case cases[] = {
        {"ticket on", "{\"DUPLEX\":\"ON\"}", false, "ON", "2TL 1TL 0 3TL", "2BR 1TL 0 3TL"},
        {"ticket off", "{\"DUPLEX\":\"off\"}", true, "OFF", "1TL 2TL 3TL", "1TL 2TL 3TL"},
        {"ticket yes", "{\"DUPLEX\":\"YES\"}", false, "ON", "2TL 1TL 0 3TL", "2BR 1TL 0 3TL"},
        {"ticket on in lower case", "{\"DUPLEX\":\"on\"}", false, "ON", "2TL 1TL 0 3TL", "2BR 1TL 0 3TL"},
        {"ticket 1", "{\"DUPLEX\":\"1\"}", false, "ON", "2TL 1TL 0 3TL", "2BR 1TL 0 3TL"},
        {"ticket True", "{\"DUPLEX\":\"True\"}", false, "ON", "2TL 1TL 0 3TL", "2BR 1TL 0 3TL"},
        {"ticket no", "{\"DUPLEX\":\"no\"}", true, "OFF", "1TL 2TL 3TL", "1TL 2TL 3TL"},
        {"ticket 0", "{\"DUPLEX\":\"0\"}", true, "OFF", "1TL 2TL 3TL", "1TL 2TL 3TL"},
        {"ticket FALSE", "{\"DUPLEX\":\"FALSE\"}", true, "OFF", "1TL 2TL 3TL", "1TL 2TL 3TL"},
        {"ticket garbage, raster simplex", "{\"DUPLEX\":\"x9!\"}", false, "OFF", "1TL 2TL 3TL", "1TL 2TL 3TL",
         true},
        {"ticket garbage, raster duplex", "{\"DUPLEX\":\"ONN\"}", true, "ON", "2TL 1TL 0 3TL", "2BR 1TL 0 3TL",
         true},
        {"ticket without DUPLEX, raster duplex", "{\"AUTHCODE\":\"1\"}", true, "ON", "2TL 1TL 0 3TL",
         "2BR 1TL 0 3TL"},
        {"ticket without DUPLEX, raster simplex", "{\"AUTHCODE\":\"1\"}", false, "OFF", "1TL 2TL 3TL",
         "1TL 2TL 3TL"},
        {"ticket on, short edge", "{\"DUPLEX\":\"ON\",\"DUPLEXTYPE\":\"CALENDAR\"}", false, "ON", "2TL 1TL 0 3TL",
         "2TL 1TL 0 3TL"},
    };
    const std::string queue = "kvduplex-" + std::to_string(getpid());
    ScopedCapabilityFile caps(queue, 0, 0);
    for (const Case &c : cases) {
        for (bool second : {false, true}) {
            const std::string what = std::string(c.name) + (second ? ", second generation" : ", first generation");
            WritePpd({"*DriverFeature: \"" + std::to_string(DF_TICKET_FILE | (second ? DF_CHIP_B : 0)) + "\""});
            std::vector<RasterPage> pages = {MarkedPage(1), MarkedPage(2), MarkedPage(3)};
            for (RasterPage &p : pages)
                p.header.Duplex = c.rasterDuplex ? CUPS_TRUE : CUPS_FALSE;
            RunOptions o;
            o.args = FilterArgs(queue, jobId_);
            o.args.push_back(Raster(pages));
            o.env["PPD"] = ppd_;
            o.env["KV_TICKET_CONTENT"] = c.ticket;
            RunResult r = RunFilter(o);
            ASSERT_EQ(r.exitCode, 0) << what << "\n" << r.err;
            KvgdiStream s = DecodeJob(r.out);
            ASSERT_TRUE(s.bOk) << what << ": " << s.error;
            EXPECT_EQ(HeaderValue(s, "DUPLEX"), c.duplexLine) << what;
            EXPECT_EQ(PrintedPages(s), second ? c.secondGeneration : c.firstGeneration) << what;
            EXPECT_FALSE(s.bCancelled) << what;
            EXPECT_EQ(r.err.find("DEBUG: The job ticket's DUPLEX value is none of") != std::string::npos,
                      c.notUnderstood)
                << what;
        }
    }
}

// On the A3 engine a duplex sheet holds one paper size: a page of another
// size after a front side gets a blank back side of the front's size, and an
// empty page right after that blank is dropped. With duplex from the ticket
// the pages of the raster (which says simplex) follow the same rules: page 2
// (taller, empty) is dropped after the blank back of page 1, and page 3 gets
// a blank back side of its own at the end.
TEST_F(FilterJob, JobTicketDuplexOnTheA3Engine)
{
    TicketTool tool;
    if (!tool.why().empty())
        GTEST_SKIP() << tool.why();
    const std::string queue = "kvduplexa3-" + std::to_string(getpid());
    ScopedCapabilityFile caps(queue, 0, 0);
    WritePpd({"*DriverFeature: \"" + std::to_string(DF_TICKET_FILE | DF_CHIP_B | DF_A3) + "\"",
              "*MaxMediaWidth: \"842\"", "*MaxMediaHeight: \"1224\""});
    RunOptions o;
    o.args = FilterArgs(queue, jobId_);
    o.args.push_back(Raster({MarkedPage(1), MarkedPage(0, true), MarkedPage(3, true)}));
    o.env["PPD"] = ppd_;
    o.env["KV_TICKET_CONTENT"] = "{\"DUPLEX\":\"on\"}";
    RunResult r = RunFilter(o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    KvgdiStream s = DecodeJob(r.out);
    ASSERT_TRUE(s.bOk) << s.error;
    EXPECT_EQ(HeaderValue(s, "DUPLEX"), "ON");
    ASSERT_EQ(PrintedPages(s), "0 1TL 0 3TL");
    // Each sheet's blank back side has the size of its front.
    EXPECT_EQ(s.pages[0].lines, s.pages[1].lines);
    EXPECT_EQ(s.pages[2].lines, s.pages[3].lines);
    EXPECT_LT(s.pages[1].lines, s.pages[3].lines);
}

namespace {

// Writes the pages as a raster in the compressed format most producers use.
bool WriteCompressedRaster(const std::string &path, const std::vector<RasterPage> &pages)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
    bool ok = ras != nullptr;
    for (const RasterPage &p : pages) {
        if (!ok)
            break;
        cups_page_header2_t h = p.header;
        ok = cupsRasterWriteHeader2(ras, &h) &&
             cupsRasterWritePixels(ras, const_cast<unsigned char *>(p.pixels.data()), (unsigned)p.pixels.size()) ==
                 p.pixels.size();
    }
    if (ras)
        cupsRasterClose(ras);
    close(fd);
    return ok;
}

} // namespace

// A raster cut short prints exactly what a raster holding only its complete
// pages prints (the complete pages in order; in duplex the last sheet gets
// its blank back side; collated copies repeat them), tells the user with an
// ERROR line that the rest is missing, and ends with the normal trailer. The
// result does not depend on the number of pages in flight: one page slot and
// thirty give the same bytes.
TEST_F(FilterJob, CutRasterPrintsTheCompletePagesWhateverTheSlots)
{
    std::vector<RasterPage> pages;
    for (uint8_t gray : {240, 60, 180, 110})
        pages.push_back(GrayPage(gray, 300));

    struct Mode {
        const char *name;
        bool duplex;
        unsigned copies;
    };
    const Mode modes[] = {{"simplex", false, 1}, {"duplex, two collated copies", true, 2}};
    const std::string slotSettings[] = {dir_.File("one-slot.conf"), dir_.File("thirty-slots.conf")};
    WriteFileText(slotSettings[0], "PageSlots=1\n");
    WriteFileText(slotSettings[1], "PageSlots=30\n");

    for (bool compressed : {false, true}) {
        for (const Mode &m : modes) {
            if (compressed && m.duplex)
                continue; // the page order does not depend on the raster's format
            std::vector<RasterPage> job = pages;
            for (RasterPage &p : job) {
                p.header.Duplex = m.duplex ? CUPS_TRUE : CUPS_FALSE;
                p.header.NumCopies = m.copies;
            }
            const std::string options = m.copies > 1 ? "Collate=true" : "";
            auto write = [&](const std::string &path, size_t count) {
                std::vector<RasterPage> first(job.begin(), job.begin() + (long)count);
                return compressed ? WriteCompressedRaster(path, first) : WriteRaster(path, first);
            };
            auto run = [&](const std::string &raster, int slots) {
                RunOptions o;
                o.args = FilterArgs("kvqueue", jobId_, options, std::to_string(m.copies));
                o.args.push_back(raster);
                o.env["PPD"] = ppd_;
                o.env["RASTERTOPWG2_SETTINGS"] = slotSettings[slots];
                return RunFilter(o);
            };
            // Where page k ends: the length of a raster of the first k pages.
            std::vector<size_t> pageEnd;
            for (size_t k = 0; k <= job.size(); ++k) {
                std::string path = dir_.File("first" + std::to_string(k) + ".ras");
                ASSERT_TRUE(write(path, k));
                pageEnd.push_back(ReadFileBytes(path).size());
            }
            std::map<size_t, RunResult> references;
            const std::vector<uint8_t> whole = ReadFileBytes(dir_.File("first" + std::to_string(job.size()) + ".ras"));

            struct Cut {
                const char *where;
                size_t at;       // bytes of the raster kept
                size_t complete; // complete pages before the cut
                bool error;      // an ERROR line is due
            };
            // Halfway through the pixels of page k (after its 1796-byte header).
            auto inside = [&](size_t k) { return (pageEnd[k - 1] + 1796 + pageEnd[k]) / 2; };
            const Cut cuts[] = {
                {"inside page 1", inside(1), 0, true},
                {"inside the header of page 2", pageEnd[1] + 100, 1, true},
                {"right after page 2", pageEnd[2], 2, false},
                {"inside page 3", inside(3), 2, true},
                {"near the end of page 4", pageEnd[4] - 5, 3, true},
            };
            for (const Cut &c : cuts) {
                const std::string what = std::string(m.name) + (compressed ? ", compressed, " : ", ") + c.where;
                std::string cutPath = dir_.File("cut.ras");
                WriteFileBytes(cutPath, std::vector<uint8_t>(whole.begin(), whole.begin() + (long)c.at));
                RunResult one = run(cutPath, 0);
                RunResult thirty = run(cutPath, 1);
                auto known = references.find(c.complete);
                if (known == references.end())
                    known = references.emplace(c.complete, run(dir_.File("first" + std::to_string(c.complete) + ".ras"), 1))
                                .first;
                const RunResult &reference = known->second;
                EXPECT_NE(one.err.find("gMAX_THREAD = 1\n"), std::string::npos) << what;
                EXPECT_NE(thirty.err.find("gMAX_THREAD = 30\n"), std::string::npos) << what;

                for (const RunResult *r : {&one, &thirty}) {
                    const bool errorSeen = r->err.find("ERROR: The raster data ends inside") != std::string::npos;
                    EXPECT_EQ(errorSeen, c.error) << what << "\n" << r->err;
                    // A cut fails the job; the pages before the cut are
                    // printed all the same.
                    ASSERT_EQ(r->exitCode, c.error ? 1 : 0) << what << "\n" << r->err;
                    KvgdiStream s = DecodeJob(r->out);
                    ASSERT_TRUE(s.bOk) << what << ": " << s.error;
                    EXPECT_TRUE(s.bHasHeader) << what;
                    EXPECT_FALSE(s.bCancelled) << what;
                }
                // The job header carries the time of day: compare from its end on.
                KvgdiStream a = DecodeJob(one.out), b = DecodeJob(thirty.out), ref = DecodeJob(reference.out);
                ASSERT_EQ(a.headerSize, b.headerSize) << what;
                EXPECT_TRUE(std::equal(one.out.begin() + (long)a.headerSize, one.out.end(),
                                       thirty.out.begin() + (long)b.headerSize, thirty.out.end()))
                    << what << ": one slot and thirty differ";
                // The pages are those of the raster's complete pages.
                const size_t sheets = m.duplex ? (c.complete + 1) / 2 * 2 : c.complete;
                ASSERT_EQ(b.pages.size(), sheets * m.copies) << what;
                if (c.complete > 0) {
                    ASSERT_EQ(ref.headerSize, b.headerSize) << what;
                    EXPECT_TRUE(std::equal(reference.out.begin() + (long)ref.headerSize, reference.out.end(),
                                           thirty.out.begin() + (long)b.headerSize, thirty.out.end()))
                        << what << ": not the job of the complete pages";
                }
            }
        }
    }
}

namespace {

// An A6 page as a producer renders it (the paper less 12 points on every
// side, here at 150 dpi, 8-bit gray): white with a black bar whose length
// grows with `number`, so that every page is another page block.
RasterPage A6Page(unsigned number)
{
    const unsigned w = 569, h = 825;
    RasterPage page = MakeUniformPage(MakeHeader(w, h, 8, 150, 297, 420), 0xFF);
    for (unsigned y = 100; y < 160; ++y)
        memset(page.pixels.data() + (size_t)y * w + 50, 0, 80 * number);
    return page;
}

// How the raster reaches the filter.
enum class Input { FileArgument, StdinFile, SlowPipe };

// Runs the filter on `raster` as the scheduler does, the raster given as
// the file argument, as standard input from a file, or through a pipe fed in
// pieces of `piece` bytes, one piece at a time as the filter takes them.
RunResult RunOnInput(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                     const std::string &raster, Input input, size_t piece)
{
    if (input != Input::SlowPipe) {
        RunOptions o;
        o.args = args;
        if (input == Input::FileArgument)
            o.args.push_back(raster);
        else
            o.stdinPath = raster;
        o.env = env;
        return RunFilter(o);
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(raster);
    ProcessRequest request;
    request.program = KV_FILTER_BIN;
    request.argv = args;
    request.env = FilterEnvironment(env, true);
    request.stdinPipe = true;
    request.keepInputOpen = true;
    request.timeoutMs = 300000;
    size_t fed = 0;
    request.watch = [&](RunningProcess &p) {
        if (!p.inputDone)
            return; // the last piece is still in the pipe
        if (fed >= bytes.size()) {
            p.CloseInput();
            return;
        }
        const size_t n = std::min(piece, bytes.size() - fed);
        p.Feed(std::vector<uint8_t>(bytes.begin() + (long)fed, bytes.begin() + (long)(fed + n)));
        fed += n;
    };
    ProcessResult pr = RunProcess(request);
    RunResult r;
    r.exitCode = pr.exitCode;
    r.out = std::move(pr.out);
    r.err = std::move(pr.err);
    return r;
}

} // namespace

// A raster cut short anywhere, in a page header (of the first page or a
// later one) or in a page's pixels, prints its complete pages and then says
// with an ERROR line that the rest is missing; one that ends exactly after a
// page is a normal end without an ERROR line. Whether the raster comes as a
// file argument, on standard input or through a pipe that delivers it in
// small pieces, and whether it is compressed (as most producers write it, and
// as libcups then reads it ahead) or not, makes no difference.
TEST_F(FilterJob, CutRasterAnywhereOnAnyInputPrintsTheCompletePages)
{
    std::vector<RasterPage> pages;
    for (unsigned n = 1; n <= 5; ++n)
        pages.push_back(A6Page(n));
    const std::vector<std::string> args = FilterArgs("kvqueue", jobId_);
    const std::map<std::string, std::string> env = {{"PPD", ppd_}};

    for (bool compressed : {false, true}) {
        const std::string format = compressed ? "compressed" : "uncompressed";
        // Where page k ends: the length of a raster of the first k pages.
        std::vector<size_t> pageEnd;
        for (size_t k = 0; k <= pages.size(); ++k) {
            const std::string path = dir_.File(format + std::to_string(k) + ".ras");
            const std::vector<RasterPage> first(pages.begin(), pages.begin() + (long)k);
            ASSERT_TRUE(compressed ? WriteCompressedRaster(path, first) : WriteRaster(path, first));
            pageEnd.push_back(ReadFileBytes(path).size());
        }
        const std::vector<uint8_t> whole = ReadFileBytes(dir_.File(format + "5.ras"));
        // The page blocks of the whole job, which the complete pages of a cut
        // raster must reproduce.
        const std::vector<std::vector<uint8_t>> wholeBlocks =
            PageBlocks(RunOnInput(args, env, dir_.File(format + "5.ras"), Input::FileArgument, 0).out);
        ASSERT_EQ(wholeBlocks.size(), 5u) << format;

        const size_t kHeader = sizeof(cups_page_header2_t);
        struct Cut {
            const char *where;
            size_t at;       // bytes of the raster kept
            size_t complete; // complete pages before the cut
            bool cut;        // the raster ends inside a page or a header
        };
        const Cut cuts[] = {
            {"900 bytes into the header of page 1", pageEnd[0] + 900, 0, true},
            {"900 bytes into the header of page 2", pageEnd[1] + 900, 1, true},
            {"900 bytes into the header of page 4", pageEnd[3] + 900, 3, true},
            {"in the middle of the pixels of page 2", (pageEnd[1] + kHeader + pageEnd[2]) / 2, 1, true},
            {"exactly at the end of page 3", pageEnd[3], 3, false},
        };
        for (const Cut &c : cuts) {
            const std::string cutPath = dir_.File("cut.ras");
            WriteFileBytes(cutPath, std::vector<uint8_t>(whole.begin(), whole.begin() + (long)c.at));
            for (Input input : {Input::FileArgument, Input::StdinFile, Input::SlowPipe}) {
                const std::string what = format + ", " + c.where +
                                         (input == Input::FileArgument ? ", file argument"
                                          : input == Input::StdinFile  ? ", standard input"
                                                                       : ", pipe fed in pieces");
                // Pieces smaller than a page header, so that headers arrive
                // in several reads.
                const RunResult r = RunOnInput(args, env, cutPath, input, compressed ? 700 : 1500);
                ASSERT_EQ(r.exitCode, c.cut ? 1 : 0) << what << "\n" << r.err;
                KvgdiStream s = DecodeJob(r.out);
                ASSERT_TRUE(s.bOk) << what << ": " << s.error;
                EXPECT_TRUE(s.bHasTrailer) << what;
                EXPECT_FALSE(s.bCancelled) << what;
                EXPECT_EQ(s.pages.size(), c.complete) << what << "\n" << r.err;
                const std::vector<std::vector<uint8_t>> blocks = PageBlocks(r.out);
                for (size_t i = 0; i < blocks.size() && i < c.complete; ++i)
                    EXPECT_TRUE(blocks[i] == wholeBlocks[i]) << what << ": page " << i + 1;
                EXPECT_EQ(CountOccurrences(r.err, "ERROR:"), c.cut ? 1u : 0u) << what << "\n" << r.err;
                EXPECT_EQ(r.err.find("ERROR: The raster data ends inside") != std::string::npos, c.cut) << what;
            }
        }
    }
}

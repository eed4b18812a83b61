// Faults from outside while a job runs, on the built filter as the scheduler
// runs it: the spool file hits the file size limit, the reader of the printer
// stream goes away in the middle of the job, page memory cannot be had. Each
// ends with a clear message and a clean end: no crash, no page block cut
// short, the job's trailer, no temporary file left, and exit status 1 (the
// job did not print whole, and the scheduler must not show it completed). The runs see a private
// folder as /tmp, so what they leave there can be looked at.
#include "driver_checks.h"
#include "job_control.h"
#include "test_noise.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvtest;

namespace {

// A page of gray noise: its halftone hardly compresses, so its block in the
// printer stream (and the spool file) is about as big as its 1-bit bitmap.
RasterPage NoisePage(unsigned width, unsigned height, unsigned seed)
{
    RasterPage page = MakeUniformPage(MakeHeader(width, height, 8, 600, width * 72.0f / 600, height * 72.0f / 600),
                                      0xFF);
    page.pixels = NoiseBytes(page.pixels.size(), seed);
    return page;
}

struct FaultRun {
    RunResult r;
    KvgdiStream stream;
    std::vector<std::string> leftInTmp; // files in /tmp after the job, the test's own left out
};

// `closedTmp`: the job's user (not root) may not create files in /tmp.
FaultRun RunWithFault(std::vector<RasterPage> pages, bool duplex, RunOptions o, bool closedTmp = false)
{
    for (RasterPage &p : pages)
        SetHeaderNumber(p.header.Duplex, duplex ? 1 : 0);
    FaultRun f;
    PrivateTmp box;
    TempDir dir;
    WriteFileText(box.Out("/tmp/printer.ppd"), MakePpdText({"*DriverFeature: \"0\""}));
    const std::string raster = dir.File("job.ras");
    EXPECT_TRUE(WriteRaster(raster, pages));
    if (o.args.empty())
        o.args = FilterArgs("kvfault", "801", duplex ? "sides=two-sided-long-edge" : "");
    o.stdinPath = raster;
    o.env["PPD"] = "/tmp/printer.ppd";
    o.timeoutSeconds = 120;
    box.Use(&o);
    if (closedTmp) {
        SharedFilter shared;
        std::string why;
        EXPECT_TRUE(ShareFilterWithOtherUsers(box.Out("/opt/kvshare"), "/opt/kvshare", &shared, &why)) << why;
        EXPECT_EQ(chmod(box.Out("/tmp").c_str(), 0755), 0);
        o.program = shared.program;
        for (const auto &kv : shared.env)
            o.env.insert(kv);
        o.uid = o.gid = 20001;
    }
    f.r = RunFilter(o);
    f.stream = DecodeJob(f.r.out);
    for (const std::string &name : box.Entries("/tmp")) {
        if (name != "printer.ppd")
            f.leftInTmp.push_back(name);
    }
    return f;
}

std::string Joined(const std::vector<std::string> &names)
{
    std::string s;
    for (const std::string &n : names)
        s += n + " ";
    return s;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a private /tmp needs root";
        if (ProjectUnderTmp())
            GTEST_SKIP() << "the checkout lies under /tmp, which the private /tmp of these runs hides; run them from a checkout elsewhere";
    }
};

// Duplex jobs hold their pages in the spool file. When the file cannot grow
// (file size limit), the page that does not fit is reported, the job is
// cancelled with the cancel trailer after whole page blocks only, the filter
// is not killed by SIGXFSZ and the spool file is removed.
TEST_F(Faults, SpoolFileSizeLimitCancelsTheJobCleanly)
{
    std::vector<RasterPage> pages;
    for (unsigned i = 0; i < 4; ++i)
        pages.push_back(NoisePage(2400, 2400, 11 + i)); // about 700 KB a block
    RunOptions o;
    o.stdoutIsPipe = true; // the limit is for files; the printer stream is not one
    o.limits = {{RLIMIT_FSIZE, 1ull << 20}};
    FaultRun f = RunWithFault(pages, true, o);

    EXPECT_EQ(f.r.exitCode, 1) << "a failed job; 153 would be SIGXFSZ\n" << f.r.err.substr(0, 4000);
    EXPECT_EQ(CountOccurrences(f.r.err, "could not be stored in the spool file\n"), 1u);
    EXPECT_NE(f.r.err.find("Create Spool File"), std::string::npos) << "the job did not spool";
    ASSERT_TRUE(f.stream.bOk) << f.stream.error;
    EXPECT_TRUE(f.stream.bHasTrailer);
    EXPECT_TRUE(f.stream.bCancelled) << "a job missing a page must not print as complete";
    EXPECT_LT(f.stream.pages.size(), pages.size());
    EXPECT_TRUE(f.leftInTmp.empty()) << Joined(f.leftInTmp);
}

// No spool file can be made (the job's user may not create files in /tmp):
// a duplex job would go out with its sides swapped and a collated job as one
// copy, neither the job that was asked for. The job sends no page, fails and
// says so; a simplex job of one copy needs no spool file and prints.
TEST_F(Faults, NoSpoolFileFailsTheJobsThatNeedIt)
{
    struct Case {
        const char *name;
        bool duplex;
        unsigned copies;     // the raster header's NumCopies
        const char *options;
        int exitCode;
    };
    const Case cases[] = {
        {"duplex", true, 1, "sides=two-sided-long-edge", 1},
        {"collated copies", false, 2, "Collate=true", 1},
        {"simplex, one copy", false, 1, "", 0},
    };
    for (const Case &c : cases) {
        std::vector<RasterPage> pages = {NoisePage(600, 600, 41), NoisePage(600, 600, 42)};
        for (RasterPage &p : pages)
            p.header.NumCopies = c.copies;
        RunOptions o;
        o.args = FilterArgs("kvfault", "801", c.options);
        FaultRun f = RunWithFault(pages, c.duplex, o, true);
        EXPECT_EQ(f.r.exitCode, c.exitCode) << c.name << "\n" << f.r.err.substr(0, 4000);
        EXPECT_EQ(f.r.err.find("ERROR: The spool file for duplex sheets or collated copies cannot be created in "
                               "/tmp") != std::string::npos,
                  c.exitCode != 0)
            << c.name << "\n" << f.r.err.substr(0, 4000);
        EXPECT_EQ(CountOccurrences(f.r.err, "ERROR:"), c.exitCode != 0 ? 1u : 0u) << c.name;
        ASSERT_TRUE(f.stream.bOk) << c.name << ": " << f.stream.error;
        EXPECT_TRUE(f.stream.bHasTrailer) << c.name;
        // A job that needs the spool file sends no page rather than sides
        // swapped or copies lost; the others print each page once.
        EXPECT_EQ(f.stream.pages.size(), c.exitCode != 0 ? 0u : 2u) << c.name;
        EXPECT_TRUE(f.leftInTmp.empty()) << c.name << ": " << Joined(f.leftInTmp);
    }
}

// The reader of the printer stream goes away after the first few kilobytes,
// in the middle of a page block: the filter says so, stops, and removes its
// spool file; it neither hangs nor dies of SIGPIPE.
TEST_F(Faults, ReaderGoingAwayMidJobEndsTheJob)
{
    std::vector<RasterPage> pages;
    for (unsigned i = 0; i < 3; ++i)
        pages.push_back(NoisePage(1600, 1600, 21 + i));
    for (bool duplex : {false, true}) {
        const char *options = duplex ? "duplex" : "simplex";
        RunOptions o;
        o.stdoutIsPipe = true;
        o.stdoutReadLimit = 5000; // the job header and the start of the first block
        FaultRun f = RunWithFault(pages, duplex, o);
        EXPECT_EQ(f.r.exitCode, 1) << options << "\n" << f.r.err.substr(0, 4000);
        EXPECT_EQ(f.r.out.size(), 5000u) << options;
        EXPECT_NE(f.r.err.find("ERROR: The printer stream cannot be written"), std::string::npos) << options;
        EXPECT_TRUE(f.leftInTmp.empty()) << options << ": " << Joined(f.leftInTmp);
    }
}

// Memory for a page cannot be had (address space limit): the page is
// reported, the job ends with the cancel trailer after the pages that were
// whole, and nothing is left in /tmp. The sanitizers reserve far more address
// space than any limit that would make a page fail, so only the plain build
// runs this.
TEST_F(Faults, PageMemoryThatCannotBeHadCancelsTheJob)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address space limits do not work under the sanitizers";
#endif
    // Page 1 is small; page 2 needs 139 MB for its raster alone (an A4 sheet
    // at 1200 dpi), more than the limit leaves; a small job runs within it.
    RasterPage small = NoisePage(600, 600, 31);
    RasterPage huge = MakeUniformPage(MakeHeader(9920, 14032, 8, 1200, 595, 842), 0xFF);
    for (unsigned y = 1000; y < 2000; ++y)
        memset(&huge.pixels[(size_t)y * 9920 + 1000], 0, 1000);
    RunOptions o;
    o.stdoutIsPipe = true;
    o.limits = {{RLIMIT_AS, 100ull << 20}};
    FaultRun f = RunWithFault({small, huge, small}, false, o);

    EXPECT_EQ(f.r.exitCode, 1) << f.r.err.substr(0, 4000);
    EXPECT_NE(f.r.err.find("ERROR: Not enough memory for page 2"), std::string::npos) << f.r.err.substr(0, 4000);
    ASSERT_TRUE(f.stream.bOk) << f.stream.error;
    EXPECT_TRUE(f.stream.bHasTrailer);
    EXPECT_TRUE(f.stream.bCancelled);
    EXPECT_LE(f.stream.pages.size(), 1u);
    EXPECT_TRUE(f.leftInTmp.empty()) << Joined(f.leftInTmp);
}

} // namespace

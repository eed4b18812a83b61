// Copies, sheets and page accounting of whole jobs, run as the scheduler runs
// the filter: what the printer receives is decoded from the stream and
// compared with what the tray must hold; what the scheduler is told is read
// from standard error.
#include "job_control.h"
#include "driver_checks.h"
#include "kvgdi_stream.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kvtest;

namespace {

// A 144 x 144 point page at 300 dpi: white with a black bar `rows` rows
// high, so each page of a job carries its own dot count.
RasterPage BarPage(unsigned rows)
{
    const unsigned px = 600;
    RasterPage page = MakeUniformPage(MakeHeader(px, px, 8, 300, 144, 144), 0xFF);
    for (unsigned y = 100; y < 100 + rows; ++y)
        std::fill(page.pixels.begin() + (long)(y * px + 100), page.pixels.begin() + (long)(y * px + 500), 0);
    return page;
}

std::vector<RasterPage> ThreePages(unsigned copies, cups_bool_t collate, cups_bool_t duplex)
{
    std::vector<RasterPage> pages = {BarPage(10), BarPage(40), BarPage(90)};
    for (RasterPage &p : pages) {
        p.header.NumCopies = copies;
        p.header.Collate = collate;
        p.header.Duplex = duplex;
    }
    return pages;
}

// The pages in the order the printer received them: 1, 2, 3 for the raster's
// pages, told apart by their dot counts (`dots`, from a plain one-copy run),
// B for a blank side.
std::string PagesSent(const KvgdiStream &s, const std::vector<uint32_t> &dots)
{
    std::string order;
    for (const KvgdiPage &page : s.pages) {
        const uint32_t n = page.header.blackDots;
        if (!order.empty())
            order += ' ';
        std::string name = n == 0 ? "B" : "?" + std::to_string(n);
        for (size_t i = 0; i < dots.size(); ++i) {
            if (n != 0 && n == dots[i])
                name = std::to_string(i + 1);
        }
        order += name;
    }
    return order;
}

std::string CopiesLine(const KvgdiStream &s)
{
    for (const std::string &line : s.headerLines) {
        if (line.rfind("@PJL SET COPIES=", 0) == 0)
            return line;
    }
    return "";
}

std::string PageLines(const std::string &err)
{
    std::string lines;
    for (size_t pos = 0; (pos = err.find("PAGE: ", pos)) != std::string::npos;) {
        if (pos == 0 || err[pos - 1] == '\n') {
            size_t end = err.find('\n', pos);
            lines += err.substr(pos, end - pos + 1);
            pos = end;
        } else {
            pos += 6;
        }
    }
    return lines;
}

class SheetOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunResult r = Run(ThreePages(1, CUPS_FALSE, CUPS_FALSE), "");
        KvgdiStream s = DecodeJob(r.out);
        ASSERT_TRUE(s.bOk) << s.error;
        ASSERT_EQ(s.pages.size(), 3u);
        for (const KvgdiPage &page : s.pages)
            dots_.push_back(page.header.blackDots);
        // Taller bars, more dots: the pages can be told apart.
        ASSERT_LT(0u, dots_[0]);
        ASSERT_LT(dots_[0], dots_[1]);
        ASSERT_LT(dots_[1], dots_[2]);
    }

    RunResult Run(const std::vector<RasterPage> &pages, const std::string &options)
    {
        std::string raster = dir_.File("job.ras");
        EXPECT_TRUE(WriteRaster(raster, pages));
        std::string ppd = dir_.File("printer.ppd");
        WriteFileText(ppd, MakePpdText({"*DriverFeature: \"0\""}));
        RunOptions o;
        o.args = FilterArgs("kvqueue", "4242", options, std::to_string(pages.empty() ? 1 : pages[0].header.NumCopies));
        o.args.push_back(raster);
        o.env["PPD"] = ppd;
        return RunFilter(o);
    }
    TempDir dir_;
    std::vector<uint32_t> dots_;
};

// What the tray must hold, and what the scheduler's page log must count: a
// page line for every document page the printer prints, with the copies the
// printer makes of it; blank backs the filter adds are no document pages.
TEST_F(SheetOrder, CopiesSheetsAndPageLines)
{
    struct Case {
        const char *name;
        unsigned copies;
        cups_bool_t headerCollate;
        const char *options;
        cups_bool_t duplex;
        const char *sent;
        const char *copiesLine;
        const char *pageLines;
    };
    const Case cases[] = {
        {"one copy", 1, CUPS_FALSE, "", CUPS_FALSE, "1 2 3", "@PJL SET COPIES=1", "PAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\n"},
        // The PPD's Collate option reaches the filter only through the page
        // header when the job's options do not carry it.
        {"collated copies asked for by the page header", 2, CUPS_TRUE, "", CUPS_FALSE, "1 2 3 1 2 3",
         "@PJL SET COPIES=1", "PAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\nPAGE: 4 1\nPAGE: 5 1\nPAGE: 6 1\n"},
        {"collated copies asked for by the job option", 2, CUPS_FALSE, "Collate=true", CUPS_FALSE, "1 2 3 1 2 3",
         "@PJL SET COPIES=1", "PAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\nPAGE: 4 1\nPAGE: 5 1\nPAGE: 6 1\n"},
        {"uncollated copies are the printer's", 3, CUPS_FALSE, "", CUPS_FALSE, "1 2 3", "@PJL SET COPIES=3",
         "PAGE: 1 3\nPAGE: 2 3\nPAGE: 3 3\n"},
        {"duplex: back sides first, the added blank back not counted", 1, CUPS_FALSE, "", CUPS_TRUE, "2 1 B 3",
         "@PJL SET COPIES=1", "PAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\n"},
        {"duplex, collated by the header: each set on sheets of its own", 2, CUPS_TRUE, "", CUPS_TRUE,
         "2 1 B 3 2 1 B 3", "@PJL SET COPIES=1",
         "PAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\nPAGE: 4 1\nPAGE: 5 1\nPAGE: 6 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Run(ThreePages(c.copies, c.headerCollate, c.duplex), c.options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        KvgdiStream s = DecodeJob(r.out);
        ASSERT_TRUE(s.bOk) << s.error;
        EXPECT_TRUE(s.bHasTrailer);
        EXPECT_EQ(PagesSent(s, dots_), c.sent);
        EXPECT_EQ(CopiesLine(s), c.copiesLine);
        EXPECT_EQ(PageLines(r.err), c.pageLines);
    }
}

// A /tmp where the spool file cannot be made (read-only, or full): a job
// that needs it (duplex order, collated sets) sends no page at all and says
// why, instead of printing sides swapped or one copy of several; a job that
// does not need it prints as ever.
class NoSpoolFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a read-only private /tmp needs root";
        if (ProjectUnderTmp())
            GTEST_SKIP() << "the checkout lies under /tmp, which the private /tmp of these runs hides";
        WriteFileText(box_.Out("/tmp/printer.ppd"), MakePpdText({"*DriverFeature: \"0\""}));
    }

    RunResult Run(const std::vector<RasterPage> &pages, const std::string &options)
    {
        std::string raster = dir_.File("job.ras");
        EXPECT_TRUE(WriteRaster(raster, pages));
        RunOptions o;
        o.args = FilterArgs("kvqueue", "4343", options, std::to_string(pages[0].header.NumCopies));
        o.stdinPath = raster;
        o.env = FilterSanitizerEnv();
        o.env["PPD"] = "/tmp/printer.ppd";
        box_.Use(&o);
        o.readOnlyMounts = {"/tmp"};
        o.timeoutSeconds = 120;
        return RunFilter(o);
    }

    PrivateTmp box_;
    TempDir dir_;
};

TEST_F(NoSpoolFile, JobsThatNeedItSendNoPage)
{
    struct Case {
        const char *name;
        unsigned copies;
        cups_bool_t collate;
        cups_bool_t duplex;
        bool printed;
    };
    const Case cases[] = {
        {"duplex", 1, CUPS_FALSE, CUPS_TRUE, false},
        {"collated copies", 2, CUPS_TRUE, CUPS_FALSE, false},
        {"one simplex copy needs no spool file", 1, CUPS_FALSE, CUPS_FALSE, true},
        {"uncollated copies need no spool file", 3, CUPS_FALSE, CUPS_FALSE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Run(ThreePages(c.copies, c.collate, c.duplex), "");
        ASSERT_NE(r.exitCode, 125) << "no private /tmp";
        KvgdiStream s = DecodeJob(r.out);
        ASSERT_TRUE(s.bOk) << s.error;
        EXPECT_TRUE(s.bHasTrailer);
        EXPECT_EQ(s.pages.size(), c.printed ? 3u : 0u);
        const bool told = r.err.find("ERROR: The spool file for duplex sheets or collated copies cannot be created "
                                     "in /tmp") != std::string::npos;
        EXPECT_EQ(told, !c.printed) << r.err;
        EXPECT_EQ(PageLines(r.err).empty(), !c.printed);
    }
}

} // namespace

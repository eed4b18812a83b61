// Copies the raster header asks for beyond what the scheduler allows a job:
// the filter keeps them within 1 and 9999 (the scheduler's default
// MaxCopies), in the job header and in the collated sets it makes itself.
#include "kvgdi_stream.h"
#include "test_support.h"
#include "job_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kvtest;

namespace {

bool HasLine(const KvgdiStream &s, const std::string &line)
{
    for (const std::string &l : s.headerLines) {
        if (l == line)
            return true;
    }
    return false;
}

struct CopiesCase {
    const char *name;
    unsigned numCopies;
    bool collate;
    const char *copiesLine;  // "@PJL SET COPIES=..."
    const char *commentLine; // "@PJL COMMENT Copies,..."
    size_t pages;            // page blocks of the one-page job
};

const CopiesCase kCases[] = {
    {"no copies asks for one", 0, false, "@PJL SET COPIES=1", "@PJL COMMENT Copies,1", 1},
    {"2^32-1 copies for the printer", 0xFFFFFFFFu, false, "@PJL SET COPIES=9999", "@PJL COMMENT Copies,9999", 1},
    {"2^32-1 collated copies end after 9999 sets", 0xFFFFFFFFu, true, "@PJL SET COPIES=1",
     "@PJL COMMENT Copies,9999", 9999},
};

} // namespace

TEST(CopiesLimit, RasterCopiesOutsideTheSchedulersRange)
{
    TempDir dir;
    std::string ppd = dir.File("printer.ppd");
    WriteFileText(ppd, MakePpdText({"*DriverFeature: \"256\""}));
    for (const CopiesCase &c : kCases) {
        SCOPED_TRACE(c.name);
        // A 36 x 36 point page with a black bar.
        RasterPage page = MakeUniformPage(MakeHeader(300, 300, 8, 600), 0xFF);
        for (size_t y = 120; y < 180; ++y)
            std::fill(page.pixels.begin() + (long)(y * 300 + 100), page.pixels.begin() + (long)(y * 300 + 200), 0);
        page.header.NumCopies = c.numCopies;
        std::string raster = dir.File("job.ras");
        ASSERT_TRUE(WriteRaster(raster, {page}));

        RunOptions o;
        o.args = FilterArgs("kvqueue", "4711", c.collate ? "Collate=true" : "", "1");
        o.args.push_back(raster);
        o.env["PPD"] = ppd;
        o.timeoutSeconds = 120;
        RunResult r = RunFilter(o);
        ASSERT_EQ(r.exitCode, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);

        KvgdiStream s;
        ASSERT_TRUE(KvgdiParseStream(r.out.data(), r.out.size(), nullptr, &s)) << s.error;
        EXPECT_TRUE(s.bHasTrailer);
        EXPECT_FALSE(s.bCancelled);
        EXPECT_TRUE(HasLine(s, c.copiesLine));
        EXPECT_TRUE(HasLine(s, c.commentLine));
        ASSERT_EQ(s.pages.size(), c.pages);
        // Every copy is the same page, and it carries the bar.
        for (const KvgdiPage &p : s.pages)
            ASSERT_EQ(p.blackDotsCounted, s.pages[0].blackDotsCounted);
        EXPECT_GT(s.pages[0].blackDotsCounted, 0u);
    }
}

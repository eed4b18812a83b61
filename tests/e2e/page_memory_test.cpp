// The memory a page can make the filter use is bounded by the queue's largest
// paper. A raster of a few kilobytes (white lines compress to almost nothing)
// can declare a page many times larger than any paper of the queue; the
// filter refuses it with an ERROR line before it allocates page memory, so
// its peak memory stays small. The largest pages the queues really print
// (full-bleed largest paper at 1200 dpi, the largest custom size in black and
// red) still print. Peak memory is the child's maximum resident size as
// wait4 reports it: a memory bound, not a timing.
#include "driver_checks.h"
#include "job_control.h"
#include "raster_options.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace kvtest;

namespace {

// Writes a one-page raster line by line (the page is never held whole in
// the test): white, with black bars 64 lines high every `barEvery` lines
// over the middle half of the width (no bars when 0).
bool WriteLinePage(const std::string &path, const cups_page_header2_t &header, unsigned barEvery)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
    cups_page_header2_t h = header;
    bool ok = ras && cupsRasterWriteHeader2(ras, &h);
    const unsigned bpl = header.cupsBytesPerLine;
    std::vector<unsigned char> white(bpl, 0xFF), bar(bpl, 0xFF);
    memset(bar.data() + bpl / 4, 0x00, bpl / 2);
    for (unsigned y = 0; ok && y < header.cupsHeight; ++y) {
        const bool inBar = barEvery > 0 && y % barEvery < 64;
        ok = cupsRasterWritePixels(ras, (inBar ? bar : white).data(), bpl) == bpl;
    }
    if (ras)
        cupsRasterClose(ras);
    close(fd);
    return ok;
}

std::string ShippedPpd(const std::string &name)
{
    return std::string(KV_PPD_BUILD_DIR) + "/" + name;
}

const char kA3Model[] = "kestrel-kv-t3200.ppd";
const char kA4Model[] = "kestrel-kv-m600.ppd";

cups_page_header2_t TwoPlane(cups_page_header2_t h)
{
    h.cupsInteger[kRasterColorMode] = 1;
    return h;
}

RunResult RunOnePage(const TempDir &dir, const std::string &ppd, const cups_page_header2_t &header, unsigned barEvery,
                     const std::string &jobId)
{
    const std::string raster = dir.File("page" + jobId + ".ras");
    EXPECT_TRUE(WriteLinePage(raster, header, barEvery));
    RunOptions o;
    o.args = FilterArgs("kvmemory", jobId);
    o.args.push_back(raster);
    o.env["PPD"] = ShippedPpd(ppd);
    return RunFilter(o);
}

// Pages far beyond the queue's largest paper: refused before page memory is
// taken.
TEST(PageMemory, PagesFarBeyondTheQueuesPaperAreRefusedUpFront)
{
    struct Case {
        const char *name;
        const char *ppd;
        cups_page_header2_t header;
    };
    const Case cases[] = {
        // 1680 x 2400 points: twice A3 each way.
        {"A3 model, 14000 x 20000 black and red at 600 dpi", kA3Model, TwoPlane(MakeHeader(14000, 20000, 24, 600))},
        // 1200 x 2400 points on a queue whose largest paper is Legal.
        {"A4 model, 10000 x 20000 gray at 600 dpi", kA4Model, MakeHeader(10000, 20000, 8, 600)},
        // The page size claims Legal; the raster is twice as large.
        {"A4 model, Legal page size with a 10000 x 20000 raster", kA4Model, MakeHeader(10000, 20000, 8, 600, 612, 1008)},
    };
    TempDir dir;
    int job = 900;
    for (const Case &c : cases) {
        RunResult r = RunOnePage(dir, c.ppd, c.header, 0, std::to_string(++job));
        EXPECT_NE(r.err.find("ERROR: Unsupported raster page 1: "), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("far larger than the queue's largest paper"), std::string::npos) << c.name;
        KvgdiStream s = DecodeJob(r.out);
        EXPECT_TRUE(s.bOk) << c.name << ": " << s.error;
        EXPECT_EQ(s.pages.size(), 0u) << c.name;
        ASSERT_GT(r.maxRssKb, 0) << c.name;
        EXPECT_LT(r.maxRssKb, 100 * 1024) << c.name << ": peak memory " << r.maxRssKb / 1024 << " MB";
    }
}

// The largest pages the queues print: the largest paper full-bleed at
// 1200 dpi, and the A3 model's largest custom size in black and red.
TEST(PageMemory, LargestRealPagesStillPrint)
{
    struct Case {
        const char *name;
        const char *ppd;
        cups_page_header2_t header;
    };
    const Case cases[] = {
        {"A4 model, Legal full-bleed at 1200 dpi", kA4Model, MakeHeader(10200, 16800, 8, 1200, 612, 1008)},
        {"A3 model, largest custom size in black and red at 600 dpi", kA3Model,
         TwoPlane(MakeHeader(7017, 10200, 24, 600, 842, 1224))},
    };
    TempDir dir;
    int job = 950;
    for (const Case &c : cases) {
        RunResult r = RunOnePage(dir, c.ppd, c.header, 1000, std::to_string(++job));
        EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find("ERROR:"), std::string::npos) << c.name << "\n" << r.err;
        KvgdiStream s = DecodeJob(r.out);
        EXPECT_TRUE(s.bOk) << c.name << ": " << s.error;
        ASSERT_EQ(s.pages.size(), 1u) << c.name;
        EXPECT_GT(s.pages[0].header.blackDots, 0u) << c.name << ": the bars did not reach the page";
    }
}

} // namespace

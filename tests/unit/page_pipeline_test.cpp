// The page pipeline with its threads: pages go through the slot ring, their
// image threads and the output thread, and come out in page order, the same
// for every slot count, directly or through the spool file. Also: pages
// finished out of order, the stop flag, blank-page dropping, failed pages,
// the two-plane request on a gray page and a 1-bit page kept bilevel.
// These tests run under ThreadSanitizer as well.
#include "pipeline_harness.h"
#include "job_info.h"
#include "kv_types.h"
#include "output_thread.h"
#include "page_header.h"
#include "printer_features.h"
#include "slot_handover.h"
#include "spool_file.h"
#include "win_helpers.h"
#include "test_support.h"
#include "cancel_flag.h"
#include "wait_periods.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

using namespace kvtest;

namespace {

// 120 points at 600 dpi, less the 24-point margin, is exactly 800 pixels: the
// page fitting leaves an 800 x 800 page as it is.
constexpr unsigned kSide = 800;

// Page `k`: white, with a black 64 x 64 square at x = 64 k, y = 64.
RasterPage SquarePage(unsigned k, unsigned bitsPerPixel = 8)
{
    cups_page_header2_t h = MakeHeader(kSide, kSide, bitsPerPixel, 600, 120, 120);
    RasterPage p = MakeUniformPage(h, 0xFF);
    const unsigned px = bitsPerPixel / 8;
    for (unsigned y = 64; y < 128; ++y)
        for (unsigned x = 64 * k; x < 64 * k + 64; ++x)
            for (unsigned c = 0; c < px; ++c)
                p.pixels[((size_t)y * kSide + x) * px + c] = 0;
    return p;
}

RasterPage WhitePage()
{
    return MakeUniformPage(MakeHeader(kSide, kSide, 8, 600, 120, 120), 0xFF);
}

// Drives every page of `pages` through a pipeline of `slots` slots, as the
// page loop does, and returns the printer stream.
struct JobPlan {
    DWORD driverFeature = 0;
    BYTE cap0 = 0, cap1 = 0;
    bool spool = false;
    bool duplex = false;
    int removeBlank = 0;
};

// Runs the pages through the pipeline as the page loop does; returns the
// printer stream, and in *countBytes the job's count of the bytes written.
std::vector<uint8_t> RunJob(const std::vector<RasterPage> &pages, int slots, const JobPlan &plan,
                            DWORD *pagesAccepted = nullptr, DWORD *countBytes = nullptr)
{
    PrinterStream printer;
    JobShared *shared = printer.Shared();
    RasterInput in(pages);
    if (plan.spool) {
        EXPECT_TRUE(SpoolCreate(shared, "99"));
    }
    DWORD flushed = 0;
    {
        PipelineRun run(slots, shared);
        cups_page_header2_t h;
        bool first = true;
        while (in.NextHeader(&h)) {
            if (first)
                kvtest::TestJobConfig().referencePage = h;
            first = false;
            if (plan.duplex)
                h.Duplex = CUPS_TRUE;
            EXPECT_TRUE(run.Send(h, in.Raster(), plan.driverFeature, plan.cap0, plan.cap1, 0, plan.removeBlank));
            if (plan.spool)
                PJL_FlushPage(shared, &flushed, plan.duplex ? TRUE : FALSE);
        }
        if (pagesAccepted)
            *pagesAccepted = run.Page();
        run.Finish();
    }
    if (plan.spool) {
        PJL_FlushPage(shared, &flushed, plan.duplex ? TRUE : FALSE);
        SpoolRemove(shared);
    }
    if (countBytes)
        *countBytes = shared->count_bytes.load();
    return printer.Bytes();
}

// Where the black square of page k lies in a raw 800 x 800 block.
bool SquareAt(const PageBlock &b, unsigned k)
{
    const uint8_t *line = b.data.data() + (size_t)96 * (kSide / 8);
    return Bit(line, 64 * k + 32) == 1;
}

class PipelineSlots : public ::testing::TestWithParam<int> {
protected:
    PipelineGlobals globals_;
};

// Raw pages: each block carries its own page, in page order.
TEST_P(PipelineSlots, PagesComeOutInOrder)
{
    std::vector<RasterPage> pages;
    for (unsigned k = 0; k < 6; ++k)
        pages.push_back(SquarePage(k));
    JobPlan plan;
    plan.driverFeature = DF_DISABLE_COMPRESS;
    DWORD counted = 0;
    std::vector<uint8_t> out = RunJob(pages, GetParam(), plan, nullptr, &counted);
    std::vector<PageBlock> blocks;
    ASSERT_TRUE(ParseBlocks(out, &blocks));
    ASSERT_EQ(blocks.size(), 6u);
    for (unsigned k = 0; k < 6; ++k) {
        EXPECT_EQ(blocks[k].width, kSide);
        EXPECT_EQ(blocks[k].height, kSide);
        ASSERT_EQ(blocks[k].data.size(), (size_t)kSide / 8 * kSide);
        for (unsigned j = 0; j < 6; ++j)
            EXPECT_EQ(SquareAt(blocks[k], j), j == k) << "block " << k << " square " << j;
        EXPECT_EQ(blocks[k].blackDots, 64u * 64u);
    }
    EXPECT_EQ(counted, (DWORD)out.size());
    EXPECT_EQ(gCancelJob.load(), 0);
}

// The same JBIG job gives the same bytes with one slot and with any other
// count, directly and through the spool file.
TEST_P(PipelineSlots, SameBytesAsOneSlotDirectAndSpooled)
{
    std::vector<RasterPage> pages;
    for (unsigned k = 0; k < 8; ++k)
        pages.push_back(SquarePage(k, k % 3 == 2 ? 24 : 8));
    JobPlan plan;
    plan.driverFeature = DF_CHIP_B;
    plan.cap0 = CAP0_CHECKSUM;
    std::vector<uint8_t> reference = RunJob(pages, 1, plan);
    std::vector<PageBlock> blocks;
    ASSERT_TRUE(ParseBlocks(reference, &blocks));
    ASSERT_EQ(blocks.size(), 8u);

    EXPECT_EQ(RunJob(pages, GetParam(), plan), reference) << GetParam() << " slots";
    plan.spool = true;
    EXPECT_EQ(RunJob(pages, GetParam(), plan), reference) << GetParam() << " slots, spooled";
}

// Duplex through the spool file: sheets leave back side first; with
// RemoveBlankPage an all-white page takes no page number.
TEST_P(PipelineSlots, DuplexSpoolOrderAndBlankPageDrop)
{
    std::vector<RasterPage> pages = {SquarePage(0), SquarePage(1), WhitePage(), SquarePage(2), SquarePage(3)};
    JobPlan plan;
    plan.driverFeature = DF_DISABLE_COMPRESS;
    plan.spool = true;
    plan.duplex = true;
    plan.removeBlank = 1;
    DWORD accepted = 0;
    std::vector<uint8_t> out = RunJob(pages, GetParam(), plan, &accepted);
    EXPECT_EQ(accepted, 4u);
    std::vector<PageBlock> blocks;
    ASSERT_TRUE(ParseBlocks(out, &blocks));
    ASSERT_EQ(blocks.size(), 4u);
    const unsigned expected[] = {1, 0, 3, 2};
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_TRUE(SquareAt(blocks[i], expected[i])) << "block " << i;

    // Simplex: the white page prints, RemoveBlankPage or not.
    plan.duplex = false;
    out = RunJob(pages, GetParam(), plan, &accepted);
    EXPECT_EQ(accepted, 5u);
    ASSERT_TRUE(ParseBlocks(out, &blocks));
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[2].blackDots, 0u);
}

// Pages that fail (here: a printer that wants encrypted data and no key) are
// never sent; the first failure is reported and cancels the job, and the
// output thread goes on so that the page loop never waits forever.
TEST_P(PipelineSlots, FailedPagesAreDroppedAndCancelTheJob)
{
    // The test job record the run's slots point to (TestJobConfig) has no
    // page key.
    std::vector<RasterPage> pages;
    for (unsigned k = 0; k < 5; ++k)
        pages.push_back(SquarePage(k));
    JobPlan plan;
    plan.cap1 = CAP1_SSL;
    DWORD accepted = 0;
    testing::internal::CaptureStderr();
    std::vector<uint8_t> out = RunJob(pages, GetParam(), plan, &accepted);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted, 5u);
    EXPECT_TRUE(out.empty()) << out.size() << " bytes sent";
    EXPECT_EQ(gCancelJob.load(), 1);
    EXPECT_EQ(CountOccurrences(err, "ERROR: Page 1 could not be processed"), 1u) << err;
    EXPECT_EQ(CountOccurrences(err, "could not be processed"), 1u) << "later pages fail after the cancel";
}

// A raster that ends inside a page: the intake fails, the pages before it
// are written, and the stop waits for no thread that never started.
TEST_P(PipelineSlots, RasterEndingInsideAPage)
{
    PrinterStream printer;
    std::vector<RasterPage> pages = {SquarePage(0), SquarePage(1), SquarePage(2)};
    // The third page's pixels are cut short.
    const long pageBytes = 1796 + (long)kSide * kSide;
    RasterInput in(pages, 4 + 2 * pageBytes + 1796 + 1000);
    PipelineRun run(GetParam(), printer.Shared());
    cups_page_header2_t h;
    BOOL results[3] = {FALSE, FALSE, FALSE};
    for (int i = 0; i < 3 && in.NextHeader(&h); ++i) {
        if (i == 0)
            kvtest::TestJobConfig().referencePage = h;
        testing::internal::CaptureStderr();
        results[i] = run.Send(h, in.Raster(), DF_DISABLE_COMPRESS, 0, 0);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_FALSE(results[2]);
    EXPECT_EQ(run.Page(), 2u);
    // The page loop now ends early: stop at once, then wait for image threads.
    run.Finish(false);
    std::vector<PageBlock> blocks;
    ASSERT_TRUE(ParseBlocks(printer.Bytes(), &blocks));
    EXPECT_LE(blocks.size(), 2u);
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(SquareAt(blocks[i], (unsigned)i));
}

INSTANTIATE_TEST_SUITE_P(SlotCounts, PipelineSlots, ::testing::Values(1, 2, 30));

class OutputThreadTest : public ::testing::Test {
protected:
    // A finished raw page in slot `index`: 64 x 32 pixels filled with `fill`.
    void FillSlot(JobInfo *slot, DWORD page, BYTE fill, DWORD flags)
    {
        slot->PageIndex = page;
        slot->inheader = MakeHeader(64, 32, 8, 600, 120, 120);
        slot->page_width = 64;
        slot->page_height = 32;
        slot->linebyte = 8;
        slot->pagesize = 256;
        slot->DriverFeature = DF_DISABLE_COMPRESS;
        slot->Feature[0] = slot->Feature[1] = 0;
        BYTE *block = (BYTE *)malloc(PAGE_BLOCK_PREFIX + 256);
        memset(block, 0, PAGE_BLOCK_PREFIX);
        block[0] = 0x1B;
        block[1] = 0x45;
        memset(block + PAGE_BLOCK_PREFIX, fill, 256);
        slot->outLen = 256;
        slot->CompressSize = 256;
        slot->blackDots = 0;
        slot->lpbuf.store(block);
        SlotClaim(slot);
        SlotSetFlags(slot, flags);
    }
    PipelineGlobals globals_;
    PrinterStream printer_;
};

TEST_F(OutputThreadTest, PagesFinishedOutOfOrderAreWrittenInOrder)
{
    kvtest::TestJobConfig().referencePage = MakeHeader(64, 32, 8, 600, 120, 120);
    PipelineRun run(2, printer_.Shared());
    JobInfo *ring = run.Ring();
    FillSlot(&ring[1], 1, 0x11, 0);
    FillSlot(&ring[0], 0, 0x00, 0);
    // Page 1 is done first; page 0 a little later.
    SlotMarkDone(&ring[1]);
    Sleep(400);
    SlotMarkDone(&ring[0]);
    while (SlotBuffer(&ring[1]) != nullptr)
        Sleep(10);
    run.Finish(false);

    std::vector<PageBlock> blocks;
    ASSERT_TRUE(ParseBlocks(printer_.Bytes(), &blocks));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].data, std::vector<uint8_t>(256, 0x00));
    EXPECT_EQ(blocks[1].data, std::vector<uint8_t>(256, 0x11));
    EXPECT_TRUE(SlotIsFree(&ring[0]));
    EXPECT_TRUE(SlotIsFree(&ring[1]));
}

TEST_F(OutputThreadTest, FailedPageIsDroppedAndTheNextOneWritten)
{
    for (int cancelled = 0; cancelled < 2; ++cancelled) {
        PrinterStream printer;
        gCancelJob.store(cancelled);
        kvtest::TestJobConfig().referencePage = MakeHeader(64, 32, 8, 600, 120, 120);
        PipelineRun run(3, printer.Shared());
        JobInfo *ring = run.Ring();
        // Page 0 failed but still holds its unprocessed buffer.
        FillSlot(&ring[0], 0, 0x77, SLOT_FAILED);
        FillSlot(&ring[1], 1, 0x22, 0);
        testing::internal::CaptureStderr();
        SlotMarkDone(&ring[0]);
        SlotMarkDone(&ring[1]);
        while (SlotBuffer(&ring[1]) != nullptr || SlotBuffer(&ring[0]) != nullptr)
            Sleep(10);
        run.Finish(false);
        std::string err = testing::internal::GetCapturedStderr();

        std::vector<PageBlock> blocks;
        ASSERT_TRUE(ParseBlocks(printer.Bytes(), &blocks));
        ASSERT_EQ(blocks.size(), 1u) << "only page 1 is written";
        EXPECT_EQ(blocks[0].data, std::vector<uint8_t>(256, 0x22));
        EXPECT_EQ(gCancelJob.load(), 1);
        EXPECT_EQ(CountOccurrences(err, "ERROR: Page 1 could not be processed"), cancelled ? 0u : 1u) << err;
        EXPECT_TRUE(SlotIsFree(&ring[0]));
    }
}

TEST_F(OutputThreadTest, StopFlagEndsTheIdleThread)
{
    JobInfo *ring = new JobInfo[MAX_PAGE_SLOTS];
    for (int i = 0; i < MAX_PAGE_SLOTS; ++i)
        SlotInit(&ring[i], (DWORD)i);
    JobShared *shared = printer_.Shared();
    shared->ring = ring;
    pthread_t tid;
    ASSERT_EQ(pthread_create(&tid, nullptr, JbigThread, shared), 0);
    Sleep(100);
    shared->jbigThreadExit.store(TRUE);
    // One polling interval is 300 ms; allow plenty for a loaded machine.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    int rc = pthread_timedjoin_np(tid, nullptr, &deadline);
    EXPECT_EQ(rc, 0) << "the output thread did not end";
    if (rc != 0) {
        pthread_join(tid, nullptr);
    }
    EXPECT_TRUE(printer_.Bytes().empty());
    delete[] ring;
}

class PipelineCases : public ::testing::Test {
protected:
    PipelineGlobals globals_;
};

// ColorMode 1 on a gray page has nothing to split: it prints as one plane.
TEST_F(PipelineCases, TwoPlaneRequestOnAGrayPagePrintsOnePlane)
{
    RasterPage p = SquarePage(2);
    p.header.cupsInteger[4] = 1;
    JobPlan plan;
    plan.driverFeature = DF_DISABLE_COMPRESS;
    std::vector<PageBlock> blocks;
    ASSERT_TRUE(ParseBlocks(RunJob({p}, 2, plan), &blocks));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].colors, 1);
    EXPECT_EQ(blocks[0].height, kSide);
    EXPECT_TRUE(SquareAt(blocks[0], 2));
    EXPECT_EQ(blocks[0].blackDots, 64u * 64u);
}

// Once the job is cancelled the screening stops each page; such pages are
// dropped without a message of their own, and the pipeline still drains.
TEST_F(PipelineCases, PagesOfACancelledJobAreDroppedQuietly)
{
    gCancelJob.store(1);
    std::vector<RasterPage> pages = {SquarePage(0), SquarePage(1), SquarePage(2)};
    DWORD accepted = 0;
    testing::internal::CaptureStderr();
    std::vector<uint8_t> out = RunJob(pages, 2, JobPlan(), &accepted);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted, 3u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(err.find("ERROR:"), std::string::npos) << err;
}

// A 1-bit page at 600 dpi stays bilevel: it is cropped to the printable area
// and placed at bit level, and a fine pattern is not screened again.
TEST_F(PipelineCases, OneBitPageKeptBilevel)
{
    // 96 points at 600 dpi: 800 pixels; printable 72 points: 600 pixels, the
    // page rounded up to 608. The printable area starts 12 points, 100 pixels,
    // in from the paper's left and top edges; the page's last 8 columns and
    // lines lie beyond it and are white.
    cups_page_header2_t h = MakeHeader(kSide, kSide, 1, 600, 96, 96);
    RasterPage p = MakeUniformPage(h, 0x00); // K: 0 is white
    auto set = [&](unsigned x, unsigned y) { p.pixels[(size_t)y * 100 + x / 8] |= (uint8_t)(0x80 >> (x % 8)); };
    for (unsigned y = 200; y < 232; ++y)
        for (unsigned x = 200; x < 232; ++x)
            if ((x + y) % 2 == 0)
                set(x, y);
    set(101, 103); // just inside the printable top left corner
    set(699, 698); // just inside the printable bottom right corner
    set(97, 99);   // in the margin left of and above the printable area
    set(700, 701); // in the margin right of and below the printable area
    set(50, 50);   // in the margin
    JobPlan plan;
    plan.driverFeature = DF_DISABLE_COMPRESS | DF_BORDER_FILTER;
    std::vector<PageBlock> blocks;
    ASSERT_TRUE(ParseBlocks(RunJob({p}, 1, plan), &blocks));
    ASSERT_EQ(blocks.size(), 1u);
    const PageBlock &b = blocks[0];
    ASSERT_EQ(b.width, 608u);
    ASSERT_EQ(b.height, 608u);
    ASSERT_EQ(b.data.size(), 608u / 8 * 608u);
    unsigned black = 0;
    for (unsigned y = 0; y < 608; ++y) {
        const uint8_t *line = b.data.data() + (size_t)y * 76;
        for (unsigned x = 0; x < 608; ++x) {
            unsigned sx = x + 100, sy = y + 100;
            bool printable = x < 600 && y < 600;
            bool expected = printable && ((sx >= 200 && sx < 232 && sy >= 200 && sy < 232 && (sx + sy) % 2 == 0) ||
                                          (sx == 101 && sy == 103) || (sx == 699 && sy == 698));
            ASSERT_EQ(Bit(line, x), expected ? 1 : 0) << "x " << x << " y " << y;
            black += expected;
        }
    }
    EXPECT_EQ(b.blackDots, black);
}

} // namespace

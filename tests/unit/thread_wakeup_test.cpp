// Wake-ups between the threads and the order of the image work: a waiting
// thread goes on when what it waits for has happened (a post, a cancel, the
// end of the job) instead of when its polling period runs out; image threads
// start their work in page order, never more at once than the processors; a
// raster read that waits on an idle pipe ends when the job is cancelled.
// These tests run under ThreadSanitizer as well.
//
// The bounds on elapsed time below are far above any polling period and only
// tell "woken" from "waited the whole period out"; they measure no speed.
#include "pipeline_harness.h"
#include "image_gate.h"
#include "job_info.h"
#include "kv_types.h"
#include "raster_input.h"
#include "slot_handover.h"
#include "test_support.h"
#include "cancel_flag.h"
#include "job_cancel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kvtest;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Posts that earlier tests left behind are taken first.
void DrainWakeUps()
{
    for (int target = 0; target < WAKE_TARGETS; ++target)
        while (WaitForWake(target, 0)) {
        }
}

TEST(WakeUp, PostEndsTheWaitAndNoPostWaitsThePeriodOut)
{
    PipelineGlobals globals;
    DrainWakeUps();
    // Nothing posted: the wait lasts its period and says it was not woken.
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(WaitForWake(WAKE_OUTPUT, 50));
    EXPECT_GE(SecondsSince(start), 0.045);

    // A post from another thread ends a wait of a minute.
    std::thread poster([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WakeThread(WAKE_OUTPUT);
    });
    start = Clock::now();
    EXPECT_TRUE(WaitForWake(WAKE_OUTPUT, 60000));
    EXPECT_LT(SecondsSince(start), 30.0);
    poster.join();

    // A post made before the wait is not lost.
    WakeThread(WAKE_MAIN);
    EXPECT_TRUE(WaitForWake(WAKE_MAIN, 60000));
}

TEST(WakeUp, SleepEndsOnCancelOrStopFlagOnly)
{
    PipelineGlobals globals;
    DrainWakeUps();

    // A post that is not a cancel does not shorten the sleep.
    std::thread poster([] { WakeThread(WAKE_MAIN); });
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(SleepUnlessCancelled(WAKE_MAIN, 200));
    EXPECT_GE(SecondsSince(start), 0.19);
    poster.join();

    // The end of the job (with its wake-up) ends the status thread's sleep.
    std::atomic<BOOL> jobEnded{FALSE};
    std::thread stopper([&jobEnded] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        jobEnded.store(TRUE);
        WakeThread(WAKE_STATUS);
    });
    start = Clock::now();
    EXPECT_TRUE(SleepUnlessCancelled(WAKE_STATUS, 60000, &jobEnded));
    EXPECT_LT(SecondsSince(start), 30.0);
    stopper.join();
    EXPECT_EQ(gCancelJob.load(), 0);

    // A cancel ends every thread's sleep.
    for (int target : {WAKE_MAIN, WAKE_OUTPUT, WAKE_STATUS}) {
        gCancelJob.store(0);
        DrainWakeUps();
        std::thread canceller([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            RaiseCancel();
        });
        start = Clock::now();
        EXPECT_TRUE(SleepUnlessCancelled(target, 60000)) << "target " << target;
        EXPECT_LT(SecondsSince(start), 30.0) << "target " << target;
        canceller.join();
        EXPECT_EQ(gCancelJob.load(), 1);
    }
    // The signal form raises the same flag.
    gCancelJob.store(0);
    RaiseCancelFromSignal();
    EXPECT_EQ(gCancelJob.load(), 1);
}

int Processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(n, 1, MAX_PAGE_SLOTS);
}

// Threads that ask for their turn in the reverse of the ticket order still
// start in ticket order, and never more of them work at once than processors.
TEST(ImageGate, PageOrderAndAtMostOnePagePerProcessor)
{
    PipelineGlobals globals;
    constexpr int kPages = 12;
    std::vector<DWORD> tickets;
    for (int i = 0; i < kPages; ++i)
        tickets.push_back(ImageGateTicket());

    std::mutex lock;
    std::vector<DWORD> order;
    int working = 0, mostWorking = 0;
    std::vector<std::thread> threads;
    for (int i = kPages - 1; i >= 0; --i) {
        const DWORD ticket = tickets[(size_t)i];
        threads.emplace_back([&, ticket] {
            ImageGateEnter(ticket);
            {
                std::lock_guard<std::mutex> g(lock);
                order.push_back(ticket);
                mostWorking = std::max(mostWorking, ++working);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            {
                std::lock_guard<std::mutex> g(lock);
                --working;
            }
            ImageGateLeave();
        });
        // Let the later tickets get there first.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread &t : threads)
        t.join();
    ImageGateWaitAllLeft();

    // Tickets let in together may note themselves in either order; a
    // ticket is never let in before those more than the limit ahead of it.
    ASSERT_EQ(order.size(), tickets.size());
    const int limit = Processors();
    for (size_t i = 0; i < order.size(); ++i) {
        const long ahead = (long)order[i] - (long)tickets[i];
        EXPECT_LT(ahead < 0 ? -ahead : ahead, limit) << "position " << i << " holds ticket " << order[i];
    }
    EXPECT_LE(mostWorking, limit);
    EXPECT_GE(mostWorking, 1);
    EXPECT_EQ(ImageGateLiveThreads(), 0);
}

// Until the job's first page is done, the page loop reads the next page only
// when a processor is free for it: not while a page it read still waits for
// its turn, and not while every processor works on a page. Once a page of the
// job has ended, one page may be read ahead while every processor works, but
// never a second one while the first still waits. The reader goes on as soon
// as what holds it back changes.
TEST(ImageGate, ReadingWaitsForAFreeProcessorUntilTheFirstPageIsDone)
{
    PipelineGlobals globals;
    const int limit = Processors();
    // A reader that does not return in time is let go by a cancel (which
    // ends every wait of the gate), so that a failure cannot hang the test.
    auto readerReturns = [](std::future<void> &done) {
        if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
            return true;
        RaiseCancel();
        done.wait();
        return false;
    };
    auto readerWaits = [](std::future<void> &done) {
        return done.wait_for(std::chrono::milliseconds(150)) == std::future_status::timeout;
    };
    auto read = [] { return std::async(std::launch::async, [] { ImageGateWaitForProcessor(); }); };

    // Nothing read, nothing working: the read goes ahead at once.
    std::future<void> done = read();
    EXPECT_TRUE(readerReturns(done));

    // A page read and still waiting for its turn holds the reading back
    // until it starts.
    const DWORD firstTicket = ImageGateTicket();
    done = read();
    EXPECT_TRUE(readerWaits(done)) << "read on while a page waits for its turn";
    ImageGateEnter(firstTicket);
    if (limit > 1) {
        EXPECT_TRUE(readerReturns(done)) << "not woken when the waiting page started";
    }

    // Every processor working and no page done yet: the reading waits until
    // a page ends.
    std::vector<DWORD> tickets;
    for (int i = 1; i < limit; ++i) {
        tickets.push_back(ImageGateTicket());
        ImageGateEnter(tickets.back());
    }
    EXPECT_TRUE(readerReturns(done)) << "the earlier read never went on";
    done = read();
    EXPECT_TRUE(readerWaits(done)) << "read ahead before the first page was done";
    ImageGateLeave(); // the first page is done
    EXPECT_TRUE(readerReturns(done)) << "not woken when a page ended";

    // From now on one page may be read while every processor works...
    tickets.push_back(ImageGateTicket());
    ImageGateEnter(tickets.back());
    done = read();
    EXPECT_TRUE(readerReturns(done)) << "no page read ahead after the first page was done";
    // ...but not a second while the one read ahead waits for its turn.
    const DWORD aheadTicket = ImageGateTicket();
    done = read();
    EXPECT_TRUE(readerWaits(done)) << "a second page read ahead";
    std::thread ahead([aheadTicket] {
        ImageGateEnter(aheadTicket);
        ImageGateLeave();
    });
    ImageGateLeave(); // a processor frees: the page read ahead starts
    EXPECT_TRUE(readerReturns(done)) << "not woken when the page read ahead started";
    ahead.join();
    for (size_t i = 1; i < tickets.size(); ++i)
        ImageGateLeave();
    ImageGateWaitAllLeft();
    EXPECT_EQ(ImageGateLiveThreads(), 0);
}

// Every processor gets a page at work and two more pages wait for their
// turn; after 100 ms `lift` is called. Says how many of the two had gone in
// before it and how many within 30 s after it (a cancel then lets any that
// still wait go, so that a failure cannot hang the test).
struct LetIn {
    int before;
    int after;
};

LetIn WaitingPagesLetInBy(void (*lift)(void))
{
    const int limit = Processors();
    std::vector<DWORD> tickets;
    for (int i = 0; i < limit + 2; ++i)
        tickets.push_back(ImageGateTicket());
    for (int i = 0; i < limit; ++i)
        ImageGateEnter(tickets[(size_t)i]);
    std::atomic<int> entered{0};
    std::vector<std::thread> waiting;
    for (int i = limit; i < limit + 2; ++i)
        waiting.emplace_back([&, i] {
            ImageGateEnter(tickets[(size_t)i]);
            entered.fetch_add(1);
            ImageGateLeave();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LetIn result{entered.load(), 0};
    lift();
    const Clock::time_point start = Clock::now();
    while (entered.load() < 2 && SecondsSince(start) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    result.after = entered.load();
    if (result.after < 2)
        RaiseCancel();
    for (std::thread &t : waiting)
        t.join();
    for (int i = 0; i < limit; ++i)
        ImageGateLeave();
    ImageGateWaitAllLeft();
    return result;
}

// Once the last page is read, the pages that wait for their turn go in
// although every processor works; the next job has the limit again.
TEST(ImageGate, LastPageReadLetsTheWaitingPagesIn)
{
    PipelineGlobals globals;
    for (int job = 0; job < 2; ++job) {
        ImageGateStartJob();
        const LetIn letIn = WaitingPagesLetInBy(ImageGateNoMorePages);
        EXPECT_EQ(letIn.before, 0) << "job " << job << ": pages went in beyond the limit before the end";
        EXPECT_EQ(letIn.after, 2) << "job " << job << ": the waiting pages did not go in";
    }
    EXPECT_EQ(ImageGateLiveThreads(), 0);
}

// After a cancel the limit is lifted: tickets whose turn has come go in
// although more are working than there are processors.
TEST(ImageGate, CancelLetsEveryWaitingPageIn)
{
    PipelineGlobals globals;
    const LetIn letIn = WaitingPagesLetInBy(RaiseCancel);
    EXPECT_EQ(letIn.before, 0);
    EXPECT_EQ(letIn.after, 2);
    EXPECT_EQ(ImageGateLiveThreads(), 0);
}

// A raster read that waits for data on an idle pipe ends when the job is
// cancelled; data that is there is read.
TEST(RasterInput, IdlePipeReadEndsOnCancel)
{
    PipelineGlobals globals;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // One whole page header and the first line of the page, then nothing.
    const cups_page_header2_t header = MakeHeader(64, 32, 8, 600);
    cups_raster_t *writer = cupsRasterOpen(fds[1], CUPS_RASTER_WRITE);
    ASSERT_NE(writer, nullptr);
    cups_page_header2_t h = header;
    ASSERT_TRUE(cupsRasterWriteHeader2(writer, &h));
    std::vector<unsigned char> line(64, 0x40);
    ASSERT_EQ(cupsRasterWritePixels(writer, line.data(), 64), 64u);

    cups_raster_t *reader = OpenRasterInput(fds[0]);
    ASSERT_NE(reader, nullptr);
    std::future<std::pair<unsigned, unsigned>> read = std::async(std::launch::async, [&] {
        cups_page_header2_t got;
        if (!cupsRasterReadHeader2(reader, &got))
            return std::make_pair(0u, 0u);
        std::vector<unsigned char> first(64), second(64);
        unsigned a = cupsRasterReadPixels(reader, first.data(), 64);
        unsigned b = cupsRasterReadPixels(reader, second.data(), 64); // waits
        return std::make_pair(a == 64 && first == std::vector<unsigned char>(64, 0x40) ? 1u : 0u, b);
    });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    RaiseCancel();
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the raster read did not end on the cancel";
        // Let the read end so that the test can.
        cupsRasterClose(writer);
        close(fds[1]);
        fds[1] = -1;
        writer = nullptr;
    }
    std::pair<unsigned, unsigned> result = read.get();
    EXPECT_EQ(result.first, 1u) << "the line that was there was read";
    EXPECT_EQ(result.second, 0u) << "the waiting read ended without data";
    CloseRasterInput(reader);
    if (writer)
        cupsRasterClose(writer);
    if (fds[1] >= 0)
        close(fds[1]);
    close(fds[0]);
}

// A cancel of an earlier job in the same process does not end the reads of
// a later one.
TEST(RasterInput, ReadsAfterAnEarlierCancel)
{
    PipelineGlobals globals;
    RaiseCancel();
    gCancelJob.store(0);
    TempDir dir;
    const std::string path = dir.File("page.ras");
    RasterPage page = MakeUniformPage(MakeHeader(64, 32, 8, 600), 0x22);
    ASSERT_TRUE(WriteRaster(path, {page}));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    std::thread feeder([&] {
        // Waits a little so that the reader polls an empty pipe first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        close(fds[1]);
    });
    cups_raster_t *reader = OpenRasterInput(fds[0]);
    ASSERT_NE(reader, nullptr);
    cups_page_header2_t got;
    ASSERT_TRUE(cupsRasterReadHeader2(reader, &got));
    std::vector<unsigned char> pixels(64 * 32);
    for (unsigned y = 0; y < 32; ++y)
        ASSERT_EQ(cupsRasterReadPixels(reader, pixels.data() + y * 64, 64), 64u);
    EXPECT_EQ(pixels, page.pixels);
    feeder.join();
    CloseRasterInput(reader);
    close(fds[0]);
}

// Pages fed through a pipe in small pieces read back whole, whether a line
// is shorter than the input's read block (lines handed out of the block) or
// longer (read straight into the line); the byte count is that of the bytes
// handed to libcups, the whole stream once it is read.
TEST(RasterInput, PagesThroughAPipeInSmallPieces)
{
    for (unsigned width : {64u, 3000u, 200000u}) {
        SCOPED_TRACE("line of " + std::to_string(width) + " bytes");
        PipelineGlobals globals;
        TempDir dir;
        const std::string path = dir.File("pages.ras");
        std::vector<RasterPage> pages;
        for (int p = 0; p < 3; ++p) {
            RasterPage page = MakeUniformPage(MakeHeader(width, 7, 8, 600), 0);
            for (size_t i = 0; i < page.pixels.size(); ++i)
                page.pixels[i] = (uint8_t)(i * 7 + (size_t)p * 31 + i / width);
            pages.push_back(page);
        }
        ASSERT_TRUE(WriteRaster(path, pages));
        const std::vector<uint8_t> bytes = ReadFileBytes(path);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread feeder([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = write(fds[1], bytes.data() + done, std::min<size_t>(1000, bytes.size() - done));
                if (n <= 0)
                    break;
                done += (size_t)n;
            }
            close(fds[1]);
        });
        cups_raster_t *reader = OpenRasterInput(fds[0]);
        ASSERT_NE(reader, nullptr);
        for (const RasterPage &page : pages) {
            cups_page_header2_t got;
            ASSERT_TRUE(cupsRasterReadHeader2(reader, &got));
            ASSERT_EQ(got.cupsBytesPerLine, width);
            std::vector<unsigned char> pixels(page.pixels.size());
            for (unsigned y = 0; y < got.cupsHeight; ++y)
                ASSERT_EQ(cupsRasterReadPixels(reader, pixels.data() + (size_t)y * width, width), width);
            EXPECT_EQ(pixels, page.pixels);
        }
        cups_page_header2_t none;
        EXPECT_FALSE(cupsRasterReadHeader2(reader, &none));
        EXPECT_EQ(RasterBytesRead(reader), bytes.size());
        feeder.join();
        CloseRasterInput(reader);
        close(fds[0]);
    }
}

} // namespace

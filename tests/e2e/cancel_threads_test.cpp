// The scheduler's SIGTERM ends the job at any point: before the raster's
// first header, while the raster stops flowing inside a page, while pages are
// being processed and sent, during the replay of collated copies, while the
// status check waits for a printer error to clear and while the accounting
// prompt waits for an answer. Every cancelled job ends with exit status 0, a
// trailer after whole page blocks (the first pages of the same job run to its
// end, byte for byte), no spool file left and no thread of the job left.
//
// These are a few fixed moments. The many-run campaign at random moments is
// RandomMomentsCampaign below, run on demand:
//   KV_CANCEL_CAMPAIGN=200 build/tests/e2e_cancel_threads_test --gtest_filter='*Campaign*'
#include "cancel_run.h"
#include "monitor_job.h"
#include "test_noise.h"
#include "test_support.h"
#include "printer_features.h"
#include "wait_periods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <random>
#include <sstream>

using namespace kvtest;

namespace {

// A 3 x 3 inch page at 600 dpi, 8-bit gray: gray bands and `n` + 1 black
// bars, so that every page differs and takes some work.
RasterPage BandPage(unsigned n)
{
    constexpr unsigned kSide = 1800;
    RasterPage p = MakeUniformPage(MakeHeader(kSide, kSide, 8, 600, 216, 216), 0xFF);
    for (unsigned y = 0; y < kSide; ++y) {
        uint8_t *row = p.pixels.data() + (size_t)y * kSide;
        for (unsigned x = 0; x < kSide; ++x)
            row[x] = (uint8_t)((x * 7 + y * 3 + n * 40) & 0xFF);
        if (y % 200 < 20 && y / 200 <= n)
            memset(row + 200, 0, kSide - 400);
    }
    return p;
}

struct Job {
    std::string queue;
    std::string jobId;
    std::string options = "";
    std::string copies = "1";
    std::string ppd;
    std::vector<uint8_t> raster;
    std::map<std::string, std::string> env;
};

Job MakeJob(const TempDir &dir, const std::string &what, const std::vector<RasterPage> &pages)
{
    Job job;
    job.queue = UniqueName(what);
    job.jobId = UniqueJobId();
    job.ppd = dir.File(what + ".ppd");
    WriteFileText(job.ppd, MakePpdText({}));
    const std::string path = dir.File(what + ".ras");
    EXPECT_TRUE(WriteRaster(path, pages));
    job.raster = ReadFileBytes(path);
    return job;
}

CancelPlan PlanFor(const Job &job)
{
    CancelPlan plan;
    plan.args = FilterArgs(job.queue, job.jobId, job.options, job.copies);
    plan.env = job.env;
    plan.env["PPD"] = job.ppd;
    for (const char *name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *value = getenv(name);
        if (value && !plan.env.count(name))
            plan.env[name] = value;
    }
    plan.input = job.raster;
    return plan;
}

// The job run to its end: the stream a cancelled run is compared with.
std::vector<uint8_t> Uncancelled(const Job &job)
{
    CancelPlan plan = PlanFor(job);
    plan.afterMs = 600000;
    plan.cueLimitMs = 600000;
    CancelOutcome run = RunAndCancel(plan);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(run.signalled);
    return run.out;
}

// Bytes of the stream up to the end of page block `n` (from 1).
size_t BytesThroughPage(const std::vector<uint8_t> &stream, size_t n)
{
    KvgdiStream parsed = DecodeJob(stream);
    if (!parsed.bOk || parsed.pages.size() < n)
        return 0;
    const KvgdiPage &page = parsed.pages[n - 1];
    return page.offset + page.blockSize;
}

struct Moment {
    std::string name;
    const Job *job;
    CancelPlan plan;
    bool expectCancelTrailer; // the signal surely came before the end
    bool cueRequired = true;  // false: the cue's time limit may send the signal
    bool waitsForRaster = false; // the signal ends a wait for raster data: no cut to report
};

void RunMoments(std::vector<Moment> &moments, const std::map<const Job *, std::vector<uint8_t>> &references)
{
    // All at once: each waits mostly for its signal and the cancel pause.
    std::vector<std::future<CancelOutcome>> runs;
    for (const Moment &m : moments)
        runs.push_back(std::async(std::launch::async, [&m] { return RunAndCancel(m.plan); }));
    for (size_t i = 0; i < moments.size(); ++i) {
        const Moment &m = moments[i];
        CancelOutcome run = runs[i].get();
        if (m.cueRequired) {
            EXPECT_TRUE(run.cueMet) << m.name << ": the moment was not reached\n" << run.err;
        }
        EXPECT_TRUE(run.signalled) << m.name << ": the job ended before the signal";
        EXPECT_EQ(CheckCancelled(run, references.at(m.job), m.job->jobId), "") << m.name << "\n" << run.err;
        KvgdiStream parsed = DecodeJob(run.out);
        if (m.expectCancelTrailer) {
            EXPECT_TRUE(parsed.bCancelled) << m.name;
        }
        if (m.waitsForRaster) {
            // A read that the cancel ended is no end of the raster.
            EXPECT_EQ(run.err.find("ends inside"), std::string::npos) << m.name << "\n" << run.err;
        }
    }
}

class CancelTest : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(CancelTest, SigtermAtFixedMomentsEndsTheJobCleanly)
{
    std::vector<RasterPage> pages;
    for (unsigned n = 0; n < 8; ++n)
        pages.push_back(BandPage(n));
    const Job plain = MakeJob(dir_, "plain", pages);
    std::vector<RasterPage> copies = {BandPage(0), BandPage(1), BandPage(2)};
    for (RasterPage &p : copies)
        p.header.NumCopies = 4;
    Job collated = MakeJob(dir_, "collated", copies);
    collated.options = "Collate=true";
    collated.copies = "4";

    std::map<const Job *, std::vector<uint8_t>> refs;
    refs[&plain] = Uncancelled(plain);
    refs[&collated] = Uncancelled(collated);
    ASSERT_EQ(PageBlocks(refs[&plain]).size(), 8u);
    ASSERT_EQ(PageBlocks(refs[&collated]).size(), 12u);

    std::vector<Moment> moments;
    {
        // Nothing arrives: the filter waits for the raster's first bytes.
        Moment m{"before the first header", &plain, PlanFor(plain), false};
        m.plan.feedBytes = 0;
        // Once the filter has started (a signal before its main ends it
        // with the signal's default action, as any program); its trace
        // goes to a file when the log folder exists, so a time bounds it.
        m.plan.stderrText = "[--main--] argv[";
        m.plan.cueLimitMs = 5000;
        m.plan.delayMs = 300;
        m.cueRequired = false;
        moments.push_back(m);
    }
    {
        // The raster stops in the middle of the job and the pipe stays open.
        Moment m{"raster stops inside a page", &plain, PlanFor(plain), false};
        m.plan.feedBytes = plain.raster.size() * 2 / 5;
        m.plan.feedStalled = true;
        m.plan.delayMs = 300;
        m.waitsForRaster = true;
        moments.push_back(m);
    }
    {
        // The raster stops half-way through the first page's pixels: the
        // page is being read when the signal comes, and nothing has gone to
        // the printer but the job header.
        Moment m{"raster stops inside page 1", &plain, PlanFor(plain), true};
        m.plan.feedBytes = 4 + sizeof(cups_page_header2_t) + 1800 * 900;
        m.plan.feedStalled = true;
        m.plan.delayMs = 300;
        m.waitsForRaster = true;
        moments.push_back(m);
    }
    {
        // The first page has reached the printer; later ones are in work.
        Moment m{"pages in work", &plain, PlanFor(plain), true};
        m.plan.stdoutBytes = BytesThroughPage(refs[&plain], 1);
        moments.push_back(m);
    }
    {
        // The second copy is being replayed from the spool file.
        Moment m{"spool replay", &collated, PlanFor(collated), true};
        m.plan.stdoutBytes = BytesThroughPage(refs[&collated], 4);
        moments.push_back(m);
    }
    RunMoments(moments, refs);
}

// A printer that takes no data: the printer stream is a pipe nobody reads,
// full, and the output thread waits to write a page into it. SIGTERM still
// ends the job: the filter gives up on the stream and exits with status 0.
TEST_F(CancelTest, SigtermEndsAJobWhosePrinterTakesNoData)
{
    // Gray noise hardly compresses: each page block is far larger than the
    // pipe holds.
    std::vector<RasterPage> pages;
    for (unsigned n = 0; n < 3; ++n) {
        RasterPage p = MakeUniformPage(MakeHeader(1800, 1800, 8, 600, 216, 216), 0xFF);
        p.pixels = NoiseBytes(p.pixels.size(), 70 + n);
        pages.push_back(p);
    }
    const Job job = MakeJob(dir_, "stalled", pages);
    CancelPlan plan = PlanFor(job);
    plan.stdoutUnread = true;
    // The pipe (64 KiB) is nearly full: the filter is waiting for room.
    plan.stdoutBytes = 60000;
    plan.delayMs = 500;
    // A hang detector, not a speed bound.
    CancelOutcome run = RunAndCancel(plan, 15);
    EXPECT_TRUE(run.cueMet) << "the pipe never filled\n" << run.err;
    ASSERT_TRUE(run.signalled) << "the job ended before the signal\n" << run.err;
    EXPECT_TRUE(run.ended) << "the filter still waited for the printer 15 s after SIGTERM";
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string header = "\033E\033%-12345X@PJL CANCEL\r\n";
    EXPECT_EQ(std::string(run.out.begin(), run.out.begin() + (long)std::min(run.out.size(), header.size())), header);
    if (run.err.find("[--main--] argv[") != std::string::npos) {
        // The trace went to standard error: the cancel and the dropped
        // output are in it, and no thread was left.
        EXPECT_NE(run.err.find("SIGTERM: job cancelled"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("the printer took nothing for"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("[--main--] threads at the end of the job = 1\n"), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("ERROR:"), std::string::npos) << "a cancel is no error\n" << run.err;
}

class CancelMonitorTest : public MonitorTest {};

// The status check waits up to a minute for a printer error to clear, and
// the accounting prompt waits for an answer without a limit: a SIGTERM ends
// both waits.
TEST_F(CancelMonitorTest, SigtermEndsTheStatusWaitAndTheAccountingPrompt)
{
    std::vector<RasterPage> pages = {BandPage(0), BandPage(1), BandPage(2)};
    const std::string tracePath = dir_.File("trace-accounting.txt");

    auto monitorJob = [&](const std::string &what, unsigned feature, const std::vector<std::string> &scenario,
                          unsigned accounting) {
        Job job;
        job.queue = Queue(what);
        job.jobId = UniqueJobId();
        job.ppd = dir_.File(what + ".ppd");
        WriteFileText(job.ppd, MakePpdText({"*DriverFeature: \"" + std::to_string(feature) + "\"",
                                            "*Toolfd: \"" + standin_->toolfd() + "\""}));
        std::vector<RasterPage> p = pages;
        p[0].header.cupsInteger[11] = accounting;
        const std::string path = dir_.File(what + ".ras");
        EXPECT_TRUE(WriteRaster(path, p));
        job.raster = ReadFileBytes(path);
        std::string text = "printer=" + job.queue + "|usb://Kestrel/KV-M600\n";
        for (const std::string &line : scenario)
            text += line + "\n";
        const std::string scenarioPath = dir_.File("scenario-" + what + ".txt");
        WriteFileText(scenarioPath, text);
        job.env["KV_PRNCTL_SCENARIO"] = scenarioPath;
        return job;
    };
    // A printer error that never clears.
    const Job status = monitorJob("status", DF_ABORT_ON_ERROR, {"error=1234@0-"}, 0);
    // An account that is never given.
    const Job accounting = monitorJob("accounting", 0, {"trace=" + tracePath}, 1);

    std::map<const Job *, std::vector<uint8_t>> refs;
    // Uncancelled, these jobs would wait a minute and for ever: their pages
    // are compared with the same pages of a job without the monitor.
    Job quiet = MakeJob(dir_, "quiet", pages);
    refs[&status] = Uncancelled(quiet);
    refs[&accounting] = refs[&status];

    std::vector<Moment> moments;
    {
        Moment m{"status wait", &status, PlanFor(status), true};
        m.plan.stderrText = kStateErrorOn;
        m.plan.delayMs = 200;
        moments.push_back(m);
    }
    {
        Moment m{"accounting prompt", &accounting, PlanFor(accounting), true};
        m.plan.file = tracePath;
        m.plan.fileText = "code=8";
        m.plan.delayMs = 200;
        moments.push_back(m);
    }
    RunMoments(moments, refs);
}

// On demand: SIGTERM at random moments of several kinds of job, many runs.
// Prints the figures (runs, failures, where the signal fell).
TEST_F(CancelTest, RandomMomentsCampaign)
{
    const char *count = getenv("KV_CANCEL_CAMPAIGN");
    if (!count || atoi(count) <= 0)
        GTEST_SKIP() << "set KV_CANCEL_CAMPAIGN to the number of runs";
    const int runs = atoi(count);
    const unsigned seed = getenv("KV_CANCEL_SEED") ? (unsigned)atoi(getenv("KV_CANCEL_SEED")) : 12345u;
    std::mt19937 rng(seed);

    std::vector<RasterPage> pages;
    for (unsigned n = 0; n < 8; ++n)
        pages.push_back(BandPage(n));
    std::vector<Job> jobs;
    jobs.push_back(MakeJob(dir_, "c-plain", pages));
    std::vector<RasterPage> copies = {BandPage(0), BandPage(1), BandPage(2)};
    for (RasterPage &p : copies)
        p.header.NumCopies = 4;
    jobs.push_back(MakeJob(dir_, "c-collated", copies));
    jobs.back().options = "Collate=true";
    jobs.back().copies = "4";
    std::vector<RasterPage> duplex = {BandPage(0), BandPage(1), BandPage(2)};
    for (RasterPage &p : duplex) {
        p.header.Duplex = CUPS_TRUE;
        p.header.NumCopies = 2;
    }
    jobs.push_back(MakeJob(dir_, "c-duplex", duplex));
    jobs.back().options = "Collate=true";
    jobs.back().copies = "2";
    std::vector<std::vector<uint8_t>> refs;
    std::vector<double> durations;
    for (const Job &job : jobs) {
        CancelPlan plan = PlanFor(job);
        plan.afterMs = 600000;
        plan.cueLimitMs = 600000;
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        CancelOutcome run = RunAndCancel(plan);
        clock_gettime(CLOCK_MONOTONIC, &b);
        ASSERT_EQ(run.exitCode, 0);
        refs.push_back(run.out);
        durations.push_back((double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9);
    }

    int failures = 0, stalled = 0, beforeHeader = 0, beforePages = 0, somePages = 0, allPages = 0, late = 0;
    double slowest = 0;
    std::ostringstream report;
    const int parallel = 4;
    for (int first = 0; first < runs; first += parallel) {
        std::vector<std::future<CancelOutcome>> batch;
        std::vector<size_t> which;
        std::vector<std::string> ids;
        for (int k = first; k < runs && k < first + parallel; ++k) {
            const size_t j = rng() % jobs.size();
            CancelPlan plan = PlanFor(jobs[j]);
            // A job id of its own: runs of the same job go on at once, and
            // the spool file left over is looked for by job id.
            plan.args[1] = UniqueJobId();
            ids.push_back(plan.args[1]);
            // A run in five stops its raster at a random byte.
            if (rng() % 5 == 0) {
                plan.feedBytes = rng() % jobs[j].raster.size();
                ++stalled;
            }
            plan.afterMs = (long)(rng() % (unsigned)(durations[j] * 1000.0 * 1.1 + 1));
            which.push_back(j);
            batch.push_back(std::async(std::launch::async, [plan] { return RunAndCancel(plan); }));
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            CancelOutcome run = batch[i].get();
            const Job &job = jobs[which[i]];
            std::string problem = CheckCancelled(run, refs[which[i]], ids[i]);
            KvgdiStream parsed = DecodeJob(run.out);
            if (!run.signalled)
                ++late;
            else if (!parsed.bHasHeader)
                ++beforeHeader;
            else if (parsed.pages.empty())
                ++beforePages;
            else if (parsed.pages.size() < PageBlocks(refs[which[i]]).size())
                ++somePages;
            else
                ++allPages;
            if (run.signalled && run.endSeconds > slowest)
                slowest = run.endSeconds;
            if (!problem.empty()) {
                ++failures;
                report << job.queue << ": " << problem << "\n";
            }
        }
    }
    printf("cancel campaign: %d runs (seed %u), %d failures; signal before the job header %d, before the first "
           "page %d, after some pages %d, after every page %d, after the end %d; %d runs with a raster cut "
           "short; slowest end after the signal %.2f s (the cancel pause is 5 s)\n",
           runs, seed, failures, beforeHeader, beforePages, somePages, allPages, late, stalled, slowest);
    EXPECT_EQ(failures, 0) << report.str();
}

} // namespace

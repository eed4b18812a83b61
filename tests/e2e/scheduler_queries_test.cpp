// What the filter learns from the scheduler, against a private cupsd: the
// queue's device URI (a file-saving queue turns the status monitor off), its
// location (in the variant header), and a lost connection to the printer,
// which the scheduler shows by putting the job back to pending.
#include "cupsd_fixture.h"
#include "process_runner.h"
#include "job_control.h"
#include "printer_features.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <unistd.h>

using namespace kvtest;

namespace {

// 144 x 144 points at 600 dpi, 8-bit gray.
RasterPage SmallPage(uint8_t gray)
{
    return MakeUniformPage(MakeHeader(1200, 1200, 8, 600, 144, 144), gray);
}

class SchedulerQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = PrivateCupsd::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (!cupsd_.Start({}, {}, &why))
            GTEST_SKIP() << "the private scheduler did not start: " << why;
        ppd_ = dir_.File("printer.ppd");
    }

    // A queue without a driver (the filter is run by the test, not by the
    // scheduler), with the given device URI and location.
    void AddQueue(const std::string &name, const std::string &uri, const std::string &location)
    {
        CommandResult r = cupsd_.Client({"lpadmin", "-p", name, "-E", "-v", uri, "-L", location});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err << cupsd_.ErrorLogTail();
    }

    RunResult Run(const std::string &queue, const std::string &jobId, const std::string &feature,
                  const std::vector<RasterPage> &pages)
    {
        WriteFileText(ppd_, MakePpdText({"*DriverFeature: \"" + feature + "\""}));
        std::string raster = dir_.File("job.ras");
        EXPECT_TRUE(WriteRaster(raster, pages));
        RunOptions o;
        o.args = FilterArgs(queue, jobId);
        o.args.push_back(raster);
        o.env["PPD"] = ppd_;
        o.env["CUPS_SERVER"] = cupsd_.Socket();
        return RunFilter(o);
    }

    TempDir dir_;
    PrivateCupsd cupsd_;
    std::string ppd_;
};

} // namespace

// A queue that saves jobs to files: the status monitor is not used, the
// fixed capability file is read, and the URI's password reaches neither the
// header nor the log.
TEST_F(SchedulerQueries, DeviceUriAndLocationOfTheQueue)
{
    const std::string queue = "kvsave" + std::to_string(getpid());
    AddQueue(queue, "file:///tmp/SaveFileBackend-" + std::to_string(getpid()) + ".out", "Room 12, second floor");
    RunResult r = Run(queue, "71", std::to_string(DF_TREDIX), {SmallPage(128)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("device-uri = file:///tmp/SaveFileBackend-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[--main--] IgnorePSM\n"), std::string::npos);
    EXPECT_EQ(r.err.find("StatusProcThread"), std::string::npos) << "a status thread ran";
    std::string out(r.out.begin(), r.out.end());
    EXPECT_NE(out.find("@PJL COMMENT file:///tmp/SaveFileBackend-"), std::string::npos);
    // The variant header names the location after the copies comment.
    EXPECT_NE(out.find("@PJL COMMENT Copies,1\r\n@PJL COMMENT Room 12, second floor\r\n"), std::string::npos);

    const std::string secretQueue = "kvipp" + std::to_string(getpid());
    AddQueue(secretQueue, "ipp://bob:s3cr3t@printer.example/ipp/print", "Hall");
    r = Run(secretQueue, "72", "0", {SmallPage(128)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    out.assign(r.out.begin(), r.out.end());
    EXPECT_NE(out.find("@PJL COMMENT ipp://printer.example/ipp/print\r\n"), std::string::npos);
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << "the URI's password reached the log";
    EXPECT_EQ(r.err.find("[--main--] IgnorePSM\n"), std::string::npos);
}

namespace {

// Runs the filter on a raster fed through a pipe, so the test decides when
// each page arrives. `between(n)` runs once the filter has handed page n
// over (its log says "page = n"); the test then writes the next page.
struct StreamedRun {
    int exitCode = -1;
    std::vector<uint8_t> out;
    std::string err;
};

ssize_t CollectRaster(void *ctx, unsigned char *buffer, size_t length)
{
    std::vector<uint8_t> *bytes = static_cast<std::vector<uint8_t> *>(ctx);
    bytes->insert(bytes->end(), buffer, buffer + length);
    return (ssize_t)length;
}

StreamedRun RunStreamed(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                        const std::vector<RasterPage> &pages, const std::function<void(size_t)> &between)
{
    // The raster stream, and where each page of it ends.
    std::vector<uint8_t> raster;
    std::vector<size_t> pageEnds;
    cups_raster_t *ras = cupsRasterOpenIO(CollectRaster, &raster, CUPS_RASTER_WRITE);
    for (const RasterPage &page : pages) {
        cups_page_header2_t h = page.header;
        if (!ras || !cupsRasterWriteHeader2(ras, &h) ||
            cupsRasterWritePixels(ras, const_cast<unsigned char *>(page.pixels.data()), (unsigned)page.pixels.size()) !=
                page.pixels.size())
            return {};
        pageEnds.push_back(raster.size());
    }
    cupsRasterClose(ras);
    if (pageEnds.empty())
        return {};
    pageEnds.back() = raster.size();

    ProcessRequest request;
    request.program = KV_FILTER_BIN;
    request.argv = args;
    for (const auto &kv : env)
        request.env.push_back(kv.first + "=" + kv.second);
    request.env.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    request.stdinPipe = true;
    request.input.assign(raster.begin(), raster.begin() + (long)pageEnds[0]);
    request.keepInputOpen = true;
    request.stderrSink = Sink::kPipe;
    size_t next = 1;          // the page to write next
    double handedSince = 0;   // when the page before it was written
    request.watch = [&](RunningProcess &p) {
        if (next >= pages.size()) {
            p.CloseInput();
            return;
        }
        // Wait until the filter has taken the page before (at most 30 s).
        const std::string needle = "page = " + std::to_string(next) + "\n";
        if (p.err.find(needle) == std::string::npos && p.elapsedMs - handedSince < 30000)
            return;
        between(next);
        p.Feed(std::vector<uint8_t>(raster.begin() + (long)pageEnds[next - 1], raster.begin() + (long)pageEnds[next]));
        handedSince = p.elapsedMs;
        ++next;
    };
    ProcessResult r = RunProcess(request);
    StreamedRun result;
    result.exitCode = r.exitCode;
    result.out = std::move(r.out);
    result.err = std::move(r.err);
    return result;
}

} // namespace

// The job becomes pending again while its filter runs: the filter takes that
// as a lost connection and stops at the next even page with the cancel
// trailer. A job that was pending when the filter started is never stopped
// this way.
TEST_F(SchedulerQueries, JobPendingAgainMeansALostConnection)
{
    const std::string queue = "kvdisc" + std::to_string(getpid());
    AddQueue(queue, "file:///dev/null", "");
    // A stopped queue keeps released jobs pending.
    ASSERT_EQ(cupsd_.Client({"cupsdisable", queue}).exitCode, 0);
    std::string doc = dir_.File("doc.txt");
    WriteFileText(doc, "a document\n");

    WriteFileText(ppd_, MakePpdText({"*DriverFeature: \"" + std::to_string(DF_DISCONNECT_DETECT) + "\""}));
    std::map<std::string, std::string> env = {{"PPD", ppd_},
                                              {"CUPS_SERVER", cupsd_.Socket()},
                                              {"RASTERTOPWG2_SETTINGS", std::string(KV_SOURCE_DIR) + "/config/settings.conf"}};
    std::vector<RasterPage> pages;
    for (int i = 0; i < 6; ++i)
        pages.push_back(SmallPage((uint8_t)(60 + 30 * i)));

    // Held at start, released (pending) after the second page.
    std::string why;
    int held = cupsd_.Print(queue, doc, {"-H", "hold"}, &why);
    ASSERT_GT(held, 0) << why;
    StreamedRun r = RunStreamed(FilterArgs(queue, std::to_string(held)), env, pages,
                                [&](size_t handed) {
                                    if (handed == 2)
                                        cupsd_.Client({"lp", "-i", std::to_string(held), "-H", "resume"});
                                });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("disconnection, stop print!"), std::string::npos) << r.err;
    std::string out(r.out.begin(), r.out.end());
    // No page after the check that found the job pending again: the stop
    // comes when the third page's header is read. The two pages handed over
    // before it print when their image work was done before the stop, and
    // are dropped when the stop cut it short (a slow machine, a sanitizer
    // build), so at most two.
    EXPECT_LE(CountOccurrences(out, std::string("\033EGDI\0", 6)), 2u);
    EXPECT_NE(out.find("@PJL HOST_CANCEL\r\n"), std::string::npos);

    // Pending from the start: every page prints.
    int pending = cupsd_.Print(queue, doc, {}, &why);
    ASSERT_GT(pending, 0) << why;
    r = RunStreamed(FilterArgs(queue, std::to_string(pending)), env, pages, [](size_t) {});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("disconnection, JobPending = 1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("disconnection, stop print!"), std::string::npos);
    out.assign(r.out.begin(), r.out.end());
    EXPECT_EQ(CountOccurrences(out, std::string("\033EGDI\0", 6)), 6u);
    EXPECT_EQ(out.find("@PJL HOST_CANCEL\r\n"), std::string::npos);
}

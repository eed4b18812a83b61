// The filter binary with the stand-in status-monitor library on a printer
// whose error does not clear: with DF_ABORT_ON_ERROR the job waits a minute
// for it and is then cancelled, or is cancelled sooner by the user in the
// monitor. These jobs take a minute or more; they run in the plain pass only.
#include "monitor_job.h"
#include "printer_features.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kvtest;

namespace {

const char kNetworkPort[] = "socket://192.0.2.7:9100";

// The largest value of the debug lines "[--tag--] <prefix><number>".
long LargestLogged(const std::vector<std::string> &log, const std::string &tag, const std::string &prefix)
{
    const std::string start = LogLine(tag, prefix);
    long largest = -1;
    for (const std::string &line : log) {
        if (line.compare(0, start.size(), start) == 0) {
            long value = strtol(line.c_str() + start.size(), nullptr, 10);
            largest = value > largest ? value : largest;
        }
    }
    return largest;
}

// A cancelled job: the pages before the cancel, the cancel trailer, the
// printer's error announced once and withdrawn once, and the job signed off
// in the monitor as cancelled, with its id. A job the filter gave up on has
// failed (exit status 1, and the user is told); one the user cancelled has
// not (0).
void ExpectCancelledAfterFirstPage(const MonitorRun &run, const MonitorJob &job, const std::string &what,
                                   bool gaveUp)
{
    EXPECT_EQ(run.result.exitCode, gaveUp ? 1 : 0) << what;
    EXPECT_EQ(CountStarting(run.protocol, "ERROR: The printer error was not cleared within 60 seconds"),
              gaveUp ? 1u : 0u)
        << what;
    ASSERT_TRUE(run.stream.bOk) << what << ": " << run.stream.error;
    EXPECT_TRUE(run.stream.bCancelled) << what;
    EXPECT_EQ(run.stream.pages.size(), 1u) << what;

    EXPECT_EQ(CountEqual(run.protocol, kStateErrorOn), 1u) << what;
    EXPECT_EQ(CountEqual(run.protocol, kStateErrorOff), 1u) << what;
    EXPECT_LT(FindEqual(run.protocol, kStateErrorOn), FindEqual(run.protocol, kStateErrorOff)) << what;

    EXPECT_EQ(CountEqual(run.log, LogLine("CheckPrinterStatus", "PSM_TIME_OUT = 60000")), 1u) << what;
    EXPECT_EQ(CountEqual(run.log, LogLine("CheckPrinterStatus", "CancelJob = 1")), 1u) << what;
    // Only the first page was handed over; the second was never started.
    EXPECT_EQ(CountStarting(run.log, LogLine("main", "CUPSpages = ")), 1u) << what;
    EXPECT_EQ(CountEqual(run.log, LogLine("main", "发生错误或取消作业")), 1u) << what;

    ASSERT_GE(run.trace.size(), 2u) << what;
    EXPECT_EQ(CountEqual(run.trace, StoreLine(1, job.queue, job.jobId, 0)), 1u) << what;
    EXPECT_EQ(run.trace[run.trace.size() - 2], StoreLine(1, job.queue, job.jobId, 1)) << what;
    EXPECT_EQ(run.trace.back(), StoreLine(2, job.queue, job.jobId, 1)) << what;
}

} // namespace

// The error never clears: the first page's status check announces it, waits
// the whole minute, withdraws it and cancels the job; the next page is not
// started, and the filter pauses 5 s before it signs the job off.
TEST_F(MonitorTest, ErrorsForAMinuteCancelTheJob)
{
    MonitorJob job = NewJob(Queue(), DF_ABORT_ON_ERROR, kNetworkPort, {"error=1234@0-"}, 2);
    MonitorRun run = RunMonitorJob(dir_, job);
    ExpectCancelledAfterFirstPage(run, job, "a minute of errors", true);
    EXPECT_GT(LargestLogged(run.log, "CheckPrinterStatus", "statustick = "), 60000);
    // Nobody cancelled in the monitor.
    EXPECT_EQ(CountEqual(run.log, LogLine("StatusProcThread", "Cancel job.")), 0u);
    // The minute of waiting and the pause after the cancel are both in the
    // job's own measure of its time.
    const std::string exitLine = LogLine("main", "exit job, using ");
    size_t at = run.log.size();
    for (size_t i = 0; i < run.log.size(); ++i) {
        if (run.log[i].compare(0, exitLine.size(), exitLine) == 0)
            at = i;
    }
    ASSERT_LT(at, run.log.size());
    EXPECT_GE(strtod(run.log[at].c_str() + exitLine.size(), nullptr), 65.0) << run.log[at];
}

// The user cancels in the monitor while the job waits for the printer's
// error to clear: the wait ends with the cancel, long before the minute.
TEST_F(MonitorTest, CancelInTheMonitorEndsTheWaitForErrors)
{
    MonitorJob job = NewJob(Queue(), DF_ABORT_ON_ERROR, kNetworkPort, {"error=1234@0-", "cancel_at_ms=0"}, 3);
    MonitorRun run = RunMonitorJob(dir_, job);
    ExpectCancelledAfterFirstPage(run, job, "cancel during the wait", false);
    EXPECT_EQ(CountEqual(run.log, LogLine("StatusProcThread", "Cancel job.")), 1u);
    const long waited = LargestLogged(run.log, "CheckPrinterStatus", "statustick = ");
    EXPECT_GT(waited, 0);
    EXPECT_LT(waited, 60000);
}

// An accounting prompt that the user never answers but cancels in the
// monitor instead: the wait for the answers ends with the cancel, the job
// prints no page and its trailer carries the cancel.
TEST_F(MonitorTest, CancelInTheMonitorEndsAnUnansweredPrompt)
{
    MonitorJob job = NewJob(Queue(), 0, kNetworkPort, {"acc_id=acct-7", "cancel_at_ms=0"}, 2);
    job.pages[0].header.cupsInteger[11] = 2; // name and password; no password ever comes
    MonitorRun run = RunMonitorJob(dir_, job);

    EXPECT_EQ(run.result.exitCode, 0);
    ASSERT_TRUE(run.stream.bOk) << run.stream.error;
    EXPECT_TRUE(run.stream.bCancelled);
    EXPECT_TRUE(run.stream.pages.empty());
    EXPECT_EQ(HeaderValue(run.stream, "USERNAME"), "(missing)");
    EXPECT_EQ(CountEqual(run.log, LogLine("StatusProcThread", "Cancel job.")), 1u);
    EXPECT_GE(CountStarting(run.trace, "ReadWriteMemoryEx write=0 code=0"), 2u);
    EXPECT_EQ(CountStarting(run.log, LogLine("main", "CUPSpages = ")), 0u);
    ASSERT_GE(run.trace.size(), 2u);
    EXPECT_EQ(run.trace.back(), StoreLine(2, job.queue, job.jobId, 1));
}

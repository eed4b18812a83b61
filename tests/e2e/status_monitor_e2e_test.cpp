// The filter binary, run as the scheduler runs it, with the stand-in
// status-monitor library: the capability bytes and their cache file, printer
// errors and toner levels reported to the scheduler, a cancel made in the
// monitor, the accounting prompt, a queue that ignores the monitor and a
// machine without the library.
#include "kv_types.h"
#include "printer_features.h"
#include "monitor_job.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kvtest;

namespace {

const char kUsbPort[] = "usb://Vellisar/KV100?serial=7";
const char kNetworkPort[] = "socket://192.0.2.7:9100";

std::string Joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

// The job went through whole: every raster page as a page block, then the
// normal trailer.
void ExpectCompleteJob(const MonitorRun &run, size_t pages, const std::string &what)
{
    EXPECT_EQ(run.result.exitCode, 0) << what;
    ASSERT_TRUE(run.stream.bOk) << what << ": " << run.stream.error;
    EXPECT_EQ(run.stream.pages.size(), pages) << what;
    EXPECT_TRUE(run.stream.bHasTrailer) << what;
    EXPECT_FALSE(run.stream.bCancelled) << what;
}

// Every printer-state line names its reasons by IPP keywords (lower-case
// letters, digits and hyphens), which the scheduler and IPP clients take:
// "STATE: reason,..." or "STATE: +reason,..." / "STATE: -reason,...".
// Returns the number of such lines.
size_t ExpectKeywordStateLines(const MonitorRun &run, const std::string &what)
{
    size_t count = 0;
    for (const std::string &line : run.protocol) {
        if (line.compare(0, 7, "STATE: ") != 0)
            continue;
        ++count;
        std::string reasons = line.substr(7);
        if (!reasons.empty() && (reasons[0] == '+' || reasons[0] == '-'))
            reasons.erase(0, 1);
        bool valid = !reasons.empty() && reasons.front() != ',' && reasons.back() != ',';
        for (size_t i = 0; i < reasons.size() && valid; ++i) {
            const unsigned char ch = (unsigned char)reasons[i];
            valid = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    (ch == ',' && reasons[i - 1] != ',');
        }
        EXPECT_TRUE(valid) << what << ": not an IPP keyword list: " << line;
    }
    return count;
}

// The page blocks as the capability bytes make them: checksum word (CompMethod
// 3 on first-generation controllers) and encryption, or plain JBIG.
void ExpectCapabilityEffect(const MonitorRun &run, bool checksumAndSsl, const std::string &what)
{
    ASSERT_TRUE(run.stream.bOk) << what << ": " << run.stream.error;
    ASSERT_FALSE(run.stream.pages.empty()) << what;
    EXPECT_EQ(HasHeaderLine(run.stream, "@PJL SET ENCRYPTION = SSL"), checksumAndSsl) << what;
    for (const KvgdiPage &page : run.stream.pages) {
        EXPECT_EQ(page.header.CompMethod, checksumAndSsl ? 3 : 1) << what;
        EXPECT_EQ(page.bEncrypted, checksumAndSsl ? TRUE : FALSE) << what;
        EXPECT_EQ(page.checksum, checksumAndSsl ? KVS_CHECKSUM_OK : KVS_CHECKSUM_NONE) << what;
    }
    EXPECT_EQ(CountEqual(run.log, LogLine("main", "Checksum = 1")), checksumAndSsl ? 1u : 0u) << what;
    EXPECT_EQ(CountEqual(run.log, LogLine("main", "SSL = 1")), checksumAndSsl ? 1u : 0u) << what;
}

} // namespace

// A successful query stores the printer's record in the queue's cache file;
// jobs that cannot ask (the query fails, the library lacks the operation, or
// there is no library) take the same two bytes from it. Without the file the
// bytes are 0.
TEST_F(MonitorTest, CapabilityBytesAreCachedForJobsThatCannotAskThePrinter)
{
    const std::string queue = Queue();
    const std::string cacheFile = "/tmp/" + queue + ".dat";
    const BYTE feature0 = CAP0_CHECKSUM, feature1 = CAP1_SSL;
    const std::string capability = "capability=0x10,0x01";

    // The printer answers.
    MonitorRun asked = RunMonitorJob(dir_, NewJob(queue, 0, kNetworkPort, {capability}, 2));
    ExpectCompleteJob(asked, 2, "query answered");
    EXPECT_EQ(CountEqual(asked.trace, "SendPrinterControl printer=" + queue + " port=" + kNetworkPort +
                                          " code=13 size=1026"),
              1u);
    EXPECT_EQ(CountEqual(asked.log, LogLine("main", "Feature = 10, 1")), 1u);
    EXPECT_EQ(CountEqual(asked.log, LogLine("main", "write Feature = 10, 1")), 1u);
    std::vector<uint8_t> expectedFile(sizeof(PrinterCapability), 0);
    expectedFile[0] = feature0;
    expectedFile[1] = feature1;
    EXPECT_EQ(ReadFileBytes(cacheFile), expectedFile);
    ExpectCapabilityEffect(asked, true, "query answered");

    // Later jobs that get no answer from the printer.
    InstalledStandin partial("partial");
    ASSERT_TRUE(partial.ok()) << partial.error();
    struct Case {
        const char *name;
        std::string toolfd;
        std::vector<std::string> scenario;
        const char *queryLine; // logged after a query that failed; null: no query made
    };
    const Case cases[] = {
        {"query fails", standin_->toolfd(), {"capability=0x44,0x22", "capability_rc=7"}, "Feature = 0, 0"},
        {"no SendPrinterControl", partial.toolfd(), {"capability=0x44,0x22"}, nullptr},
        {"no library", UniqueName("absent-folder"), {}, nullptr},
    };
    for (const Case &c : cases) {
        MonitorJob job = NewJob(queue, 0, kNetworkPort, c.scenario, 2);
        job.toolfd = c.toolfd;
        MonitorRun run = RunMonitorJob(dir_, job);
        ExpectCompleteJob(run, 2, c.name);
        EXPECT_EQ(CountEqual(run.log, LogLine("main", "read Feature = 10, 1")), 1u) << c.name;
        EXPECT_EQ(CountStarting(run.log, LogLine("main", "write Feature")), 0u) << c.name;
        if (c.queryLine) {
            EXPECT_EQ(CountEqual(run.log, LogLine("main", c.queryLine)), 1u) << c.name;
        } else {
            EXPECT_EQ(CountStarting(run.trace, "SendPrinterControl"), 0u) << c.name;
        }
        EXPECT_EQ(ReadFileBytes(cacheFile), expectedFile) << c.name << ": a failed query changed the cache";
        ExpectCapabilityEffect(run, true, c.name);
    }

    // No cache file and no answer: both bytes 0.
    ASSERT_EQ(unlink(cacheFile.c_str()), 0);
    MonitorRun none = RunMonitorJob(dir_, NewJob(queue, 0, kNetworkPort, {capability, "capability_rc=7"}, 2));
    ExpectCompleteJob(none, 2, "no cache file");
    EXPECT_EQ(CountEqual(none.log, LogLine("main", "fopen fail! errno = 2")), 1u);
    EXPECT_FALSE(FileExists(cacheFile)) << "a failed query wrote the cache";
    ExpectCapabilityEffect(none, false, "no cache file");
}

// After every page the status check reads the printer's state: a USB
// printer's toner level goes to the scheduler; with DF_ABORT_ON_ERROR an error
// is announced once, the job waits until it clears and the state is cleared
// again; without it errors hold nothing up and say nothing; the notice code
// 500001 is no error.
TEST_F(MonitorTest, PrinterErrorsAndTonerReachTheScheduler)
{
    struct Case {
        const char *name;
        const char *variant; // the stand-in: "full", or "partial" without the shared record
        unsigned feature;
        const char *port;
        std::vector<std::string> errors;
        size_t errorOn;        // "STATE: +錯誤" lines
        size_t errorOff;       // "STATE: -錯誤" lines
        size_t tonerLines;     // "ATTR: marker-levels=42" lines
        bool tonerAtLeast;     // the check polls while it waits: at least that many
    };
    // The user reads what happens while the job waits for the error.
    const std::string waiting = "INFO: The printer reports an error (code 1234): the job waits up to 60 seconds";
    const unsigned pages = 3;
    const Case cases[] = {
        // The error clears 4 s after the library was loaded, during the first
        // page's check, which reports it once and then its end; the later
        // checks find no error and say so.
        {"error clears, abort on error", "full", DF_ABORT_ON_ERROR, kUsbPort, {"error=1234@0-4000"}, 1, pages,
         pages, true},
        {"errors, no abort on error", "full", 0, kUsbPort, {"error=1234@0-", "error=4321@0-"}, 0, 0, pages, false},
        {"notice code only", "full", DF_ABORT_ON_ERROR, kNetworkPort, {"error=500001@0-"}, 0, pages, 0, false},
        {"status asked through the port", "partial", DF_ABORT_ON_ERROR, kUsbPort, {"error=500001@0-"}, 0, pages,
         pages, false},
    };
    InstalledStandin partial("partial");
    ASSERT_TRUE(partial.ok()) << partial.error();
    for (const Case &c : cases) {
        const std::string queue = Queue(std::to_string(&c - cases));
        std::vector<std::string> scenario = {"toner=42"};
        scenario.insert(scenario.end(), c.errors.begin(), c.errors.end());
        MonitorJob job = NewJob(queue, c.feature, c.port, scenario, pages);
        if (std::string(c.variant) == "partial")
            job.toolfd = partial.toolfd();
        MonitorRun run = RunMonitorJob(dir_, job);
        ExpectCompleteJob(run, pages, c.name);

        const size_t on = CountEqual(run.protocol, kStateErrorOn);
        const size_t off = CountEqual(run.protocol, kStateErrorOff);
        EXPECT_EQ(on, c.errorOn) << c.name << "\n" << Joined(run.protocol);
        EXPECT_EQ(off, c.errorOff) << c.name << "\n" << Joined(run.protocol);
        EXPECT_EQ(ExpectKeywordStateLines(run, c.name), c.errorOn + c.errorOff) << c.name;
        EXPECT_EQ(CountStarting(run.protocol, waiting), c.errorOn) << c.name << "\n" << Joined(run.protocol);
        if (c.errorOn > 0) {
            EXPECT_EQ(FindEqual(run.protocol, kStateErrorOn) + 1, FindStarting(run.protocol, waiting)) << c.name;
        }
        if (on > 0 && off > 0) {
            EXPECT_LT(FindEqual(run.protocol, kStateErrorOn), FindEqual(run.protocol, kStateErrorOff)) << c.name;
        }
        const size_t toner = CountEqual(run.protocol, "ATTR: marker-levels=42");
        if (c.tonerAtLeast) {
            EXPECT_GE(toner, c.tonerLines) << c.name;
        } else {
            EXPECT_EQ(toner, c.tonerLines) << c.name;
        }
        // The announcement comes first, once, with the level unknown (-1);
        // every level after it is one the printer reported.
        EXPECT_EQ(CountStarting(run.protocol, "ATTR: marker-levels="), 1 + toner) << c.name;
        EXPECT_EQ(CountEqual(run.protocol, "ATTR: marker-levels=-1"), 1u) << c.name;
        EXPECT_EQ(FindStarting(run.protocol, "ATTR: marker-levels="), FindEqual(run.protocol, "ATTR: marker-levels=-1"))
            << c.name;

        if (std::string(c.variant) == "partial") {
            // No shared record: every check asks the printer's port once.
            EXPECT_EQ(CountEqual(run.trace, "QueryPrinterStatus printer=" + queue + " port=" + c.port), pages)
                << c.name;
        } else {
            EXPECT_EQ(CountStarting(run.trace, "QueryPrinterStatus"), 0u) << c.name;
            // Signed on with the job id, signed off without a cancel.
            EXPECT_EQ(CountEqual(run.trace, StoreLine(1, queue, job.jobId, 0)), 1u) << c.name;
            EXPECT_EQ(CountEqual(run.trace, StoreLine(1, queue, "0", 0)), 1u) << c.name;
            EXPECT_EQ(CountEqual(run.trace, StoreLine(2, queue, "0", 0)), 1u) << c.name;
        }
    }
}

// The user cancels in the monitor while a multi-page job runs. Each page's
// status check here takes about a second (the printer's port is not known
// yet), so the job is still running when the status thread first looks at
// the cancel signal; the page loop stops before the next page, the pages
// already handed over are printed and the trailer carries the cancel.
TEST_F(MonitorTest, CancelInTheMonitorStopsTheJobBeforeTheNextPage)
{
    const std::string queue = Queue();
    const unsigned pages = 20;
    MonitorJob job = NewJob(queue, 0, kUsbPort, {"status_port=", "cancel_at_ms=0"}, pages);
    MonitorRun run = RunMonitorJob(dir_, job);

    EXPECT_EQ(run.result.exitCode, 0);
    ASSERT_TRUE(run.stream.bOk) << run.stream.error;
    EXPECT_TRUE(run.stream.bCancelled);
    EXPECT_GE(run.stream.pages.size(), 1u);
    EXPECT_LT(run.stream.pages.size(), (size_t)pages);

    const size_t cancel = FindEqual(run.log, LogLine("StatusProcThread", "Cancel job."));
    ASSERT_LT(cancel, run.log.size()) << "the status thread never raised the cancel";
    EXPECT_EQ(CountEqual(run.log, LogLine("StatusProcThread", "CancelSignal = 1")), 1u);
    EXPECT_EQ(CountEqual(run.log, LogLine("main", "stop print!")), 1u);
    // At most the page that was in hand when the cancel came was handed over
    // after it. The pages handed over reached the printer, in order, except
    // one whose image processing the cancel stopped (the image steps give up
    // on a cancelled job and say so).
    const std::string handedOver = LogLine("main", "CUPSpages = ");
    std::vector<std::string> afterCancel(run.log.begin() + (long)cancel, run.log.end());
    EXPECT_LE(CountStarting(afterCancel, handedOver), 1u);
    const size_t handed = CountStarting(run.log, handedOver);
    size_t stoppedInProcessing = 0;
    const std::string imageStepCancel = "--] Cancel job";
    for (const std::string &line : run.log) {
        if (line.size() >= imageStepCancel.size() &&
            line.compare(line.size() - imageStepCancel.size(), imageStepCancel.size(), imageStepCancel) == 0)
            ++stoppedInProcessing;
    }
    EXPECT_LE(run.stream.pages.size(), handed);
    EXPECT_LE(handed - run.stream.pages.size(), stoppedInProcessing) << "pages handed over were lost";
    for (size_t i = 1; i < run.stream.pages.size(); ++i)
        EXPECT_LT(run.stream.pages[i - 1].header.blackDots, run.stream.pages[i].header.blackDots) << i;
    EXPECT_EQ(CountEqual(run.log, LogLine("main", "发生错误或取消作业")), 1u);

    // Signed on with the job id; signed off as cancelled, with the job id.
    ASSERT_GE(run.trace.size(), 2u);
    EXPECT_EQ(CountEqual(run.trace, StoreLine(1, queue, job.jobId, 0)), 1u);
    EXPECT_EQ(run.trace[run.trace.size() - 2], StoreLine(1, queue, job.jobId, 1));
    EXPECT_EQ(run.trace.back(), StoreLine(2, queue, job.jobId, 1));
    EXPECT_EQ(CountEqual(run.log, LogLine("StatusMonitorDisable", "CancelReady = 1")), 1u);
    EXPECT_EQ(CountEqual(run.log, LogLine("StatusMonitorDisable", "JobID = " + job.jobId)), 1u);
}

// The accounting prompt of the first page (cupsInteger[11]): type 1 and 3 ask
// for the account name, type 2 for name and password and waits until both are
// given, type 0 asks nothing. The answers reach the job header; the password
// never reaches the trace and is masked in the capture copy.
TEST_F(MonitorTest, AccountingPromptAnswersReachTheJobHeader)
{
    CaptureFolder folder;
    if (!folder.usable())
        GTEST_SKIP() << "no capture folder " << kCaptureFolder;

    const std::string account = "acct-7", password = "Pw93xqZ";
    struct Case {
        unsigned type;
        int dialogType;   // 0: no dialog
        size_t reads;     // answers read back
        bool withPassword;
    };
    // The password appears 1.5 s after the dialog was asked for: a prompt
    // that wants it reads twice, 3 s apart.
    const Case cases[] = {{0, 0, 0, false}, {1, 1, 1, false}, {2, 2, 2, true}, {3, 1, 1, false}};
    const std::string queue = Queue();
    for (const Case &c : cases) {
        const std::string what = "type " + std::to_string(c.type);
        MonitorJob job = NewJob(queue, 0, kNetworkPort,
                                {"acc_id=" + account, "acc_pwd=" + password, "acc_pwd_delay_ms=1500"}, 2);
        job.pages[0].header.cupsInteger[11] = c.type;
        MonitorRun run = RunMonitorJob(dir_, job);
        ExpectCompleteJob(run, 2, what);

        const std::string exPrefix = "ReadWriteMemoryEx write=";
        if (c.dialogType == 0) {
            EXPECT_EQ(CountStarting(run.trace, exPrefix), 0u) << what;
        } else {
            const std::string rest = " printer=" + queue + " JobID=" + job.jobId +
                                     " AccDialogType=" + std::to_string(c.dialogType) + " size=10454";
            const size_t store = FindEqual(run.trace, exPrefix + "1 code=1" + rest);
            const size_t ask = FindEqual(run.trace, exPrefix + "1 code=8" + rest);
            EXPECT_LT(store, ask) << what << "\n" << Joined(run.trace);
            EXPECT_LT(ask, run.trace.size()) << what << "\n" << Joined(run.trace);
        }
        EXPECT_EQ(CountStarting(run.trace, exPrefix + "0 code=0 printer=" + queue), c.reads) << what;

        EXPECT_EQ(HeaderValue(run.stream, "USERNAME"), c.dialogType ? "\"" + account + "\"" : "(missing)") << what;
        EXPECT_EQ(HeaderValue(run.stream, "ACCTPASS"), c.withPassword ? "\"" + password + "\"" : "(missing)")
            << what;
        // The page loop logs the answer of a prompt it made.
        EXPECT_EQ(CountStarting(run.log, LogLine("main", "AccountName ")), c.dialogType ? 1u : 0u) << what;
        if (c.dialogType) {
            EXPECT_EQ(CountEqual(run.log, LogLine("main", "AccountName " + account + "!")), 1u) << what;
        }
        EXPECT_EQ(run.result.err.find(password), std::string::npos) << what << ": the password reached the trace";
        EXPECT_EQ(Joined(run.log).find(password), std::string::npos) << what << ": the password reached the log";

        // The capture copy is the printer stream with the password masked.
        const std::string out(run.result.out.begin(), run.result.out.end());
        ASSERT_TRUE(run.hasCapture) << what << ": no capture copy in " << kCaptureFolder;
        const std::string cap(run.capture.begin(), run.capture.end());
        ASSERT_EQ(cap.size(), out.size()) << what;
        EXPECT_EQ(cap.find(password), std::string::npos) << what;
        size_t differing = 0;
        for (size_t i = 0; i < cap.size(); ++i)
            differing += cap[i] != out[i];
        EXPECT_EQ(differing, c.withPassword ? password.size() : 0u) << what;
        if (c.withPassword) {
            EXPECT_NE(cap.find("@PJL SET ACCTPASS=\"" + std::string(password.size(), '*') + "\"\r\n"),
                      std::string::npos)
                << what;
        }
        EXPECT_EQ(cap.find("@PJL SET USERNAME=\"" + account + "\"\r\n") != std::string::npos, c.dialogType != 0)
            << what;
    }
}

// A machine without the library prints the same pages as one whose library
// reports no errors; the status thread ends at once and no status is read.
TEST_F(MonitorTest, WithoutTheLibraryTheJobPrintsTheSamePages)
{
    for (const char *place : {"/usr/bin/prnctl.so", "/usr/lib64/prnctl.so", "/opt/StatusMonitor/prnctl.so"}) {
        if (FileExists(place))
            GTEST_SKIP() << place << " exists: a job here always has a library";
    }
    const std::string queue = Queue();
    const unsigned pages = 3;
    MonitorRun with = RunMonitorJob(dir_, NewJob(queue, DF_ABORT_ON_ERROR, kNetworkPort, {"capability=0,0"}, pages));
    ExpectCompleteJob(with, pages, "with the library");
    EXPECT_EQ(CountEqual(with.log, LogLine("LoadStatusMonitor", "Open /opt/Vellisar/" + standin_->toolfd() +
                                                                    "/prnctl.so succ.")),
              1u);
    EXPECT_EQ(CountEqual(with.protocol, kStateErrorOff), pages);
    unlink(("/tmp/" + queue + ".dat").c_str());

    MonitorJob job = NewJob(queue, DF_ABORT_ON_ERROR, kNetworkPort, {}, pages);
    const std::string absent = UniqueName("absent-folder");
    job.toolfd = absent;
    MonitorRun without = RunMonitorJob(dir_, job);
    ExpectCompleteJob(without, pages, "without the library");
    ASSERT_FALSE(PageBytes(with).empty());
    EXPECT_TRUE(PageBytes(without) == PageBytes(with)) << "the pages differ";

    for (const std::string &place : {std::string("/usr/bin/prnctl.so"), std::string("/usr/lib64/prnctl.so"),
                                     std::string("/opt/StatusMonitor/prnctl.so"),
                                     "/opt/Vellisar/" + absent + "/prnctl.so"})
        EXPECT_EQ(CountEqual(without.log, LogLine("LoadStatusMonitor", "Open " + place + " fail!")), 1u) << place;
    EXPECT_TRUE(without.trace.empty());
    EXPECT_EQ(CountStarting(without.log, LogLine("main", "IsPSM_Exist")), 0u);
    EXPECT_EQ(CountEqual(without.log, LogLine("main", "fopen fail! errno = 2")), 1u);
    // The status thread started and ended without reading anything.
    EXPECT_EQ(CountEqual(without.log, LogLine("StatusProcThread", "In")), 1u);
    EXPECT_EQ(CountEqual(without.log, LogLine("StatusProcThread", "Out")), 1u);
    EXPECT_EQ(CountEqual(without.log, LogLine("StatusProcThread", "wait 1000")), 0u);
    // Each status check returned before reading a state.
    EXPECT_EQ(CountEqual(without.log, LogLine("CheckPrinterStatus", "In")), pages);
    EXPECT_EQ(CountStarting(without.log, LogLine("CheckPrinterStatus", "port ")), 0u);
    EXPECT_EQ(CountEqual(without.log, LogLine("CheckPrinterStatus", "CancelJob = 0")), pages);
    EXPECT_EQ(CountEqual(without.protocol, kStateErrorOn) + CountEqual(without.protocol, kStateErrorOff), 0u);
    EXPECT_EQ(CountStarting(without.protocol, "ATTR: marker-levels="), 1u);
}

// DF_NO_STATUS_MONITOR: the library is loaded, its printer list read and the
// service asked whether it runs, but the job is neither signed on nor off,
// no capability query, no status thread and no status check; the printer's
// errors and its toner level go unreported. The accounting prompt still
// works.
TEST_F(MonitorTest, IgnoredMonitorIsOnlyLoadedAndAsked)
{
    const std::string queue = Queue();
    const unsigned pages = 3;
    MonitorJob job = NewJob(queue, DF_NO_STATUS_MONITOR | DF_ABORT_ON_ERROR, kUsbPort,
                            {"capability=0x10,0x01", "toner=42", "error=1234@0-", "acc_id=acct-9"}, pages);
    job.pages[0].header.cupsInteger[11] = 1;
    MonitorRun run = RunMonitorJob(dir_, job);
    ExpectCompleteJob(run, pages, "monitor ignored");

    EXPECT_EQ(CountEqual(run.trace, "load variant=full"), 1u);
    EXPECT_EQ(CountEqual(run.trace, "GetPrinterList_s capacity=70"), 1u);
    EXPECT_GE(CountEqual(run.trace, "IsPSMRunning -> 1"), 1u);
    EXPECT_EQ(CountStarting(run.trace, "ReadWriteMemory "), 0u) << Joined(run.trace);
    EXPECT_EQ(CountStarting(run.trace, "SendPrinterControl"), 0u);
    EXPECT_EQ(CountStarting(run.trace, "QueryPrinterStatus"), 0u);
    EXPECT_EQ(CountStarting(run.trace, "ReadWriteMemoryEx write=1 code=8 printer=" + queue), 1u);
    EXPECT_EQ(HeaderValue(run.stream, "USERNAME"), "\"acct-9\"");

    EXPECT_EQ(CountEqual(run.log, LogLine("main", "IgnorePSM")), 1u);
    EXPECT_EQ(CountEqual(run.log, LogLine("main", "IsPSM_Exist = 1")), 1u);
    for (const char *tag : {"StatusProcThread", "CheckPrinterStatus", "StatusMonitorEnable", "StatusMonitorDisable"})
        EXPECT_EQ(CountStarting(run.log, LogLine(tag, "")), 0u) << tag;
    EXPECT_EQ(CountEqual(run.protocol, kStateErrorOn) + CountEqual(run.protocol, kStateErrorOff), 0u);
    EXPECT_EQ(CountStarting(run.protocol, "ATTR: marker-levels="), 1u);

    // The capability comes from the fixed file of such queues, never from
    // the printer; the queue's own cache file is not written.
    EXPECT_FALSE(FileExists("/tmp/" + queue + ".dat"));
    if (!FileExists("/tmp/PRN.dat")) {
        EXPECT_EQ(CountEqual(run.log, LogLine("main", "fopen fail! errno = 2")), 1u);
        ExpectCapabilityEffect(run, false, "monitor ignored");
    }
}

// The library is there but its service does not run: the status check asks
// the printer's port instead of the service's record, and the accounting
// prompt, which nobody could answer, is not shown; the job prints without an
// account and the scheduler is told why.
TEST_F(MonitorTest, StoppedServiceAsksThePortAndShowsNoPrompt)
{
    const std::string queue = Queue();
    const unsigned pages = 2;
    MonitorJob job = NewJob(queue, 0, kUsbPort, {"psm_running=0", "toner=42", "acc_id=acct-7"}, pages);
    job.pages[0].header.cupsInteger[11] = 1;
    MonitorRun run = RunMonitorJob(dir_, job);
    ExpectCompleteJob(run, pages, "service stopped");

    EXPECT_EQ(CountEqual(run.log, LogLine("main", "IsPSM_Exist = 0")), 1u);
    EXPECT_EQ(CountEqual(run.trace, "QueryPrinterStatus printer=" + queue + " port=" + kUsbPort), pages);
    EXPECT_EQ(CountEqual(run.protocol, "ATTR: marker-levels=42"), pages);
    EXPECT_EQ(CountStarting(run.trace, "ReadWriteMemoryEx"), 0u);
    EXPECT_EQ(HeaderValue(run.stream, "USERNAME"), "(missing)");
    EXPECT_EQ(CountStarting(run.protocol, "WARNING: "), 1u) << Joined(run.protocol);
    EXPECT_EQ(CountEqual(run.protocol, "WARNING: No account asked for: the status monitor is not running"), 1u);
}

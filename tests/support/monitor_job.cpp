#include "monitor_job.h"
#include "job_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace kvtest {

const char kCaptureFolder[] = "/tmp/saveprn";
const char kStateErrorOn[] = "STATE: +other-error";
const char kStateErrorOff[] = "STATE: -other-error";

namespace {

std::atomic<int> gRunCounter{0};

const char kFilterMark[] = "[---filter---]";

// The debug lines of one job: the DEBUG lines of standard error, or, when the
// log folder was usable, the job's lines that the debug log file gained.
std::vector<std::string> JobLog(const std::string &err, const LogTail &tail, const std::string &jobId)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        // The 7 characters of "DEBUG: " are cut off, so lines from standard error and from the log
        // file end up in the same form.
        if (line.compare(0, 7, "DEBUG: ") == 0 && line.compare(7, sizeof(kFilterMark) - 1, kFilterMark) == 0)
            lines.push_back(line.substr(7));
    }
    std::istringstream file(tail.Text());
    // The closing bracket is part of the mark, so job 12 does not pick up the lines of job 123.
    const std::string jobMark = "[Job " + jobId + "] ";
    while (std::getline(file, line)) {
        size_t job = line.find(jobMark);
        size_t mark = line.find(kFilterMark);
        // The job mark must stand before the filter mark; one that appears later belongs to the
        // message text. Whatever precedes the filter mark is dropped.
        if (job != std::string::npos && mark != std::string::npos && job < mark)
            lines.push_back(line.substr(mark));
    }
    return lines;
}

} // namespace

std::string UniqueName(const std::string &what)
{
    return "kvst" + std::to_string(getpid()) + "-" + what;
}

std::string UniqueJobId()
{
    // Each process id, modulo 100000, owns a block of 100 ids. For process 12345 the third call
    // gives 1234500 + 2 + 1 = 1234503. The counter wraps at 100 to stay inside the block.
    return std::to_string((getpid() % 100000) * 100 + gRunCounter.fetch_add(1) % 100 + 1);
}

RasterPage BarPage(unsigned n)
{
    RasterPage page = MakeUniformPage(MakeHeader(600, 600, 8, 300, 144, 144), 0xFF);
    const unsigned bars = n + 1;
    for (unsigned b = 0; b < bars; ++b) {
        const unsigned top = 60 + b * 24;
        for (unsigned y = top; y < top + 12 && y < 540; ++y) {
            for (unsigned x = 60; x < 540; ++x)
                page.pixels[(size_t)y * 600 + x] = 0;
        }
    }
    return page;
}

std::string LogLine(const std::string &tag, const std::string &text)
{
    return std::string(kFilterMark) + "[--" + tag + "--] " + text;
}

size_t CountEqual(const std::vector<std::string> &lines, const std::string &line)
{
    size_t n = 0;
    for (const std::string &l : lines)
        n += l == line;
    return n;
}

size_t CountStarting(const std::vector<std::string> &lines, const std::string &prefix)
{
    return CountPrefixed(lines, prefix);
}

// To check an order of lines, pass the previous index plus 1 as `from`. A start beyond the end
// also returns lines.size().
size_t FindEqual(const std::vector<std::string> &lines, const std::string &line, size_t from)
{
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == line)
            return i;
    }
    return lines.size();
}

size_t FindStarting(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].compare(0, prefix.size(), prefix) == 0)
            return i;
    }
    return lines.size();
}

std::string StoreLine(int code, const std::string &queue, const std::string &jobId, int cancelReady)
{
    return "ReadWriteMemory write=1 code=" + std::to_string(code) + " printer=" + queue + " JobID=" + jobId +
           " CancelReady=" + std::to_string(cancelReady);
}

std::string PageBytes(const MonitorRun &run)
{
    const std::vector<uint8_t> &out = run.result.out;
    // Without a page, a trailer or usable offsets the result is empty. These checks also keep the
    // iterators below inside the output.
    if (run.stream.pages.empty() || !run.stream.bHasTrailer || run.stream.trailerOffset > out.size())
        return "";
    const size_t from = run.stream.pages.front().offset;
    if (from > run.stream.trailerOffset)
        return "";
    return std::string(out.begin() + (long)from, out.begin() + (long)run.stream.trailerOffset);
}

MonitorRun RunMonitorJob(const TempDir &dir, const MonitorJob &job)
{
    MonitorRun run;
    const std::string ppd = dir.File(job.queue + ".ppd");
    std::vector<std::string> ppdLines = {"*DriverFeature: \"" + std::to_string(job.driverFeature) + "\""};
    if (!job.toolfd.empty())
        ppdLines.push_back("*Toolfd: \"" + job.toolfd + "\"");
    WriteFileText(ppd, MakePpdText(ppdLines));

    const std::string tracePath = dir.File("trace-" + job.jobId + ".txt");
    const std::string scenarioPath = dir.File("scenario-" + job.jobId + ".txt");
    // The trace line names the file that is read back after the run, so each job id gets its own
    // record.
    std::string scenario = "trace=" + tracePath + "\n";
    for (const std::string &line : job.scenario)
        scenario += line + "\n";
    WriteFileText(scenarioPath, scenario);

    const std::string raster = dir.File("job-" + job.jobId + ".ras");
    EXPECT_TRUE(WriteRaster(raster, job.pages)) << raster;

    RunOptions o;
    o.args = FilterArgs(job.queue, job.jobId);
    o.args.push_back(raster);
    o.env = job.env;
    // Set after job.env is copied, so the job cannot replace the PPD or the scenario file.
    o.env["PPD"] = ppd;
    o.env["KV_PRNCTL_SCENARIO"] = scenarioPath;
    // Sanitizer settings of the test run reach the filter too.
    for (const char *name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *value = getenv(name);
        // A value given by the job itself takes precedence over the one from the test run.
        if (value && !o.env.count(name))
            o.env[name] = value;
    }

    // Must be created before the filter starts, because JobLog takes from it the lines the log
    // gained during the run.
    LogTail tail;
    run.result = RunFilter(o);
    run.stream = DecodeJob(run.result.out);
    run.protocol = ProtocolLines(run.result.err);
    run.log = JobLog(run.result.err, tail, job.jobId);
    run.trace = ReadLines(tracePath);
    const std::string capturePath = std::string(kCaptureFolder) + "/job" + job.jobId + ".prn";
    run.hasCapture = FileExists(capturePath);
    if (run.hasCapture) {
        run.capture = ReadFileBytes(capturePath);
        // Removed once read, so a later run with the same job id cannot mistake it for its own
        // copy.
        unlink(capturePath.c_str());
    }

    // A report is a non-fatal failure, so the caller still receives the run and can check the
    // rest.
    EXPECT_EQ(run.result.err.find("WARNING: ThreadSanitizer"), std::string::npos)
        << "ThreadSanitizer report from the filter:\n"
        << run.result.err;
    return run;
}

} // namespace kvtest

namespace kvtest {

void MonitorTest::SetUp()
{
    std::string why = StandinSkipReason();
    // Skipping returns at once and leaves standin_ null. The test body does not run, but TearDown
    // still does.
    if (!why.empty())
        GTEST_SKIP() << why;
    standin_ = std::make_unique<InstalledStandin>("full");
    ASSERT_TRUE(standin_->ok()) << standin_->error();
}

void MonitorTest::TearDown()
{
    for (const std::string &queue : queues_)
        unlink(("/tmp/" + queue + ".dat").c_str());
}

// Records the name for TearDown, so a queue name built any other way leaves its .dat file behind.
std::string MonitorTest::Queue(const std::string &suffix)
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string queue = UniqueName(std::string(info ? info->name() : "test") + "-" + suffix);
    queues_.push_back(queue);
    return queue;
}

MonitorJob MonitorTest::NewJob(const std::string &queue, unsigned feature, const std::string &port,
                               const std::vector<std::string> &scenario, unsigned pageCount)
{
    MonitorJob job;
    job.queue = queue;
    job.jobId = UniqueJobId();
    job.toolfd = standin_ ? standin_->toolfd() : "";
    job.driverFeature = feature;
    // The printer entry goes ahead of the caller's scenario lines. An empty port leaves the queue
    // out of the list.
    if (!port.empty())
        job.scenario.push_back("printer=" + queue + "|" + port);
    job.scenario.insert(job.scenario.end(), scenario.begin(), scenario.end());
    for (unsigned n = 0; n < pageCount; ++n)
        job.pages.push_back(BarPage(n));
    return job;
}

} // namespace kvtest

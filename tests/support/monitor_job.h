// Runs of the filter binary against the stand-in status-monitor library: one
// job with its PPD, scenario and raster, run exactly as the scheduler runs
// it, and what came of it: the job stream decoded, the filter-protocol lines
// of standard error, the filter's own debug trace and the stand-in's record
// of the calls it received.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_checks.h"
#include "standin_support.h"
#include "test_support.h"

namespace kvtest {

struct MonitorJob {
    std::string queue;                     // argv[0]
    std::string jobId;                     // argv[1]
    std::string toolfd;                    // the PPD's Toolfd; empty: no such line
    unsigned driverFeature = 0;            // the PPD's DriverFeature
    std::vector<std::string> scenario;     // stand-in scenario lines; the trace line is added
    std::vector<RasterPage> pages;         // the raster
    std::map<std::string, std::string> env; // more environment for the filter
};

struct MonitorRun {
    RunResult result;
    KvgdiStream stream;                    // the printer stream, decoded
    std::vector<std::string> protocol;     // standard error without its DEBUG lines
    std::vector<std::string> log;          // the job's debug lines, "[---filter---][--tag--] text"
    std::vector<std::string> trace;        // the stand-in's call trace
    bool hasCapture = false;               // the filter left a capture copy
    std::vector<uint8_t> capture;          // its content (the file itself is removed)
};

// Runs the job in `dir` (PPD, scenario, raster and trace files go there). Adds
// a test failure when the filter's standard error carries a ThreadSanitizer
// report. When the capture folder exists the filter copies its stream to
// "/tmp/saveprn/job<id>.prn": the copy is read into the result and removed.
MonitorRun RunMonitorJob(const TempDir &dir, const MonitorJob &job);

// A name no other test process uses: "kvst<pid>-<what>".
std::string UniqueName(const std::string &what);
// A numeric job id no other test process uses.
std::string UniqueJobId();

// Page n of a test raster: 144 x 144 points of 8-bit gray at 300 dpi, white
// with n + 1 black bars, so that every page of a job is different.
RasterPage BarPage(unsigned n);

// The debug line "[---filter---][--<tag>--] <text>".
std::string LogLine(const std::string &tag, const std::string &text);
// Lines equal to `line`, and lines starting with `prefix`.
size_t CountEqual(const std::vector<std::string> &lines, const std::string &line);
size_t CountStarting(const std::vector<std::string> &lines, const std::string &prefix);
// Index of the first line equal to `line` at or after `from`; lines.size() when none.
size_t FindEqual(const std::vector<std::string> &lines, const std::string &line, size_t from = 0);
// Index of the first line that starts with `prefix`; lines.size() when none.
size_t FindStarting(const std::vector<std::string> &lines, const std::string &prefix);

// The status-monitor record the filter stores when it signs a job on or off:
// the stand-in's trace line for ReadWriteMemory(1, code, queue, record).
std::string StoreLine(int code, const std::string &queue, const std::string &jobId, int cancelReady);

// The folder in which the filter leaves a capture copy of each job's stream.
extern const char kCaptureFolder[];

// The printer-state lines of the status check.
extern const char kStateErrorOn[];  // "STATE: +other-error"
extern const char kStateErrorOff[]; // "STATE: -other-error"

// The printer stream between the first page block and the trailer: what the
// pages themselves carried.
std::string PageBytes(const MonitorRun &run);

} // namespace kvtest

namespace kvtest {

// Tests that run the filter against the stand-in installed under
// /opt/Vellisar (skipped where that cannot be done). Queue names are unique
// to the test; the capability cache files of those queues are removed at the
// end.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A queue name of this test ("kvst<pid>-<test>-<suffix>").
    std::string Queue(const std::string &suffix = "q");
    // A job on `queue` with the stand-in as its library: `pageCount` pages of
    // BarPage, the feature word and the scenario as given, the queue listed
    // with `port` in the stand-in's printer list (no entry when empty).
    MonitorJob NewJob(const std::string &queue, unsigned feature, const std::string &port,
                      const std::vector<std::string> &scenario, unsigned pageCount);

    TempDir dir_;
    std::unique_ptr<InstalledStandin> standin_;
    std::vector<std::string> queues_;
};

} // namespace kvtest

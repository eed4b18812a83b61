// What the filter learns from the scheduler, against a private cupsd: the
// queue's device URI (a file-saving queue turns the status monitor off), its
// location (in the variant header), and a lost connection to the printer,
// which the scheduler shows by putting the job back to pending.
#include "cupsd_fixture.h"
#include "rastertopwg2.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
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

StreamedRun RunStreamed(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                        const std::vector<RasterPage> &pages, const std::function<void(size_t)> &between,
                        const TempDir &dir)
{
    StreamedRun result;
    int in[2];
    if (pipe(in) != 0)
        return result;
    std::string outPath = dir.File("out.prn"), errPath = dir.File("err.txt");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<std::string> envStrings;
        for (const auto &kv : env)
            envStrings.push_back(kv.first + "=" + kv.second);
        envStrings.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
        std::vector<char *> argv, envp;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (std::string &e2 : envStrings)
            envp.push_back(e2.data());
        envp.push_back(nullptr);
        execve(KV_FILTER_BIN, argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    signal(SIGPIPE, SIG_IGN);
    cups_raster_t *ras = cupsRasterOpen(in[1], CUPS_RASTER_WRITE);
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) {
            // Wait until the filter has taken the previous page.
            std::string needle = "page = " + std::to_string(i) + "\n";
            for (int tries = 0; tries < 600 && ReadFileText(errPath).find(needle) == std::string::npos; ++tries)
                usleep(50000);
            between(i);
        }
        cups_page_header2_t h = pages[i].header;
        if (!cupsRasterWriteHeader2(ras, &h))
            break;
        if (cupsRasterWritePixels(ras, const_cast<unsigned char *>(pages[i].pixels.data()),
                                  (unsigned)pages[i].pixels.size()) != pages[i].pixels.size())
            break; // the filter stopped reading
    }
    cupsRasterClose(ras);
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFileBytes(outPath);
    result.err = ReadFileText(errPath);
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
                                },
                                dir_);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("disconnection, stop print!"), std::string::npos) << r.err;
    std::string out(r.out.begin(), r.out.end());
    EXPECT_EQ(CountOccurrences(out, std::string("\033EGDI\0", 6)), 2u);
    EXPECT_NE(out.find("@PJL HOST_CANCEL\r\n"), std::string::npos);

    // Pending from the start: every page prints.
    int pending = cupsd_.Print(queue, doc, {}, &why);
    ASSERT_GT(pending, 0) << why;
    r = RunStreamed(FilterArgs(queue, std::to_string(pending)), env, pages, [](size_t) {}, dir_);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("disconnection, JobPending = 1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("disconnection, stop print!"), std::string::npos);
    out.assign(r.out.begin(), r.out.end());
    EXPECT_EQ(CountOccurrences(out, std::string("\033EGDI\0", 6)), 6u);
    EXPECT_EQ(out.find("@PJL HOST_CANCEL\r\n"), std::string::npos);
}

/*
 * Runs the filter on a print job, sends it SIGTERM at a chosen moment and judges what it leaves
 * behind. RunAndCancel turns the plan into a process request whose watch callback looks for a cue,
 * waits out the delay and signals; the result is copied into a CancelOutcome. CheckCancelled then
 * compares that outcome with the stream of an uncancelled run of the same job, using PageBlocks to
 * cut both into pages. It also looks for leftover spool files and threads, so the job id passed to
 * it must be the one the run used.
 */
#include "cancel_run.h"

#include "driver_checks.h"
#include "process_runner.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <stdexcept>

namespace kvtest {

namespace {

bool FileHolds(const std::string &path, const std::string &text)
{
    return !path.empty() && FileExists(path) && ReadFileText(path).find(text) != std::string::npos;
}

// Whether the process has installed its SIGTERM handler (its main has
// started): a signal before that ends any program by its default action.
bool CatchesSigterm(pid_t pid)
{
    const std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
    // SigCgt is the kernel's hexadecimal mask of caught signals, in which signal n has bit n-1.
    // SIGTERM is 15, so a mask of 0x4000 shifted right by 14 leaves 1. The 7 skips the label
    // itself, and strtoull skips the blank after it.
    size_t at = status.find("SigCgt:");
    if (at == std::string::npos)
        return false;
    unsigned long long mask = strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1;
}

} // namespace

CancelOutcome RunAndCancel(const CancelPlan &plan, int endLimitSeconds)
{
    ProcessRequest request;
    request.program = KV_FILTER_BIN;
    request.argv = plan.args;
    request.env = FilterEnvironment(plan.env, true);
    // The raster comes through a pipe that stays open when the feed stops.
    request.stdinPipe = true;
    // feedBytes is clamped to the input's size, so a larger value feeds the whole raster and
    // leaves keepInputOpen false. With 500 of 2000 bytes the filter gets 500 and then waits for
    // more instead of seeing the end of its input.
    request.input.assign(plan.input.begin(), plan.input.begin() + (long)std::min(plan.feedBytes, plan.input.size()));
    request.keepInputOpen = plan.feedBytes < plan.input.size();
    request.stdoutSink = plan.stdoutUnread ? Sink::kUnreadPipe : Sink::kPipe;
    request.stderrSink = Sink::kPipe;
    // The scheduler starts filters with no signal blocked or ignored.
    request.defaultSignals = true;
    request.killAfterSignalMs = (long)endLimitSeconds * 1000;

    // Wait for the cue, then `delayMs`, then signal.
    bool cueMet = false;
    // Negative means no signal is scheduled yet. Once set, the cues are not looked at again, so
    // cueMet keeps the value it had at that moment.
    double signalAtMs = -1;
    request.watch = [&](RunningProcess &p) {
        if (signalAtMs < 0) {
            bool cue = false;
            if (plan.afterMs >= 0 && p.elapsedMs >= (double)plan.afterMs)
                cue = true;
            if (!plan.stderrText.empty() && p.err.find(plan.stderrText) != std::string::npos)
                cue = true;
            // The larger of the two counts is used so that one threshold serves both kinds of
            // stdout sink, the one that is read and the one left unread.
            if (plan.stdoutBytes > 0 && std::max(p.out.size(), p.unreadBytes) >= plan.stdoutBytes)
                cue = true;
            if (plan.feedStalled && p.inputDone)
                cue = true;
            if (!plan.fileText.empty() && FileHolds(plan.file, plan.fileText))
                cue = true;
            // Reaching cueLimitMs schedules the signal even without a cue, and cueMet then stays
            // false so the caller can tell. Either way the handler must be installed first. A cue
            // seen at 1000 ms with a delay of 200 signals from 1200 ms on; with no delay, the
            // check below fires in this same call.
            if ((cue || p.elapsedMs >= (double)plan.cueLimitMs) && CatchesSigterm(p.pid)) {
                cueMet = cue;
                signalAtMs = p.elapsedMs + (double)std::max(plan.delayMs, 0L);
            }
        }
        if (signalAtMs >= 0 && p.elapsedMs >= signalAtMs)
            p.Signal(SIGTERM);
    };
    ProcessResult r = RunProcess(request);
    if (!r.started)
        throw std::runtime_error("cannot run the filter: " + r.err);

    CancelOutcome result;
    result.cueMet = cueMet;
    result.signalled = r.signalled;
    result.ended = !r.timedOut;
    result.endSeconds = r.signalToEndSeconds;
    result.exitCode = r.exitCode;
    result.out = std::move(r.out);
    result.err = std::move(r.err);
    return result;
}

// Gives no blocks at all when the stream does not parse, since page offsets are used only from a
// successful decode.
std::vector<std::vector<uint8_t>> PageBlocks(const std::vector<uint8_t> &stream)
{
    std::vector<std::vector<uint8_t>> blocks;
    KvgdiStream parsed = DecodeJob(stream);
    if (!parsed.bOk)
        return blocks;
    for (const KvgdiPage &page : parsed.pages)
        blocks.emplace_back(stream.begin() + (long)page.offset, stream.begin() + (long)(page.offset + page.blockSize));
    return blocks;
}

// Returns every problem found, each followed by "; ", so an empty string means the run passed.
std::string CheckCancelled(const CancelOutcome &run, const std::vector<uint8_t> &reference, const std::string &jobId)
{
    std::string problems;
    auto fail = [&](const std::string &what) { problems += what + "; "; };
    if (!run.ended)
        fail("the filter did not end within the time allowed after SIGTERM");
    if (run.exitCode != 0)
        fail("exit status " + std::to_string(run.exitCode));
    for (const char *report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:"})
        if (run.err.find(report) != std::string::npos)
            fail(std::string("sanitizer report: ") + report);

    KvgdiStream parsed = DecodeJob(run.out);
    if (!parsed.bOk) {
        fail("the stream does not parse: " + parsed.error + " at " + std::to_string(parsed.errorOffset));
    } else if (!parsed.bHasTrailer) {
        fail("no trailer");
    } else {
        // (The parser refuses bytes after the trailer.)
        // Whole pages, the first ones of the job, byte for byte.
        std::vector<std::vector<uint8_t>> got = PageBlocks(run.out), want = PageBlocks(reference);
        // A reference that does not parse counts as zero pages, so any page in the cancelled run
        // is reported here.
        if (got.size() > want.size()) {
            fail(std::to_string(got.size()) + " pages, more than the job has");
        } else {
            for (size_t i = 0; i < got.size(); ++i)
                if (got[i] != want[i])
                    fail("page " + std::to_string(i + 1) + " differs from the uncancelled job's");
        }
        // A signal that comes too late to drop a page needs no cancel mark: 3 of 3 pages pass
        // without one, 1 of 3 does not.
        if (run.signalled && !parsed.bCancelled && got.size() < want.size())
            fail("pages are missing but the trailer carries no cancel");
    }

    // No spool file of the job is left.
    if (DIR *d = opendir("/tmp")) {
        // The closing dash keeps job 1 from matching the files of job 12.
        const std::string prefix = "swspool-job" + jobId + "-";
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                fail(std::string("left /tmp/") + e->d_name);
        closedir(d);
    }
    // Every thread the job started had ended (the trace goes to standard
    // error unless the log folder exists).
    const std::string threadsLine = "[--main--] threads at the end of the job = ";
    size_t at = run.err.find(threadsLine);
    // Without this line in stderr the thread check is skipped. The expected count of 1 is the main
    // thread itself.
    if (at != std::string::npos) {
        int threads = atoi(run.err.c_str() + at + threadsLine.size());
        if (threads != 1)
            fail(std::to_string(threads) + " threads at the end of the job");
    }
    return problems;
}

} // namespace kvtest

#include "cancel_run.h"

#include "driver_checks.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace kvtest {

namespace {

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

struct Shared {
    std::mutex lock;
    std::vector<uint8_t> out;
    std::string err;
    std::atomic<size_t> fed{0};
    std::atomic<bool> feedDone{false};
};

void Drain(int fd, Shared *shared, bool bOut)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> g(shared->lock);
        if (bOut)
            shared->out.insert(shared->out.end(), buf, buf + n);
        else
            shared->err.append(buf, (size_t)n);
    }
    close(fd);
}

// Feeds the raster up to `limit` bytes, then keeps the pipe open until
// `release` is readable (the run has ended).
void Feed(int fd, int release, const std::vector<uint8_t> *input, size_t limit, Shared *shared)
{
    const size_t total = std::min(limit, input->size());
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(fd, input->data() + done, std::min<size_t>(total - done, 65536));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the filter went away (EPIPE)
        done += (size_t)n;
        shared->fed.store(done);
    }
    shared->feedDone.store(true);
    if (limit < input->size()) {
        struct pollfd p = {release, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    close(fd);
}

bool FileHolds(const std::string &path, const std::string &text)
{
    return !path.empty() && FileExists(path) && ReadFileText(path).find(text) != std::string::npos;
}

// Whether the process has installed its SIGTERM handler (its main has
// started): a signal before that ends any program by its default action.
bool CatchesSigterm(pid_t pid)
{
    const std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigCgt:");
    if (at == std::string::npos)
        return false;
    unsigned long long mask = strtoull(status.c_str() + at + 7, nullptr, 16);
    return (mask >> (SIGTERM - 1)) & 1;
}

} // namespace

CancelOutcome RunAndCancel(const CancelPlan &plan, int endLimitSeconds)
{
    // A filter that ended early must not take the test down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    CancelOutcome result;
    int inPipe[2], outPipe[2], errPipe[2], releasePipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 ||
        pipe2(releasePipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> env = plan.env;
    if (!env.count("PATH"))
        env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    if (!env.count("CUPS_SERVER"))
        env["CUPS_SERVER"] = "/tmp/kvtest-no-scheduler.sock";
    if (!env.count("RASTERTOPWG2_SETTINGS"))
        env["RASTERTOPWG2_SETTINGS"] = std::string(KV_SOURCE_DIR) + "/config/settings.conf";
    for (const char *name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *value = getenv(name);
        if (value && !env.count(name))
            env[name] = value;
    }
    for (const auto &kv : FilterSanitizerEnv())
        if (!env.count(kv.first))
            env[kv.first] = kv.second;
    std::vector<std::string> envStrings;
    for (const auto &kv : env)
        envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> argv, envp;
    std::vector<std::string> args = plan.args;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The scheduler starts filters with no signal blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(KV_FILTER_BIN, argv.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0)
        throw std::runtime_error("fork failed");

    Shared shared;
    std::thread feeder(Feed, inPipe[1], releasePipe[0], &plan.input, plan.feedBytes, &shared);
    std::thread outReader(Drain, outPipe[0], &shared, true);
    std::thread errReader(Drain, errPipe[0], &shared, false);

    // Wait for the cue (or the end of the filter), then signal.
    int status = 0;
    bool bExited = false;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            bExited = true;
            break;
        }
        const double elapsedMs = (Now() - start) * 1000.0;
        bool cue = false;
        if (plan.afterMs >= 0 && elapsedMs >= (double)plan.afterMs)
            cue = true;
        if (!plan.stderrText.empty()) {
            std::lock_guard<std::mutex> g(shared.lock);
            cue = cue || shared.err.find(plan.stderrText) != std::string::npos;
        }
        if (plan.stdoutBytes > 0) {
            std::lock_guard<std::mutex> g(shared.lock);
            cue = cue || shared.out.size() >= plan.stdoutBytes;
        }
        if (plan.feedStalled && shared.feedDone.load())
            cue = true;
        if (!plan.fileText.empty() && FileHolds(plan.file, plan.fileText))
            cue = true;
        if ((cue || elapsedMs >= (double)plan.cueLimitMs) && CatchesSigterm(pid)) {
            result.cueMet = cue;
            break;
        }
        usleep(1000);
    }
    double signalTime = Now();
    if (!bExited) {
        if (plan.delayMs > 0)
            usleep((useconds_t)plan.delayMs * 1000);
        if (waitpid(pid, &status, WNOHANG) == pid) {
            bExited = true;
        } else {
            signalTime = Now();
            kill(pid, SIGTERM);
            result.signalled = true;
        }
    }
    while (!bExited) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            bExited = true;
            result.ended = true;
            break;
        }
        if (Now() - signalTime > endLimitSeconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    if (bExited && !result.signalled)
        result.ended = true;
    result.endSeconds = Now() - signalTime;
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);

    const char byte = 1;
    if (write(releasePipe[1], &byte, 1) != 1) {
    }
    feeder.join();
    outReader.join();
    errReader.join();
    close(releasePipe[0]);
    close(releasePipe[1]);
    result.out = std::move(shared.out);
    result.err = std::move(shared.err);
    return result;
}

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
        if (got.size() > want.size()) {
            fail(std::to_string(got.size()) + " pages, more than the job has");
        } else {
            for (size_t i = 0; i < got.size(); ++i)
                if (got[i] != want[i])
                    fail("page " + std::to_string(i + 1) + " differs from the uncancelled job's");
        }
        if (run.signalled && !parsed.bCancelled && got.size() < want.size())
            fail("pages are missing but the trailer carries no cancel");
    }

    // No spool file of the job is left.
    if (DIR *d = opendir("/tmp")) {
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
    if (at != std::string::npos) {
        int threads = atoi(run.err.c_str() + at + threadsLine.size());
        if (threads != 1)
            fail(std::to_string(threads) + " threads at the end of the job");
    }
    return problems;
}

} // namespace kvtest

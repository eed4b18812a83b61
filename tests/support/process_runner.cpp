/*
 * Runs one program with its standard streams wired to files or pipes, and follows it until it ends
 * or is killed. RunProcess opens a Capture for each output, prepares the arguments, forks, and
 * then loops: drain the outputs, write input, check for the end, call the watcher, check the time
 * limits, poll. The watcher acts through RunningProcess: Feed and CloseInput leave state that the
 * next round picks up, while Signal sends at once and starts the killAfterSignalMs clock. After
 * the loop the rest of the output is collected and the wait status becomes the exit code.
 */
#include "process_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "test_support.h"
#include "wait_periods.h"

extern char **environ;

namespace kvtest {

namespace {

// The monotonic clock keeps the time limits right when the system time is changed; only
// differences between two calls mean anything.
double NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// The -1 left behind marks the descriptor as closed, so a second call does nothing.
void CloseFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void SetNonBlocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void ClearCloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

// One captured stream of the child: a temporary file or the reading end of
// a pipe (parent side), and the descriptor the child gets.
struct Capture {
    Sink sink = Sink::kTempFile;
    int parentFd = -1; // pipe: the reading end
    int childFd = -1;
    std::string tempPath;
    size_t limit = SIZE_MAX;

    bool Open(Sink how, const std::string &path, std::string *why)
    {
        sink = how;
        switch (how) {
        case Sink::kTempFile: {
            char templ[] = "/tmp/kvtest-run-XXXXXX";
            // mkostemp writes the real name into `templ`, so tempPath is copied only after the
            // call.
            childFd = mkostemp(templ, O_CLOEXEC);
            if (childFd < 0) {
                *why = std::string("mkstemp: ") + strerror(errno);
                return false;
            }
            tempPath = templ;
            return true;
        }
        case Sink::kPath:
            childFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (childFd < 0)
                *why = "cannot open " + path + ": " + strerror(errno);
            return childFd >= 0;
        case Sink::kPipe:
        case Sink::kClosedPipe:
        case Sink::kUnreadPipe: {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) {
                *why = std::string("pipe: ") + strerror(errno);
                return false;
            }
            // The two ends have separate status flags: making the reading end non-blocking below
            // leaves the child's writes blocking as usual.
            childFd = p[1];
            parentFd = p[0];
            if (how == Sink::kClosedPipe)
                CloseFd(&parentFd); // nobody reads: the child's writes fail
            else
                SetNonBlocking(parentFd, true);
            return true;
        }
        }
        return false;
    }

    // Reads one chunk of what the pipe holds (all of it, until its end, when
    // `toEnd`), appending to `bytes`; closes the pipe at its end or at the
    // limit. One chunk at a time lets the watcher see the output grow as it
    // comes, also from a program that writes faster than it is read.
    template <typename Bytes> void Drain(Bytes *bytes, bool toEnd)
    {
        // An unread pipe is left alone until the program has ended, so that it can fill up.
        if (parentFd < 0 || (sink == Sink::kUnreadPipe && !toEnd))
            return;
        // Blocking reads now run up to the end of the pipe, which comes when no process holds the
        // writing end any more.
        if (toEnd)
            SetNonBlocking(parentFd, false);
        char buf[65536];
        for (;;) {
            size_t want = sizeof(buf);
            // With a limit of 100000 and 65536 bytes already read, `want` is 34464. At the limit
            // it is 0, which counts as the end and closes the pipe.
            if (limit - bytes->size() < want)
                want = limit - bytes->size();
            ssize_t n = want ? read(parentFd, buf, want) : 0;
            if (n > 0) {
                bytes->insert(bytes->end(), buf, buf + n);
                if (!toEnd)
                    return;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // The pipe is empty for now but still has a writer, so it stays open for the next
            // round.
            if (n < 0 && errno == EAGAIN && want > 0)
                return;
            CloseFd(&parentFd); // the end, or the limit is reached
            return;
        }
    }

    template <typename Bytes> void Finish(Bytes *bytes)
    {
        Drain(bytes, true);
        CloseFd(&childFd);
        if (!tempPath.empty()) {
            std::vector<uint8_t> data = ReadFileBytes(tempPath);
            bytes->insert(bytes->end(), data.begin(), data.end());
            unlink(tempPath.c_str());
        }
    }

    // Cleans up on the early returns of RunProcess too, where Finish is not called.
    ~Capture()
    {
        CloseFd(&parentFd);
        CloseFd(&childFd);
        if (!tempPath.empty())
            unlink(tempPath.c_str());
    }
};

} // namespace

void RunningProcess::Feed(const std::vector<uint8_t> &bytes)
{
    // New bytes turn inputDone back to false, which makes the loop poll for writing and keeps the
    // pipe open until they are written.
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    inputDone = pendingAt >= pending.size();
}

void RunningProcess::Signal(int sig)
{
    // signalAtMs doubles as the mark that a signal went out. The pid check matters because kill
    // takes 0 and negative numbers as process groups.
    if (signalAtMs >= 0 || pid <= 0)
        return;
    kill(pid, sig);
    signalled = true;
    signalAtMs = NowMs();
}

std::vector<std::string> InheritedEnvironment(const std::vector<std::pair<std::string, std::string>> &overrides)
{
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = strchr(*e, '=');
        bool replaced = false;
        // Whole names are compared: an override of LANG drops "LANG=de" but keeps "LANGUAGE=de".
        // The new values are added after the loop, so a replaced name does not appear twice.
        for (const auto &kv : overrides)
            replaced = replaced || (eq && kv.first == std::string(*e, (size_t)(eq - *e)));
        if (eq && !replaced)
            env.push_back(*e);
    }
    for (const auto &kv : overrides)
        env.push_back(kv.first + "=" + kv.second);
    return env;
}

ProcessResult RunProcess(const ProcessRequest &request)
{
    ProcessResult result;
    std::string why;
    Capture out, err;
    out.limit = request.stdoutReadLimit;
    int inPipe[2] = {-1, -1};
    if (request.stderrSink != Sink::kTempFile && request.stderrSink != Sink::kPipe) {
        result.err = "standard error goes to a temporary file or a pipe";
        return result;
    }
    if (!out.Open(request.stdoutSink, request.stdoutPath, &why) || !err.Open(request.stderrSink, "", &why) ||
        (request.stdinPipe && pipe2(inPipe, O_CLOEXEC) != 0)) {
        result.err = why.empty() ? std::string("pipe: ") + strerror(errno) : why;
        return result;
    }
    if (request.stdinPipe) {
        // A full pipe must not block this loop, which also has to read the output and watch the
        // time.
        SetNonBlocking(inPipe[1], true);
        // A program that ends before it has read its input must not take the
        // test down with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
    }

    // Everything the child needs is made before the fork: tests run programs
    // from several threads, and the child of a threaded process must not
    // allocate.
    const std::string stdinPath = request.stdinPath.empty() ? "/dev/null" : request.stdinPath;
    std::vector<std::string> args = request.argv, env = request.env;
    std::vector<char *> argv, envp;
    // The pointers lead into the strings of `args` and `env`, which must stay unchanged until the
    // exec.
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const double start = NowMs();
    pid_t pid = fork();
    if (pid == 0) {
        // From here to execve only the child runs. Its exit code tells which step failed: 126
        // input, 125 mounts, 123 limits, 124 user or group, 127 exec. _exit leaves the stdio
        // buffers copied from the parent unflushed.
        int in = inPipe[0];
        if (in < 0 && (in = open(stdinPath.c_str(), O_RDONLY)) < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out.childFd, 1);
        dup2(err.childFd, 2);
        // dup2 gives a copy without close-on-exec, but does nothing when both numbers are equal;
        // the flag would then close the stream at the exec.
        ClearCloexec(0);
        ClearCloexec(1);
        ClearCloexec(2);
        if (request.ownProcessGroup)
            setpgid(0, 0);
        if (request.defaultSignals) {
            // Blocked and ignored signals survive an exec, and this process may itself ignore
            // SIGPIPE.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
        }
        if (!request.privateMounts.empty()) {
            // Making every mount private first keeps the bind mounts below from spreading to the
            // rest of the system.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(125);
            for (const auto &m : request.privateMounts)
                if (mount(m.first.c_str(), m.second.c_str(), nullptr, MS_BIND, nullptr) != 0)
                    _exit(125);
            // A bind mount becomes read-only by a second, remounting call, so each folder must
            // already be mounted above.
            for (const std::string &folder : request.readOnlyMounts)
                if (mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                    _exit(125);
        }
        for (const auto &l : request.limits) {
            struct rlimit rl = {(rlim_t)l.second, (rlim_t)l.second};
            if (setrlimit(l.first, &rl) != 0)
                _exit(123);
        }
        // The groups go first, since after setuid the child no longer has the right to change
        // them. Mounts and limits come earlier for the same reason.
        if (request.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid((gid_t)request.gid) != 0))
            _exit(124);
        if (request.uid >= 0 && setuid((uid_t)request.uid) != 0)
            _exit(124);
        execve(request.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent drops its copies of the child's ends. Otherwise the output pipes would never
    // reach their end, and writing to a program that is gone would not fail.
    CloseFd(&inPipe[0]);
    CloseFd(&out.childFd);
    CloseFd(&err.childFd);
    if (pid < 0) {
        CloseFd(&inPipe[1]);
        result.err = std::string("fork: ") + strerror(errno);
        return result;
    }
    result.started = true;

    RunningProcess rp;
    rp.pid = pid;
    rp.pending = request.input;
    rp.inputDone = rp.pending.empty();
    int status = 0;
    bool reaped = false;
    struct rusage usage;
    memset(&usage, 0, sizeof(usage));
    for (;;) {
        out.Drain(&rp.out, false);
        err.Drain(&rp.err, false);
        // Feed what is queued; a reader that went away ends the feed.
        while (inPipe[1] >= 0 && rp.pendingAt < rp.pending.size()) {
            ssize_t n = write(inPipe[1], rp.pending.data() + rp.pendingAt,
                              std::min<size_t>(rp.pending.size() - rp.pendingAt, 65536));
            if (n > 0) {
                rp.pendingAt += (size_t)n;
                rp.fed += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            CloseFd(&inPipe[1]);
        }
        // A closed pipe also counts as done, as nothing more can be written.
        if (inPipe[1] < 0 || rp.pendingAt >= rp.pending.size())
            rp.inputDone = true;
        if (inPipe[1] >= 0 && rp.inputDone && (!request.keepInputOpen || rp.closeInput))
            CloseFd(&inPipe[1]);

        // FIONREAD counts the waiting bytes without taking them out.
        if (out.sink == Sink::kUnreadPipe && out.parentFd >= 0) {
            int queued = 0;
            if (ioctl(out.parentFd, FIONREAD, &queued) == 0)
                rp.unreadBytes = (size_t)queued;
        }
        // Fills `usage` for this child alone. An error other than EINTR ends the loop with
        // `reaped` false, and exitCode stays -1.
        pid_t r = wait4(pid, &status, WNOHANG, &usage);
        if (r == pid || (r < 0 && errno != EINTR)) {
            reaped = r == pid;
            break;
        }
        const double now = NowMs();
        rp.elapsedMs = now - start;
        if (request.watch)
            request.watch(rp);
        const bool tooLong = request.timeoutMs >= 0 && rp.elapsedMs > (double)request.timeoutMs;
        const bool tooLongAfterSignal =
            request.killAfterSignalMs >= 0 && rp.signalAtMs >= 0 && now - rp.signalAtMs > (double)request.killAfterSignalMs;
        if (tooLong || tooLongAfterSignal) {
            // The negative pid reaches the whole group; the second kill covers a child that has
            // not yet set up its group.
            if (request.ownProcessGroup)
                kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            reaped = wait4(pid, &status, 0, &usage) == pid;
            result.timedOut = true;
            break;
        }
        struct pollfd pfd[3];
        nfds_t n = 0;
        // The unread pipe is left out: its waiting bytes would make poll return at once every
        // time.
        if (out.parentFd >= 0 && out.sink != Sink::kUnreadPipe)
            pfd[n++] = {out.parentFd, POLLIN, 0};
        if (err.parentFd >= 0)
            pfd[n++] = {err.parentFd, POLLIN, 0};
        if (inPipe[1] >= 0 && !rp.inputDone)
            pfd[n++] = {inPipe[1], POLLOUT, 0};
        if (n > 0)
            poll(pfd, n, 1);
        else
            usleep(1000);
    }
    const double end = NowMs();
    CloseFd(&inPipe[1]);
    if (rp.signalAtMs >= 0)
        result.signalToEndSeconds = (end - rp.signalAtMs) / 1000.0;
    result.signalled = rp.signalled;
    if (reaped)
        result.maxRssKb = usage.ru_maxrss;
    // A program killed by SIGKILL (9) gives 137, also after a timeout.
    if (reaped && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (reaped && WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    // The program has ended: what it wrote is in the pipes and files.
    out.Finish(&rp.out);
    err.Finish(&rp.err);
    result.out = std::move(rp.out);
    result.err = std::move(rp.err);
    return result;
}

} // namespace kvtest

/*
 * Brings up a throwaway cupsd, drives it through the ordinary CUPS client programs and reads job
 * states back over libcups. Start builds a folder tree under /tmp, writes two configuration files
 * into it, forks the daemon and polls until it answers; Print then yields a job id for WaitForJob
 * to follow. root_, socket_ and pid_ carry the state between calls: the client side reaches the
 * daemon through socket_, while Stop uses pid_ and root_ to undo however much Start got done.
 * Queues and jobs therefore need a Start that returned true and no Stop since.
 */
#include "cupsd_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cups/cups.h>

#include "test_support.h"
#include "wait_periods.h"

namespace kvtest {

namespace {

const char *const kCupsd = "/usr/sbin/cupsd";

// Callback for nftw. It returns 0 even when an entry could not be removed, because any other value
// would end the walk and leave the rest of the tree behind.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

bool MakeDir(const std::string &path, mode_t mode)
{
    // A folder that is already there counts as made. The chmod is needed because the umask cuts
    // mkdir's mode: under umask 077 a wanted 0755 would come out as 0700, and user lp could not
    // enter.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return chmod(path.c_str(), mode) == 0;
}

// Links every entry of `from` into `to` (both folders).
bool LinkEntries(const std::string &from, const std::string &to)
{
    DIR *d = opendir(from.c_str());
    if (!d)
        return false;
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // A link that fails, for instance because the name is taken, makes the result false, but
        // the remaining entries are still linked.
        if (symlink((from + "/" + name).c_str(), (to + "/" + name).c_str()) != 0)
            ok = false;
    }
    closedir(d);
    return ok;
}

// Whether a client can connect to the unix socket.
bool SocketAnswers(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array and a longer path would be cut. The fixture's socket path,
    // /tmp/kvcupsd-XXXXXX/cupsd.sock, has 30 characters and fits.
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    bool ok = connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// Milliseconds on the monotonic clock, so that setting the system time during a test neither
// stretches nor cuts a deadline. Only differences between two readings mean anything.
long NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

PrivateCupsd::~PrivateCupsd()
{
    // Harmless after an earlier Stop or a failed Start: with pid_ at -1 and root_ empty, Stop does
    // nothing.
    Stop();
}

std::string PrivateCupsd::Unavailable()
{
    if (access(kCupsd, X_OK) != 0)
        return "cupsd is not installed (package cups-daemon; scripts/setup.sh installs it)";
    if (geteuid() != 0)
        return "the private scheduler needs root: cupsd runs the filters as user lp";
    if (!getpwnam("lp"))
        return "there is no user lp for the scheduler to run filters as";
    return "";
}

bool PrivateCupsd::Start(const std::map<std::string, std::string> &filters,
                         const std::map<std::string, std::string> &env, std::string *why)
{
    why->clear();
    *why = Unavailable();
    if (!why->empty())
        return false;

    // mkdtemp writes the final name over the X characters, so this must be a writable array. It
    // makes the folder with mode 0700, which is why its mode is widened below.
    char templ[] = "/tmp/kvcupsd-XXXXXX";
    if (!mkdtemp(templ)) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    root_ = templ;
    socket_ = root_ + "/cupsd.sock";
    // The scheduler's user (lp) walks through this folder to the filters,
    // the PPDs and the spool.
    bool ok = chmod(root_.c_str(), 0755) == 0;
    // Parents stand before their children in this list, since mkdir does not make missing parents.
    // After the first failure the remaining folders are skipped.
    for (const char *dir : {"conf", "conf/ppd", "spool", "spool/tmp", "cache", "state", "log", "bin", "out"})
        ok = ok && MakeDir(root_ + "/" + dir, 0755);
    if (!ok) {
        *why = "cannot make the scheduler's folders under " + root_;
        Stop();
        return false;
    }

    // ServerBin: the system's backends, filters and helpers, plus ours.
    const std::string serverBin = CupsServerBin();
    DIR *d = opendir(serverBin.c_str());
    if (!d) {
        *why = "cannot read " + serverBin;
        Stop();
        return false;
    }
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        const std::string from = serverBin + "/" + name, to = root_ + "/bin/" + name;
        // stat follows links, so a link to a folder is treated as a folder. Folders are rebuilt as
        // real ones holding links, which lets filters be added to bin/filter without touching the
        // system's own folder.
        if (stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            ok = ok && MakeDir(to, 0755) && LinkEntries(from, to);
        } else {
            ok = ok && symlink(from.c_str(), to.c_str()) == 0;
        }
    }
    closedir(d);
    // The loop above has normally made this folder already, which MakeDir accepts; this covers a
    // system without a filter folder.
    ok = ok && MakeDir(root_ + "/bin/filter", 0755);
    for (const auto &f : filters) {
        const std::string link = root_ + "/bin/filter/" + f.first;
        // Clears a system filter's link of the same name, so that the test's program takes its
        // place; symlink would otherwise fail with EEXIST.
        unlink(link.c_str());
        ok = ok && symlink(f.second.c_str(), link.c_str()) == 0;
    }
    if (!ok) {
        *why = "cannot link the CUPS programs into " + root_ + "/bin";
        Stop();
        return false;
    }

    // The trailing newline of the program's output has to go, or it would split the DataDir line.
    // Without a working cups-config the usual path is used.
    CommandResult dataDir = RunCommand({"cups-config", "--datadir"});
    const std::string data = dataDir.exitCode == 0 ? Trimmed(dataDir.out) : std::string("/usr/share/cups");

    std::string files;
    files += "ServerRoot " + root_ + "/conf\n";
    files += "ServerBin " + root_ + "/bin\n";
    files += "DataDir " + data + "\n";
    files += "RequestRoot " + root_ + "/spool\n";
    files += "TempDir " + root_ + "/spool/tmp\n";
    files += "CacheDir " + root_ + "/cache\n";
    files += "StateDir " + root_ + "/state\n";
    files += "AccessLog " + root_ + "/log/access_log\n";
    files += "ErrorLog " + root_ + "/log/error_log\n";
    files += "PageLog " + root_ + "/log/page_log\n";
    // Without this cupsd refuses the file: device URIs that AddQueue sets up.
    files += "FileDevice Yes\n";
    files += "User lp\n";
    files += "Group lp\n";
    files += "SystemGroup root\n";
    for (const auto &e : env)
        files += "SetEnv " + e.first + " " + e.second + "\n";
    WriteFileText(root_ + "/conf/cups-files.conf", files);

    std::string conf;
    conf += "LogLevel debug\n";
    // 0 turns log rotation off, so ErrorLogTail finds the whole log in one file.
    conf += "MaxLogSize 0\n";
    conf += "Listen " + socket_ + "\n";
    conf += "Browsing No\n";
    conf += "BrowseLocalProtocols none\n";
    conf += "DefaultAuthType None\n";
    conf += "DefaultEncryption Never\n";
    conf += "DefaultShared No\n";
    conf += "WebInterface No\n";
    // A failing filter aborts its job instead of stopping the queue, so
    // that a test sees the failure at once.
    conf += "ErrorPolicy abort-job\n";
    // Keeps finished jobs listed, so that WaitForJob can still read the final state of a job that
    // ended between two polls.
    conf += "PreserveJobHistory Yes\n";
    conf += "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n";
    conf += "<Policy default>\n"
            "  JobPrivateAccess all\n  JobPrivateValues none\n"
            "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
            "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
            "</Policy>\n";
    WriteFileText(root_ + "/conf/cupsd.conf", conf);

    const std::string confPath = root_ + "/conf/cupsd.conf", filesPath = root_ + "/conf/cups-files.conf";
    const std::string outPath = root_ + "/log/cupsd.out";
    pid_ = fork();
    if (pid_ == 0) {
        // The child leaves through _exit on failure, so it neither flushes the test program's
        // copied stdio buffers nor runs its exit handlers.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Makes the daemon the leader of its own process group, which is what lets Stop signal the
        // whole group through -pid_.
        setpgid(0, 0);
        // Should the test program die without cleaning up, the scheduler
        // goes with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // -f keeps cupsd in the foreground. Otherwise it would detach into another process, and
        // pid_ would no longer name the daemon.
        execl(kCupsd, kCupsd, "-f", "-c", confPath.c_str(), "-s", filesPath.c_str(), (char *)nullptr);
        _exit(127);
    }
    if (pid_ < 0) {
        *why = std::string("fork: ") + strerror(errno);
        Stop();
        return false;
    }

    // Up when the socket takes connections and the scheduler answers.
    const long deadline = NowMs() + 30000;
    bool up = false;
    while (!up && NowMs() < deadline) {
        int status = 0;
        // This waitpid has already reaped the process, so pid_ is reset before Stop, which must
        // not signal a number the system may reuse. The message is put together before Stop too,
        // because Stop deletes the logs it quotes.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *why = "cupsd exited at start:\n" + ReadFileText(outPath) + ErrorLogTail();
            Stop();
            return false;
        }
        if (SocketAnswers(socket_)) {
            CommandResult r = Client({"lpstat", "-r"});
            // The text is checked as well as the exit status: "scheduler is not running" does not
            // contain "is running".
            up = r.exitCode == 0 && r.out.find("is running") != std::string::npos;
        }
        if (!up)
            usleep(100 * 1000);
    }
    if (!up) {
        *why = "cupsd did not answer on " + socket_ + ":\n" + ReadFileText(outPath) + ErrorLogTail();
        Stop();
        return false;
    }
    return true;
}

void PrivateCupsd::Stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const long deadline = NowMs() + 15000;
        int status = 0;
        bool gone = false;
        while (!gone && NowMs() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                gone = true;
            else
                usleep(50 * 1000);
        }
        if (!gone) {
            // After 15 seconds without an exit, SIGKILL goes to the group and then to the daemon
            // itself, in case the group does not exist. The waitpid that follows may block, since
            // SIGKILL cannot be caught or ignored.
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (!root_.empty()) {
        // FTW_DEPTH visits a folder's contents before the folder, which could not be removed while
        // full. FTW_PHYS keeps the walk from following links; without it the walk would go through
        // the links in bin and delete the system's CUPS files.
        nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        root_.clear();
    }
}

CommandResult PrivateCupsd::Client(const std::vector<std::string> &argv) const
{
    CommandOptions options;
    // A value that starts with a slash is taken as a unix socket path, so the client programs talk
    // to this scheduler and not to the system's.
    options.env["CUPS_SERVER"] = socket_;
    options.timeoutSeconds = 60;
    return RunCommand(argv, options);
}

bool PrivateCupsd::AddQueue(const std::string &name, const std::string &ppd, const std::string &outputFile,
                            std::string *why) const
{
    CommandResult r = Client({"lpadmin", "-p", name, "-E", "-v", "file://" + outputFile, "-P", ppd});
    if (r.exitCode != 0) {
        *why = "lpadmin failed (" + std::to_string(r.exitCode) + "): " + r.out + r.err;
        return false;
    }
    return true;
}

int PrivateCupsd::Print(const std::string &queue, const std::string &file, const std::vector<std::string> &lpArgs,
                        std::string *why) const
{
    std::vector<std::string> argv = {"lp", "-d", queue};
    argv.insert(argv.end(), lpArgs.begin(), lpArgs.end());
    argv.push_back(file);
    CommandResult r = Client(argv);
    // "request id is QUEUE-N (1 file(s))"
    const std::string marker = "request id is " + queue + "-";
    size_t at = r.out.find(marker);
    if (r.exitCode != 0 || at == std::string::npos) {
        *why = "lp failed (" + std::to_string(r.exitCode) + "): " + r.out + r.err;
        return 0;
    }
    // atoi stops at the blank after the number, so "request id is Q-12 (1 file(s))" gives 12 for
    // queue Q.
    return atoi(r.out.c_str() + at + marker.size());
}

CupsdJob PrivateCupsd::WaitForJob(const std::string &queue, int jobId, int timeoutSeconds) const
{
    CupsdJob job;
    job.id = jobId;
    const long deadline = NowMs() + (long)timeoutSeconds * 1000;
    for (;;) {
        http_t *http = httpConnect2(socket_.c_str(), 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
        if (http) {
            cups_job_t *jobs = nullptr;
            // The 0 asks for the jobs of all users, and CUPS_WHICHJOBS_ALL includes ended ones. A
            // failed connection or an unlisted job leaves the last known state as it was, at first
            // 0, which becomes "unknown".
            int n = cupsGetJobs2(http, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
            for (int i = 0; i < n; ++i)
                if (jobs[i].id == jobId)
                    job.state = (int)jobs[i].state;
            cupsFreeJobs(n, jobs);
            httpClose(http);
        }
        // The IPP states are numbered in order, so this covers stopped (6), canceled (7), aborted
        // (8) and completed (9). The deadline is tested after the query, so even a timeout of 0
        // asks once.
        if (job.state >= IPP_JSTATE_STOPPED || NowMs() >= deadline)
            break;
        usleep(200 * 1000);
    }
    switch (job.state) {
    case IPP_JSTATE_PENDING: job.stateName = "pending"; break;
    case IPP_JSTATE_HELD: job.stateName = "held"; break;
    case IPP_JSTATE_PROCESSING: job.stateName = "processing"; break;
    case IPP_JSTATE_STOPPED: job.stateName = "stopped"; break;
    case IPP_JSTATE_CANCELED: job.stateName = "canceled"; break;
    case IPP_JSTATE_ABORTED: job.stateName = "aborted"; break;
    case IPP_JSTATE_COMPLETED: job.stateName = "completed"; break;
    default: job.stateName = "unknown"; break;
    }
    return job;
}

std::string PrivateCupsd::ErrorLogTail(size_t bytes) const
{
    // Once Stop has cleared root_ there is no log to read, so callers must fetch the tail before
    // stopping.
    if (root_.empty())
        return "";
    std::string log = ReadFileText(root_ + "/log/error_log");
    return log.size() > bytes ? log.substr(log.size() - bytes) : log;
}

} // namespace kvtest

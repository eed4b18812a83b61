#include "fuzz_job.h"

#include "controller_profile.h"
#include "kvgdi_stream.h"
#include "status_monitor_library.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "page_intake.h"
#include "raster_options.h"
#include "job_control.h"
#include "printer_features.h"
#include "cancel_flag.h"
#include "wait_periods.h"
#include "job_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// The filter's threads wait for each other on wake-ups (WaitForWake,
// SleepUnlessCancelled: a semaphore the other thread posts, with the poll
// period only as a backstop), so those waits end as soon as there is
// something to do and need nothing here. Sleep is left for the one pause
// that waits for no thread: the pause of seconds at the end of a cancelled
// job. The fuzz programs are linked with --wrap for Sleep, so it lasts a few
// milliseconds here: the same code runs, only the clock is short.
extern "C" void __wrap__Z5Sleepj(DWORD msec)
{
    if (msec == 0)
        return;
    struct timespec ts = {0, (msec < 3 ? (long)msec : 3L) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The fuzz programs are also linked with --wrap for cupsRasterReadHeader2: a
// page that the filter would accept but whose work exceeds the fuzzing
// budget ends the raster stream there (the job ends as after its last page).
// Pages of any size cost the same code; large ones only cost time, and a
// few of them would starve the fuzzer. Headers the filter refuses are passed
// on unchanged, so its checks still see every size.
// The job being run, whose queue paper the filter checks pages against.
static const JobState *gRunningJob = nullptr;

extern "C" unsigned __real_cupsRasterReadHeader2(cups_raster_t *r, cups_page_header2_t *h);
extern "C" unsigned __wrap_cupsRasterReadHeader2(cups_raster_t *r, cups_page_header2_t *h)
{
    unsigned rc = __real_cupsRasterReadHeader2(r, h);
    const QueuePaper paper = gRunningJob ? gRunningJob->config.queuePaper : QueuePaper{0, 0};
    if (rc && ValidateRasterHeader(h, paper, nullptr, 0) && kvfuzz::PageWork(h) > kvfuzz::kPageBudget) {
        fprintf(stderr, "DEBUG: fuzz harness: page of %llu pixels of work, over the budget: end of stream\n",
                (unsigned long long)kvfuzz::PageWork(h));
        return 0;
    }
    return rc;
}

namespace kvfuzz {

uint64_t PageWork(const cups_page_header2_t *h)
{
    const uint64_t X = h->HWResolution[0] ? h->HWResolution[0] : 1;
    const uint64_t R = X < 600 ? 600 : X;
    const uint64_t raster = (uint64_t)h->cupsWidth * h->cupsHeight;
    const uint64_t fit = ((uint64_t)h->PageSize[0] * R / 72 + 32) * ((uint64_t)h->PageSize[1] * R / 72 + 32);
    const uint64_t scale = h->cupsInteger[kRasterScaling] ? h->cupsInteger[kRasterScaling] : 100;
    const uint64_t ratio = X < 600 ? scale * 600 / X : scale;
    const uint64_t w = std::max<uint64_t>(h->cupsWidth, (uint64_t)h->PageSize[0] * X / 72) * ratio / 100 + 32;
    const uint64_t hh = std::max<uint64_t>(h->cupsHeight, (uint64_t)h->PageSize[1] * X / 72) * ratio / 100 + 32;
    return std::max(raster, std::max(fit, w * hh));
}

const char kPageKey[] = "FuzzPageKey0123X";
const char kPageIv[] = "FuzzPageIv456789";

namespace {

// Job id of every job of this process, its process id: the spool file's
// name carries it, so that the spool files of other fuzz processes running
// at the same time are not taken for this one's.
char gJobIdText[16] = "";
const char kQueue[] = "kvfuzz";

std::string gDir;

struct Snapshot {
    int cancel;
    int outcome;
    void *lib;
    StatusMonitorApi monitor;
};
Snapshot gStart;

void TakeSnapshot(Snapshot *s)
{
    s->cancel = gCancelJob.load();
    s->outcome = gJobOutcome.load();
    s->lib = lib_handle;
    s->monitor = gStatusMonitor;
}

void RestoreSnapshot(const Snapshot &s)
{
    gCancelJob.store(s.cancel);
    gJobOutcome.store(s.outcome);
    lib_handle = s.lib;
    gStatusMonitor = s.monitor;
}

int CountEntries(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    return n;
}

size_t CountSpoolFiles(void)
{
    glob_t g;
    memset(&g, 0, sizeof(g));
    char pattern[64];
    snprintf(pattern, sizeof(pattern), "/tmp/swspool-job%s-*", gJobIdText);
    size_t n = glob(pattern, 0, nullptr, &g) == 0 ? g.gl_pathc : 0;
    globfree(&g);
    return n;
}

// Standard error as it was at start: libFuzzer closes the program's own
// (-close_fd_mask) after the harness is initialised.
int gReportFd = -1;

double Seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

void RemovePrivateDir(void)
{
    if (!gDir.empty())
        nftw(gDir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The private folder (and the other paths a job of this process may leave
// when it is cut short) are removed by a small shell that waits for this
// process to end, however it ends: libFuzzer leaves with _Exit on a crash, a
// time-out or SIGINT, so atexit handlers do not run then, and SIGKILL runs
// nothing at all. The shell reads a pipe whose only writing end this process
// holds; end of file means this process is gone. It ignores the terminal's
// signals and has a process group of its own, so a Ctrl-C of the fuzz run
// does not take it away before it has cleaned up.
void StartJanitor(const std::vector<std::string> &paths)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        Finding("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> args = {"/bin/sh", "-c", "trap '' INT HUP TERM QUIT; cat >/dev/null; rm -rf -- \"$@\"",
                                     "kvfuzz-janitor"};
    args.insert(args.end(), paths.begin(), paths.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char *envp[] = {nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[0]);
    if (rc != 0)
        Finding("the janitor shell cannot be started");
    // The write end stays open (close-on-exec) for the life of the process;
    // the shell is not waited for: it ends after this process.
}

void WriteText(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
        Finding("cannot write a file in the private folder");
}

} // namespace

// A job that broke a rule: the reason goes to standard error (as it was at
// start) and, when KV_FUZZ_FINDINGS_LOG names a file, is appended there, as
// libFuzzer only keeps the input; then the process stops like on a crash.
[[noreturn]] void Finding(const char *what)
{
    char line[256];
    int n = snprintf(line, sizeof(line), "==kvfuzz== pid %d: %s\n", (int)getpid(), what);
    if (n > 0 && gReportFd >= 0 && write(gReportFd, line, (size_t)n) < 0) {
    }
    const char *log = getenv("KV_FUZZ_FINDINGS_LOG");
    int fd = log && *log ? open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    if (fd >= 0) {
        if (n > 0 && write(fd, line, (size_t)n) < 0) {
        }
        close(fd);
    }
    abort();
}

const std::string &PrivateDir()
{
    return gDir;
}

std::vector<uint8_t> SmallPageRaster(unsigned pages, void (*edit)(cups_page_header2_t *))
{
    std::string path = PrivateDir() + "/page.ras";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cups_raster_t *ras = fd >= 0 ? cupsRasterOpen(fd, CUPS_RASTER_WRITE) : nullptr;
    if (!ras)
        abort();
    cups_page_header2_t h;
    memset(&h, 0, sizeof(h));
    h.HWResolution[0] = h.HWResolution[1] = 600;
    h.cupsWidth = 48;
    h.cupsHeight = 40;
    h.PageSize[0] = 6;
    h.PageSize[1] = 5;
    h.NumCopies = 1;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = 8;
    h.cupsBytesPerLine = 48;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = CUPS_CSPACE_W;
    h.cupsNumColors = 1;
    h.cupsCompression = 2; // density 3
    if (edit)
        edit(&h);
    for (unsigned page = 0; page < pages; ++page) {
        cupsRasterWriteHeader2(ras, &h);
        unsigned char line[48];
        for (unsigned y = 0; y < 40; ++y) {
            memset(line, 0xFF, sizeof(line));
            if (y >= 10 && y < 20)
                memset(line + 8, 0x00, 32);
            cupsRasterWritePixels(ras, line, sizeof(line));
        }
    }
    cupsRasterClose(ras);
    close(fd);
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    int c;
    while (f && (c = fgetc(f)) != EOF)
        bytes.push_back((uint8_t)c);
    if (f)
        fclose(f);
    return bytes;
}

std::string WritePrivateFile(const char *name, const uint8_t *data, size_t size)
{
    std::string path = gDir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        Finding("cannot create a file in the private folder");
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            Finding("cannot write a file in the private folder");
        done += (size_t)n;
    }
    close(fd);
    return path;
}

const char *JobIdText()
{
    return gJobIdText;
}

void Init(const std::vector<std::string> &leftovers)
{
    if (!gDir.empty())
        return;
    snprintf(gJobIdText, sizeof(gJobIdText), "%d", (int)getpid());
    // The process id in the name tells whose folder it is.
    std::string tmpl = std::string("/tmp/kvfuzz-") + gJobIdText + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        Finding("mkdtemp failed");
    gDir = tmpl;
    std::vector<std::string> paths = {gDir};
    paths.insert(paths.end(), leftovers.begin(), leftovers.end());
    StartJanitor(paths);
    atexit(RemovePrivateDir);
    gReportFd = fcntl(2, F_DUPFD_CLOEXEC, 3);

    // The settings file: a page key for printers that take encrypted pages
    // and ticket codes; none of them are real secrets.
    std::string settings = gDir + "/settings.conf";
    WriteText(settings, std::string("TicketAuthCode=FUZZAUTH0001\nTicketOrderNo=FUZZORDER002\nPageKey=") + kPageKey +
                            "\nPageIv=" + kPageIv + "\n");
    setenv("RASTERTOPWG2_SETTINGS", settings.c_str(), 1);
    // A scheduler nobody answers: destination and job queries fail at once.
    setenv("CUPS_SERVER", (gDir + "/no-scheduler.sock").c_str(), 1);
    unsetenv("PPD");
    TakeSnapshot(&gStart);
}

// The job header keeps its shape whatever the ticket says: every line is one
// PJL command that ends with its own CR LF (no line end or other control
// character from a value inside it), and a command's quoted value keeps its
// two quotes. The header runs up to the line that enters the page language.
void CheckHeaderLines(const std::vector<uint8_t> &stream)
{
    const std::string text(stream.begin(), stream.end());
    const size_t enter = text.find("@PJL ENTER LANGUAGE");
    if (enter == std::string::npos)
        return; // a job that ended before its header
    const size_t uel = text.rfind("\033%-12345X", enter);
    size_t pos = uel == std::string::npos ? 0 : uel + 9;
    while (pos < enter) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos || end > enter)
            break;
        const std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        if (line.compare(0, 4, "@PJL") != 0)
            Finding("a job header line does not begin with @PJL");
        for (unsigned char c : line) {
            if (c < 0x20 || c == 0x7F)
                Finding("a job header line holds a control character");
        }
        // A comment is free text (the printer's location, say): quotes in
        // it are no values.
        const size_t open = line.find('=');
        if (line.compare(0, 12, "@PJL COMMENT") != 0 && open != std::string::npos && open + 1 < line.size() &&
            line[open + 1] == '"' &&
            (line.back() != '"' || line.find('"', open + 2) != line.size() - 1))
            Finding("a quoted value of the job header does not keep its quotes");
    }
}

JobOutput RunJob(const JobInput &in)
{
    JobOutput result;
    RestoreSnapshot(gStart);
    const int threadsBefore = CountEntries("/proc/self/task");
    const int fdsBefore = CountEntries("/proc/self/fd");
    const size_t spoolBefore = CountSpoolFiles();

    int rasterFd = memfd_create("raster", MFD_CLOEXEC);
    if (rasterFd < 0)
        Finding("memfd_create failed");
    size_t done = 0;
    while (done < in.rasterSize) {
        ssize_t n = write(rasterFd, in.raster + done, in.rasterSize - done);
        if (n <= 0)
            Finding("cannot fill the raster memfd");
        done += (size_t)n;
    }
    lseek(rasterFd, 0, SEEK_SET);
    char rasterPath[64];
    snprintf(rasterPath, sizeof(rasterPath), "/proc/self/fd/%d", rasterFd);

    char *mem = nullptr;
    size_t memSize = 0;
    FILE *out = open_memstream(&mem, &memSize);
    if (!out)
        Finding("open_memstream failed");

    if (!in.setPpd) {
    } else if (in.ppdPath.empty()) {
        unsetenv("PPD");
    } else {
        setenv("PPD", in.ppdPath.c_str(), 1);
    }

    std::string args[7] = {kQueue, gJobIdText, in.user, in.title, in.copies, in.options, rasterPath};
    char *argv[8];
    for (int i = 0; i < 7; ++i)
        argv[i] = args[i].data();
    argv[7] = nullptr;

    JobState *job = new JobState();
    job->shared.printerStream = out;
    gRunningJob = job;
    int rc = JobSetup(job, 7, argv);
    bool ran = false;
    if (rc < 0) {
        ran = true;
        if (in.overrideFeature)
            job->DriverFeature = in.driverFeature;
        job->DriverFeature &= ~in.clearFeature;
        if (in.overrideCapability) {
            job->PrnCapInfo.Feature[0] = in.capability[0];
            job->PrnCapInfo.Feature[1] = in.capability[1];
            if (ControllerProfileOf(job->DriverFeature).bA3TakesImpr && (job->DriverFeature & DF_A3))
                job->PrnCapInfo.Feature[0] |= CAP0_IMPR;
        }
        rc = PageLoop(job);
    }
    // The PPD's memory is libcups' (see fuzz/lsan.supp): that the job
    // closed it is checked here.
    if (ran && job->ppd != nullptr)
        Finding("the job did not close its PPD");
    if (job->shared.spool.handle != nullptr || job->shared.stdoutPRN != nullptr)
        Finding("the job left its spool or capture file open");
    gRunningJob = nullptr;
    delete job;
    result.exitStatus = rc;

    fclose(out);
    result.stream.assign(mem, mem + memSize);
    free(mem);
    close(rasterFd);

    // Image threads are detached: they end just after handing their page
    // over. Whatever still runs after half a minute was left behind (the
    // fuzzers run niced on a shared machine, where a thread may wait long
    // for the processor).
    int threadsAfter = CountEntries("/proc/self/task");
    const double waitStart = Seconds();
    while (threadsAfter > threadsBefore && Seconds() - waitStart < 30.0) {
        struct timespec ts = {0, 1000000L};
        nanosleep(&ts, nullptr);
        threadsAfter = CountEntries("/proc/self/task");
    }
    if (threadsAfter > threadsBefore)
        Finding("the job left a thread running");
    if (CountEntries("/proc/self/fd") != fdsBefore)
        Finding("the job left a file descriptor open");
    if (CountSpoolFiles() != spoolBefore)
        Finding("the job left its spool file behind");

    // Whatever happened, the printer got a stream that ends with a trailer
    // after whole page blocks, each of which decodes.
    if (rc == 0) {
        KvgdiParseOptions po;
        po.key = kPageKey;
        po.iv = kPageIv;
        KvgdiStream parsed;
        if (!KvgdiParseStream(result.stream.data(), result.stream.size(), &po, &parsed)) {
            fprintf(stderr, "==kvfuzz== stream error at %zu: %s\n", parsed.errorOffset, parsed.error.c_str());
            Finding("the job wrote a malformed printer stream");
        }
        if (!parsed.bHasTrailer)
            Finding("the printer stream has no trailer");
    }
    return result;
}

} // namespace kvfuzz

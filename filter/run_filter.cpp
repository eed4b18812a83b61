// The whole job: signal handling, job setup, page loop.
#include "debug_log.h"
#include "image_gate.h"
#include "job_control.h"
#include "job_outcome.h"
#include "printer_stream.h"
#include "cancel_flag.h"
#include "job_cancel.h"

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The scheduler cancels a job with SIGTERM, and the job must end whatever it
// is doing. The handler only raises the job-wide cancel flag (a lock-free
// atomic store), posts every thread's wake-up and writes a byte to the cancel
// pipe that a blocked raster read polls; all of these are async-signal-safe.
// The page loop then stops before the next page and ends the job with the
// cancel trailer, so no page block is cut in the middle.
//
// The signal is taken by one thread only, which does nothing but wait for
// it: every other thread has it blocked, so no write of the printer stream
// is ever interrupted half-way, and the waits of the other threads end
// through their wake-ups instead of an interrupted system call.
void OnTerminate(int)
{
    NoteJobTerminated();
    RaiseCancelFromSignal();
}

int gStopPipe[2] = {-1, -1};

void *SignalThread(void *)
{
    sigset_t waitMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    struct pollfd stop = {gStopPipe[0], POLLIN, 0};
    for (;;) {
        // SIGTERM is let in only here, while the thread waits.
        int n = ppoll(&stop, 1, nullptr, &waitMask);
        if (n > 0)
            break;
        if (gCancelJob.load()) {
            DbgMessage("main", "SIGTERM: job cancelled");
            // Image threads waiting for their turn go on at once.
            ImageGateWakeAll();
        }
    }
    return nullptr;
}

struct SignalWatch {
    pthread_t thread;
    bool bRunning;
};

void InstallSignalHandlers(SignalWatch *watch)
{
    static_assert(std::atomic<int>::is_always_lock_free);
    watch->bRunning = false;
    // Blocked before any thread exists: every thread inherits the mask.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the waiting call returns
    sigaction(SIGTERM, &sa, nullptr);
    // A reader that went away makes writes fail with EPIPE; the page loop
    // notices the failed stream and ends the job with a log line.
    signal(SIGPIPE, SIG_IGN);
    // A file size limit (the spool file, the capture file, the log) makes
    // the write fail with EFBIG instead of killing the filter mid-job.
    signal(SIGXFSZ, SIG_IGN);

    if (pipe2(gStopPipe, O_CLOEXEC) == 0 && pthread_create(&watch->thread, nullptr, SignalThread, nullptr) == 0) {
        watch->bRunning = true;
    } else {
        // Without the watching thread the signal is taken by any thread; it
        // still raises the cancel flag.
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    }
}

// After the job: a SIGTERM from now on stays pending until the process ends.
void StopSignalWatch(SignalWatch *watch)
{
    if (!watch->bRunning)
        return;
    const char byte = 1;
    ssize_t n = write(gStopPipe[1], &byte, 1);
    (void)n;
    pthread_join(watch->thread, nullptr);
    watch->bRunning = false;
}

// Page buffers are tens of megabytes, allocated and freed for every page
// (intake, placement, screening, the output block). Served by mmap, as the
// allocator serves any request this large, every one of them comes back as
// fresh memory that the kernel must fault in and clear page by page on first
// touch, which costs more than screening the page. Kept in the heap, a page
// reuses the memory its predecessors released. The process lives for one job,
// so memory it keeps is only ever what the job needed at its peak.
void KeepPageMemory(void)
{
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Threads of the process, the main thread included.
int CountThreads(void)
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// Logs how many of the job's threads are left besides the main thread; the
// page loop has joined or waited for all of them. An image thread that has
// finished its page may still be on its way out: it gets a moment.
void LogThreadsAtEnd(int before)
{
    int n = CountThreads();
    for (int i = 0; i < 100 && n > before; ++i) {
        usleep(1000);
        n = CountThreads();
    }
    DbgMessage("main", "threads at the end of the job = %d", n - before + 1);
}

} // namespace

int RunFilter(int argc, char *argv[])
{
    SignalWatch watch;
    InstallSignalHandlers(&watch);
    // Threads the runtime itself runs (a sanitizer starts one with the first
    // thread) are not the job's: counted once the signal thread is there.
    const int threadsBefore = CountThreads() - (watch.bRunning ? 1 : 0);
    KeepPageMemory();
    FILE *printer = OpenPrinterStream(STDOUT_FILENO);
    JobState *job = new JobState();
    job->shared.printerStream = printer ? printer : stdout;
    int rc = JobSetup(job, argc, argv);
    const bool bPageLoop = rc < 0;
    if (bPageLoop)
        rc = PageLoop(job);
    delete job;
    if (printer)
        fclose(printer);
    StopSignalWatch(&watch);
    if (bPageLoop) {
        LogThreadsAtEnd(threadsBefore);
        // Read once the signal watch has stopped: a job the scheduler
        // cancelled while it ended is a cancelled job (0), not a failed one.
        rc = JobExitStatus();
    }
    return rc;
}

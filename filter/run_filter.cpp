// The whole job: signal handling, job setup, page loop.
#include "rastertopwg2.h"

#include <csignal>
#include <cstring>
#include <malloc.h>

namespace {

// The scheduler cancels a job with SIGTERM. The handler only raises the
// job-wide cancel flag (a lock-free atomic store is async-signal-safe); the
// page loop then stops before the next page and ends the job with the cancel
// trailer, so no page block is cut in the middle.
void OnTerminate(int)
{
    gCancelJob.store(1, std::memory_order_relaxed);
}

void InstallSignalHandlers(void)
{
    static_assert(std::atomic<int>::is_always_lock_free);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    // A reader that went away makes writes fail with EPIPE; the page loop
    // notices the failed stream and ends the job with a log line.
    signal(SIGPIPE, SIG_IGN);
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

} // namespace

int RunFilter(int argc, char *argv[])
{
    InstallSignalHandlers();
    KeepPageMemory();
    gPrinterStream = stdout;
    JobState *job = new JobState();
    int rc = JobSetup(job, argc, argv);
    if (rc < 0)
        rc = PageLoop(job);
    delete job;
    return rc;
}

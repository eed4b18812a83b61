// The order of the image work. Every page gets its own image thread, but the
// threads start their work in page order and no more of them work at once
// than the process has processors: the oldest pages then get whole processors
// and finish first, so the output thread can send page 1 while later pages
// are still being screened, instead of all pages sharing the processors and
// finishing together at the end. Memory is not affected: the pages waiting
// here are already in their slots.
//
// The main thread hands out a ticket per page (in page order) before it
// starts the page's thread; a ticket is let in when all earlier ones are in
// and fewer than the limit are working. After a cancel the limit no longer
// holds, so the remaining pages end their (now short) work at once.
//
// Reading a page is work on a processor too. Until the job's first page has
// ended its work, the page loop reads the next page only when a processor is
// free for it (no page it has read still waits for its turn and fewer pages
// than processors are working): the page's image work then starts on the
// processor its reading used, and page 1 is never slowed down by pages read
// ahead of their time. From then on the loop keeps one page read ahead: it
// reads the next page as soon as no page it has read waits for its turn, so
// that a processor that frees finds its next page ready.
//
// When the last page is read the limit is lifted for the job's remaining
// pages: with whole pages as the unit of work, one processor would otherwise
// end the job alone on the last page while the other has nothing left to do;
// sharing the processors among the last pages lets them end together.
//
// Memory stays that of the working pages plus one read or being read,
// whatever the number of slots and pages.
#include "image_gate.h"
#include "job_info.h"
#include "kv_types.h"
#include "slot_handover.h"
#include "wait_periods.h"
#include "cancel_flag.h"

#include <cerrno>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace {

pthread_mutex_t gGateLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gGateCond;
DWORD gNextTicket = 0; // the next ticket to hand out
DWORD gNextAdmit = 0;  // the next ticket to let in
DWORD gLeft = 0;       // tickets whose work has ended
int gWorking = 0;
int gLimit = 1;
DWORD gLeftAtJobStart = 0; // gLeft when the job began
bool gNoMorePages = false; // the job's last page has been read

int ProcessorCount(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        n = CPU_COUNT(&set);
    if (n < 1)
        n = (int)sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1)
        n = 1;
    return n < MAX_PAGE_SLOTS ? n : MAX_PAGE_SLOTS;
}

// Initialised before main and never destroyed: a detached image thread may
// still leave the gate while the process exits.
struct GateInit {
    GateInit()
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&gGateCond, &attr);
        pthread_condattr_destroy(&attr);
        gLimit = ProcessorCount();
    }
};
const GateInit gGateInit;

void TimedWait(DWORD msec)
{
    const struct timespec deadline = DeadlineAfter(msec);
    pthread_cond_timedwait(&gGateCond, &gGateLock, &deadline);
}

} // namespace

DWORD ImageGateTicket(void)
{
    pthread_mutex_lock(&gGateLock);
    DWORD ticket = gNextTicket++;
    pthread_mutex_unlock(&gGateLock);
    return ticket;
}

void ImageGateEnter(DWORD ticket)
{
    pthread_mutex_lock(&gGateLock);
    // The earlier tickets always get in: their threads exist and only wait
    // here, and the working ones end without waiting for anything.
    while (ticket != gNextAdmit || (gWorking >= gLimit && !gNoMorePages && !gCancelJob.load()))
        TimedWait(kGatePollMs);
    gNextAdmit += 1;
    gWorking += 1;
    pthread_cond_broadcast(&gGateCond);
    pthread_mutex_unlock(&gGateLock);
    // The page loop may be waiting for this page to start.
    WakeThread(WAKE_MAIN);
}

void ImageGateWaitForProcessor(void)
{
    for (;;) {
        pthread_mutex_lock(&gGateLock);
        const DWORD waiting = gNextTicket - gNextAdmit;
        const bool bFirstPageDone = gLeft != gLeftAtJobStart;
        const bool bFree = waiting == 0 && (gWorking < gLimit || bFirstPageDone);
        pthread_mutex_unlock(&gGateLock);
        if (bFree || gCancelJob.load())
            break;
        // Woken when a page starts its work or a working page ends.
        WaitForWake(WAKE_MAIN, kGatePollMs);
    }
}

void ImageGateStartJob(void)
{
    pthread_mutex_lock(&gGateLock);
    gLeftAtJobStart = gLeft;
    gNoMorePages = false;
    pthread_mutex_unlock(&gGateLock);
}

void ImageGateNoMorePages(void)
{
    pthread_mutex_lock(&gGateLock);
    gNoMorePages = true;
    pthread_cond_broadcast(&gGateCond);
    pthread_mutex_unlock(&gGateLock);
}

void ImageGateLeave(void)
{
    pthread_mutex_lock(&gGateLock);
    gWorking -= 1;
    gLeft += 1;
    pthread_cond_broadcast(&gGateCond);
    pthread_mutex_unlock(&gGateLock);
    // The page loop may be waiting for a free processor to read the next page.
    WakeThread(WAKE_MAIN);
}

void ImageGateWakeAll(void)
{
    pthread_mutex_lock(&gGateLock);
    pthread_cond_broadcast(&gGateCond);
    pthread_mutex_unlock(&gGateLock);
}

int ImageGateLiveThreads(void)
{
    pthread_mutex_lock(&gGateLock);
    int n = (int)(gNextTicket - gLeft);
    pthread_mutex_unlock(&gGateLock);
    return n;
}

void ImageGateWaitAllLeft(void)
{
    pthread_mutex_lock(&gGateLock);
    while (gLeft != gNextTicket)
        TimedWait(kGatePollMs);
    pthread_mutex_unlock(&gGateLock);
}

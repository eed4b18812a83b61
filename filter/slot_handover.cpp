// The hand-over of a page slot between the main thread (claim), the page's
// image thread (done) and the output thread (release). `flag` and `lpbuf` are
// the only slot fields two threads look at concurrently; every store is a
// release and every load an acquire, so the fields a thread filled in before
// changing the flag are visible to the thread that sees the change.
//
// Each change that another thread waits for also wakes that thread: every
// waiting thread has a semaphore of its own, posted by whoever changes what it
// waits for, and waits on it for at most its polling period. A thread thus
// goes on as soon as its page is done or its slot is free, and the period is
// only the longest a wait can last. Posting a semaphore is async-signal-safe,
// so the scheduler's SIGTERM wakes every thread the same way.
#include "job_info.h"
#include "kv_types.h"
#include "slot_handover.h"
#include "wait_periods.h"
#include "cancel_flag.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

// The wake-up of each waiting thread. Initialised before main and never
// destroyed: detached image threads may still post while the process exits.
sem_t gWake[WAKE_TARGETS];

struct WakeInit {
    WakeInit()
    {
        for (sem_t &sem : gWake)
            sem_init(&sem, 0, 0);
    }
};
const WakeInit gWakeInit;


bool Before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// One wait until `deadline`; true when the semaphore was posted. Posts that
// piled up meanwhile are taken too: the caller looks at the state afresh.
bool WaitUntil(sem_t *sem, const struct timespec &deadline)
{
    int rc;
    while ((rc = sem_clockwait(sem, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    if (rc != 0)
        return false;
    while (sem_trywait(sem) == 0) {
    }
    return true;
}

} // namespace

struct timespec DeadlineAfter(DWORD msec)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += msec / 1000;
    ts.tv_nsec += (long)(msec % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

void SlotInit(JobInfo *slot, DWORD index)
{
    slot->PageIndex = index;
    slot->lpbuf.store(nullptr, std::memory_order_release);
    slot->PageThreadId = 0;
    slot->JobResolution = 0;
    slot->config = nullptr;
    slot->flag.store(0, std::memory_order_release);
}

BOOL SlotIsFree(const JobInfo *slot)
{
    return (slot->flag.load(std::memory_order_acquire) & (SLOT_BUSY | SLOT_DONE)) == 0;
}

void SlotClaim(JobInfo *slot)
{
    slot->flag.store(SLOT_BUSY, std::memory_order_release);
}

void SlotSetFlags(JobInfo *slot, DWORD bits)
{
    slot->flag.fetch_or(bits, std::memory_order_acq_rel);
}

void SlotMarkDone(JobInfo *slot)
{
    slot->flag.fetch_or(SLOT_DONE, std::memory_order_release);
    // The output thread writes the page; the main thread may be waiting for
    // the image threads to end.
    WakeThread(WAKE_OUTPUT);
    WakeThread(WAKE_MAIN);
}

BOOL SlotIsDone(const JobInfo *slot)
{
    return (slot->flag.load(std::memory_order_acquire) & SLOT_DONE) != 0;
}

void SlotRelease(JobInfo *slot)
{
    slot->lpbuf.store(nullptr, std::memory_order_release);
    slot->flag.store(0, std::memory_order_release);
    // The page loop may be waiting for this slot or for the last page.
    WakeThread(WAKE_MAIN);
}

BYTE *SlotBuffer(const JobInfo *slot)
{
    return slot->lpbuf.load(std::memory_order_acquire);
}

void WakeThread(int target)
{
    if (target >= 0 && target < WAKE_TARGETS)
        sem_post(&gWake[target]);
}

BOOL WaitForWake(int target, DWORD msec)
{
    if (target < 0 || target >= WAKE_TARGETS)
        return FALSE;
    return WaitUntil(&gWake[target], DeadlineAfter(msec)) ? TRUE : FALSE;
}

BOOL SleepUnlessCancelled(int target, DWORD msec, const std::atomic<BOOL> *stop)
{
    const struct timespec deadline = DeadlineAfter(msec);
    auto ended = [stop]() { return gCancelJob.load() || (stop && stop->load()); };
    while (!ended()) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!Before(now, deadline) || target < 0 || target >= WAKE_TARGETS)
            break;
        WaitUntil(&gWake[target], deadline);
    }
    return ended() ? TRUE : FALSE;
}

void WakeAllThreads(void)
{
    for (sem_t &sem : gWake)
        sem_post(&sem);
}

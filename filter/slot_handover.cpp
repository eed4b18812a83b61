// The hand-over of a page slot between the main thread (claim), the page's
// image thread (done) and the output thread (release). `flag` and `lpbuf` are
// the only slot fields two threads look at concurrently; every store is a
// release and every load an acquire, so the fields a thread filled in before
// changing the flag are visible to the thread that sees the change.
#include "rastertopwg2.h"

void SlotInit(JobInfo *slot, DWORD index)
{
    slot->PageIndex = index;
    slot->lpbuf.store(nullptr, std::memory_order_release);
    slot->PageThreadId = 0;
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
}

BOOL SlotIsDone(const JobInfo *slot)
{
    return (slot->flag.load(std::memory_order_acquire) & SLOT_DONE) != 0;
}

void SlotRelease(JobInfo *slot)
{
    slot->lpbuf.store(nullptr, std::memory_order_release);
    slot->flag.store(0, std::memory_order_release);
}

BYTE *SlotBuffer(const JobInfo *slot)
{
    return slot->lpbuf.load(std::memory_order_acquire);
}

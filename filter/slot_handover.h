// The hand-over of page slots between threads, and the threads' wake-ups.
#pragma once

#include <atomic>

#include "job_info.h"
#include "kv_types.h"

// The hand-over of a slot between the main, image and output threads. Every
// write of `flag` is a release, every read an acquire, so that whatever a
// thread wrote to the slot before the change is visible to the next owner.
void SlotInit(JobInfo *slot, DWORD index);     // free slot with PageIndex = index
BOOL SlotIsFree(const JobInfo *slot);          // neither BUSY nor DONE
void SlotClaim(JobInfo *slot);                 // main thread: mark BUSY
void SlotSetFlags(JobInfo *slot, DWORD bits);  // add bits (PASS1_DONE, FAILED)
void SlotMarkDone(JobInfo *slot);              // image thread, last act: add DONE
BOOL SlotIsDone(const JobInfo *slot);          // output thread: DONE seen, buffer present
void SlotRelease(JobInfo *slot);               // output thread: lpbuf = null, flag = 0
BYTE *SlotBuffer(const JobInfo *slot);         // acquire read of lpbuf

// Wake-ups. Each thread that waits has a wake-up of its own, posted by every
// change it may be waiting for (a done page for the output thread, a freed
// slot for the main thread, the end of the job, a cancel). The polling
// periods are the longest a wait lasts.
enum { WAKE_MAIN = 0, WAKE_OUTPUT = 1, WAKE_STATUS = 2, WAKE_TARGETS = 3 };
void WakeThread(int target);
// Waits until `target` is woken or msec have passed; TRUE when woken.
BOOL WaitForWake(int target, DWORD msec);
// Sleeps msec unless the job is cancelled (or `stop` is set) meanwhile;
// TRUE when it was.
BOOL SleepUnlessCancelled(int target, DWORD msec, const std::atomic<BOOL> *stop = nullptr);
void WakeAllThreads(void);

// The job's cancel flag: the one value, with the job's outcome
// (job_outcome.h), that the scheduler's SIGTERM handler must reach, so it is
// process-wide. Raised by RaiseCancel/RaiseCancelFromSignal (job_cancel.h),
// cleared by the job's setup; every thread reads it.
#pragma once

#include <atomic>

#include "kv_types.h"

extern std::atomic<int> gCancelJob;

// Sets the flag and makes CancelWakeFd readable (async-signal-safe); no
// thread is woken: RaiseCancel does that.
void NoteCancelRaised(void);
// Readable from the first cancel on (raster reads poll it with their input).
int CancelWakeFd(void);
// After CancelWakeFd polled readable: TRUE when the job is cancelled (else a
// stale wake-up of an earlier job is cleared).
BOOL CancelWakeSaysCancelled(void);

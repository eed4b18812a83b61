// Raising the job's cancel: the flag, then every wake-up a thread may be
// waiting on, so that each notices at once instead of at the end of its
// polling period.
#include "cancel_flag.h"
#include "image_gate.h"
#include "job_cancel.h"
#include "slot_handover.h"

void RaiseCancelFromSignal(void)
{
    NoteCancelRaised();
    WakeAllThreads();
}

void RaiseCancel(void)
{
    RaiseCancelFromSignal();
    // The gate's waits sit on a condition variable, which a signal handler
    // may not touch; only the thread form wakes them.
    ImageGateWakeAll();
}

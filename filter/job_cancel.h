// Cancelling the job from any thread or from the signal handler: raises the
// cancel flag (cancel_flag.h) and wakes every waiting thread and a blocked
// raster read.
#pragma once

// The signal-handler form uses async-signal-safe calls only; the thread
// form also lifts the image gate's limit.
void RaiseCancelFromSignal(void);
void RaiseCancel(void);

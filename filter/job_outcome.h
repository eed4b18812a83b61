// How the job ends, and the exit status that tells the scheduler.
#pragma once

#include <atomic>

// How the job ends: printed, failed (the job did not send all its pages), or
// ended by the scheduler's SIGTERM. Set wherever the job fails, from any
// thread; read at the end for the exit status.
enum { JOB_OUTCOME_PRINTED = 0, JOB_OUTCOME_FAILED = 1, JOB_OUTCOME_TERMINATED = 2 };
extern std::atomic<int> gJobOutcome;
// Marks the job failed (a job ended by SIGTERM stays so). It does not cancel
// the job: each failure point ends the job as it must.
void FailJob(void);
// The scheduler's SIGTERM ended the job (async-signal-safe).
void NoteJobTerminated(void);
// 1 for a failed job, else 0.
int JobExitStatus(void);

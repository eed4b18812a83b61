// How the job ended, for the process's exit status. A job that ends without
// sending all its pages to the printer (no page key, a page it cannot take,
// a printer stream it cannot write, a spool file or memory that fails, a
// raster cut short) is a failed job: the filter exits with 1 and the
// scheduler applies the queue's error policy, instead of showing the job as
// completed. A job the scheduler cancels (SIGTERM) is no failure of the
// queue: it ends with 0 whatever went wrong while it stopped.
#include "job_outcome.h"

std::atomic<int> gJobOutcome{JOB_OUTCOME_PRINTED};

void FailJob(void)
{
    int expected = JOB_OUTCOME_PRINTED;
    gJobOutcome.compare_exchange_strong(expected, JOB_OUTCOME_FAILED);
}

void NoteJobTerminated(void)
{
    // A plain store of a lock-free atomic: safe in a signal handler.
    gJobOutcome.store(JOB_OUTCOME_TERMINATED);
}

int JobExitStatus(void)
{
    return gJobOutcome.load() == JOB_OUTCOME_FAILED ? 1 : 0;
}

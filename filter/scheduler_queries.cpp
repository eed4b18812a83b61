// What the filter asks the CUPS scheduler: the queue's device URI and
// location from the destination list, and the state of the job.
#include "debug_log.h"
#include "kv_types.h"
#include "scheduler_queries.h"

#include <cups/cups.h>

#include <cstring>

BOOL IsJobPending(const char *PrinterName, int JobID)
{
    cups_job_t *jobs = nullptr;
    int num_jobs = cupsGetJobs(&jobs, PrinterName, 0, -1);
    int state = IPP_JOB_COMPLETED;
    DbgMessage("IsJobPending", "num_jobs = %d", num_jobs);
    DbgMessage("IsJobPending", "JobID = %d", JobID);
    DbgMessage("IsJobPending", "PrinterName = %s", PrinterName ? PrinterName : "");
    for (int i = 0; i < num_jobs; ++i) {
        if (jobs[i].id == JobID) {
            state = jobs[i].state;
            DbgMessage("IsJobPending", "job_state = %d", state);
            break;
        }
    }
    if (num_jobs > 0)
        cupsFreeJobs(num_jobs, jobs);
    return state == IPP_JOB_PENDING ? TRUE : FALSE;
}

// One job at a time on a printer's device. PAPPL may run two jobs of one
// printer at once (a raster job streamed from its request while a spooled
// job prints); their streams would then reach the printer mixed into each
// other. A job holds its printer's lock from before its job header until
// after its trailer has been flushed to the device. The lock belongs to the
// job, not to a thread, so any thread may give it back.
#include "printer_app.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

std::mutex gMutex;
std::condition_variable gReleased;
std::map<int, int> gHolders; // printer id -> id of the job that holds its device

} // namespace

bool KvDeviceLockAcquire(pappl_job_t *job)
{
    int printerId = papplPrinterGetID(papplJobGetPrinter(job));
    int jobId = papplJobGetID(job);
    bool logged = false;
    std::unique_lock<std::mutex> lock(gMutex);
    while (gHolders.count(printerId)) {
        if (!logged) {
            papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Waiting for job %d to end on the printer.", gHolders[printerId]);
            logged = true;
        }
        gReleased.wait_for(lock, std::chrono::milliseconds(200));
        if (gHolders.count(printerId) && (papplJobIsCanceled(job) || KvStopRequested()))
            return false;
    }
    gHolders[printerId] = jobId;
    return true;
}

void KvDeviceLockRelease(pappl_printer_t *printer)
{
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gHolders.erase(papplPrinterGetID(printer));
    }
    gReleased.notify_all();
}

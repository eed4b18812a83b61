// The job's cancel flag and the pipe that makes it visible to poll(). Both
// are raised from the scheduler's SIGTERM handler, so they are process-wide
// and touched with async-signal-safe operations only.
#include "cancel_flag.h"
#include "kv_types.h"

#include <fcntl.h>
#include <unistd.h>

std::atomic<int> gCancelJob{0};

namespace {

// Written to when the job is cancelled, read by nobody: it is level-triggered,
// readable from the cancel on, so a raster read that polls it with its input
// returns at once when the job is cancelled.
int gCancelPipe[2] = {-1, -1};

struct CancelPipeInit {
    CancelPipeInit()
    {
        if (pipe2(gCancelPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            gCancelPipe[0] = gCancelPipe[1] = -1;
    }
};
const CancelPipeInit gCancelPipeInit;

} // namespace

void NoteCancelRaised(void)
{
    gCancelJob.store(1);
    if (gCancelPipe[1] >= 0) {
        const char byte = 1;
        ssize_t n = write(gCancelPipe[1], &byte, 1);
        (void)n;
    }
}

int CancelWakeFd(void)
{
    return gCancelPipe[0];
}

BOOL CancelWakeSaysCancelled(void)
{
    if (gCancelJob.load())
        return TRUE;
    // A cancel of an earlier job in this process (the tests run several)
    // left the pipe readable: empty it.
    char drain[64];
    while (gCancelPipe[0] >= 0 && read(gCancelPipe[0], drain, sizeof(drain)) > 0) {
    }
    return FALSE;
}

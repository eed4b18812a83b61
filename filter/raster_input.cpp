// The raster stream is read through a callback of our own instead of libcups'
// file reader: the scheduler feeds it through a pipe, and a read that waits
// on an idle pipe must end when the job is cancelled. The callback waits for
// the input and the cancel pipe together; data already there is read even
// after a cancel (the page loop stops before the next page), but a read that
// would wait ends with an error, which ends the intake.
#include "rastertopwg2.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

ssize_t ReadRasterInput(void *ctx, unsigned char *buffer, size_t length)
{
    const int fd = (int)(intptr_t)ctx;
    for (;;) {
        // The input does not block (see OpenRasterInput): data that is there
        // is read at once, and only a read that would wait polls.
        ssize_t got = read(fd, buffer, length);
        if (got > 0)
            gRasterBytesRead += (uint64_t)got;
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {CancelWakeFd(), POLLIN, 0}};
        const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
        int n = poll(fds, count, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[0].revents != 0)
            continue;
        if (count == 2 && fds[1].revents != 0 && CancelWakeSaysCancelled()) {
            DbgMessage("ReadRasterInput", "job cancelled while waiting for raster data");
            return -1;
        }
    }
}

} // namespace

cups_raster_t *OpenRasterInput(int fd)
{
    // A read on an idle pipe returns at once instead of waiting, so that the
    // wait is a poll of the input and the cancel pipe together; a poll
    // before every read would cost a system call per raster line.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return cupsRasterOpenIO(ReadRasterInput, (void *)(intptr_t)fd, CUPS_RASTER_READ);
}

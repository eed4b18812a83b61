// The raster stream is read through a callback of our own instead of libcups'
// file reader: the scheduler feeds it through a pipe, and a read that waits
// on an idle pipe must end when the job is cancelled. The callback waits for
// the input and the cancel pipe together; data already there is read even
// after a cancel (the page loop stops before the next page), but a read that
// would wait ends with an error, which ends the intake.
//
// libcups asks for one raster line at a time. Reading a pipe line by line
// costs a system call per line and, worse, wakes the writer each time a few
// kilobytes of the pipe free up, so that writer and filter take turns on the
// processors line by line. The input is therefore read in large blocks into a
// buffer of its own, from which the lines are handed out; the pipe is made
// larger where the system allows, so that the writer can run ahead by more
// than one block.
#include "rastertopwg2.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Bytes read from the input at once, at most (small enough to stay in the
// processor's cache until the lines are copied out); requests at least half
// as large are read straight into the caller's memory.
constexpr size_t kInputBlock = 128u << 10;
// The pipe size asked for, so that the writer can run ahead of the reads.
constexpr int kPipeSize = 1 << 20;

struct RasterInputBuffer {
    int fd = -1;
    std::unique_ptr<unsigned char[]> data;
    size_t start = 0; // next byte to hand out
    size_t end = 0;   // end of the bytes read
};

// The buffers of the open inputs, found again by CloseRasterInput.
std::mutex gInputsLock;
std::vector<std::pair<cups_raster_t *, std::unique_ptr<RasterInputBuffer>>> gInputs;

// One read of the input; waits (polling the input and the cancel pipe
// together) only when nothing is there. Returns the byte count, 0 at the end
// of the input, -1 on an error or a cancel during the wait.
ssize_t ReadOrWait(int fd, unsigned char *buffer, size_t length)
{
    for (;;) {
        // The input does not block (see OpenRasterInput): data that is there
        // is read at once, and only a read that would wait polls.
        ssize_t got = read(fd, buffer, length);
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

ssize_t ReadRasterInput(void *ctx, unsigned char *buffer, size_t length)
{
    RasterInputBuffer *in = static_cast<RasterInputBuffer *>(ctx);
    ssize_t got;
    if (in->start == in->end && length >= kInputBlock / 2) {
        got = ReadOrWait(in->fd, buffer, length);
    } else {
        if (in->start == in->end) {
            got = ReadOrWait(in->fd, in->data.get(), kInputBlock);
            if (got <= 0)
                return got;
            in->start = 0;
            in->end = (size_t)got;
        }
        got = (ssize_t)std::min(length, in->end - in->start);
        memcpy(buffer, in->data.get() + in->start, (size_t)got);
        in->start += (size_t)got;
    }
    // Bytes handed to libcups, not bytes read ahead: the page loop tells
    // from this count whether the stream went on after its last page.
    if (got > 0)
        gRasterBytesRead += (uint64_t)got;
    return got;
}

} // namespace

cups_raster_t *OpenRasterInput(int fd)
{
    // A read on an idle pipe returns at once instead of waiting, so that the
    // wait is a poll of the input and the cancel pipe together; a poll
    // before every read would cost a system call per read.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // A larger pipe lets the writer run ahead by a whole block; where the
    // input is no pipe, or the system refuses the size, nothing changes.
    const int pipeSize = fcntl(fd, F_GETPIPE_SZ);
    if (pipeSize > 0 && pipeSize < kPipeSize)
        fcntl(fd, F_SETPIPE_SZ, kPipeSize);

    auto in = std::make_unique<RasterInputBuffer>();
    in->fd = fd;
    in->data.reset(new (std::nothrow) unsigned char[kInputBlock]);
    if (!in->data)
        return nullptr;
    cups_raster_t *ras = cupsRasterOpenIO(ReadRasterInput, in.get(), CUPS_RASTER_READ);
    if (!ras)
        return nullptr;
    std::lock_guard<std::mutex> lock(gInputsLock);
    gInputs.emplace_back(ras, std::move(in));
    return ras;
}

void CloseRasterInput(cups_raster_t *ras)
{
    if (!ras)
        return;
    cupsRasterClose(ras);
    std::lock_guard<std::mutex> lock(gInputsLock);
    for (auto it = gInputs.begin(); it != gInputs.end(); ++it)
        if (it->first == ras) {
            gInputs.erase(it);
            break;
        }
}

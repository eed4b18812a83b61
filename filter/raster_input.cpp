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
//
// When no further page header comes, the reads libcups made for it tell why:
// the raster ended after its last page, ended inside the header, the job was
// cancelled while the header was awaited, the input failed, or libcups
// refused a header that was there whole (ReadRasterHeader).
#include "debug_log.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "raster_input.h"
#include "cancel_flag.h"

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

    // How the last read that delivered nothing ended.
    bool cancelled = false; // a wait for input ended on the job's cancel
    int readError = 0;      // errno of a failed read, 0 for none
    uint64_t handed = 0;    // bytes handed to libcups (not bytes read ahead)
    bool cutInPage = false; // the intake found the stream ending in a page

    // The header read under way (ReadRasterHeader), as the reads libcups
    // makes for it show it.
    bool inHeader = false;
    bool headerAsked = false;   // libcups asked for bytes during it
    bool headerMetEnd = false;  // one of its reads met the end of the input
    size_t headerEndAsk = 0;    // the bytes that read asked for
    size_t headerFirstAsk = 0;  // the bytes its first read asked for
    size_t recordSize = 0;      // bytes of a header record (see ReadRasterHeader)
};

// The buffers of the open inputs, found again by the header reads and
// CloseRasterInput.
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
            errno = ECANCELED;
            return -1;
        }
    }
}

ssize_t ReadBuffered(RasterInputBuffer *in, unsigned char *buffer, size_t length)
{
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
    return got;
}

// Notes what a read tells about the input: its end, a cancel, an error,
// and for a header read how many bytes were still missing when the end came.
void NoteRead(RasterInputBuffer *in, size_t length, ssize_t got)
{
    if (in->inHeader && !in->headerAsked) {
        in->headerAsked = true;
        in->headerFirstAsk = length;
    }
    if (got == 0 && in->inHeader && !in->headerMetEnd) {
        in->headerMetEnd = true;
        in->headerEndAsk = length;
    }
    if (got < 0) {
        if (errno == ECANCELED)
            in->cancelled = true;
        else
            in->readError = errno ? errno : EIO;
    }
}

ssize_t ReadRasterInput(void *ctx, unsigned char *buffer, size_t length)
{
    RasterInputBuffer *in = static_cast<RasterInputBuffer *>(ctx);
    ssize_t got = ReadBuffered(in, buffer, length);
    NoteRead(in, length, got);
    if (got > 0)
        in->handed += (uint64_t)got;
    return got;
}

RasterInputBuffer *FindInput(cups_raster_t *ras)
{
    std::lock_guard<std::mutex> lock(gInputsLock);
    for (auto &input : gInputs)
        if (input.first == ras)
            return input.second.get();
    return nullptr;
}

} // namespace

cups_raster_t *OpenRasterInput(int fd, BOOL *bHadData)
{
    if (bHadData)
        *bHadData = FALSE;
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
    if (!ras) {
        if (bHadData)
            *bHadData = in->handed > 0 ? TRUE : FALSE;
        return nullptr;
    }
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

BOOL ReadRasterHeader(cups_raster_t *ras, cups_page_header2_t *header, RasterHeaderEnd *end, DWORD *cutBytes)
{
    *end = RASTER_END_CLEAN;
    *cutBytes = 0;
    RasterInputBuffer *in = FindInput(ras);
    if (in) {
        in->inHeader = true;
        in->headerAsked = false;
        in->headerMetEnd = false;
        in->headerEndAsk = 0;
        in->headerFirstAsk = 0;
        in->cancelled = false;
        in->readError = 0;
    }
    const unsigned ok = cupsRasterReadHeader2(ras, header);
    if (!in)
        return ok ? TRUE : FALSE;
    in->inHeader = false;
    // libcups reads a header record through its own buffer: it takes what
    // the buffer still holds (bytes read ahead with the last page's pixels)
    // and then asks exactly for the bytes still missing, until the record is
    // whole or the input ends. Its first header read starts with an empty
    // buffer and asks for a whole record at once, which gives the record's
    // size. A header read that meets the end of the input while asking for
    // a whole record got no byte of a header: the raster ended after its
    // last page. Asking for less, it had part of a header. Counting the
    // bytes handed to libcups cannot tell the two apart, as the buffer may
    // hold the start of the next header long before it is read.
    if (in->recordSize == 0 && in->headerAsked)
        in->recordSize = in->headerFirstAsk;
    if (ok)
        return TRUE;
    if (in->cancelled) {
        *end = RASTER_END_CANCELLED;
    } else if (in->readError != 0) {
        *end = RASTER_END_ERROR;
    } else if (in->headerMetEnd) {
        if (in->headerEndAsk < in->recordSize) {
            *end = RASTER_END_CUT;
            *cutBytes = (DWORD)(in->recordSize - in->headerEndAsk);
        }
    } else {
        // The whole record was there, and libcups did not take it.
        *end = RASTER_END_REFUSED;
    }
    return FALSE;
}

BOOL RasterInputCancelled(cups_raster_t *ras)
{
    RasterInputBuffer *in = FindInput(ras);
    return in && in->cancelled ? TRUE : FALSE;
}

void MarkRasterCut(cups_raster_t *ras)
{
    if (RasterInputBuffer *in = FindInput(ras))
        in->cutInPage = true;
}

BOOL RasterCutInPage(cups_raster_t *ras)
{
    RasterInputBuffer *in = FindInput(ras);
    return in && in->cutInPage ? TRUE : FALSE;
}

uint64_t RasterBytesRead(cups_raster_t *ras)
{
    RasterInputBuffer *in = FindInput(ras);
    return in ? in->handed : 0;
}

void ReportRasterEnd(cups_raster_t *ras, RasterHeaderEnd end, DWORD headerBytes, unsigned page)
{
    static const char *const tag = "main";
    switch (end) {
    case RASTER_END_CLEAN:
        break;
    case RASTER_END_CUT:
        fprintf(stderr, "ERROR: The raster data ends inside the header of page %u\n", page);
        DbgMessage(tag, "raster ends %u bytes into the header of page %u", (unsigned)headerBytes, page);
        FailJob();
        break;
    case RASTER_END_CANCELLED:
        // The job was cancelled, not cut short: the trailer says so.
        DbgMessage(tag, "job cancelled while the header of page %u was awaited", page);
        break;
    case RASTER_END_REFUSED:
        fprintf(stderr, "ERROR: The raster header of page %u cannot be read; the pages from there on are not printed\n",
                page);
        DbgMessage(tag, "raster header of page %u refused", page);
        FailJob();
        break;
    case RASTER_END_ERROR: {
        RasterInputBuffer *in = FindInput(ras);
        const int error = in && in->readError ? in->readError : EIO;
        fprintf(stderr, "ERROR: The raster data cannot be read (%s); the pages from page %u on are not printed\n",
                strerror(error), page);
        DbgMessage(tag, "raster read error before the header of page %u", page);
        FailJob();
        break;
    }
    }
}

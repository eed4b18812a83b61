// The printer stream of the filter: standard output, wrapped so that no write
// can hold up a cancelled job. Under the scheduler standard output is a pipe
// to the backend; a printer that takes no data fills it, and a plain write
// would then wait for the printer for ever, SIGTERM or not (the signal is
// taken by a thread of its own, so the write is not even interrupted).
//
// Each write waits for room in the stream and for the job's cancel wake-up
// together, and writes only what the stream takes without blocking: at most
// PIPE_BUF bytes once a pipe or device polls writable (a pipe with room for
// one more buffer takes that many at once), or a non-blocking send on a
// socket. Regular files never block and get plain writes.
//
// Once the job is cancelled the output still goes on as long as the printer
// takes it (so the page block in progress and the cancel trailer reach a
// printer that reads), but every wait for room is bounded: when the printer
// has taken nothing for kCancelOutputGraceMs, the stream gives up. Every
// later write, the cancel trailer included, is dropped at once and reported
// as a write error, and the job ends. The trailer is not sent then: it would
// land inside the page block that the printer stopped reading, where it could
// not be read as a trailer anyway.
#include "debug_log.h"
#include "printer_stream.h"
#include "wait_periods.h"
#include "cancel_flag.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class PortKind {
    kFile,   // regular file or block device: writes never wait
    kPolled, // pipe, FIFO, character device: poll, then PIPE_BUF at most
    kSocket, // socket: poll, then a non-blocking send
};

struct PrinterPort {
    int fd = -1;
    PortKind kind = PortKind::kFile;
    std::atomic<bool> abandoned{false};
};

long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Writes what the port takes now without blocking: > 0 bytes, 0 when it has
// no room after all, -1 on an error (errno set).
ssize_t WriteSome(const PrinterPort &port, const char *buf, size_t size)
{
    if (port.kind == PortKind::kSocket) {
        ssize_t n = send(port.fd, buf, std::min<size_t>(size, 65536), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return n;
    }
    ssize_t n = write(port.fd, buf, port.kind == PortKind::kPolled ? std::min<size_t>(size, PIPE_BUF) : size);
    if (n < 0 && errno == EAGAIN)
        return 0;
    return n;
}

ssize_t PortWrite(void *cookie, const char *buf, size_t size)
{
    PrinterPort *port = (PrinterPort *)cookie;
    if (port->abandoned.load()) {
        errno = ECANCELED;
        return 0;
    }
    size_t done = 0;
    long lastProgress = NowMs();
    while (done < size) {
        if (port->kind != PortKind::kFile) {
            const bool cancelled = gCancelJob.load() != 0;
            const int wakeFd = CancelWakeFd();
            // The cancel wake-up stays readable once the job is cancelled:
            // from then on only the port is polled, for a bounded time.
            struct pollfd fds[2] = {{port->fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            const nfds_t count = (!cancelled && wakeFd >= 0) ? 2 : 1;
            int timeout = -1;
            if (cancelled) {
                long left = (long)kCancelOutputGraceMs - (NowMs() - lastProgress);
                timeout = left > 0 ? (int)left : 0;
            }
            int r = poll(fds, count, timeout);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (r == 0) {
                DbgMessage("PrinterStream", "job cancelled and the printer took nothing for %u ms: output dropped",
                           (unsigned)kCancelOutputGraceMs);
                port->abandoned.store(true);
                errno = ECANCELED;
                break;
            }
            if (count == 2 && fds[1].revents != 0) {
                // A stale wake-up of an earlier job is emptied here; a
                // cancel bounds the waits from now on.
                if (CancelWakeSaysCancelled())
                    lastProgress = NowMs();
                if (fds[0].revents == 0)
                    continue;
            }
            if (fds[0].revents == 0)
                continue;
        }
        ssize_t n = WriteSome(*port, buf + done, size - done);
        if (n > 0) {
            done += (size_t)n;
            lastProgress = NowMs();
            continue;
        }
        if (n == 0 || errno == EINTR)
            continue;
        break; // EPIPE when the reader went away, EIO, ...
    }
    return (ssize_t)done;
}

int PortClose(void *cookie)
{
    // The descriptor is standard output: it stays open until the process
    // ends. The port's record belongs to the stream.
    delete (PrinterPort *)cookie;
    return 0;
}

} // namespace

FILE *OpenPrinterStream(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return nullptr;
    PrinterPort *port = new PrinterPort;
    port->fd = fd;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        port->kind = PortKind::kFile;
    else if (S_ISSOCK(st.st_mode))
        port->kind = PortKind::kSocket;
    else
        port->kind = PortKind::kPolled;
    cookie_io_functions_t io = {nullptr, PortWrite, nullptr, PortClose};
    FILE *stream = fopencookie(port, "w", io);
    if (stream)
        setvbuf(stream, nullptr, _IOFBF, 64 * 1024);
    else
        delete port;
    return stream;
}

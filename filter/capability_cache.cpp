// The capability cache: the printer's last reported PrinterCapability record
// (1026 bytes, the two capability bytes first), kept in /tmp so that jobs
// which cannot ask the printer still know what it can do.
//
// /tmp is shared with every user, so the file is read under the shared-folder
// rule (no link, no FIFO, only a regular file of this user or root), and a new
// cache is written to a private temporary file that then replaces the name:
// whatever was at the path before (a link, a FIFO, a stale file) is never
// opened, and no reader ever sees a half-written record.
#include "capability_cache.h"
#include "debug_log.h"
#include "kv_types.h"
#include "printer_features.h"
#include "shared_folder.h"
#include "win_helpers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void BuildCapFileName(char *out, size_t outSize, const char *queue, int IgnorePSM)
{
    if (IgnorePSM != 0) {
        CopyText(out, outSize, "//tmp/PRN.dat");
        return;
    }
    // A queue name never holds a "/", but the name comes from the command
    // line: keep the file directly in /tmp whatever it says.
    char safe[128];
    CopyText(safe, sizeof(safe), queue ? queue : "");
    for (char *p = safe; *p; ++p) {
        if (*p == '/')
            *p = '_';
    }
    snprintf(out, outSize, "//tmp//%s.dat", safe);
}

int ReadCapabilityCache(const char *path, PrinterCapability *cap)
{
    // A FIFO, a link or a file of another user at the path is not read: its
    // bytes would switch features such as page encryption.
    int fd = SharedOpenForReading(path);
    if (fd < 0) {
        int err = errno ? errno : EIO;
        if (err != ENOENT)
            DbgMessage("main", "capability file %s is not a regular file of this user or root, ignored (%s)", path,
                       strerror(err));
        return err;
    }
    BYTE buf[sizeof(PrinterCapability)];
    size_t got = 0;
    while (got < sizeof(buf)) {
        ssize_t n = read(fd, buf + got, sizeof(buf) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    // Bytes the file does not hold keep their previous content.
    memcpy(cap, buf, got);
    close(fd);
    return 0;
}

int WriteCapabilityCache(const char *path, const PrinterCapability *cap)
{
    char tmpPath[160];
    snprintf(tmpPath, sizeof(tmpPath), "%s.XXXXXX", path);
    int fd = mkstemp(tmpPath);
    if (fd < 0)
        return errno ? errno : EIO;
    int err = 0;
    const BYTE *data = reinterpret_cast<const BYTE *>(cap);
    size_t done = 0;
    while (done < sizeof(*cap)) {
        ssize_t n = write(fd, data + done, sizeof(*cap) - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += (size_t)n;
    }
    // Other jobs of the queue run as the same user; others need not read it.
    if (!err && fchmod(fd, 0644) != 0)
        err = errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(tmpPath, path) != 0)
        err = errno;
    if (err)
        unlink(tmpPath);
    return err;
}

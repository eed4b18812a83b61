// Overwrites a file's content in place before it is removed, so that page
// data and tickets do not stay readable on the disk after the job.
#include "debug_log.h"
#include "file_wipe.h"
#include "kv_types.h"
#include "shared_folder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes `size` bytes of `value` from the start of the file and syncs them.
bool OverwriteWith(int fd, off_t size, BYTE value)
{
    static const size_t kChunk = 64 * 1024;
    BYTE pattern[kChunk];
    memset(pattern, value, sizeof(pattern));
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    off_t left = size;
    while (left > 0) {
        size_t n = left > (off_t)kChunk ? kChunk : (size_t)left;
        ssize_t w = write(fd, pattern, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        left -= w;
    }
    return fsync(fd) == 0 || errno == EINVAL;
}

} // namespace

BOOL CleanOpenFile(int fd)
{
    BOOL rc = FALSE;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        DbgMessage("CleanFileContent", "get file size fail!");
    } else if (st.st_nlink > 1) {
        // The content belongs to another name as well: zeroing it would
        // destroy that file, and removing this name would not free it.
        DbgMessage("CleanFileContent", "file has %ju names, not wiped", (uintmax_t)st.st_nlink);
    } else {
        DbgMessage("CleanFileContent", "size = %9jd", (intmax_t)st.st_size);
        if (OverwriteWith(fd, st.st_size, 0x01) && OverwriteWith(fd, st.st_size, 0x00))
            rc = TRUE;
    }
    DbgMessage("CleanFileContent", "rc = %d", rc);
    return rc;
}

BOOL CleanFileContent(const char *filename)
{
    BOOL rc = FALSE;
    DbgMessage("CleanFileContent", "in, file name = %s", filename ? filename : "");
    // The file is opened without truncation: truncating would release the old
    // blocks and leave their content on the disk while the pattern went to
    // new ones. Links are not followed and only a regular file of this user
    // or root is opened, so only the job's own file is wiped.
    int fd = filename ? SharedOpen(filename, O_WRONLY) : -1;
    if (fd < 0) {
        DbgMessage("CleanFileContent", "Open file fail! errno = %d", errno);
    } else {
        rc = CleanOpenFile(fd);
        close(fd);
    }
    return rc;
}

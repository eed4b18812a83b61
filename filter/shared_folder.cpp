// Files at fixed paths in the shared temporary folder.
//
// Every user can make names in /tmp, so whatever the filter finds at one of
// its fixed paths there (the capability caches, the log folder and its file,
// the capture folder and its files, the job ticket) may have been put there by
// somebody else: a symbolic link to a file the filter's user may write, a FIFO
// that would hold an open for ever, a directory, or a file another user can
// read or fill. Every such open goes through here:
//   - no open can block: O_NONBLOCK, then fstat must show a regular file;
//   - no link is followed: O_NOFOLLOW for the file, lstat for a folder;
//   - a file is believed or written only when root or the filter's user owns
//     it, and a folder switches its feature on only under the same owners;
//   - a file with more than one name is refused: where the system lets a
//     user make a hard link to a file they do not own, a name in /tmp can be
//     a second name of a root-only file, which passes the owner check.
// The helpers write no log line themselves: the debug log is one of their
// callers. They report why they refused through errno.
#include "kv_types.h"
#include "shared_folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kSharedOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The errno that says why an entry is refused: a directory, another kind of
// non-regular file (FIFO, socket, device), a file of an untrusted owner, or a
// file that has another name besides this one (a hard link).
int RefusalOf(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return ENXIO;
    if (!SharedOwnerTrusted(st.st_uid))
        return EPERM;
    if (st.st_nlink > 1)
        return EMLINK;
    return 0;
}

} // namespace

BOOL SharedOwnerTrusted(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

int SharedOpen(const char *path, int flags)
{
    if (!path || !path[0]) {
        errno = ENOENT;
        return -1;
    }
    int fd = open(path, flags | kSharedOpenFlags, 0600);
    if (fd < 0)
        return -1; // ELOOP for a link, ENXIO for a FIFO without a reader
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : RefusalOf(st);
    if (err == 0) {
        // The file is what it should be: from here on it behaves as a
        // normally opened one.
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
            err = errno;
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int SharedOpenForReading(const char *path)
{
    return SharedOpen(path, O_RDONLY);
}

int SharedOpenForAppending(const char *path)
{
    return SharedOpen(path, O_WRONLY | O_APPEND | O_CREAT);
}

BOOL SharedPathClear(const char *path)
{
    if (!path || !path[0]) {
        errno = ENOENT;
        return FALSE;
    }
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? TRUE : FALSE;
    // A link of any owner is refused too: it says somebody meant the name
    // to lead elsewhere.
    int err = S_ISLNK(st.st_mode) ? ELOOP : RefusalOf(st);
    if (err != 0) {
        errno = err;
        return FALSE;
    }
    if (unlink(path) != 0 && errno != ENOENT)
        return FALSE;
    return TRUE;
}

int SharedCreateForWriting(const char *path)
{
    if (!SharedPathClear(path))
        return -1;
    // O_EXCL: an entry made between the clearing and this open (by anybody)
    // makes the open fail instead of being used.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | kSharedOpenFlags, 0600);
}

BOOL SharedFolderUsable(const char *folder)
{
    struct stat st;
    if (!folder || lstat(folder, &st) != 0)
        return FALSE;
    if (!S_ISDIR(st.st_mode) || !SharedOwnerTrusted(st.st_uid))
        return FALSE;
    return access(folder, R_OK | W_OK) == 0 ? TRUE : FALSE;
}

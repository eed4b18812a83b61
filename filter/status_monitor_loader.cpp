// Opening the status monitor's library: the ownership checks a library file
// and every folder above it must pass before it is loaded into the filter,
// and the opening of the first of the candidate places that passes them.
#include "status_monitor_library.h"
#include "debug_log.h"
#include "kv_types.h"
#include "win_helpers.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

namespace {

// A folder on the library's path: root's, and writable by nobody else.
BOOL IsRootOnly(const struct stat &st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

BOOL IsTrustedLibraryPath(const char *path, char *resolved, size_t resolvedSize)
{
    BOOL bOk = FALSE;
    char real[PATH_MAX];
    struct stat st;

    if (!path || !resolved || resolvedSize == 0)
        return FALSE;
    resolved[0] = '\0';
    if (!realpath(path, real)) {
        if (errno != ENOENT)
            DbgMessage("IsTrustedLibraryPath", "realpath %s fail! errno = %d", path, errno);
        return FALSE;
    }
    if (lstat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
        DbgMessage("IsTrustedLibraryPath", "%s is not a regular file, not loaded", real);
    } else if (!IsRootOnly(st)) {
        DbgMessage("IsTrustedLibraryPath", "%s is writable by others than root (owner %d, mode %o), not loaded",
                   real, (int)st.st_uid, (unsigned)(st.st_mode & 07777));
    } else {
        // Every folder from the file's up to "/" must be root's alone, or
        // somebody else could swap the file for his own.
        bOk = TRUE;
        char folder[PATH_MAX];
        CopyText(folder, sizeof(folder), real);
        char *slash = strrchr(folder, '/');
        while (bOk && slash) {
            if (slash == folder)
                slash[1] = '\0'; // the root folder itself
            else
                slash[0] = '\0';
            if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
                DbgMessage("IsTrustedLibraryPath", "%s: folder %s cannot be checked, not loaded", real, folder);
                bOk = FALSE;
            } else if (!IsRootOnly(st)) {
                DbgMessage("IsTrustedLibraryPath",
                           "%s: folder %s is writable by others than root (owner %d, mode %o), not loaded", real,
                           folder, (int)st.st_uid, (unsigned)(st.st_mode & 07777));
                bOk = FALSE;
            }
            if (strcmp(folder, "/") == 0)
                break;
            slash = strrchr(folder, '/');
        }
    }
    if (bOk) {
        if (strlen(real) >= resolvedSize)
            bOk = FALSE;
        else
            CopyText(resolved, resolvedSize, real);
    }
    return bOk;
}

void *OpenStatusMonitorLibrary(const char *const *paths, int count)
{
    void *handle = nullptr;
    for (int i = 0; i < count && !handle; ++i) {
        const char *path = paths[i];
        if (!path)
            continue;
        char resolved[PATH_MAX];
        if (IsTrustedLibraryPath(path, resolved, sizeof(resolved))) {
            // The checked file itself is opened, not the name that led to it.
            handle = dlopen(resolved, RTLD_LAZY);
            if (!handle) {
                const char *err = dlerror();
                DbgMessage("LoadStatusMonitor", "dlopen %s: %s", resolved, err ? err : "");
            }
        }
        if (handle)
            DbgMessage("LoadStatusMonitor", "Open %s succ.", path);
        else
            DbgMessage("LoadStatusMonitor", "Open %s fail!", path);
    }
    return handle;
}


// Files at fixed paths in the shared temporary folder.
#pragma once

#include <sys/types.h>

#include "kv_types.h"

// Files at fixed paths in the shared temporary folder
// Root and the filter's own user are the only owners whose files and folders
// there are believed or written.
BOOL SharedOwnerTrusted(uid_t uid);
// Opens `path` with `flags` plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and
// O_CLOEXEC (new files get mode 0600) and keeps it only when it is a regular
// file of a trusted owner. Returns the descriptor (blocking again), or -1 with
// errno: ELOOP a link, ENXIO a FIFO or device, EISDIR a directory, EPERM a
// file of another user.
int SharedOpen(const char *path, int flags);
int SharedOpenForReading(const char *path);
int SharedOpenForAppending(const char *path);
// Makes room for a file that the filter or a tool it runs is about to
// create: TRUE when nothing is at the path, or when a regular file of a
// trusted owner was there and has been removed. A link, FIFO, directory or a
// file of another user stays and gives FALSE (errno as for SharedOpen).
BOOL SharedPathClear(const char *path);
// Clears the path and creates a new private file there (0600, O_EXCL).
int SharedCreateForWriting(const char *path);
// A folder that switches a feature on (log, capture): a real folder, not a
// link, of a trusted owner, that the filter may read and write.
BOOL SharedFolderUsable(const char *folder);

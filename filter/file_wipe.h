// Wiping a file's content before it is removed.
#pragma once

#include "kv_types.h"

// Overwrites a file's content before it is removed: by path (a regular file
// of root or the filter's user only) or through an open descriptor.
BOOL CleanFileContent(const char *filename);
BOOL CleanOpenFile(int fd);

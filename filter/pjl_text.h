// Text that goes into PJL lines.
#pragma once

#include <cstddef>

#include "kv_types.h"

// Copies `src` into `dst` so that it cannot break a PJL line: every character
// below 0x20 becomes a blank, and with `quoted` every double quote as well.
void CleanPjlText(char *dst, size_t dstSize, const char *src, BOOL quoted);
// Removes a "user:password@" part from a device URI.
void StripUriCredentials(char *dst, size_t dstSize, const char *uri);

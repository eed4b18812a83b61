// Writes to the printer stream, copied to the capture file when one is kept.
#pragma once

#include <cstddef>

struct JobShared;

// Writes to the job's printer stream and copies the same bytes to its
// capture file.
size_t WritePort(const void *ptr, size_t size, size_t nitems, JobShared *shared);
// Writes `data` to the printer stream, and `capture` (same length) to the
// capture file: the job header's writer hands a copy with the secrets masked.
size_t WritePortMasked(const void *data, const void *capture, size_t length, JobShared *shared);

// Writes to the printer stream, copied to the capture file when one is kept.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes to `stream` and copies the same bytes to the capture file.
size_t WritePort(const void *ptr, size_t size, size_t nitems, FILE *stream);
// Writes `data` to `stream`, and `capture` (same length) to the capture file:
// the job header's writer hands a copy with the secrets masked.
size_t WritePortMasked(const void *data, const void *capture, size_t length, FILE *stream);

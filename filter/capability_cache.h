// The printer's capability block, kept in a cache file per queue.
#pragma once

#include <cstddef>

#include "printer_features.h"

// The capability cache file: its path for the queue, and reading and writing
// the 1026-byte record. Read and write return 0 or an errno value.
void BuildCapFileName(char *out, size_t outSize, const char *queue, int IgnorePSM);
int ReadCapabilityCache(const char *path, PrinterCapability *cap);
int WriteCapabilityCache(const char *path, const PrinterCapability *cap);

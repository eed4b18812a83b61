// The process-wide values of the job (one process runs one job).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cups/raster.h>

#include "kv_types.h"
#include "settings.h"

// Process-wide values (one process per job)
extern int gJobID;
extern std::atomic<BOOL> gJbigThreadExit;
extern std::atomic<BOOL> gSaveToFile;
extern std::atomic<DWORD> count_bytes;
extern std::atomic<int> gOutputSize;
extern std::atomic<int> gMAX_THREAD;
extern cups_page_header2_t ginheader_bak;
// The job's print resolution, as the header's RESOLUTION line announced it;
// 0 until the header is written.
extern int gJobResolution;
extern FILE *stdoutPRN;
extern void *lib_handle;
extern char exePath[128];
extern FilterSettings gSettings;

// Set by the intake when the raster ends inside a page (main thread only).
extern BOOL gRasterCut;

// Bytes the raster input has handed to libcups so far (main thread only).
extern uint64_t gRasterBytesRead;

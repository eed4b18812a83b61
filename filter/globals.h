// The process-wide values that are left. What the job decides once lives in
// its record (JobConfig, job_config.h), which the job's state holds and the
// page slots point to; the cancel flag and the job's outcome, which the
// SIGTERM handler must reach, are in cancel_flag.h and job_outcome.h.
//
// What is here is shared between the job's threads (main, image threads,
// output thread, status thread) or read by code that has no job at hand (the
// debug log's prefix, the paper rule). Each value says who writes it and who
// reads it; values two threads touch at once are atomics. The printer stream
// (printer_stream.h), the spool file and its semaphore (spool_file.h) and the
// status-monitor library's table (status_monitor_library.h) are the other
// shared values, declared next to the code that owns them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cups/raster.h>

#include "kv_types.h"

// The job's number from the scheduler's arguments. Written once by job setup
// before any thread starts; read by the debug log's line prefix and the
// status-monitor records.
extern int gJobID;

// --- The output thread and the threads that feed it ------------------------
// Raised by the page loop (end of job) or job setup (a failed start) to stop
// the output thread, and by the output thread itself when it ends; read by
// the output and status threads.
extern std::atomic<BOOL> gJbigThreadExit;
// The job goes to the spool file first (set by the spool module when it
// creates the file, cleared by job setup); read by the output thread and the
// page loop to decide where a page goes.
extern std::atomic<BOOL> gSaveToFile;
// Bytes of the job stream so far: added to by every writer of the stream
// (job header and trailer on the main thread, pages on the output thread,
// spool replay); job setup zeroes it.
extern std::atomic<DWORD> count_bytes;
// Bytes of page blocks written (output thread and spool replay); job setup
// zeroes it.
extern std::atomic<int> gOutputSize;
// Slots of the ring in use (page n goes to slot n mod gMAX_THREAD): set once
// by the job start at the first page, while the output thread already runs;
// read by the intake, the output thread and the page loop.
extern std::atomic<int> gMAX_THREAD;
// The capture file (a copy of the printer stream), opened and closed by the
// main thread around the job; written through by WritePort on any thread.
extern FILE *stdoutPRN;

// --- Main thread only -------------------------------------------------------
// The job's reference page: the page before this one (the first page's header
// until the second is read), whose size decides the paper of pages on the
// printers without the A3 engine. Written by the page loop; read by the paper
// rule (PaperDecidingPage) and the page loop.
extern cups_page_header2_t ginheader_bak;
// The status-monitor library's handle; loaded and closed by the status
// monitor, checked by the page loop's clean-up.
extern void *lib_handle;
// Set by the intake when the raster ends inside a page; read by the page loop.
extern BOOL gRasterCut;
// Bytes the raster input has handed to libcups so far; for job setup's log.
extern uint64_t gRasterBytesRead;

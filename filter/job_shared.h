// What the job's threads share while the job runs: the ring of page slots
// and its size, the job stream's destination and how far it has got, the
// spool file, and the flag that stops the output and status threads. One
// record per job, held in the job's state; job setup hands the output thread
// a pointer to it, and every writer of the job stream gets it as a
// parameter. What the SIGTERM handler must reach (the cancel flag, the job's
// outcome) is not here but process-wide (cancel_flag.h, job_outcome.h).
//
// Each field says who writes and who reads it. Fields that two threads touch
// at once are atomics; the spool file has its own semaphore (spool_file.h).
// The names the debug log prints (gMAX_THREAD, gJbigThreadExit, count_bytes,
// gOutputSize, gSaveToFile) are the fields' older names.
#pragma once

#include <atomic>
#include <cstdio>

#include "job_info.h"
#include "kv_types.h"
#include "spool_file.h"

struct JobShared {
    // The ring of MAX_PAGE_SLOTS page slots (job_info.h): made by job setup
    // before the output thread starts, freed at the end of the job; the
    // slots' own flags say who holds each one.
    JobInfo *ring = nullptr;
    // Slots of the ring in use (page n goes to slot n mod maxThread): set
    // once by the job start at the first page, while the output thread
    // already runs; read by the intake, the output thread and the page loop.
    std::atomic<int> maxThread{1};
    // Raised by the page loop (end of job) or job setup (a failed start) to
    // stop the output and status threads; read by both.
    std::atomic<BOOL> jbigThreadExit{FALSE};

    // Where the job stream goes: standard output (a stream that gives way to
    // the job's cancel, printer_stream.h) in the filter, a file in tests.
    // Set before job setup, not changed while the job runs.
    FILE *printerStream = stdout;
    // The capture file (a copy of the job stream, kept when the
    // installation asks for it): opened by the job start, closed by the page
    // loop's clean-up after the output thread has ended; every write of the
    // stream copies to it (WritePort).
    FILE *stdoutPRN = nullptr;
    // Bytes of the job stream so far, for the trailer's alignment: added to
    // by every writer of the stream (job header and trailer on the main
    // thread, pages on the output thread, spool replay).
    std::atomic<DWORD> count_bytes{0};
    // Bytes of page blocks written (output thread and spool replay).
    std::atomic<int> outputSize{0};

    // The job goes to the spool file first: set by SpoolCreate, cleared by
    // SpoolRemove; read by the output thread and the page loop to decide
    // where a page goes.
    std::atomic<BOOL> saveToFile{FALSE};
    // The spool file itself (its handle, header and semaphore).
    SpoolFile spool;
};

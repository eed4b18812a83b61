// The spool file: its records as they lie on disk, the job's spool file
// (kept in the job's shared record, job_shared.h) and the steps that create,
// fill, send and remove it.
#pragma once

#include "kv_types.h"

#include <cstdio>

#include <semaphore.h>

struct SpoolRecHeader {
    DWORD pages;
    DWORD bfOffBits;
};

struct SpoolPageHeader {
    DWORD dataLen;
};

// The job's spool file: created by SpoolCreate, appended to by the output
// thread, flushed and replayed by the main thread, removed by SpoolRemove.
// `mutex` makes each append, each flush and each page count exclusive.
struct SpoolFile {
    char fileName[260] = ""; // logged only: the name goes once the file is made
    FILE *handle = nullptr;
    SpoolRecHeader fileHeader = {0, 8}; // as last written to the file
    SpoolPageHeader pageHeader = {0};   // the record being appended
    sem_t mutex;                        // made by SpoolCreate, destroyed by SpoolRemove
};

struct JobShared;

// The data length of record `index` (from 0), 0 when there is no such record.
DWORD GetPageDataSize(JobShared *shared, DWORD index);
// Reads the data of record `index` into lpOutBuf; FALSE when there is no such
// record, it is longer than outBufSize or the read fails.
BOOL GetPageData(JobShared *shared, DWORD index, DWORD outBufSize, BYTE *lpOutBuf);

// Sends the spool file's complete page records from *finishpage on to the
// printer stream (in duplex whole sheets, back side first) and moves
// *finishpage past them. It writes page blocks, no PJL command, whatever its
// name says. FALSE when a record could not be read back, which cancels the
// job.
BOOL PJL_FlushPage(JobShared *shared, DWORD *finishpage, BOOL bDuplex);
// Sends every record of the spool file once for each of `nCopies` further
// copies, in the same sheet order; after the output thread has ended. FALSE
// when a record could not be read back, which cancels the job.
BOOL SpoolReplay(JobShared *shared, unsigned nCopies, BOOL bDuplex);
// Appends one page block as a record of the spool file (under `mutex`).
BOOL SpoolAppendPage(JobShared *shared, const BYTE *block, DWORD size);
// Creates the job's private spool file and its semaphore; sets saveToFile.
BOOL SpoolCreate(JobShared *shared, const char *jobID);
// Closes, wipes and removes the spool file and destroys the semaphore.
void SpoolRemove(JobShared *shared);
// Number of page records in the spool file, read under `mutex`; 0 when the
// job does not spool. For the page loop's flush decision while the output
// thread may be appending.
DWORD SpoolPageCount(JobShared *shared);

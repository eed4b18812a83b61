// The spool file's own records and state: the file header and the record
// header as they lie on disk, the job's spool file, its header as last
// written, the semaphore that makes appends and flushes exclusive, and the
// record readers. Only the spool module, the process-wide values, its test
// and the fuzz driver (which saves and restores them between runs) use them;
// the rest of the filter calls the Spool* steps declared below.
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

extern char gSpolFileName[260];
extern FILE *gSpoolFileHandle;
extern SpoolRecHeader gSpoolFileHeader;
extern SpoolPageHeader gSpoolPageHeader;
extern sem_t mutex;

// The data length of record `index` (from 0), 0 when there is no such record.
DWORD GetPageDataSize(DWORD index);
// Reads the data of record `index` into lpOutBuf; FALSE when there is no such
// record, it is longer than outBufSize or the read fails.
BOOL GetPageData(DWORD index, DWORD outBufSize, BYTE *lpOutBuf);

// Sends the spool file's complete page records from *finishpage on to the
// printer stream (in duplex whole sheets, back side first) and moves
// *finishpage past them. It writes page blocks, no PJL command, whatever its
// name says. FALSE when a record could not be read back, which cancels the
// job.
BOOL PJL_FlushPage(DWORD *finishpage, BOOL bDuplex);
// Sends every record of the spool file once for each of `nCopies` further
// copies, in the same sheet order; after the output thread has ended. FALSE
// when a record could not be read back, which cancels the job.
BOOL SpoolReplay(unsigned nCopies, BOOL bDuplex);
// Appends one page block as a record of the spool file (under `mutex`).
BOOL SpoolAppendPage(const BYTE *block, DWORD size);
// Creates the job's private spool file and its semaphore; sets gSaveToFile.
BOOL SpoolCreate(const char *jobID);
// Closes, wipes and removes the spool file and destroys the semaphore.
void SpoolRemove(void);
// Number of page records in the spool file, read under `mutex`; 0 when the
// job does not spool. For the page loop's flush decision while the output
// thread may be appending.
DWORD SpoolPageCount(void);

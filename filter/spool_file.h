// The spool file's own records and state: the file header and the record
// header as they lie on disk, the job's spool file, its header as last
// written, the semaphore that makes appends and flushes exclusive, and the
// record readers. Only the spool module, the process-wide values, its test
// and the fuzz driver (which saves and restores them between runs) use them;
// the rest of the filter calls the Spool* steps in rastertopwg2.h.
#pragma once

#include "rastertopwg2.h"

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

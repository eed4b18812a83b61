// The spool file: finished page blocks held back so that the filter itself
// can put them in duplex order (back side first) or replay them for collated
// copies.
//
// Layout, all words 32-bit little-endian:
//   offset 0: pages      number of complete page records
//   offset 4: bfOffBits  offset of the first record (always 8)
//   then one record per page, in page order, no gaps:
//     dataLen, then dataLen bytes of the page's output block.
//
// The output thread appends, the main thread flushes; the spool's semaphore
// makes each append and each whole flush exclusive, and the header on disk is
// rewritten only after a record is completely written, so a reader never sees
// a record that is counted but not there. The readers GetPageDataSize and
// GetPageData take no lock themselves: they run inside the flush, or after the
// output thread has been joined (the copy replay).
#include "spool_file.h"
#include "page_accounting.h"
#include "sheet_plan.h"
#include "debug_log.h"
#include "file_wipe.h"
#include "job_shared.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "port_writer.h"
#include "win_helpers.h"
#include "cancel_flag.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr DWORD kSpoolFirstRecord = 8;

// sem_wait that is not cut short by a signal.
void SpoolLock(SpoolFile *spool)
{
    while (sem_wait(&spool->mutex) != 0 && errno == EINTR) {
    }
}

void SpoolUnlock(SpoolFile *spool)
{
    sem_post(&spool->mutex);
}

BOOL WriteSpoolHeader(const SpoolFile *spool, FILE *fp)
{
    BYTE raw[8];
    PutLE32(raw + 0, spool->fileHeader.pages);     // number of records
    PutLE32(raw + 4, spool->fileHeader.bfOffBits); // first record offset
    if (fseek(fp, 0, SEEK_SET) != 0)
        return FALSE;
    return fwrite(raw, 1, sizeof(raw), fp) == sizeof(raw) ? TRUE : FALSE;
}

// Current length of the spool file in bytes, or -1.
long long SpoolFileLength(FILE *fp)
{
    if (fflush(fp) != 0)
        return -1;
    struct stat st;
    if (fstat(fileno(fp), &st) != 0)
        return -1;
    return (long long)st.st_size;
}

// Walks the records up to record `index` and leaves the stream at the start
// of its block. A record that claims more bytes than the file holds ends the
// walk with an error: the file is damaged, and nothing is sized from it.
BOOL SeekRecord(SpoolFile *spool, const char *tag, DWORD index, DWORD *dataLen)
{
    BOOL bOk = TRUE;
    FILE *fp = spool->handle;
    DWORD pages = spool->fileHeader.pages;

    if (!fp || index >= pages) {
        DbgMessage(tag, "Page Index %d Error, Total pages %d", (int)index, (int)pages);
        return FALSE;
    }
    long long fileLen = SpoolFileLength(fp);
    long long pos = spool->fileHeader.bfOffBits;
    if (fileLen < 0 || fseek(fp, (long)pos, SEEK_SET) != 0)
        bOk = FALSE;
    for (DWORD i = 0; bOk; ++i) {
        BYTE raw[4];
        if (pos + 4 > fileLen || fread(raw, 1, sizeof(raw), fp) != sizeof(raw)) {
            DbgMessage(tag, "Page [%d] record header missing at offset %lld", (int)i, pos);
            bOk = FALSE;
            break;
        }
        DWORD len = GetLE32(raw);
        pos += 4;
        if (pos + (long long)len > fileLen) {
            DbgMessage(tag, "Page [%d] record length %u exceeds the spool file (%lld bytes)", (int)i, len,
                       fileLen);
            bOk = FALSE;
            break;
        }
        if (i == index) {
            *dataLen = len;
            break;
        }
        pos += len;
        if (fseek(fp, (long)pos, SEEK_SET) != 0)
            bOk = FALSE;
    }
    return bOk;
}

// Sends record k to the printer stream. A record that cannot be read back
// whole is a failed page: nothing of it is sent, the user is told which page
// is missing, and the job is cancelled, so that the printer discards the job
// instead of printing it without the page.
BOOL SendRecord(JobShared *shared, const char *tag, DWORD k)
{
    DWORD size = GetPageDataSize(shared, k);
    DbgMessage(tag, "Page[%d] pageSize = %d", (int)k, (int)size);
    BYTE *buffer = size ? (BYTE *)malloc(size) : nullptr;
    BOOL bOk = buffer && GetPageData(shared, k, size, buffer);
    if (bOk) {
        WritePort(buffer, 1, size, shared);
        shared->count_bytes.fetch_add(size);
        shared->outputSize.fetch_add((int)size);
        PageSideSent(k);
    } else {
        DbgMessage(tag, "Page[%d] cannot be read back (%s)", (int)k, buffer ? "read" : "size or memory");
        if (!gCancelJob.load()) {
            fprintf(stderr, "ERROR: Page %u could not be read back from the spool file\n", (unsigned)k + 1);
            FailJob();
        }
        gCancelJob.store(1);
    }
    free(buffer);
    return bOk;
}

// Sends the records from *next up to `end` (exclusive) in the sheet order
// of the plan and advances *next past the sheets handled. Stops at the first
// record that cannot be read back (the job is then cancelled); FALSE in that
// case.
BOOL SendSheets(JobShared *shared, const char *tag, DWORD *next, DWORD end, BOOL bDuplex)
{
    SheetRequest sheets{};
    sheets.bDuplex = bDuplex;
    std::vector<DWORD> order;
    AppendSheetOrder(sheets, *next, end, &order);
    for (DWORD record : order) {
        if (!SendRecord(shared, tag, record))
            return FALSE;
    }
    *next = end > *next ? end : *next;
    return TRUE;
}

// Keeps the characters of the job id that are safe in a file name.
void SafeNamePart(char *dst, size_t dstSize, const char *src)
{
    size_t n = 0;
    for (; src && *src && n + 1 < dstSize; ++src) {
        char c = *src;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
            c == '_')
            dst[n++] = c;
    }
    dst[n] = 0;
}

} // namespace

BOOL SpoolCreate(JobShared *shared, const char *jobID)
{
    BOOL bOk = FALSE;
    char idPart[33];
    char path[260];

    DbgMessage("SpoolCreate", "Create Spool File");
    SafeNamePart(idPart, sizeof(idPart), jobID);
    // mkstemp creates the file exclusively with mode 0600: the name is unique
    // per job and nobody else can read the pages or plant a file there.
    snprintf(path, sizeof(path), "/tmp/swspool-job%s-XXXXXX", idPart);
    int fd = mkstemp(path);
    FILE *fp = nullptr;
    if (fd < 0) {
        DbgMessage("SpoolCreate", "mkstemp %s fail, errno = %d", path, errno);
    } else {
        // The name goes at once: only the descriptor holds the pages, so
        // nothing of them stays behind however the filter ends (even by
        // SIGKILL), and nobody can open the file by its name.
        if (unlink(path) != 0)
            DbgMessage("SpoolCreate", "unlink %s fail, errno = %d", path, errno);
        fp = fdopen(fd, "w+b");
        if (!fp) {
            DbgMessage("SpoolCreate", "fdopen fail, errno = %d", errno);
            close(fd);
        }
    }
    SpoolFile *spool = &shared->spool;
    if (fp && sem_init(&spool->mutex, 0, 1) != 0) {
        DbgMessage("SpoolCreate", "sem_init fail, errno = %d", errno);
        fclose(fp);
        fp = nullptr;
    }
    if (fp) {
        DbgMessage("SpoolCreate", "sem_init");
        CopyText(spool->fileName, sizeof(spool->fileName), path);
        spool->handle = fp;
        spool->fileHeader.pages = 0;
        spool->fileHeader.bfOffBits = kSpoolFirstRecord;
        WriteSpoolHeader(spool, fp);
        fflush(fp);
        DbgMessage("SpoolCreate", "gSpoolFileHeader size = %d", (int)spool->fileHeader.bfOffBits);
        shared->saveToFile.store(TRUE);
        bOk = TRUE;
    }
    int err = errno;
    DbgMessage("SpoolCreate", "Out, rc = %d, file = %s", bOk, bOk ? spool->fileName : "");
    errno = err; // what made the creation fail, for the caller's message
    return bOk;
}

BOOL SpoolAppendPage(JobShared *shared, const BYTE *block, DWORD size)
{
    BOOL bOk = TRUE;
    SpoolFile *spool = &shared->spool;
    FILE *fp = spool->handle;

    if (!fp || !block)
        return FALSE;

    SpoolLock(spool);
    long long start = SpoolFileLength(fp);
    if (start < 0 || fseek(fp, 0, SEEK_END) != 0)
        bOk = FALSE;
    if (bOk) {
        BYTE raw[4];
        spool->pageHeader.dataLen = size;
        DbgMessage("JbigThread", "gSaveToFile = 1, gSpoolPageHeader.dataLen = %d", (int)size);
        PutLE32(raw, spool->pageHeader.dataLen);
        if (fwrite(raw, 1, sizeof(raw), fp) != sizeof(raw) || fwrite(block, 1, size, fp) != size ||
            fflush(fp) != 0)
            bOk = FALSE;
    }
    if (bOk) {
        spool->fileHeader.pages += 1;
        spool->fileHeader.bfOffBits = kSpoolFirstRecord;
        if (!WriteSpoolHeader(spool, fp) || fflush(fp) != 0)
            bOk = FALSE;
        DbgMessage("JbigThread", "gSaveToFile = 1, gSpoolFileHeader.pages = %d", (int)spool->fileHeader.pages);
    } else if (start >= 0) {
        // A record that could not be written completely is cut off again, so
        // the file never holds a partial record behind the counted ones.
        if (ftruncate(fileno(fp), (off_t)start) != 0)
            DbgMessage("JbigThread", "spool truncate fail, errno = %d", errno);
        DbgMessage("JbigThread", "spool append of %d bytes failed", (int)size);
    }
    SpoolUnlock(spool);
    return bOk;
}

DWORD SpoolPageCount(JobShared *shared)
{
    DWORD pages = 0;
    SpoolFile *spool = &shared->spool;
    if (shared->saveToFile.load() && spool->handle) {
        SpoolLock(spool);
        pages = spool->fileHeader.pages;
        SpoolUnlock(spool);
    }
    return pages;
}

DWORD GetPageDataSize(JobShared *shared, DWORD index)
{
    DWORD tick = GetTickCount();
    DWORD size = 0;
    DbgMessage("GetPageDataSize", "In");
    if (!SeekRecord(&shared->spool, "GetPageDataSize", index, &size))
        size = 0;
    DbgMessage("GetPageDataSize", "Out, Tick = %d", (int)TickDiff(GetTickCount(), tick));
    return size;
}

BOOL GetPageData(JobShared *shared, DWORD index, DWORD outBufSize, BYTE *lpOutBuf)
{
    DWORD tick = GetTickCount();
    DWORD dataLen = 0;
    BOOL bOk = FALSE;
    DbgMessage("GetPageData", "In");
    if (lpOutBuf && SeekRecord(&shared->spool, "GetPageData", index, &dataLen)) {
        if (dataLen > outBufSize) {
            DbgMessage("GetPageData", "Page [%d] Buffer too Small %d / %d", (int)index, (int)outBufSize,
                       (int)dataLen);
        } else {
            DbgMessage("GetPageData", "dataLen = %d", (int)dataLen);
            bOk = fread(lpOutBuf, 1, dataLen, shared->spool.handle) == dataLen ? TRUE : FALSE;
            if (!bOk)
                DbgMessage("GetPageData", "Page [%d] read fail", (int)index);
        }
    }
    DbgMessage("GetPageData", "Out, Tick = %d", (int)TickDiff(GetTickCount(), tick));
    return bOk;
}

BOOL PJL_FlushPage(JobShared *shared, DWORD *finishpage, BOOL bDuplex)
{
    SpoolFile *spool = &shared->spool;
    if (!finishpage || !shared->saveToFile.load() || !spool->handle) {
        DbgMessage("PJL_FlushPage", "no spool file, nothing to flush");
        return TRUE;
    }
    SpoolLock(spool);
    DbgMessage("PJL_FlushPage", "In");
    SheetRequest sheets{};
    sheets.bDuplex = bDuplex;
    DWORD pagesInFile = SidesReadyToSend(sheets, spool->fileHeader.pages);
    DbgMessage("PJL_FlushPage", "Total pages %d", (int)pagesInFile);
    DbgMessage("PJL_FlushPage", "startpage %d", (int)*finishpage);
    // A sheet leaves back side first. The start is always even in duplex;
    // an odd one still sends no record twice.
    BOOL bOk = SendSheets(shared, "PJL_FlushPage", finishpage, pagesInFile, bDuplex);
    fflush(shared->printerStream);
    SpoolUnlock(spool);
    DbgMessage("PJL_FlushPage", "out");
    return bOk;
}

BOOL SpoolReplay(JobShared *shared, unsigned nCopies, BOOL bDuplex)
{
    static const char *const kTag = "main";
    if (!shared->saveToFile.load() || !shared->spool.handle)
        return TRUE;
    DWORD pages = shared->spool.fileHeader.pages;
    DbgMessage(kTag, "Print Out Spool Data, Total Pages = %d", (int)pages);
    DbgMessage(kTag, "nPageOffset = %d", bDuplex ? 2 : 1);
    DbgMessage(kTag, "nCopies = %d", (int)nCopies);
    BOOL bOk = TRUE;
    for (unsigned copy = 0; copy < nCopies && bOk && !gCancelJob.load(); ++copy) {
        DbgMessage(kTag, "Print Out Spool Data, copy %d", (int)copy + 2);
        DWORD next = 0;
        bOk = SendSheets(shared, kTag, &next, pages, bDuplex);
    }
    fflush(shared->printerStream);
    return bOk;
}

void SpoolRemove(JobShared *shared)
{
    SpoolFile *spool = &shared->spool;
    DbgMessage("SpoolRemove", "In, file = %s", spool->fileName);
    if (spool->handle) {
        // Wiped through the job's own descriptor: the name in /tmp is not
        // opened again.
        fflush(spool->handle);
        if (!CleanOpenFile(fileno(spool->handle)))
            DbgMessage("SpoolRemove", "wipe of %s failed", spool->fileName);
        fclose(spool->handle);
        spool->handle = nullptr;
    }
    if (spool->fileName[0]) {
        // The name went when the file was made.
        sem_destroy(&spool->mutex);
        spool->fileName[0] = 0;
    }
    spool->fileHeader.pages = 0;
    spool->fileHeader.bfOffBits = kSpoolFirstRecord;
    shared->saveToFile.store(FALSE);
    DbgMessage("SpoolRemove", "Out");
}

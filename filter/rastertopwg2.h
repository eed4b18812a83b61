// rastertopwg2: CUPS filter that turns a CUPS raster job into the KVGDI job
// stream of a family of monochrome (black, optionally black and red) laser
// printers.
//
// This header holds what the filter's parts share: the Windows-style integer
// names, the feature and capability bits with their log labels, the page slot,
// the wire records, the process-wide values and the prototypes of the steps
// that one part calls in another. What only one module and its tests use
// lives in a header next to that module (aes_cipher.h, jbig_sink.h,
// status_monitor_library.h, imaging/halftone_tables.h, ...). Plain records
// and free functions; no exceptions cross it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <pthread.h>
#include <sys/types.h>

#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/raster.h>

#include "kv_types.h"
#include "paper_table.h"

// ---------------------------------------------------------------------------
// DriverFeature: the PPD's 32-bit feature word
// ---------------------------------------------------------------------------
constexpr DWORD DF_DISABLE_COMPRESS = 0x00000001;
constexpr DWORD DF_BORDER_FILTER = 0x00000008;
constexpr DWORD DF_TICKET_FILE = 0x00000010;
constexpr DWORD DF_TICKET_FIXED = 0x00000020;
constexpr DWORD DF_ABORT_ON_ERROR = 0x00000040;
constexpr DWORD DF_DISCONNECT_DETECT = 0x00000080;
constexpr DWORD DF_NO_STATUS_MONITOR = 0x00000100;
constexpr DWORD DF_CHIP_B = 0x01000000;
constexpr DWORD DF_A3 = 0x02000000;
constexpr DWORD DF_TREDIX = 0x04000000;

// Capability bytes reported by the printer (PrinterCapability.Feature).
constexpr BYTE CAP0_JBIG = 0x01;
constexpr BYTE CAP0_STORAGE_JOB = 0x02;
constexpr BYTE CAP0_QTY = 0x04;
constexpr BYTE CAP0_LSU = 0x08;
constexpr BYTE CAP0_CHECKSUM = 0x10;
constexpr BYTE CAP0_IMPR = 0x20;
constexpr BYTE CAP0_RAW_DATA = 0x40;
constexpr BYTE CAP0_TWO_BIT_600 = 0x80;
constexpr BYTE CAP1_SSL = 0x01;
constexpr BYTE CAP1_SW_TONERSAVE = 0x02;
constexpr BYTE CAP1_RET_600 = 0x04;
constexpr BYTE CAP1_ACCOUNTING = 0x08;
constexpr BYTE CAP1_S3 = 0x10;
constexpr BYTE CAP1_1200 = 0x20;
constexpr BYTE CAP1_DISABLE_AUTO = 0x40;

// A bit and the label the start-up log prints for it ("label" with %d).
struct BitLabel {
    DWORD bit;
    const char *label;
};

// In the order the start-up log lists them.
constexpr BitLabel kDriverFeatureLabels[] = {
    {DF_DISABLE_COMPRESS, "Disable Compress = %d"},
    {DF_BORDER_FILTER, "Border filter = %d"},
    {DF_TICKET_FILE, "ZDR Mode 0 = %d"},
    {DF_TICKET_FIXED, "ZDR Mode 1 = %d"},
    {DF_ABORT_ON_ERROR, "Abort job when error = %d"},
    {DF_DISCONNECT_DETECT, "Disconnection detect = %d"},
    {DF_NO_STATUS_MONITOR, "Disable status monitor = %d"},
    {DF_CHIP_B, "Q7X Chip = %d"},
    {DF_A3, "A3 = %d"},
    {DF_TREDIX, "Tredix = %d"},
};

constexpr BitLabel kCapability0Labels[] = {
    {CAP0_JBIG, "Jbig = %d"},
    {CAP0_STORAGE_JOB, "storage job = %d"},
    {CAP0_QTY, "QTY = %d"},
    {CAP0_LSU, "LSU = %d"},
    {CAP0_CHECKSUM, "Checksum = %d"},
    {CAP0_IMPR, "IMPR = %d"},
    {CAP0_RAW_DATA, "raw data = %d"},
    {CAP0_TWO_BIT_600, "two bit 600 = %d"},
};

constexpr BitLabel kCapability1Labels[] = {
    {CAP1_SSL, "SSL = %d"},
    {CAP1_SW_TONERSAVE, "SW tonersave = %d"},
    {CAP1_RET_600, "600 RET = %d"},
    {CAP1_ACCOUNTING, "Accounting = %d"},
    {CAP1_S3, "S3 = %d"},
    {CAP1_1200, "1200*1200 = %d"},
    {CAP1_DISABLE_AUTO, "Disable auto = %d"},
};

// ---------------------------------------------------------------------------
// The printer's name and port and its capability block, as the status-monitor
// library and the capability cache exchange them (the library's other records
// are in status_monitor_library.h). Little-endian, no gaps; texts are
// zero-terminated.
// ---------------------------------------------------------------------------
#pragma pack(push, 1)

struct PrinterCapability {
    BYTE Feature[2];
    BYTE reserved[1024];
};

struct PrinterAttribute {
    char PrinterName[128];
    char PortName[128];
    BYTE reserved[1024];
};

#pragma pack(pop)

static_assert(sizeof(PrinterCapability) == 1026);
static_assert(sizeof(PrinterAttribute) == 1280);
static_assert(offsetof(PrinterAttribute, PortName) == 128);

// ---------------------------------------------------------------------------
// Page slot
// ---------------------------------------------------------------------------
constexpr int MAX_PAGE_SLOTS = 30;

// State bits of JobInfo.flag.
constexpr DWORD SLOT_BUSY = 0x1;       // the slot holds a page not yet written
constexpr DWORD SLOT_DONE = 0x2;       // processing ended; the output thread may take it
constexpr DWORD SLOT_PASS1_DONE = 0x4; // intake already did crop, scaling, page fitting
constexpr DWORD SLOT_FAILED = 0x8;     // processing failed: the slot holds no output block

struct JobInfo {
    DWORD PageIndex;
    char jobID[260];
    cups_raster_t *inras;
    cups_page_header2_t inheader;
    // Page buffer. Stored with release and read with acquire ordering where
    // it crosses threads (see the Slot* functions).
    std::atomic<BYTE *> lpbuf;
    DWORD page_width;
    DWORD page_height;
    DWORD linebyte;
    DWORD pagesize;
    DWORD linebyteLeft;
    // The printable area of the placed page, in pixels of one plane, as
    // DoWholePage placed it at the top left of the page_width x page_height
    // page (before any turn); the rest of each plane is alignment padding.
    DWORD printable_width;
    DWORD printable_height;
    std::atomic<DWORD> flag;
    pthread_t PageThreadId;
    DWORD writebytes;
    float MaxMediaWidth;
    float MaxMediaHeight;
    DWORD DriverFeature;
    DWORD CompressSize;
    DWORD blackDots;
    DWORD outLen;
    BYTE Feature[2];
    int SCALE1200;
    // The resolution the job header announced (JobResolution), which every
    // page of the job is placed at; 0 when no header was written, and then
    // the page's own rule applies (PlacementResolution).
    int JobResolution;
    int Rotate90;
    DWORD ImageTicket; // the page's turn for image work (ImageGateTicket)
};

// ---------------------------------------------------------------------------
// The raster header's cupsInteger fields, as the PPD's options set them
// ---------------------------------------------------------------------------
constexpr int kRasterTonerSave = 0;      // non-zero: toner saving asked for
constexpr int kRasterInvert = 1;         // non-zero: print the page as a negative
constexpr int kRasterMirror = 2;         // non-zero: mirror the page
constexpr int kRasterZeroEdge = 3;       // 1: fit a full-bleed page
constexpr int kRasterColorMode = 4;      // 1: black and red planes; 2: the page header's colour mode
constexpr int kRasterColorLevel = 5;     // red detection margin (low byte)
constexpr int kRasterTimeout = 6;        // job timeout in seconds; 0: the default
constexpr int kRasterScaling = 7;        // scale in percent; 0 or 100: not scaled
constexpr int kRasterResolutionMode = 8; // 2: resolution mode 2 (fine, smoothed 600 dpi)
constexpr int kRasterQualityMode = 10;   // bit 0: text and line edge enhancement
constexpr int kRasterAuthMode = 11;      // non-zero: the accounting prompt's mode

// A red and black page: two planes, black above red.
inline bool IsTwoPlanePage(const cups_page_header2_t &h)
{
    return h.cupsInteger[kRasterColorMode] == 1;
}
// The page asks for resolution mode 2.
inline bool IsResolutionMode2(const cups_page_header2_t &h)
{
    return h.cupsInteger[kRasterResolutionMode] == 2;
}
// The page asks for toner saving (done by the printer or by the filter).
inline bool IsTonerSavePage(const cups_page_header2_t &h)
{
    return h.cupsInteger[kRasterTonerSave] != 0;
}
// The page asks to be fitted as a full-bleed page.
inline bool IsZeroEdgePage(const cups_page_header2_t &h)
{
    return h.cupsInteger[kRasterZeroEdge] == 1;
}
// The page keeps its size: no scale given, or 100 %.
inline bool IsScaleKept(const cups_page_header2_t &h)
{
    return h.cupsInteger[kRasterScaling] == 0 || h.cupsInteger[kRasterScaling] == 100;
}
// The page asks for the quality mode (text and line edge enhancement).
inline bool IsQualityModePage(const cups_page_header2_t &h)
{
    return (h.cupsInteger[kRasterQualityMode] & 1) != 0;
}

// Two bits per pixel: the printer takes them and the page asks for
// resolution mode 2.
inline bool IsTwoBitPage(const JobInfo *lpJob)
{
    return (lpJob->Feature[0] & CAP0_TWO_BIT_600) && IsResolutionMode2(lpJob->inheader);
}
// The page asks for toner saving and the printer leaves it to the filter.
inline bool IsTonerSavedByFilter(const JobInfo *lpJob)
{
    return (lpJob->Feature[1] & CAP1_SW_TONERSAVE) && IsTonerSavePage(lpJob->inheader);
}

// The hand-over of a slot between the main, image and output threads. Every
// write of `flag` is a release, every read an acquire, so that whatever a
// thread wrote to the slot before the change is visible to the next owner.
void SlotInit(JobInfo *slot, DWORD index);     // free slot with PageIndex = index
BOOL SlotIsFree(const JobInfo *slot);          // neither BUSY nor DONE
void SlotClaim(JobInfo *slot);                 // main thread: mark BUSY
void SlotSetFlags(JobInfo *slot, DWORD bits);  // add bits (PASS1_DONE, FAILED)
void SlotMarkDone(JobInfo *slot);              // image thread, last act: add DONE
BOOL SlotIsDone(const JobInfo *slot);          // output thread: DONE seen, buffer present
void SlotRelease(JobInfo *slot);               // output thread: lpbuf = null, flag = 0
BYTE *SlotBuffer(const JobInfo *slot);         // acquire read of lpbuf

// Wake-ups. Each thread that waits has a wake-up of its own, posted by every
// change it may be waiting for (a done page for the output thread, a freed
// slot for the main thread, the end of the job, a cancel). The polling
// periods are the longest a wait lasts.
enum { WAKE_MAIN = 0, WAKE_OUTPUT = 1, WAKE_STATUS = 2, WAKE_TARGETS = 3 };
void WakeThread(int target);
// Waits until `target` is woken or msec have passed; TRUE when woken.
BOOL WaitForWake(int target, DWORD msec);
// Sleeps msec unless the job is cancelled (or `stop` is set) meanwhile;
// TRUE when it was.
BOOL SleepUnlessCancelled(int target, DWORD msec, const std::atomic<BOOL> *stop = nullptr);
void WakeAllThreads(void);
// Raises gCancelJob and wakes every waiting thread and a blocked raster read;
// the signal-handler form uses async-signal-safe calls only.
void RaiseCancelFromSignal(void);
void RaiseCancel(void);
// Readable from the first cancel on (raster reads poll it with their input).
int CancelWakeFd(void);
// After CancelWakeFd polled readable: TRUE when the job is cancelled (else a
// stale wake-up of an earlier job is cleared).
BOOL CancelWakeSaysCancelled(void);

// Image work in page order, at most one page per processor at once.
DWORD ImageGateTicket(void);         // main thread, in page order
void ImageGateEnter(DWORD ticket);   // image thread, before its work
void ImageGateLeave(void);           // image thread, its last act
void ImageGateWakeAll(void);         // a cancel lifts the limit
void ImageGateWaitForProcessor(void); // main thread: until the next page may be read
void ImageGateStartJob(void);         // main thread, before the job's first page
void ImageGateNoMorePages(void);      // main thread: the job's last page is read
int ImageGateLiveThreads(void);      // tickets handed out and not yet left
void ImageGateWaitAllLeft(void);     // end of job: every image thread has left

// ---------------------------------------------------------------------------
// Page header (32 bytes on the wire)
// ---------------------------------------------------------------------------
constexpr DWORD PAGE_HEADER_SIZE = 32;
constexpr DWORD PAGE_BLOCK_PREFIX = 34; // "\033E" + page header

// ---------------------------------------------------------------------------
// Installation settings that are not in the PPD (secrets: never logged)
// ---------------------------------------------------------------------------
struct FilterSettings {
    char TicketAuthCode[64]; // fixed-ticket authorization code
    char TicketOrderNo[64];  // fixed-ticket order number
    char PageKey[17];        // AES-128 key of the page data, 16 characters
    char PageIv[17];         // CBC initialisation vector, 16 characters
    BOOL bTicketCodes;       // both ticket codes are configured
    BOOL bPageKey;           // key and IV are configured, 16 characters each
    int PageSlots;           // most page slots in use (1..MAX_PAGE_SLOTS), 0: as the memory allows
    char Path[512];          // the settings file read (or tried), for the user's messages
    int ReadError;           // errno of a settings file that could not be opened, else 0
    BOOL bPageKeyBadLength;  // a PageKey or PageIv line whose value is not 16 characters
};

// Default place of the settings file; the environment variable
// RASTERTOPWG2_SETTINGS names another one (used by the tests).
extern const char *const kDefaultSettingsPath;
BOOL LoadFilterSettings(const char *path, FilterSettings *settings);
BOOL LoadFilterSettingsFromEnvironment(FilterSettings *settings);
// Tells the user (an ERROR line) why no page key could be used and what to
// change in which file.
void ReportPageKeyProblem(const FilterSettings *settings);

// ---------------------------------------------------------------------------
// Process-wide values (one process per job)
// ---------------------------------------------------------------------------
extern int gJobID;
extern std::atomic<int> gCancelJob;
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
// The printer stream: standard output in the filter, a temporary file in tests.
extern FILE *gPrinterStream;
// The filter's printer stream on `fd` (standard output): its writes wait for
// room and for the job's cancel together, so a printer that takes no data
// cannot hold up a cancelled job. nullptr when it cannot be made.
FILE *OpenPrinterStream(int fd);
// Set by the intake when the raster ends inside a page (main thread only).
extern BOOL gRasterCut;

// How the job ends: printed, failed (the job did not send all its pages), or
// ended by the scheduler's SIGTERM. Set wherever the job fails, from any
// thread; read at the end for the exit status.
enum { JOB_OUTCOME_PRINTED = 0, JOB_OUTCOME_FAILED = 1, JOB_OUTCOME_TERMINATED = 2 };
extern std::atomic<int> gJobOutcome;
// Marks the job failed (a job ended by SIGTERM stays so). It does not cancel
// the job: each failure point ends the job as it must.
void FailJob(void);
// The scheduler's SIGTERM ended the job (async-signal-safe).
void NoteJobTerminated(void);
// 1 for a failed job, else 0.
int JobExitStatus(void);
// Bytes the raster input has handed to libcups so far (main thread only).
extern uint64_t gRasterBytesRead;

// ---------------------------------------------------------------------------
// Debug log, timing and helpers
// ---------------------------------------------------------------------------
constexpr const char *kLogFolder = "/tmp/cups";
constexpr size_t kLogLineMax = 2048;

void DbgMessage(const char *funcName, const char *szMsgFormat, ...) KV_PRINTF(2, 3);
// Set by programs that share the filter's code but not its trace (the stream
// inspector's --quiet): DbgMessage then writes nothing.
extern std::atomic<bool> gDbgMessageOff;
void LogTime(const char *jobID, const char *message);
DWORD GetTickCount(void);
// Writes to `stream` and copies the same bytes to the capture file.
size_t WritePort(const void *ptr, size_t size, size_t nitems, FILE *stream);
// Writes `data` to `stream`, and `capture` (same length) to the capture file:
// the job header's writer hands a copy with the secrets masked.
size_t WritePortMasked(const void *data, const void *capture, size_t length, FILE *stream);
void Sleep(DWORD msec);
BOOL DeleteFile(const char *fname);
void *GlobalAlloc(DWORD flags, long msize);
void *GlobalFree(void *hmem);
void MoveMemory(void *dest, const void *src, DWORD count);
void CopyMemory(void *dest, const void *src, DWORD count);
uint64_t getTotalSystemMemory(void);
DWORD str2Int(const char *s);
WORD GetBMPBytesPerLine(LONG bitcolor, LONG width);
// Copies at most dstSize-1 bytes and always terminates (dstSize > 0).
void CopyText(char *dst, size_t dstSize, const char *src);
// Elapsed milliseconds between two GetTickCount values, across the wrap.
inline DWORD TickDiff(DWORD later, DWORD earlier) { return later - earlier; }

// ---------------------------------------------------------------------------
// Job control
// ---------------------------------------------------------------------------
// The job's state: the values the filter's main routine holds for the job.
struct JobState {
    int argc;
    char **argv;
    int fd;
    cups_raster_t *inras;
    ppd_file_t *ppd;
    char jobID[260];
    float MaxMediaWidth;
    float MaxMediaHeight;
    char DriverVersion[128];
    char Toolfd[128];
    DWORD DriverFeature;
    int num_options;
    cups_option_t *options;
    int numUP;
    BOOL bCollate;
    JobInfo *lpJob; // ring of MAX_PAGE_SLOTS slots
    PrinterAttribute myPrinters[70];
    int printerNumber;
    int SelectPrnter;
    PrinterAttribute WorkPrinter; // the selected printer, or queue name + device URI
    int IgnorePSM;
    int IsPSM_Exist;
    PrinterCapability PrnCapInfo;
    char CapFileName[128];
    char PrinterPortName[128];
    char AccountName[128];
    char AccountPwd[128];
    BOOL JobPending;
    DWORD page;
    DWORD FlushPage;
    BOOL bDriverDoCollate;
    unsigned nCopies;
    pthread_t jbig_id;
    pthread_t status_id;
    BOOL bJbigThread;
    BOOL bStatusThread;
    DWORD jobtick;
};

// Runs the whole job; returns the process exit status.
int RunFilter(int argc, char *argv[]);
// Entry and job setup; returns -1 to go on with the page loop, else an exit status.
int JobSetup(JobState *job, int argc, char *argv[]);
// Page loop and job completion; returns the exit status (JobExitStatus).
int PageLoop(JobState *job);

struct SheetRequest;
// Job start at the first page. *sheets receives what the job asks of its
// sheets (duplex as the job header told the printer, copies, collation);
// *bCannotPrint is set when the job cannot be printed right (no spool file
// where one is needed): then nothing may be sent.
DWORD StartJob(cups_page_header2_t *inheader, char *argv[], BOOL *bDriverDoCollate, ppd_file_t *ppd,
               BOOL bCollate, int numUP, unsigned *nCopies, const BYTE *feature, DWORD DriverFeature,
               const char *DriverVersion, const char *AccountName, const char *AccountPwd,
               const char *PrinterPortName, SheetRequest *sheets, BOOL *bCannotPrint);
// The page's scale in percent (before it is stored in cupsInteger[kRasterScaling]);
// reads ginheader_bak from the second page on.
int ComputePageRatio(const JobState *job, const cups_page_header2_t &header, int paper_type, int paper_type_p1);
BOOL IsJobPending(const char *PrinterName, int JobID);
// The capability cache file: its path for the queue, and reading and writing
// the 1026-byte record. Read and write return 0 or an errno value.
void BuildCapFileName(char *out, size_t outSize, const char *queue, int IgnorePSM);
int ReadCapabilityCache(const char *path, PrinterCapability *cap);
int WriteCapabilityCache(const char *path, const PrinterCapability *cap);
// The capability bits the queue's installable options in the PPD stand for,
// added to `cap`; FALSE when the PPD has none of these options.
BOOL CapabilityFromInstalledOptions(ppd_file_t *ppd, PrinterCapability *cap);
// WARNING lines for the job's choices that the printer cannot carry out
// (1200 dpi, fine mode, accounting without the status monitor).
void WarnUnavailableChoices(ppd_file_t *ppd, const BYTE feature[2], BOOL bAccountingLibrary);
// Overwrites a file's content before it is removed: by path (a regular file
// of root or the filter's user only) or through an open descriptor.
BOOL CleanFileContent(const char *filename);
BOOL CleanOpenFile(int fd);

// ---------------------------------------------------------------------------
// Files at fixed paths in the shared temporary folder
// ---------------------------------------------------------------------------
// Root and the filter's own user are the only owners whose files and folders
// there are believed or written.
BOOL SharedOwnerTrusted(uid_t uid);
// Opens `path` with `flags` plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and
// O_CLOEXEC (new files get mode 0600) and keeps it only when it is a regular
// file of a trusted owner. Returns the descriptor (blocking again), or -1 with
// errno: ELOOP a link, ENXIO a FIFO or device, EISDIR a directory, EPERM a
// file of another user.
int SharedOpen(const char *path, int flags);
int SharedOpenForReading(const char *path);
int SharedOpenForAppending(const char *path);
// Makes room for a file that the filter or a tool it runs is about to
// create: TRUE when nothing is at the path, or when a regular file of a
// trusted owner was there and has been removed. A link, FIFO, directory or a
// file of another user stays and gives FALSE (errno as for SharedOpen).
BOOL SharedPathClear(const char *path);
// Clears the path and creates a new private file there (0600, O_EXCL).
int SharedCreateForWriting(const char *path);
// A folder that switches a feature on (log, capture): a real folder, not a
// link, of a trusted owner, that the filter may read and write.
BOOL SharedFolderUsable(const char *folder);

// ---------------------------------------------------------------------------
// Page pipeline
// ---------------------------------------------------------------------------
BOOL SendOnePage(JobInfo *lpJob, DWORD *page, cups_page_header2_t inheader, cups_raster_t *inras,
                 float MaxMediaWidth, float MaxMediaHeight, DWORD DriverFeature,
                 const PrinterCapability &PrnCapInfo, const char *jobID, int blank, int RemoveBlankPage);
BOOL GetCUPSPageDataEx(JobInfo *lpJob, int blank, DWORD *BlackDot);
// Checks a raster page header before anything is sized from it.
BOOL ValidateRasterHeader(const cups_page_header2_t *header, char *reason, size_t reasonSize);
// The user's line for a page that memory does not allow (pages count from
// 1); the job is then cancelled, as it cannot be printed whole.
void ReportNoMemory(const JobInfo *lpJob);
// Waits until every image thread of the job has finished with its slot.
void WaitForImageThreads(JobInfo *lpJob);
// The raster stream on `fd`, read so that a wait for input ends on a cancel.
cups_raster_t *OpenRasterInput(int fd);
// Closes a raster stream that OpenRasterInput opened, and frees its buffer.
void CloseRasterInput(cups_raster_t *ras);
// Why a raster stream delivered no further page header.
enum RasterHeaderEnd {
    RASTER_END_CLEAN,     // the raster ended after its last page
    RASTER_END_CUT,       // the raster ended inside a page header
    RASTER_END_CANCELLED, // the job was cancelled while the header was awaited
    RASTER_END_REFUSED,   // a whole header was there, and libcups refused it
    RASTER_END_ERROR,     // the input could not be read
};
// cupsRasterReadHeader2 on a stream that OpenRasterInput opened, telling on
// failure why no header came; for a cut header `cutBytes` receives the bytes
// of it that were there. On other streams the reason is always the clean end.
BOOL ReadRasterHeader(cups_raster_t *ras, cups_page_header2_t *header, RasterHeaderEnd *end, DWORD *cutBytes);
// A read of the stream was ended by the job's cancel (not by its end).
BOOL RasterInputCancelled(cups_raster_t *ras);
// Tells the user (an ERROR line) and the log why the raster ended before
// the header of page `page` (from 1); nothing for a clean end or a cancel.
void ReportRasterEnd(cups_raster_t *ras, RasterHeaderEnd end, DWORD headerBytes, unsigned page);

void *ImageProcThread(void *param);
// The image thread's work on one page, ending with the slot marked done
// (and failed when the page could not be processed); the thread routine runs
// it, and the intake runs it on its own thread when no thread can be created.
void ImageProcessPage(JobInfo *lpJob);
void DisplayPageInfo(const cups_page_header2_t *inheader);

// The output thread (param: the slot ring). Its name is older than its
// work: it JBIG-codes only the two-plane pages (the image threads code the
// others) and its real task is sending every page, in page order, to the
// printer stream or the spool file; output_thread.cpp says how.
void *JbigThread(void *param);
BOOL ImageCompress(JobInfo *lpJob);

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

// ---------------------------------------------------------------------------
// Printer language
// ---------------------------------------------------------------------------
// The print resolution of a job whose first page is `first`, one the printer
// has: 1200 dpi for a page above 600 dpi on a printer that prints 1200 dpi,
// else 600 dpi.
int JobResolution(const BYTE *feature, const cups_page_header2_t *first);
// The resolution a page is placed at: the job's, once the header announced
// it; before that (a page handled on its own) the page's own rule, 600 dpi on
// a printer without 1200 dpi or for a page at or below 600 dpi, else 1200.
unsigned PlacementResolution(const JobInfo *lpJob);

BOOL PJL_WriteStartJobCmd(cups_page_header2_t *inheader, int numUP, const char *PrinterName,
                          const char *szUserName, const char *szDocName, const char *szJsonFile,
                          BOOL bDriverDoCollate, const BYTE *Feature, DWORD DriverFeature,
                          const char *DriverVersion, const char *AccountName, const char *AccountPwd,
                          const char *PrinterPortName);
BOOL PJL_WriteStartJobCmd_Tredix(cups_page_header2_t *inheader, int numUP, const char *PrinterName,
                                 const char *szUserName, const char *szDocName, const char *argvCopies,
                                 BOOL bDriverDoCollate, const char *PrinterLocation, const BYTE *Feature,
                                 DWORD DriverFeature, const char *DriverVersion, const char *AccountName,
                                 const char *AccountPwd, const char *PrinterPortName);
constexpr int JSON_SLOTS = 50;
constexpr int JSON_SLOT_SIZE = 128;
BOOL ParseJSON(const char *szJsonFile, char outputJsonInfo[JSON_SLOTS][JSON_SLOT_SIZE]);
BOOL PJL_WriteCloseJobCmd(cups_page_header2_t *inheader, int cancel);

// Copies `src` into `dst` so that it cannot break a PJL line: every character
// below 0x20 becomes a blank, and with `quoted` every double quote as well.
void CleanPjlText(char *dst, size_t dstSize, const char *src, BOOL quoted);
// Removes a "user:password@" part from a device URI.
void StripUriCredentials(char *dst, size_t dstSize, const char *uri);

void PJL_WritePageHeader(JobInfo *lpJob, BYTE *outbuf, DWORD CompressSize, DWORD blackDots);

// ---------------------------------------------------------------------------
// Image processing
// ---------------------------------------------------------------------------
// Largest page buffer any step of the pipeline allocates, 2 GiB less 1 MiB:
// the slot's size fields are 32-bit and read as int by the log and the output
// count, and the output block adds its prefix, checksum word and cipher
// padding to the page. ValidateRasterHeader refuses a page that would need more.
constexpr uint64_t kMaxPageBytes = 0x7FF00000ull;
// The queue's largest paper in points (the PPD's MaxMediaWidth and
// MaxMediaHeight), set by JobSetup before the first page is read; 0 x 0 when
// no job has set it, and then only the fixed limits above apply. Pages far
// larger than this paper are refused before any page memory is allocated:
// see PageFitsQueuePaper.
struct QueuePaper {
    float width;
    float height;
};
extern QueuePaper gQueuePaper;
// How much larger than the largest paper a page may be, per side: full-bleed
// pages of the largest paper, producers that round up or add bleed, papers of
// a larger model sent to a smaller one (A3 to the Legal model) and custom
// pages the filter fits to the largest paper (down to 57 %, a 2000 x 1000
// point page on the A3 model) are all within it. A page twice the paper each
// way (four times its pixels) is not.
constexpr double kPaperAllowance = 1.75;
// The finest raster the filter takes in full (producers send up to 2400 dpi;
// such pages are placed at a resolution the printer has). A finer raster may
// not carry more pixels than the paper holds at this resolution.
constexpr unsigned kFinestRasterDpi = 2400;
// The largest scale the queues offer (PageScale), in percent.
constexpr unsigned kLargestUserScale = 200;
// Whether the page is within what the queue's largest paper can use: its
// PageSize, its raster at its resolution (taken at kFinestRasterDpi at most)
// and the raster scaled by the page's scale, each side at most
// kPaperAllowance times the paper's (sides compared shorter with shorter,
// longer with longer; the scaled page also kLargestUserScale). Always TRUE
// while `paper` is 0 x 0.
BOOL PageFitsQueuePaper(const cups_page_header2_t *header, const QueuePaper &paper, char *reason,
                        size_t reasonSize);
// Points the printable area takes off the paper's width and height: 12 on
// every side.
constexpr uint64_t kMarginPoints = 24;
// Page widths and heights are multiples of 32 pixels: `v` rounded up to one.
constexpr uint64_t AlignUp32(uint64_t v)
{
    return (v + 31u) & ~(uint64_t)31u;
}
// Pixels of the printable part of a paper side of `points` at `dpi`: the
// side less the margins, converted and rounded to the nearest pixel as libcups
// sizes a raster of the imageable area, so that the page has room for every
// line such a raster carries. 0 when the side is no longer than the margins.
constexpr uint64_t PrintableExtentPixels(uint64_t points, uint64_t dpi)
{
    return points > kMarginPoints ? ((points - kMarginPoints) * dpi + 36u) / 72u : 0;
}

void ImageCrop(JobInfo *lpJob);
// Resamples the page to the job's resolution and the user's scale; FALSE
// when it cannot (a page that cannot be scaled is told to the user, a want
// of memory is not: the caller decides how the job learns of it).
BOOL DoScaling(JobInfo *lpJob);
BOOL DoWholePage(JobInfo *lpJob);
// The first geometry pass: ImageCrop, DoScaling, DoWholePage, each step's
// failure logged under `tag`. The intake runs it for gray and colour pages,
// the image thread for the pages the intake left as read. The geometry
// steps report by their result only; the caller reports a want of memory.
enum GeometryResult {
    GEOMETRY_DONE = 0,
    GEOMETRY_SCALE_FAILED = 1, // DoScaling refused the page and has told the user why
    GEOMETRY_PLACE_FAILED = 2, // DoWholePage failed: the page has no printable size
    GEOMETRY_NO_MEMORY = 3,    // DoScaling had no memory for the resampled page
};
GeometryResult GeometryPass(JobInfo *lpJob, const char *tag);
// Bilinear resampling. Writes at most `trgLines` lines of the target.
long ScaleImage(const BYTE *srclpbuf, long srcWidth, long srcHigh, long lines, BYTE *trglpbuf,
                long trgWidth, long trgLines, long Xratio, long Yratio, short colorbits);

BOOL ImageToGray(JobInfo *lpJob);
BOOL Page_24BitProcessRedColor(JobInfo *lpJob);
void DoNegative(JobInfo *lpJob, int InvertHalfImage);
// Negative print of a placed 1-bit page (1 = black): the printable area of
// the black plane is inverted, except under the red plane's marks, which stay
// red; the padding beyond the printable area stays blank.
void DoNegativePrint(JobInfo *lpJob);
void DoMirror(JobInfo *lpJob);
void Transpose_1BPP180(BYTE *bufPtr, DWORD widthBytes, DWORD height);
void MISC_1BPP90(const BYTE *src, BYTE *dst, int64_t srcstep, int64_t dststep, int64_t srcW, int64_t srcH);
BYTE *Prnt_AdjustData(const BYTE *data, DWORD length);

BOOL ApplyHalftone(JobInfo *lpJob);
// The halftone of the slot's gray page as a new 1-bit image (lines of
// ceil(page_width / 8) bytes rounded up to 4, page_height lines), which the
// caller owns and frees; the slot and its page are left as they are. Same
// screen, log lines and failures as ApplyHalftone, which installs the image.
BOOL ApplyHalftoneTo(JobInfo *lpJob, BYTE **lplpOneBit);
BOOL GrayToLineart(JobInfo *lpJob, BYTE *lpbuf, int threshold);

BOOL DoBorderQuality(JobInfo *lpJob);

void Prnt_SimulateTonerSaving(JobInfo *lpJob);
DWORD Prnt_CountBlackDots(const BYTE *inbuf, DWORD ByteNo);
DWORD DataPatternChkSum(JobInfo *lpJob);
DWORD DataPatternChkSum_new(JobInfo *lpJob);

// ---------------------------------------------------------------------------
// Compression and encryption
// ---------------------------------------------------------------------------
// Encodes a 1-bit page (1 = black, lines of ceil(width/8) bytes) as one JBIG
// stripe into `outbuf`, which holds `outCapacity` bytes. Returns the length of
// the kept stream; when it exceeds `outCapacity`, only the first `outCapacity`
// bytes were stored and the caller must retry with a larger buffer.
long Tolvin_JBIGCompression(unsigned long width, unsigned long height, BYTE *inbuf, BYTE *outbuf,
                            unsigned long outCapacity, unsigned long *TotalOutLen,
                            unsigned long *OutJBGDataTimes, int order, int options, long RemoveHeader);

constexpr int AES_OK = 1;
constexpr int AES_ERR_ARGUMENT = -2;
constexpr int AES_ERR_MEMORY = -3;

// AES-128-CBC with PKCS#7 padding of a page's data; the cipher's own steps
// are in aes_cipher.h.
int EncryptionAES(const BYTE *strSrc, int len_src, const char *strKey, const char *strIv, BYTE **strDes,
                  int *len_des);

// ---------------------------------------------------------------------------
// Printer status and control
// ---------------------------------------------------------------------------
void LoadStatusMonitor(PrinterAttribute *myPrinters, int *printerNumber, int *SelectPrnter,
                       const char *WorkPrinter, const char *Toolfd);
void UnloadStatusMonitor(void);
BOOL StatusMonitorEnable(const char *PrinterName);
BOOL StatusMonitorDisable(const char *PrinterName);
void *StatusProcThread(void *param);
int CheckPrinterStatus(PrinterAttribute *WorkPrinter, int IsPSMExist, DWORD DriverFeature);
BOOL AccountingDlg(const char *PrinterName, int type, char *accid, char *accpw);

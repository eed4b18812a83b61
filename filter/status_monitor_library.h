// The status-monitor library as the filter sees it: the records it fills
// (printer status, supplies, the shared job and accounting records), its
// control and status codes, the table of its operations and the checks made
// before it is loaded. The status monitor, the accounting prompt, the job
// setup's capability query and their tests use them; the rest of the filter
// calls the status monitor's steps in status_monitor.h. Little-endian, no gaps;
// `long` is 64-bit; texts are zero-terminated.
#pragma once

#include "kv_types.h"
#include "printer_features.h"

#include <cstddef>

#pragma pack(push, 1)

struct pErrorInfo {
    int ErrNum;
    int code[512];
    int usbPrnStatus;
    int errNumCheck;
    int CancelJob;
    BYTE reserved[1020];
};

enum enumUsageRemain {
    USAGE_REMAIN_CARTRIDGE = 4,
};

struct SuppliesInfo {
    long UsageRemain[11];
    BYTE reserved[1024];
};

struct SMMachineCap {
    int cap[4];
};

struct SMPrinterInfo {
    char PrinterName[256];
    char Port[256];
    int modelID;
    int EnableQuery;
    pErrorInfo status;
    pErrorInfo status_old;
    SuppliesInfo supplies;
    int SnmpV2Check;
    SMMachineCap capability;
};

struct SMCancelJobStruc {
    int JobID;
    int CancelReady;
    int CancelSignal;
    SMPrinterInfo PInfo;
    char Title[256];
    char Message[256];
};

struct SMMemDataEx {
    int JobID;
    int CancelReady;
    int CancelSignal;
    SMPrinterInfo PInfo;
    char Title[256];
    char Message[256];
    int AccDialogType;
    char AccID[29];
    char AccPwd[29];
    BYTE Reserved[2048];
};

#pragma pack(pop)

static_assert(sizeof(long) == 8, "the status-monitor records use 64-bit long");
static_assert(sizeof(pErrorInfo) == 3084);
static_assert(offsetof(pErrorInfo, code) == 4);
static_assert(offsetof(pErrorInfo, usbPrnStatus) == 2052);
static_assert(offsetof(pErrorInfo, CancelJob) == 2060);
static_assert(sizeof(SuppliesInfo) == 1112);
static_assert(sizeof(SMPrinterInfo) == 7820);
static_assert(offsetof(SMPrinterInfo, Port) == 256);
static_assert(offsetof(SMPrinterInfo, modelID) == 512);
static_assert(offsetof(SMPrinterInfo, status) == 520);
static_assert(offsetof(SMPrinterInfo, status_old) == 3604);
static_assert(offsetof(SMPrinterInfo, supplies) == 6688);
static_assert(offsetof(SMPrinterInfo, SnmpV2Check) == 7800);
static_assert(offsetof(SMPrinterInfo, capability) == 7804);
static_assert(sizeof(SMCancelJobStruc) == 8344);
static_assert(offsetof(SMCancelJobStruc, CancelReady) == 4);
static_assert(offsetof(SMCancelJobStruc, CancelSignal) == 8);
static_assert(offsetof(SMCancelJobStruc, PInfo) == 12);
static_assert(offsetof(SMCancelJobStruc, Title) == 7832);
static_assert(offsetof(SMCancelJobStruc, Message) == 8088);
static_assert(sizeof(SMMemDataEx) == 10454);
static_assert(offsetof(SMMemDataEx, AccDialogType) == 8344);
static_assert(offsetof(SMMemDataEx, AccID) == 8348);
static_assert(offsetof(SMMemDataEx, AccPwd) == 8377);
static_assert(offsetof(SMMemDataEx, Reserved) == 8406);

// Control code of SendPrinterControl that reads the capability block.
constexpr int PRINT_QUERY_CAPABILITY = 13;
// Status code that the library reports but that is no error.
constexpr int PRINTER_STATUS_NOT_AN_ERROR = 500001;

// The library's operations. A null entry means the library does not have it;
// callers test the entry before calling.
struct StatusMonitorApi {
    int (*GetPrinterList_s)(PrinterAttribute *list, int capacity, int *count);
    int (*SendPrinterControl)(PrinterAttribute *printer, int code, void *buffer, int size);
    int (*QueryPrinterStatus)(PrinterAttribute *printer, pErrorInfo *status, SuppliesInfo *supplies);
    int (*IsPSMRunning)(void);
    int (*ReadWriteMemory)(int write, int code, const char *printerName, SMCancelJobStruc *record);
    int (*ReadWriteMemoryEx)(int write, int code, const char *printerName, SMMemDataEx *record, int size);
};

// The loaded library: its handle (loaded and closed by the status monitor,
// LoadStatusMonitor and UnloadStatusMonitor; checked by the page loop's
// clean-up) and its operations (all null while none is loaded). A loaded
// library belongs to the process, not to a job: these stay process-wide.
extern void *lib_handle;
extern StatusMonitorApi gStatusMonitor;

// Toolfd names one folder under /opt/Vellisar: not empty, no "/", not "." or
// "..", no control characters.
BOOL IsValidToolFolderName(const char *Toolfd);
// The library file (symbolic links resolved) and every folder above it belong
// to root and are writable by nobody else; `resolved` gets the real path.
BOOL IsTrustedLibraryPath(const char *path, char *resolved, size_t resolvedSize);
// Opens the first trustworthy library of `paths` (lazy binding); null if none.
void *OpenStatusMonitorLibrary(const char *const *paths, int count);
// FALSE when the library's printer list was obtained and does not hold the
// name: the monitor's service does not watch that printer.
BOOL IsPrinterWatchedByMonitor(const char *PrinterName);

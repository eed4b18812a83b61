// The filter's side of the printer's status monitor: loading the monitor's
// library, finding the queue's printer in its list, announcing and signing off
// the job, the status thread that listens for a cancel made in the monitor,
// and the status check after every page.
#include "status_monitor_library.h"
#include "wait_periods.h"
#include "debug_log.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "pjl_text.h"
#include "printer_features.h"
#include "slot_handover.h"
#include "status_monitor.h"
#include "win_helpers.h"
#include "cancel_flag.h"
#include "job_cancel.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

void *lib_handle = nullptr;
StatusMonitorApi gStatusMonitor = {};

namespace {

constexpr int kPrinterListCapacity = 70;

// The fixed places of the library, searched first and in this order.
constexpr const char *kFixedLibraryPaths[] = {
    "/usr/bin/prnctl.so",
    "/usr/lib64/prnctl.so",
    "/opt/StatusMonitor/prnctl.so",
};
// The place under the folder that the PPD names with Toolfd.
constexpr const char kToolLibraryFormat[] = "/opt/Vellisar/%s/prnctl.so";

// The printer-state reason of a printer error. The library's error codes
// carry no category the filter knows, so the reason is IPP's "other" with the
// "-error" severity, a keyword the scheduler and every IPP client take; the
// user reads what happens in the message lines written with it.
constexpr const char kStateErrorOn[] = "STATE: +other-error\n";
constexpr const char kStateErrorOff[] = "STATE: -other-error\n";

constexpr DWORD kTimeoutAbortOnError = 60000;
constexpr DWORD kTimeoutDefault = 1000;

// What LoadStatusMonitor learned about the library's printer list: whether a
// list was obtained at all and the names it holds. A printer that a list
// obtained from the library does not hold is not watched by the monitor's
// service, so its shared record has nothing to tell.
BOOL sListObtained = FALSE;
int sListedCount = 0;
char sListedNames[kPrinterListCapacity][sizeof(PrinterAttribute::PrinterName)];

// Length of a text in a fixed field that the library may have left without
// its terminating zero.
size_t FieldLength(const char *field, size_t fieldSize)
{
    return strnlen(field, fieldSize);
}

// Copies a library field into a text buffer: at most dstSize-1 characters,
// never past the end of the field, always terminated.
void CopyField(char *dst, size_t dstSize, const char *field, size_t fieldSize)
{
    if (!dst || dstSize == 0)
        return;
    size_t n = FieldLength(field, fieldSize);
    if (n > dstSize - 1)
        n = dstSize - 1;
    memcpy(dst, field, n);
    dst[n] = '\0';
}

template <typename F> void LookUpOperation(F &entry, const char *name)
{
    dlerror();
    void *sym = dlsym(lib_handle, name);
    if (!sym) {
        const char *err = dlerror();
        DbgMessage("LoadStatusMonitor", "dlsym %s fail! %s", name, err ? err : "");
        entry = nullptr;
        return;
    }
    entry = reinterpret_cast<F>(sym);
}

// Writes one line of the scheduler's filter protocol in a single piece.
void WriteSchedulerLine(const char *line)
{
    fprintf(stderr, "%s", line);
    fflush(stderr);
}

} // namespace

BOOL IsValidToolFolderName(const char *Toolfd)
{
    if (!Toolfd || Toolfd[0] == '\0')
        return FALSE;
    if (strcmp(Toolfd, ".") == 0 || strcmp(Toolfd, "..") == 0)
        return FALSE;
    for (const unsigned char *p = (const unsigned char *)Toolfd; *p; ++p) {
        if (*p == '/' || *p < 0x20 || *p == 0x7F)
            return FALSE;
    }
    return TRUE;
}

void LoadStatusMonitor(PrinterAttribute *myPrinters, int *printerNumber, int *SelectPrnter,
                       const char *WorkPrinter, const char *Toolfd)
{
    DbgMessage("LoadStatusMonitor", "In");
    DWORD tick = GetTickCount();

    // A library still open from before is closed first.
    if (lib_handle)
        UnloadStatusMonitor();
    sListObtained = FALSE;
    sListedCount = 0;

    // 1. The library, from the first place that holds a trustworthy one.
    char toolPath[PATH_MAX] = "";
    const char *paths[4] = {kFixedLibraryPaths[0], kFixedLibraryPaths[1], kFixedLibraryPaths[2], nullptr};
    if (IsValidToolFolderName(Toolfd)) {
        int n = snprintf(toolPath, sizeof(toolPath), kToolLibraryFormat, Toolfd);
        if (n > 0 && (size_t)n < sizeof(toolPath))
            paths[3] = toolPath;
    } else {
        DbgMessage("LoadStatusMonitor", "Toolfd \"%s\" is not a folder name, its place is skipped",
                   Toolfd ? Toolfd : "");
    }
    lib_handle = OpenStatusMonitorLibrary(paths, 4);

    if (lib_handle) {
        // 2. Each operation on its own; a missing one stays null.
        LookUpOperation(gStatusMonitor.GetPrinterList_s, "GetPrinterList_s");
        LookUpOperation(gStatusMonitor.SendPrinterControl, "SendPrinterControl");
        LookUpOperation(gStatusMonitor.QueryPrinterStatus, "QueryPrinterStatus");
        LookUpOperation(gStatusMonitor.IsPSMRunning, "IsPSMRunning");
        LookUpOperation(gStatusMonitor.ReadWriteMemory, "ReadWriteMemory");
        LookUpOperation(gStatusMonitor.ReadWriteMemoryEx, "ReadWriteMemoryEx");

        // 3. The printer list.
        if (gStatusMonitor.GetPrinterList_s && myPrinters && printerNumber) {
            int rc = gStatusMonitor.GetPrinterList_s(myPrinters, kPrinterListCapacity, printerNumber);
            if (rc != 0)
                DbgMessage("LoadStatusMonitor", "GetPrinterList_s failed. rc = %d", rc);
            // The count is the library's word; the array holds no more than 70.
            if (*printerNumber < 0 || *printerNumber > kPrinterListCapacity) {
                DbgMessage("LoadStatusMonitor", "printerNumber %d out of range, cut to the list", *printerNumber);
                *printerNumber = *printerNumber < 0 ? 0 : kPrinterListCapacity;
            }
            DbgMessage("LoadStatusMonitor", "printerNumber = %d", *printerNumber);
            sListObtained = TRUE;

            // 4. The queue's printer; of equal names the last one wins.
            for (int i = 0; i < *printerNumber; ++i) {
                PrinterAttribute &entry = myPrinters[i];
                entry.PrinterName[sizeof(entry.PrinterName) - 1] = '\0';
                entry.PortName[sizeof(entry.PortName) - 1] = '\0';
                CopyText(sListedNames[sListedCount], sizeof(sListedNames[0]), entry.PrinterName);
                ++sListedCount;
                if (WorkPrinter && SelectPrnter && strcmp(entry.PrinterName, WorkPrinter) == 0) {
                    *SelectPrnter = i;
                    DbgMessage("LoadStatusMonitor", "SelectPrnter = %d", i);
                }
            }
        }
    }

    DbgMessage("LoadStatusMonitor", "Out, using %f sec", TickDiff(GetTickCount(), tick) / 1000.0);
}

void UnloadStatusMonitor(void)
{
    DbgMessage("UnloadStatusMonitor", "In");
    gStatusMonitor = StatusMonitorApi{};
    if (lib_handle) {
        dlclose(lib_handle);
        lib_handle = nullptr;
    }
    sListObtained = FALSE;
    sListedCount = 0;
    DbgMessage("UnloadStatusMonitor", "Out");
}

BOOL IsPrinterWatchedByMonitor(const char *PrinterName)
{
    if (!PrinterName || PrinterName[0] == '\0')
        return FALSE;
    if (!sListObtained)
        return TRUE;
    for (int i = 0; i < sListedCount; ++i) {
        if (strcmp(sListedNames[i], PrinterName) == 0)
            return TRUE;
    }
    return FALSE;
}

BOOL StatusMonitorEnable(const char *PrinterName, int JobID)
{
    DbgMessage("StatusMonitorEnable", "In");
    SMCancelJobStruc record;
    memset(&record, 0, sizeof(record));
    record.JobID = JobID;
    DbgMessage("StatusMonitorEnable", "JobID = %d", record.JobID);
    if (gStatusMonitor.ReadWriteMemory && PrinterName)
        gStatusMonitor.ReadWriteMemory(1, 1, PrinterName, &record);
    DbgMessage("StatusMonitorEnable", "Out");
    return TRUE;
}

BOOL StatusMonitorDisable(const char *PrinterName, int JobID)
{
    DbgMessage("StatusMonitorDisable", "In");
    SMCancelJobStruc record;
    memset(&record, 0, sizeof(record));
    if (gCancelJob.load()) {
        record.CancelReady = 1;
        record.JobID = JobID;
    }
    DbgMessage("StatusMonitorDisable", "JobID = %d", record.JobID);
    DbgMessage("StatusMonitorDisable", "CancelReady = %d", record.CancelReady);
    if (gStatusMonitor.ReadWriteMemory && PrinterName) {
        gStatusMonitor.ReadWriteMemory(1, 1, PrinterName, &record);
        gStatusMonitor.ReadWriteMemory(1, 2, PrinterName, &record);
    }
    DbgMessage("StatusMonitorDisable", "Out");
    return TRUE;
}

void *StatusProcThread(void *param)
{
    const StatusThreadArgs *args = static_cast<const StatusThreadArgs *>(param);
    const char *PrinterName = args->PrinterName;
    DbgMessage("StatusProcThread", "In");
    DWORD t = GetTickCount();
    SMCancelJobStruc record;
    memset(&record, 0, sizeof(record));

    while (gStatusMonitor.ReadWriteMemory && PrinterName) {
        memset(&record, 0, sizeof(record));
        gStatusMonitor.ReadWriteMemory(0, 0, PrinterName, &record);
        DWORD now = GetTickCount();
        if (TickDiff(now, t) <= kCancelSignalLookMs) {
            DbgMessage("StatusProcThread", "wait 1000");
            // Woken at the end of the page loop and on a cancel: a job that
            // is already cancelled has no cancel to listen for.
            if (SleepUnlessCancelled(WAKE_STATUS, kStatusReadMs, args->stop))
                break;
        } else {
            DbgMessage("StatusProcThread", "CancelJob = %d", record.PInfo.status.CancelJob);
            DbgMessage("StatusProcThread", "CancelSignal = %d", record.CancelSignal);
            t = now;
            if (record.CancelSignal != 0) {
                RaiseCancel();
                DbgMessage("StatusProcThread", "Cancel job.");
                break;
            }
        }
        if (args->stop->load())
            break;
    }

    DbgMessage("StatusProcThread", "Out");
    return nullptr;
}

namespace {

// Reads the printer's status into `record`: the monitor's shared record for
// a printer its service watches, else an answer through the printer's port.
// FALSE when there is no way to ask.
BOOL ReadPrinterStatus(PrinterAttribute *WorkPrinter, BOOL bUseSharedRecord, SMCancelJobStruc *record)
{
    SMPrinterInfo &info = record->PInfo;
    memset(record, 0, sizeof(*record));
    if (!WorkPrinter)
        return FALSE;
    if (bUseSharedRecord) {
        gStatusMonitor.ReadWriteMemory(0, 0, WorkPrinter->PrinterName, record);
    } else if (!gStatusMonitor.QueryPrinterStatus) {
        return FALSE;
    } else {
        CopyField(info.Port, sizeof(info.Port), WorkPrinter->PortName, sizeof(WorkPrinter->PortName));
        gStatusMonitor.QueryPrinterStatus(WorkPrinter, &info.status, &info.supplies);
    }
    info.Port[sizeof(info.Port) - 1] = '\0';

    // A device URI may carry a login: the log gets it without.
    char portForLog[sizeof(info.Port)];
    StripUriCredentials(portForLog, sizeof(portForLog), info.Port);
    DbgMessage("CheckPrinterStatus", "port %s.", portForLog);
    DbgMessage("CheckPrinterStatus", "ID %d.", info.modelID);
    return TRUE;
}

// A USB printer's toner level goes to the scheduler.
void ReportUsbTonerLevel(const SMPrinterInfo &info)
{
    if (!strstr(info.Port, "usb"))
        return;
    DbgMessage("CheckPrinterStatus", "It's usb printer.");
    long level = info.supplies.UsageRemain[USAGE_REMAIN_CARTRIDGE];
    if (level > INT_MAX)
        level = INT_MAX;
    if (level < INT_MIN)
        level = INT_MIN;
    fprintf(stderr, "ATTR: marker-levels=%d\n", (int)level);
    fflush(stderr);
}

// Keeps the status's error codes (the code 500001 is a notice, not an
// error), within the record's room.
void KeepErrorCodes(pErrorInfo *status)
{
    int count = status->ErrNum;
    if (count < 0 || count > (int)(sizeof(status->code) / sizeof(status->code[0]))) {
        DbgMessage("CheckPrinterStatus", "ErrNum %d out of range", count);
        count = count < 0 ? 0 : (int)(sizeof(status->code) / sizeof(status->code[0]));
    }
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        DbgMessage("CheckPrinterStatus", "code = %d", status->code[i]);
        if (status->code[i] != PRINTER_STATUS_NOT_AN_ERROR)
            status->code[kept++] = status->code[i];
    }
    status->ErrNum = kept;
    DbgMessage("CheckPrinterStatus", "ErrNum = %d", status->ErrNum);
}

// Whether the status comes from the monitor's shared record: it is read only
// for a printer the monitor's service watches; any other printer is asked
// through its port.
BOOL UseSharedRecord(PrinterAttribute *WorkPrinter, int IsPSMExist)
{
    BOOL bUseSharedRecord = FALSE;
    if (WorkPrinter && IsPSMExist && gStatusMonitor.ReadWriteMemory) {
        WorkPrinter->PrinterName[sizeof(WorkPrinter->PrinterName) - 1] = '\0';
        bUseSharedRecord = IsPrinterWatchedByMonitor(WorkPrinter->PrinterName);
        if (!bUseSharedRecord)
            DbgMessage("CheckPrinterStatus", "%s is not in the status monitor's list, asking the port",
                       WorkPrinter->PrinterName);
    }
    return bUseSharedRecord;
}

// While a job that stops on printer errors waits, tells the scheduler and the
// user about the error: once when it is first seen, and its end when the
// printer reports none. TRUE when there is no error, so printing goes on.
BOOL ReportErrorState(const pErrorInfo &status, DWORD timeout, BOOL *bErrorReported)
{
    if (status.ErrNum != 0 && !*bErrorReported) {
        WriteSchedulerLine(kStateErrorOn);
        fprintf(stderr, "INFO: The printer reports an error (code %d): the job waits up to %d seconds for "
                        "it to be cleared\n",
                status.code[0], (int)(timeout / 1000));
        fflush(stderr);
        *bErrorReported = TRUE;
    }
    if (status.ErrNum == 0) {
        WriteSchedulerLine(kStateErrorOff);
        if (*bErrorReported)
            WriteSchedulerLine("INFO: The printer error is cleared, printing goes on\n");
        DbgMessage("CheckPrinterStatus", "no error");
        return TRUE;
    }
    return FALSE;
}

// The status check's answer once the wait has run out: a job that stops on
// printer errors ends without its remaining pages, as a failed job (1);
// any other job goes on printing (0).
int TimedOutResult(BOOL bAbortOnError, DWORD timeout)
{
    if (!bAbortOnError)
        return 0;
    WriteSchedulerLine(kStateErrorOff);
    fprintf(stderr, "ERROR: The printer error was not cleared within %d seconds: the job is stopped; "
                    "clear the error and print the job again\n",
            (int)(timeout / 1000));
    fflush(stderr);
    FailJob();
    return 1;
}

} // namespace

int CheckPrinterStatus(PrinterAttribute *WorkPrinter, int IsPSMExist, DWORD DriverFeature)
{
    DbgMessage("CheckPrinterStatus", "In");
    DWORD start = GetTickCount();
    const BOOL bAbortOnError = (DriverFeature & DF_ABORT_ON_ERROR) != 0;
    const DWORD timeout = bAbortOnError ? kTimeoutAbortOnError : kTimeoutDefault;
    DbgMessage("CheckPrinterStatus", "PSM_TIME_OUT = %d", (int)timeout);
    BOOL bErrorReported = FALSE;
    int rc = 0;

    const BOOL bUseSharedRecord = UseSharedRecord(WorkPrinter, IsPSMExist);

    SMCancelJobStruc statusRecord;
    SMCancelJobStruc *record = &statusRecord;
    SMPrinterInfo &info = record->PInfo;
    for (;;) {
        // 2./3. The printer's status.
        if (!ReadPrinterStatus(WorkPrinter, bUseSharedRecord, record))
            break;

        // 4, 5. Nothing to judge until the printer's port is known.
        if (info.Port[0] != '\0') {
            ReportUsbTonerLevel(info);
            pErrorInfo &status = info.status;
            KeepErrorCodes(&status);

            if (!bAbortOnError) {
                rc = 0;
                break;
            }
            if (ReportErrorState(status, timeout, &bErrorReported)) {
                rc = 0;
                break;
            }
        }

        // 6. The time-out.
        DWORD elapsed = TickDiff(GetTickCount(), start);
        DbgMessage("CheckPrinterStatus", "statustick = %d", (int)elapsed);
        if (elapsed > timeout) {
            rc = TimedOutResult(bAbortOnError, timeout);
            break;
        }
        // A job cancelled meanwhile (by the scheduler or in the monitor)
        // need not wait for the printer any longer.
        if (SleepUnlessCancelled(WAKE_MAIN, kStatusPollMs)) {
            DbgMessage("CheckPrinterStatus", "job cancelled, stop waiting");
            if (bErrorReported)
                WriteSchedulerLine(kStateErrorOff);
            rc = bAbortOnError ? 1 : 0;
            break;
        }
    }

    DbgMessage("CheckPrinterStatus", "CancelJob = %d", rc);
    DbgMessage("CheckPrinterStatus", "out");
    return rc;
}

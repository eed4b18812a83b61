// The accounting prompt: the status monitor's service shows the user a dialog
// for the account name (and password) of the printer's job accounting; the
// filter waits for the answers and hands them to the job header.
#include "status_monitor_library.h"
#include "wait_periods.h"
#include "accounting_prompt.h"
#include "debug_log.h"
#include "kv_types.h"
#include "slot_handover.h"
#include "cancel_flag.h"

#include <cstring>

namespace {

// An answer holds at most 28 characters; the rest of its 29-byte field is
// room for the terminating zero, which the service may leave out.
constexpr size_t kMaxAnswer = 28;

// Copies an answer field of the record into a 128-byte buffer of the
// caller, cut to kMaxAnswer characters.
void CopyAnswer(char *dst, const char *field, size_t fieldSize)
{
    size_t n = strnlen(field, fieldSize);
    if (n > kMaxAnswer)
        n = kMaxAnswer;
    memcpy(dst, field, n);
    dst[n] = '\0';
}

// FALSE only when the library can tell and says the service is not running.
BOOL IsMonitorRunning(void)
{
    return gStatusMonitor.IsPSMRunning ? (gStatusMonitor.IsPSMRunning() != 0) : TRUE;
}

void WipeRecord(SMMemDataEx *record)
{
    volatile BYTE *p = reinterpret_cast<volatile BYTE *>(record);
    for (size_t i = 0; i < sizeof(*record); ++i)
        p[i] = 0;
}

} // namespace

namespace {

// Why the prompt is not shown, or null when it is. Without the operation, or
// without a prompt type, nothing is asked; a printer that nobody can answer
// for is reported to the scheduler as a warning (*bWarn).
const char *WhyNoPrompt(const char *PrinterName, int type, const char *accid, const char *accpw, BOOL *bWarn)
{
    *bWarn = FALSE;
    if (!gStatusMonitor.ReadWriteMemoryEx)
        return "ReadWriteMemoryEx not found";
    if (type == 0)
        return "no accounting asked for";
    if (gCancelJob.load())
        return "the job is cancelled";
    if (!PrinterName || PrinterName[0] == '\0' || !accid || !accpw)
        return "no printer or no answer buffer";
    *bWarn = TRUE;
    if (!IsPrinterWatchedByMonitor(PrinterName))
        return "the printer is not in the status monitor's list";
    if (!IsMonitorRunning())
        return "the status monitor is not running";
    *bWarn = FALSE;
    return nullptr;
}

// Stores the record, asks for the dialog and reads the answers back until
// the user has given what the prompt type asks for, the job is cancelled
// (by the scheduler or in the monitor) or the service has gone away.
void AskAndWait(const char *PrinterName, int type, SMMemDataEx *record, char *accid, char *accpw)
{
    const int size = (int)sizeof(*record);
    gStatusMonitor.ReadWriteMemoryEx(1, 1, PrinterName, record, size);
    gStatusMonitor.ReadWriteMemoryEx(1, 8, PrinterName, record, size);

    for (;;) {
        memset(record, 0, sizeof(*record));
        gStatusMonitor.ReadWriteMemoryEx(0, 0, PrinterName, record, size);
        BOOL bHaveId = record->AccID[0] != '\0';
        BOOL bHavePwd = record->AccPwd[0] != '\0';

        if (type == 2 && bHaveId && bHavePwd) {
            CopyAnswer(accid, record->AccID, sizeof(record->AccID));
            CopyAnswer(accpw, record->AccPwd, sizeof(record->AccPwd));
            return;
        }
        if (type != 2 && bHaveId) {
            CopyAnswer(accid, record->AccID, sizeof(record->AccID));
            return;
        }

        if (SleepUnlessCancelled(WAKE_MAIN, kAnswerPollMs)) {
            DbgMessage("AccountingDlg", "job cancelled, no account");
            return;
        }
        if (!IsMonitorRunning()) {
            DbgMessage("AccountingDlg", "the status monitor is not running any more, no account");
            fprintf(stderr, "WARNING: No account: the status monitor is not running\n");
            fflush(stderr);
            return;
        }
    }
}

} // namespace

BOOL AccountingDlg(const char *PrinterName, int type, char *accid, char *accpw, int JobID)
{
    DbgMessage("AccountingDlg", "In");
    SMMemDataEx record;
    memset(&record, 0, sizeof(record));
    static_assert(sizeof(SMMemDataEx) == 10454);

    record.JobID = JobID;
    record.AccDialogType = (type == 2) ? 2 : 1;
    DbgMessage("AccountingDlg", "JobID = %d", record.JobID);
    DbgMessage("AccountingDlg", "AccDialogType = %d", record.AccDialogType);

    BOOL bWarn = FALSE;
    const char *skip = WhyNoPrompt(PrinterName, type, accid, accpw, &bWarn);
    if (skip) {
        // The job goes on without an account, as it does without the
        // library: the printer's own accounting decides what becomes of it.
        DbgMessage("AccountingDlg", "no prompt: %s", skip);
        if (bWarn) {
            fprintf(stderr, "WARNING: No account asked for: %s\n", skip);
            fflush(stderr);
        }
    } else {
        AskAndWait(PrinterName, type, &record, accid, accpw);
        WipeRecord(&record);
    }

    DbgMessage("AccountingDlg", "ID = %s", accid ? accid : "");
    DbgMessage("AccountingDlg", "Out. rc = %d", 1);
    return TRUE;
}

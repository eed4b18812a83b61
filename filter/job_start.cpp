// Job start, once per job at the first page: the queue's location, the job
// ticket written by the ticket tool, the capture file, the collation
// decision, the job header, the spool file, the PPD's JCL string and the
// number of page slots the free memory allows.
#include "page_accounting.h"
#include "sheet_plan.h"
#include "slot_budget.h"
#include "debug_log.h"
#include "job_info.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "pjl_job_header.h"
#include "printer_features.h"
#include "raster_options.h"
#include "shared_folder.h"
#include "spool_file.h"
#include "win_helpers.h"
#include "file_wipe.h"
#include "job_control.h"
#include "port_writer.h"
#include "cancel_flag.h"
#include "job_config.h"
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const char *const kTag = "StartJob";
const char kTicketTool[] = "/opt/Quorl/ATM";
const char kCaptureFolder[] = "/tmp/saveprn";

// The queue's printer-location, empty when it has none; a later destination
// of the same name overwrites an earlier one.
void LookupLocation(const char *queue, char *location, size_t size)
{
    cups_dest_t *dests = nullptr;
    int num_dests = cupsGetDests(&dests);
    DbgMessage(kTag, "num_dests = %d", num_dests);
    for (int i = 0; i < num_dests; ++i) {
        DbgMessage(kTag, "[%d]%s", i, dests[i].name ? dests[i].name : "");
        if (!dests[i].name || strcmp(dests[i].name, queue) != 0)
            continue;
        const char *value = cupsGetOption("printer-location", dests[i].num_options, dests[i].options);
        if (value && *value) {
            DbgMessage(kTag, "location = %s", value);
            CopyText(location, size, value);
        }
    }
    if (num_dests > 0)
        cupsFreeDests(num_dests, dests);
}

// Runs the ticket tool without a shell. Its input is /dev/null and its output
// goes to /dev/null, so nothing it prints reaches the printer stream or the
// scheduler. Its exit status does not matter.
void RunTicketTool(const char *jsonFile, const char *title)
{
    char *const toolArgv[] = {const_cast<char *>(kTicketTool), const_cast<char *>("-f"),
                              const_cast<char *>(jsonFile), const_cast<char *>("-n"),
                              const_cast<char *>(title), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The filter's threads keep SIGTERM blocked (one thread takes it); the
    // tool starts with no signal blocked and SIGTERM, SIGPIPE and SIGXFSZ at
    // their defaults, so the scheduler can stop it too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int rc = posix_spawn(&pid, kTicketTool, &actions, &attr, toolArgv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        DbgMessage(kTag, "ticket tool not started, error = %d", rc);
        return;
    }
    // Wait for the tool, or for a cancel of the job, which stops it.
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    for (bool bStopped = false; pidfd >= 0 && !bStopped;) {
        struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {CancelWakeFd(), POLLIN, 0}};
        const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
        if (poll(fds, count, -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        if (count == 2 && fds[1].revents != 0 && CancelWakeSaysCancelled()) {
            DbgMessage(kTag, "job cancelled, ticket tool stopped");
            kill(pid, SIGTERM);
            bStopped = true;
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The capture copy of the printer stream, only when the folder is a real
// folder of root or the filter's user (nobody else can switch the capture
// on). The file is made anew for the job, never through a link or over a file
// of somebody else, and only this user can read it.
FILE *OpenCaptureFile(const char *jobIdText)
{
    char idText[32];
    bool digits = jobIdText && *jobIdText && strspn(jobIdText, "0123456789") == strlen(jobIdText) &&
                  strlen(jobIdText) < sizeof(idText);
    if (digits)
        CopyText(idText, sizeof(idText), jobIdText);
    else
        snprintf(idText, sizeof(idText), "%d", atoi(jobIdText ? jobIdText : ""));
    char PathNamePRN[128];
    snprintf(PathNamePRN, sizeof(PathNamePRN), "%s/job%s.prn", kCaptureFolder, idText);
    struct stat st;
    if (lstat(kCaptureFolder, &st) != 0)
        return nullptr; // no folder: no capture, no message
    if (!SharedFolderUsable(kCaptureFolder)) {
        DbgMessage(kTag, "capture folder %s is not a folder of this user or root, no capture", kCaptureFolder);
        return nullptr;
    }
    int fd = SharedCreateForWriting(PathNamePRN);
    if (fd < 0) {
        int err = errno;
        DbgMessage(kTag, "capture file %s not opened, errno = %d, %s", PathNamePRN, err, strerror(err));
        return nullptr;
    }
    FILE *fp = fdopen(fd, "wb");
    if (!fp)
        close(fd);
    return fp;
}

// A job that needs its pages held back and has no spool file: nothing is
// sent, and the scheduler is told what to do.
void ReportNoSpoolFile(int err)
{
    fprintf(stderr,
            "ERROR: The spool file for duplex sheets or collated copies cannot be created in /tmp (%s); "
            "nothing was printed. Make room in /tmp or make it writable, then restart the job\n",
            strerror(err));
    DbgMessage(kTag, "no spool file, errno = %d: the job is not printed", err);
    FailJob();
}

} // namespace

uint64_t PageReferSize(const cups_page_header2_t *inheader)
{
    uint64_t referSize = (uint64_t)inheader->cupsWidth * inheader->cupsHeight * 2;
    if (IsTwoPlanePage(*inheader))
        referSize *= 2;
    return referSize;
}

int ComputeSlotCount(uint64_t referSize, uint64_t freeBytes)
{
    // A page without pixels needs no memory to speak of: one slot will do.
    uint64_t slots = referSize ? (freeBytes / 2) / referSize : 1;
    if (slots < 1)
        slots = 1;
    if (slots > MAX_PAGE_SLOTS)
        slots = MAX_PAGE_SLOTS;
    return (int)slots;
}

namespace {

// The job ticket: with a ticket tool, the filter makes the ticket file
// itself, empty and readable by its own user only, before the tool starts:
// the tool then writes into the filter's file. Were the path left free for
// the tool, another user could put a link there in the moment between, and
// a tool that opens the path plainly (as a shell redirection does) would
// write the ticket's secrets wherever the link leads. A stale ticket of an
// earlier job with the same name is removed first; anything else at the path
// (a link, a FIFO, a folder, another user's file, a second name of another
// file) stays, the tool is not run and the job goes without a ticket.
// `szJsonFile` gets the ticket's path, or "" without a ticket.
void MakeJobTicket(char *argv[], char *szJsonFile, size_t size)
{
    szJsonFile[0] = 0;
    char title[128];
    CopyText(title, sizeof(title), argv[3]);
    for (char *p = title; *p; ++p) {
        if (*p == '/')
            *p = '_';
    }
    if (snprintf(szJsonFile, size, "//tmp//%s_job%s.txt", title, argv[1]) >= (int)size)
        DbgMessage(kTag, "ticket path cut to %d characters", (int)size - 1);
    DbgMessage(kTag, "szJsonFile = %s", szJsonFile);
    char szAtmPar[128];
    snprintf(szAtmPar, sizeof(szAtmPar), "%s -f %s -n %s", kTicketTool, szJsonFile, argv[3]);
    DbgMessage(kTag, "szAtmPar = %s", szAtmPar);
    int ticketFd = SharedCreateForWriting(szJsonFile);
    if (ticketFd >= 0) {
        close(ticketFd);
        RunTicketTool(szJsonFile, argv[3]);
    } else {
        int err = errno;
        DbgMessage(kTag, "ticket file %s cannot be made, errno = %d, %s", szJsonFile, err, strerror(err));
        fputs("ERROR: The job ticket path is held by a file that is not the filter's; the job is sent "
              "without a ticket\n",
              stderr);
        szJsonFile[0] = 0;
    }
}

// The ticket holds the authorization code and the account password and lies
// in a folder everyone can read: once its values are in the header it is
// wiped and removed. Only a regular file of this user or root is wiped;
// anything else the tool left there is not touched.
void WipeJobTicket(const char *szJsonFile)
{
    if (!szJsonFile[0])
        return;
    int ticketFd = SharedOpen(szJsonFile, O_WRONLY);
    if (ticketFd >= 0) {
        if (!CleanOpenFile(ticketFd))
            DbgMessage(kTag, "wipe of %s failed", szJsonFile);
        close(ticketFd);
        DeleteFile(szJsonFile);
    } else if (errno != ENOENT) {
        int err = errno;
        DbgMessage(kTag, "ticket %s not wiped, errno = %d, %s", szJsonFile, err, strerror(err));
    }
}

// The PPD's JCL begin string, opened by one ESC: a string that already
// begins with it (as a *JCLBegin does once decoded) is written as it is, one
// without gets it in front. It is closed by a line end: a string without one
// at its end gets an LF, else its last PJL command would run into the first
// page block and the printer would read the block's first bytes as part of
// that command. Every byte goes through WritePort, so the capture copy holds
// what the printer gets. Returns the bytes written, counted for the
// trailer's alignment.
DWORD WriteJclBegin(const ppd_file_t *ppd, JobShared *shared)
{
    DWORD written = 0;
    if (!ppd || !ppd->jcl_begin)
        return 0;
    size_t len = strlen(ppd->jcl_begin);
    DbgMessage(kTag, "jcl_begin = %s, len = %d", ppd->jcl_begin, (int)len);
    static const char kEsc[] = "\033";
    static const char kLineEnd[] = "\n";
    if (ppd->jcl_begin[0] != kEsc[0])
        written += (DWORD)WritePort(kEsc, 1, 1, shared);
    written += (DWORD)WritePort(ppd->jcl_begin, 1, len, shared);
    if (len == 0 || ppd->jcl_begin[len - 1] != kLineEnd[0])
        written += (DWORD)WritePort(kLineEnd, 1, 1, shared);
    return written;
}

// The page slots the free memory allows, or fewer when the installation
// holds the filter to fewer pages in flight.
void SetPageSlots(const cups_page_header2_t *inheader, const FilterSettings &settings, JobShared *shared)
{
    uint64_t referSize = PageReferSize(inheader);
    DbgMessage(kTag, "referSize = %d", (int)(DWORD)referSize);
    DbgMessage(kTag, "getTotalSystemMemory = %d", (int)getTotalSystemMemory());
    uint64_t freeBytes = getTotalSystemMemory();
    uint64_t slots = referSize ? (freeBytes / 2) / referSize : 1;
    DbgMessage(kTag, "gMAX_THREAD = %d", (int)(slots > 0x7FFFFFFF ? 0x7FFFFFFF : slots));
    int maxThread = ComputeSlotCount(referSize, freeBytes);
    if (settings.PageSlots > 0 && settings.PageSlots < maxThread) {
        DbgMessage(kTag, "PageSlots = %d", settings.PageSlots);
        maxThread = settings.PageSlots;
    }
    shared->maxThread = maxThread;
    DbgMessage(kTag, "gMAX_THREAD = %d", shared->maxThread.load());
}

// 4. Copies and collation, decided once for the job from the job's options
// and the first page's header. The copies are kept within what the
// scheduler itself allows a job (1 to its default MaxCopies): collated
// copies are sent one by one, and 2^32-1 of them would never end, while 0
// would ask the printer for no copy at all.
CopyPlan DecideCopies(cups_page_header2_t *inheader, DWORD DriverFeature, const BYTE *feature, BOOL bCollate,
                      SheetRequest *sheets, BOOL *bDriverDoCollate, unsigned *nCopies)
{
    const unsigned copies = JobCopies(inheader->NumCopies);
    if (copies != inheader->NumCopies) {
        DbgMessage(kTag, "NumCopies %u out of range 1..%u, using %u", inheader->NumCopies, kMaxJobCopies, copies);
        inheader->NumCopies = copies;
    }
    *sheets = SheetRequestOf(*inheader, DriverFeature, feature, bCollate);
    CopyPlan copyPlan = PlanCopies(*sheets);
    *bDriverDoCollate = copyPlan.bDriverDoCollate;
    DbgMessage(kTag, "bDriverDoCollate = %d", *bDriverDoCollate);
    *nCopies = inheader->NumCopies;
    return copyPlan;
}

// 7. The sheets follow the duplex the job header told the printer (a ticket
// may have changed it): the spool file is kept when the plan needs it and
// removed when it does not. FALSE when the plan needs a spool file the job
// could not make (the user is told): then nothing may be sent.
BOOL PlanSheetsAsHeaderSaid(const cups_page_header2_t &inheader, SheetRequest *sheets, BOOL bSpool, int spoolErr,
                            JobShared *shared)
{
    sheets->bDuplex = HeaderNumber(inheader.Duplex) ? TRUE : FALSE;
    sheets->bTumble = HeaderNumber(inheader.Tumble) ? TRUE : FALSE;
    CopyPlan copyPlan = PlanCopies(*sheets);
    if (copyPlan.bNeedsSpool && !bSpool) {
        ReportNoSpoolFile(spoolErr);
        return FALSE;
    }
    if (!copyPlan.bNeedsSpool && bSpool)
        SpoolRemove(shared);
    PageAccountingStart(copyPlan.printerCopies);
    return TRUE;
}

} // namespace

DWORD StartJob(cups_page_header2_t *inheader, char *argv[], BOOL *bDriverDoCollate, ppd_file_t *ppd,
               BOOL bCollate, int numUP, unsigned *nCopies, const BYTE *feature, DWORD DriverFeature,
               const char *DriverVersion, const char *AccountName, const char *AccountPwd,
               const char *PrinterPortName, SheetRequest *sheets, BOOL *bCannotPrint, JobConfig *config,
               JobShared *shared)
{
    DWORD written = 0;
    char PrinterLocation[260] = "";
    char szJsonFile[128] = "";

    // 1. The queue's location.
    LookupLocation(argv[0], PrinterLocation, sizeof(PrinterLocation));

    // 2. The job ticket.
    if ((DriverFeature & DF_TICKET_FILE) && !(DriverFeature & DF_TREDIX))
        MakeJobTicket(argv, szJsonFile, sizeof(szJsonFile));

    // 3. Capture file.
    shared->stdoutPRN = OpenCaptureFile(argv[1]);

    // 4. Copies and collation.
    CopyPlan copyPlan = DecideCopies(inheader, DriverFeature, feature, bCollate, sheets, bDriverDoCollate, nCopies);

    // 5. The spool file, made before the job header whenever the job may
    // need it (its own duplex or collated copies, or a ticket that may ask
    // for duplex): a job that needs it and cannot have it would print every
    // duplex sheet's sides swapped or lose its copies, so it fails before
    // anything is sent.
    BOOL bSpool = FALSE;
    int spoolErr = 0;
    if (copyPlan.bNeedsSpool || szJsonFile[0]) {
        bSpool = SpoolCreate(shared, argv[1]);
        spoolErr = bSpool ? 0 : errno;
        if (!bSpool && copyPlan.bNeedsSpool) {
            ReportNoSpoolFile(spoolErr);
            *bCannotPrint = TRUE;
            return written;
        }
    }

    // 6. Job header.
    if (DriverFeature & DF_TREDIX) {
        PJL_WriteStartJobCmd_Tredix(inheader, numUP, argv[0], argv[2], argv[3], argv[4], *bDriverDoCollate,
                                    PrinterLocation, feature, DriverFeature, DriverVersion, AccountName, AccountPwd,
                                    PrinterPortName, config, shared);
    } else {
        PJL_WriteStartJobCmd(inheader, numUP, argv[0], argv[2], argv[3], szJsonFile, *bDriverDoCollate, feature,
                             DriverFeature, DriverVersion, AccountName, AccountPwd, PrinterPortName, config,
                             shared);
    }
    WipeJobTicket(szJsonFile);

    // 7. The job's duplex as the header told the printer.
    if (!PlanSheetsAsHeaderSaid(*inheader, sheets, bSpool, spoolErr, shared)) {
        *bCannotPrint = TRUE;
        return written;
    }

    // 8. The PPD's JCL begin string.
    written += WriteJclBegin(ppd, shared);

    // 9. Page slots that the free memory allows.
    SetPageSlots(inheader, config->settings, shared);

    return written;
}

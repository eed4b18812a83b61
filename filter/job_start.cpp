// Job start, once per job at the first page: the queue's location, the job
// ticket written by the ticket tool, the capture file, the collation
// decision, the job header, the spool file, the PPD's JCL string and the
// number of page slots the free memory allows.
#include "slot_budget.h"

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
// The scheduler's default limit of copies per job (MaxCopies).
constexpr unsigned kMaxCopies = 9999;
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
        snprintf(idText, sizeof(idText), "%d", gJobID);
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

DWORD StartJob(cups_page_header2_t *inheader, char *argv[], BOOL *bDriverDoCollate, ppd_file_t *ppd,
               BOOL bCollate, int numUP, unsigned *nCopies, const BYTE *feature, DWORD DriverFeature,
               const char *DriverVersion, const char *AccountName, const char *AccountPwd,
               const char *PrinterPortName)
{
    DWORD written = 0;
    char PrinterLocation[260] = "";
    char szJsonFile[128] = "";

    // 1. The queue's location.
    LookupLocation(argv[0], PrinterLocation, sizeof(PrinterLocation));

    // 2. The job ticket.
    if ((DriverFeature & DF_TICKET_FILE) && !(DriverFeature & DF_TREDIX)) {
        char title[128];
        CopyText(title, sizeof(title), argv[3]);
        for (char *p = title; *p; ++p) {
            if (*p == '/')
                *p = '_';
        }
        if (snprintf(szJsonFile, sizeof(szJsonFile), "//tmp//%s_job%s.txt", title, argv[1]) >=
            (int)sizeof(szJsonFile))
            DbgMessage(kTag, "ticket path cut to %d characters", (int)sizeof(szJsonFile) - 1);
        DbgMessage(kTag, "szJsonFile = %s", szJsonFile);
        char szAtmPar[128];
        snprintf(szAtmPar, sizeof(szAtmPar), "%s -f %s -n %s", kTicketTool, szJsonFile, argv[3]);
        DbgMessage(kTag, "szAtmPar = %s", szAtmPar);
        // A stale ticket of an earlier job with the same name must not stand
        // in for the one the tool is about to write. Anything else at the
        // path (a link, a FIFO, a folder, another user's file) could catch
        // the ticket's secrets: then the tool is not run and the job goes
        // without a ticket.
        if (SharedPathClear(szJsonFile)) {
            RunTicketTool(szJsonFile, argv[3]);
        } else {
            int err = errno;
            DbgMessage(kTag, "ticket path %s is held by a file that cannot be cleared, errno = %d, %s", szJsonFile,
                       err, strerror(err));
            fputs("ERROR: The job ticket path is held by a file that is not the filter's; the job is sent "
                  "without a ticket\n",
                  stderr);
            szJsonFile[0] = 0;
        }
    }

    // 3. Capture file.
    stdoutPRN = OpenCaptureFile(argv[1]);

    // 4. Collation. The copies of the raster header are kept within what the
    // scheduler itself allows a job (1 to its default MaxCopies): collated
    // copies are replayed one by one, and 2^32-1 of them would never end,
    // while 0 would ask the printer for no copy at all.
    if (inheader->NumCopies < 1 || inheader->NumCopies > kMaxCopies) {
        unsigned kept = inheader->NumCopies < 1 ? 1 : kMaxCopies;
        DbgMessage(kTag, "NumCopies %u out of range 1..%u, using %u", inheader->NumCopies, kMaxCopies, kept);
        inheader->NumCopies = kept;
    }
    if (bCollate == 1 && inheader->NumCopies > 1)
        *bDriverDoCollate = 1;
    DbgMessage(kTag, "bDriverDoCollate = %d", *bDriverDoCollate);
    *nCopies = inheader->NumCopies;

    // 5. Job header.
    if (DriverFeature & DF_TREDIX) {
        PJL_WriteStartJobCmd_Tredix(inheader, numUP, argv[0], argv[2], argv[3], argv[4], *bDriverDoCollate,
                                    PrinterLocation, feature, DriverFeature, DriverVersion, AccountName, AccountPwd,
                                    PrinterPortName);
    } else {
        PJL_WriteStartJobCmd(inheader, numUP, argv[0], argv[2], argv[3], szJsonFile, *bDriverDoCollate, feature,
                             DriverFeature, DriverVersion, AccountName, AccountPwd, PrinterPortName);
    }
    // The ticket holds the authorization code and the account password and
    // lies in a folder everyone can read: once its values are in the header
    // it is wiped and removed. Only a regular file of this user or root is
    // wiped; anything else the tool left there is not touched.
    int ticketFd = szJsonFile[0] ? SharedOpen(szJsonFile, O_WRONLY) : -1;
    if (ticketFd >= 0) {
        if (!CleanOpenFile(ticketFd))
            DbgMessage(kTag, "wipe of %s failed", szJsonFile);
        close(ticketFd);
        DeleteFile(szJsonFile);
    }

    // 6. Spool file for duplex ordering and driver collation.
    if (HeaderNumber(inheader->Duplex) != 0 || *bDriverDoCollate == 1) {
        if (!SpoolCreate(argv[1])) {
            // The job goes on in raster order, but without its sheet order
            // and its collated copies it is not the job that was asked for.
            fputs("ERROR: No spool file can be created in /tmp: the job prints without its duplex sheet order "
                  "and collated copies; make /tmp writable and print it again\n",
                  stderr);
            FailJob();
            DbgMessage(kTag, "no spool file: pages go to the printer in raster order");
        }
    }

    // 7. The PPD's JCL begin string, opened by one ESC: a string that
    // already begins with it (as a *JCLBegin does once decoded) is written
    // as it is, one without gets it in front. Every byte goes through
    // WritePort, so the capture copy holds what the printer gets, and every
    // byte is counted for the trailer's alignment.
    if (ppd && ppd->jcl_begin) {
        size_t len = strlen(ppd->jcl_begin);
        DbgMessage(kTag, "jcl_begin = %s, len = %d", ppd->jcl_begin, (int)len);
        static const char kEsc[] = "\033";
        if (ppd->jcl_begin[0] != kEsc[0])
            written += (DWORD)WritePort(kEsc, 1, 1, gPrinterStream);
        written += (DWORD)WritePort(ppd->jcl_begin, 1, len, gPrinterStream);
    }

    // 8. Page slots that the free memory allows.
    uint64_t referSize = PageReferSize(inheader);
    DbgMessage(kTag, "referSize = %d", (int)(DWORD)referSize);
    DbgMessage(kTag, "getTotalSystemMemory = %d", (int)getTotalSystemMemory());
    uint64_t freeBytes = getTotalSystemMemory();
    uint64_t slots = referSize ? (freeBytes / 2) / referSize : 1;
    DbgMessage(kTag, "gMAX_THREAD = %d", (int)(slots > 0x7FFFFFFF ? 0x7FFFFFFF : slots));
    int maxThread = ComputeSlotCount(referSize, freeBytes);
    // The installation may hold the filter to fewer pages in flight.
    if (gSettings.PageSlots > 0 && gSettings.PageSlots < maxThread) {
        DbgMessage(kTag, "PageSlots = %d", gSettings.PageSlots);
        maxThread = gSettings.PageSlots;
    }
    gMAX_THREAD = maxThread;
    DbgMessage(kTag, "gMAX_THREAD = %d", gMAX_THREAD.load());

    return written;
}

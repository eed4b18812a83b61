// Filter entry and job setup: everything between the start of the process and
// the first raster page header. Checks the arguments, opens the raster and the
// PPD, reads the driver's PPD attributes and the job options, prepares the
// page slots, looks the queue up among the scheduler's destinations, starts
// the output thread, loads the status-monitor library, obtains the printer's
// capability bytes, announces the toner marker and starts the status thread.
#include "capability_cache.h"
#include "debug_log.h"
#include "installed_options.h"
#include "job_control.h"
#include "job_info.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "output_thread.h"
#include "page_geometry.h"
#include "paper_table.h"
#include "pjl_text.h"
#include "printer_features.h"
#include "raster_input.h"
#include "scheduler_queries.h"
#include "settings.h"
#include "slot_handover.h"
#include "status_monitor.h"
#include "win_helpers.h"
#include "controller_profile.h"
#include "status_monitor_library.h"
#include "cancel_flag.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

const char kSeparator[] = "---------------------------------------------";

// The PPD attribute's value, or null when the PPD or the attribute is missing.
const char *PpdValue(ppd_file_t *ppd, const char *name)
{
    if (!ppd)
        return nullptr;
    ppd_attr_t *attr = ppdFindAttr(ppd, name, nullptr);
    return (attr && attr->value) ? attr->value : nullptr;
}

// The feature word is a decimal number. A value that is not one (a sign, no
// digits, more than 32 bits) would switch on arbitrary features, so it gives
// 0 with a log line; trailing text after the digits is ignored and logged.
DWORD ParseDriverFeature(const char *text)
{
    if (!text)
        return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    uint64_t value = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (uint64_t)(*p - '0');
        if (value > 0xFFFFFFFFull)
            break;
        ++p;
    }
    if (p == digits || value > 0xFFFFFFFFull) {
        DbgMessage("main", "DriverFeature \"%s\" is not a decimal number below 2^32, using 0", text);
        return 0;
    }
    if (*p != '\0')
        DbgMessage("main", "DriverFeature \"%s\": text after the number ignored", text);
    return (DWORD)value;
}

void LogBits(const BitLabel *labels, size_t count, DWORD word)
{
    for (size_t i = 0; i < count; ++i)
        DbgMessage("main", labels[i].label, (word & labels[i].bit) ? 1 : 0);
}

// Destination lookup: the queue's device URI, and whether it names the
// file-saving backend (the status monitor is then not used).
void LookupDestination(JobState *job, const char *queue)
{
    cups_dest_t *dests = nullptr;
    int num_dests = cupsGetDests(&dests);
    for (int i = 0; i < num_dests; ++i) {
        DbgMessage("main", "======Printer Name(%s)======", dests[i].name ? dests[i].name : "");
        if (!dests[i].name || strcmp(dests[i].name, queue) != 0)
            continue;
        for (int k = 0; k < dests[i].num_options; ++k) {
            const cups_option_t &opt = dests[i].options[k];
            if (!opt.name || strcmp(opt.name, "device-uri") != 0)
                continue;
            const char *value = opt.value ? opt.value : "";
            // A URI may carry a user name and password: the log gets it without.
            char shown[260];
            StripUriCredentials(shown, sizeof(shown), value);
            DbgMessage("main", "device-uri = %s", shown);
            CopyText(job->PrinterPortName, sizeof(job->PrinterPortName), value);
            if (strstr(value, "SaveFileBackend")) {
                DbgMessage("main", "IgnorePSM");
                job->IgnorePSM = 2;
                break;
            }
        }
    }
    if (num_dests > 0)
        cupsFreeDests(num_dests, dests);
    if (job->DriverFeature & DF_NO_STATUS_MONITOR) {
        DbgMessage("main", "IgnorePSM");
        job->IgnorePSM = 1;
    }
}

// The capability bytes: asked of the printer when the status monitor is used,
// else (or when the question fails) read from the cache file, else taken from
// the installable options of the queue's PPD.
void ObtainCapability(JobState *job, const char *queue)
{
    int status = -1;
    if (job->IgnorePSM == 0 && gStatusMonitor.SendPrinterControl) {
        status = gStatusMonitor.SendPrinterControl(&job->WorkPrinter, PRINT_QUERY_CAPABILITY, &job->PrnCapInfo,
                                                   (int)sizeof(job->PrnCapInfo));
        DbgMessage("main", "Feature = %0x, %0x", job->PrnCapInfo.Feature[0], job->PrnCapInfo.Feature[1]);
    }
    BuildCapFileName(job->CapFileName, sizeof(job->CapFileName), queue, job->IgnorePSM);
    int err;
    if (status == 0) {
        err = WriteCapabilityCache(job->CapFileName, &job->PrnCapInfo);
        if (!err)
            DbgMessage("main", "write Feature = %0x, %0x", job->PrnCapInfo.Feature[0], job->PrnCapInfo.Feature[1]);
    } else {
        err = ReadCapabilityCache(job->CapFileName, &job->PrnCapInfo);
        if (!err)
            DbgMessage("main", "read Feature = %0x, %0x", job->PrnCapInfo.Feature[0], job->PrnCapInfo.Feature[1]);
    }
    if (err)
        DbgMessage("main", "fopen fail! errno = %d", err);
    // Neither the printer nor a cache file told what the printer can do: the
    // administrator's installable options in the PPD do.
    if (status != 0 && err)
        CapabilityFromInstalledOptions(job->ppd, &job->PrnCapInfo);
}

// The toner marker, at the level "unknown" (-1): nothing has asked the
// printer yet. The status check reports the real level once the status
// monitor reads one.
void AnnounceMarker(void)
{
    // One write per line so that no other output can split a line.
    static const char *const lines[] = {
        "ATTR: marker-types=toner\n",       "ATTR: marker-names=toner\n",
        "ATTR: marker-colors=#000000\n",    "ATTR: marker-high-levels=100\n",
        "ATTR: marker-levels=-1\n",         "ATTR: marker-low-levels=0\n",
        "ATTR: marker-message='Printer Info'\n",
    };
    for (const char *line : lines) {
        fputs(line, stderr);
        fflush(stderr);
    }
}

} // namespace

namespace {

// The raster stream, the PPD and the paper sizes it offers.
void OpenRasterAndPpd(JobState *job)
{
    BOOL bHadData = FALSE;
    job->inras = OpenRasterInput(job->fd, &bHadData);
    if (!job->inras) {
        DbgMessage("main", "the input holds no CUPS raster stream");
        // Empty input is a job without pages; data of another kind is a job
        // that cannot print (the queue's filter chain gives the filter
        // something else than raster).
        if (bHadData && !gCancelJob.load()) {
            fputs("ERROR: The print data is not a CUPS raster stream: check that the queue was made with this "
                  "driver's PPD\n",
                  stderr);
            FailJob();
        }
    }
    const char *ppdPath = getenv("PPD");
    job->ppd = (ppdPath && *ppdPath) ? ppdOpenFile(ppdPath) : nullptr;
    if (!job->ppd)
        DbgMessage("main", "no PPD file (%s)", ppdPath ? ppdPath : "PPD not set");
    BuildPaperList(job->ppd, &job->config);
}

// The PPD's driver attributes: the largest paper, the driver version, the
// status tool and the feature word.
void ReadDriverAttributes(JobState *job)
{
    const char *value = PpdValue(job->ppd, "MaxMediaWidth");
    if (value)
        job->MaxMediaWidth = (float)atof(value);
    DbgMessage("main", "MaxMediaWidth = %f", job->MaxMediaWidth);
    value = PpdValue(job->ppd, "MaxMediaHeight");
    if (value)
        job->MaxMediaHeight = (float)atof(value);
    DbgMessage("main", "MaxMediaHeight = %f", job->MaxMediaHeight);
    if (!(job->MaxMediaWidth > (float)kMarginPoints && job->MaxMediaHeight > (float)kMarginPoints)) {
        // A limit at or below the margins would make every page empty.
        DbgMessage("main", "maximum media size %f x %f unusable, using 595 x 842", job->MaxMediaWidth,
                   job->MaxMediaHeight);
        job->MaxMediaWidth = 595;
        job->MaxMediaHeight = 842;
    }
    // Every raster header of the job is checked against this paper.
    job->config.queuePaper = {job->MaxMediaWidth, job->MaxMediaHeight};
    CopyText(job->DriverVersion, sizeof(job->DriverVersion), PpdValue(job->ppd, "DriverVersion"));
    DbgMessage("main", "DriverVersion = %s", job->DriverVersion);
    CopyText(job->Toolfd, sizeof(job->Toolfd), PpdValue(job->ppd, "Toolfd"));
    DbgMessage("main", "Toolfd = %s", job->Toolfd);
    job->DriverFeature = ParseDriverFeature(PpdValue(job->ppd, "DriverFeature"));

    // The feature word, bit by bit.
    DbgMessage("main", "%s", kSeparator);
    DbgMessage("main", "DriverFeature = %08x", job->DriverFeature);
    LogBits(kDriverFeatureLabels, sizeof(kDriverFeatureLabels) / sizeof(kDriverFeatureLabels[0]),
            job->DriverFeature);
    DbgMessage("main", "%s", kSeparator);
}

// The job's options; number-up and Collate are kept, and the PPD is marked
// with its defaults, then with the job's options.
void ReadJobOptions(JobState *job, char *argv[])
{
    job->num_options = cupsParseOptions(argv[5], 0, &job->options);
    DbgMessage("main", "num_options = %d", job->num_options);
    for (int i = 0; i < job->num_options; ++i)
        DbgMessage("main", "option(%d): %s = %s", i, job->options[i].name, job->options[i].value);

    // number-up and Collate.
    for (int i = 0; i < job->num_options; ++i) {
        const cups_option_t &opt = job->options[i];
        if (!strcasecmp(opt.name, "number-up"))
            job->numUP = (int)str2Int(opt.value);
        else if (!strcasecmp(opt.name, "Collate") && !strcasecmp(opt.value, "true"))
            job->bCollate = 1;
    }
    DbgMessage("main", "numUP = %d", job->numUP);
    DbgMessage("main", "bCollate = %d", job->bCollate);

    // Mark the PPD's defaults, then the job's options.
    if (job->ppd) {
        ppdMarkDefaults(job->ppd);
        cupsMarkOptions(job->ppd, job->num_options, job->options);
    }
}

// The output thread. Without it no page could leave: the job ends at the
// first page with the cancel trailer.
void StartOutputThread(JobState *job)
{
    DbgMessage("main", "gJobID = %d", job->nJobID);
    if (pthread_create(&job->jbig_id, nullptr, JbigThread, &job->shared) == 0) {
        job->bJbigThread = TRUE;
    } else {
        // Without the output thread no page could leave: end the job at the
        // first page with the cancel trailer.
        fputs("ERROR: Unable to start the output thread\n", stderr);
        gCancelJob = 1;
        FailJob();
    }
}

// The status-monitor library, the queue's printer in its list, whether its
// service runs, and the job announced to it.
void ConnectStatusMonitor(JobState *job, char *argv[])
{
    LoadStatusMonitor(job->myPrinters, &job->printerNumber, &job->SelectPrnter, argv[0], job->Toolfd);
    DbgMessage("main", "SelectPrnter = %d", job->SelectPrnter);
    memset(&job->WorkPrinter, 0, sizeof(job->WorkPrinter));
    if (job->SelectPrnter >= 0 && job->SelectPrnter < 70) {
        job->WorkPrinter = job->myPrinters[job->SelectPrnter];
    } else {
        // No entry of the library's list has the queue's name: the calls that
        // take the printer get a record with the queue name and device URI.
        CopyText(job->WorkPrinter.PrinterName, sizeof(job->WorkPrinter.PrinterName), argv[0]);
        CopyText(job->WorkPrinter.PortName, sizeof(job->WorkPrinter.PortName), job->PrinterPortName);
    }

    // Is the status-monitor service running?
    if (gStatusMonitor.IsPSMRunning) {
        job->IsPSM_Exist = gStatusMonitor.IsPSMRunning();
        DbgMessage("main", "IsPSM_Exist = %d", job->IsPSM_Exist);
    }

    // Announce the job to the monitor.
    if (job->IgnorePSM == 0)
        StatusMonitorEnable(argv[0], job->nJobID);
}

// Capability bytes: from the printer, else from the cache file, else from
// the PPD's installable options; logged bit by bit.
void SettleCapability(JobState *job, char *argv[])
{
    ObtainCapability(job, argv[0]);

    // Second-generation A3 engines always take the IMPR command.
    if (ControllerProfileOf(job->DriverFeature).bA3TakesImpr && (job->DriverFeature & DF_A3)) {
        job->PrnCapInfo.Feature[0] |= CAP0_IMPR;
        DbgMessage("main", "Setting IMPR");
    }

    if (job->IgnorePSM == 2)
        DbgMessage("main", "Feature = %0x, %0x", job->PrnCapInfo.Feature[0], job->PrnCapInfo.Feature[1]);

    // The capability bits.
    DbgMessage("main", "%s", kSeparator);
    LogBits(kCapability0Labels, sizeof(kCapability0Labels) / sizeof(kCapability0Labels[0]),
            job->PrnCapInfo.Feature[0]);
    LogBits(kCapability1Labels, sizeof(kCapability1Labels) / sizeof(kCapability1Labels[0]),
            job->PrnCapInfo.Feature[1]);
    DbgMessage("main", "%s", kSeparator);
    WarnUnavailableChoices(job->ppd, job->PrnCapInfo.Feature, gStatusMonitor.ReadWriteMemoryEx ? TRUE : FALSE);
}

// The status thread, when the job watches the printer.
void StartStatusThread(JobState *job, char *argv[])
{
    if (job->IgnorePSM == 0) {
        job->statusArgs.PrinterName = argv[0];
        job->statusArgs.stop = &job->shared.jbigThreadExit;
        if (pthread_create(&job->status_id, nullptr, StatusProcThread, &job->statusArgs) == 0)
            job->bStatusThread = TRUE;
        else
            DbgMessage("main", "status thread not started, errno = %d", errno);
    }
}

// 1. Clock and clean state: the job's values before anything is read.
void ResetJobState(JobState *job, int argc, char *argv[])
{
    job->jobtick = GetTickCount();
    job->argc = argc;
    job->argv = argv;
    job->fd = 0;
    job->SelectPrnter = -1;
    job->MaxMediaWidth = 595;
    job->MaxMediaHeight = 842;
    job->numUP = 1;
    // A failure of an earlier job in this process is not this job's; a
    // SIGTERM that came already stays in force.
    int earlierFailure = JOB_OUTCOME_FAILED;
    gJobOutcome.compare_exchange_strong(earlierFailure, JOB_OUTCOME_PRINTED);
}

// 2.-4. The arguments and the input: FALSE when the filter was called
// wrongly or the print file cannot be opened (the job ends with status 1).
BOOL OpenJobInput(JobState *job, int argc, char *argv[])
{
    // 2. Working directory, only logged.
    char exePath[128];
    if (!getcwd(exePath, sizeof(exePath)))
        exePath[0] = '\0';
    DbgMessage("getFilePath", "Current working dir: %s", exePath);

    // 3. Argument count.
    if (argc != 6 && argc != 7) {
        fputs("Usage: rastertopwg2 JOB_ID USERNAME DOC_TITLE COPIES OPTIONS [FILENAME]\n", stdout);
        fflush(stdout);
        return FALSE;
    }

    // 4. Input file, or standard input.
    if (argc == 7) {
        job->fd = open(argv[6], O_RDONLY | O_CLOEXEC);
        if (job->fd < 0) {
            perror("ERROR: Unable to open print file");
            return FALSE;
        }
    }
    return TRUE;
}

// 12.-14. The job stream's counters and flags, whether the job was pending
// when the filter started, and the ring of page slots, complete before the
// output thread starts.
void PrepareJobStream(JobState *job, char *argv[])
{
    // 12. Job-wide counters and flags.
    job->page = 0;
    job->FlushPage = 0;
    job->shared.count_bytes = 0;
    job->shared.saveToFile = 0;
    job->shared.outputSize = 0;
    job->shared.jbigThreadExit = 0;
    // A cancel that arrived (SIGTERM) before this point stays in force.

    // 13. Was the job pending when the filter started?
    job->JobPending = IsJobPending(argv[0], job->nJobID);

    // 14. The ring of page slots, complete before the output thread starts.
    job->shared.ring = new JobInfo[MAX_PAGE_SLOTS]();
    for (int i = 0; i < MAX_PAGE_SLOTS; ++i)
        SlotInit(&job->shared.ring[i], (DWORD)i);
}

} // namespace

int JobSetup(JobState *job, int argc, char *argv[])
{
    // 1.-4. Clean state, the arguments and the input.
    ResetJobState(job, argc, argv);
    if (!OpenJobInput(job, argc, argv))
        return 1;

    // 5. Job id and the arguments.
    job->nJobID = atoi(argv[1]);
    SetDebugLogJob(job->nJobID);
    DbgMessage("main", "argc = %d, %ld", argc, (long)time(nullptr));
    for (int i = 0; i < argc; ++i)
        DbgMessage("main", "argv[%d] = %s", i, argv[i]);
    CopyText(job->jobID, sizeof(job->jobID), argv[1]);
    LogTime(job->jobID, "filter in");
    LoadFilterSettingsFromEnvironment(&job->config.settings);

    // 6. Raster stream, PPD and the paper sizes it offers.
    OpenRasterAndPpd(job);

    // 7./8. Driver attributes of the PPD; the feature word, bit by bit.
    ReadDriverAttributes(job);

    // 9.-11. Job options, number-up and Collate; the PPD marked.
    ReadJobOptions(job, argv);

    // 12.-14. Counters, the pending state and the ring of page slots.
    PrepareJobStream(job, argv);

    // 15. Destination lookup.
    LogTime(job->jobID, "check printer list");
    LookupDestination(job, argv[0]);

    // 16. Output thread.
    StartOutputThread(job);

    // 17.-19. Status-monitor library, the queue's printer in its list, the
    // job announced.
    ConnectStatusMonitor(job, argv);

    // 20.-23. Capability bytes.
    SettleCapability(job, argv);

    // 24. The toner marker.
    AnnounceMarker();

    // 25. Status thread.
    StartStatusThread(job, argv);

    // 26. On to the page loop.
    LogTime(job->jobID, "start page data");
    return -1;
}

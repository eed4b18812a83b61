// The job's flow: the job's state, its setup, the job start at the first
// page and the page loop.
#pragma once

#include <pthread.h>
#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/raster.h>

#include "job_config.h"
#include "job_info.h"
#include "job_shared.h"
#include "kv_types.h"
#include "printer_features.h"
#include "sheet_plan.h"
#include "status_monitor.h"

// Job control
// The job's state: the values the filter's main routine holds for the job.
struct JobState {
    int argc;
    char **argv;
    int fd;
    cups_raster_t *inras;
    ppd_file_t *ppd;
    char jobID[260];
    int nJobID; // the job's number, read from jobID (the scheduler's argv[1])
    float MaxMediaWidth;
    float MaxMediaHeight;
    char DriverVersion[128];
    char Toolfd[128];
    DWORD DriverFeature;
    int num_options;
    cups_option_t *options;
    int numUP;
    BOOL bCollate;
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
    pthread_t jbig_id;
    pthread_t status_id;
    BOOL bJbigThread;
    BOOL bStatusThread;
    StatusThreadArgs statusArgs; // the status thread's, until it is joined
    DWORD jobtick;
    // What the job decides once (settings, the queue's papers, resolution,
    // reference page, sheet plan); the page slots point to it.
    JobConfig config;
    // What the job's threads share (the slot ring, the job stream, the spool
    // file); the output thread gets a pointer to it.
    JobShared shared;
    // The page loop's reference page: on the A3 engine the page before this
    // one, on the other printers the job's first page (the threads read that
    // one from config.referencePage). Main thread only.
    cups_page_header2_t ginheader_bak;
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
// where one is needed): then nothing may be sent. The job header sets the
// job's resolution in *config. What it writes goes to the job's stream
// (`shared`), where it also sets the ring's size and makes the spool file
// and the capture file.
DWORD StartJob(cups_page_header2_t *inheader, char *argv[], BOOL *bDriverDoCollate, ppd_file_t *ppd,
               BOOL bCollate, int numUP, unsigned *nCopies, const BYTE *feature, DWORD DriverFeature,
               const char *DriverVersion, const char *AccountName, const char *AccountPwd,
               const char *PrinterPortName, SheetRequest *sheets, BOOL *bCannotPrint, JobConfig *config,
               JobShared *shared);
// The page's scale in percent (before it is stored in cupsInteger[kRasterScaling]);
// reads ginheader_bak from the second page on.
int ComputePageRatio(const JobState *job, const cups_page_header2_t &header, int paper_type, int paper_type_p1);

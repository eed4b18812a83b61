// The PJL job header and the job's print resolution.
#pragma once

#include <cups/raster.h>

#include "job_config.h"
#include "job_info.h"
#include "kv_types.h"

struct JobShared;

// Printer language
// The print resolution of a job whose first page is `first`, one the printer
// has: 1200 dpi for a page above 600 dpi on a printer that prints 1200 dpi,
// else 600 dpi.
int JobResolution(const BYTE *feature, const cups_page_header2_t *first);
// The resolution a page is placed at: the job's, once the header announced
// it; before that (a page handled on its own) the page's own rule, 600 dpi on
// a printer without 1200 dpi or for a page at or below 600 dpi, else 1200.
unsigned PlacementResolution(const JobInfo *lpJob);

// The job header, written to the job's stream (`shared`). `config` is the
// job's record: the fixed ticket's codes are read from its settings, and the
// resolution the header announces is set in it (every page of the job is
// placed at it).
BOOL PJL_WriteStartJobCmd(cups_page_header2_t *inheader, int numUP, const char *PrinterName,
                          const char *szUserName, const char *szDocName, const char *szJsonFile,
                          BOOL bDriverDoCollate, const BYTE *Feature, DWORD DriverFeature,
                          const char *DriverVersion, const char *AccountName, const char *AccountPwd,
                          const char *PrinterPortName, JobConfig *config, JobShared *shared);
BOOL PJL_WriteStartJobCmd_Tredix(cups_page_header2_t *inheader, int numUP, const char *PrinterName,
                                 const char *szUserName, const char *szDocName, const char *argvCopies,
                                 BOOL bDriverDoCollate, const char *PrinterLocation, const BYTE *Feature,
                                 DWORD DriverFeature, const char *DriverVersion, const char *AccountName,
                                 const char *AccountPwd, const char *PrinterPortName, JobConfig *config,
                                 JobShared *shared);

// The printer's status through the status-monitor library.
#pragma once

#include <atomic>

#include "kv_types.h"
#include "printer_features.h"

void LoadStatusMonitor(PrinterAttribute *myPrinters, int *printerNumber, int *SelectPrnter,
                       const char *WorkPrinter, const char *Toolfd);
void UnloadStatusMonitor(void);
// Announce the job (number JobID) to the status monitor, and its end (with
// the cancel, when the job was cancelled).
BOOL StatusMonitorEnable(const char *PrinterName, int JobID);
BOOL StatusMonitorDisable(const char *PrinterName, int JobID);
// What the status thread watches: the queue's printer, and the job's flag
// that ends the thread (JobShared.jbigThreadExit). The job's state holds it
// until the thread is joined.
struct StatusThreadArgs {
    const char *PrinterName;
    const std::atomic<BOOL> *stop;
};
// The status thread (param: StatusThreadArgs): listens for a cancel the
// status monitor asks for, until the job ends or is cancelled.
void *StatusProcThread(void *param);
int CheckPrinterStatus(PrinterAttribute *WorkPrinter, int IsPSMExist, DWORD DriverFeature);

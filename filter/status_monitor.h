// The printer's status through the status-monitor library.
#pragma once

#include "kv_types.h"
#include "printer_features.h"

void LoadStatusMonitor(PrinterAttribute *myPrinters, int *printerNumber, int *SelectPrnter,
                       const char *WorkPrinter, const char *Toolfd);
void UnloadStatusMonitor(void);
BOOL StatusMonitorEnable(const char *PrinterName);
BOOL StatusMonitorDisable(const char *PrinterName);
void *StatusProcThread(void *param);
int CheckPrinterStatus(PrinterAttribute *WorkPrinter, int IsPSMExist, DWORD DriverFeature);

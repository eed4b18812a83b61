// The PPD's installable options: the capability they stand for, and the
// job's choices the printer cannot carry out.
#pragma once

#include <cups/ppd.h>

#include "kv_types.h"
#include "printer_features.h"

// The capability bits the queue's installable options in the PPD stand for,
// added to `cap`; FALSE when the PPD has none of these options.
BOOL CapabilityFromInstalledOptions(ppd_file_t *ppd, PrinterCapability *cap);
// WARNING lines for the job's choices that the printer cannot carry out
// (1200 dpi, fine mode, accounting without the status monitor).
void WarnUnavailableChoices(ppd_file_t *ppd, const BYTE feature[2], BOOL bAccountingLibrary);

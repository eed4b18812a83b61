// The accounting prompt.
#pragma once

#include "kv_types.h"

BOOL AccountingDlg(const char *PrinterName, int type, char *accid, char *accpw, int JobID);

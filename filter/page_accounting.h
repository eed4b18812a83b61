// Page accounting: the scheduler is told of every page that reaches the
// printer stream ("PAGE: n copies" on standard error), so that its page log,
// quotas and the job's impression count show what was printed. Sides the
// filter adds itself (blank backs) are not pages of the document and are not
// counted; copies the printer makes are the count of each page line, sets
// the filter sends itself are pages sent again.
#pragma once

#include "kv_types.h"

// At the job header (main thread): the copies the printer makes of each page.
void PageAccountingStart(unsigned printerCopies);
// Main thread, before the side is handed over: side `side` of the job is a
// blank back side the filter adds.
void PageAccountingBlankSide(DWORD side);
// After side `side` went to the printer stream (output thread or spool).
void PageSideSent(DWORD side);

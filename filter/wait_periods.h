// The longest each of the filter's waits lasts before it looks again. Every
// wait is also woken as soon as what it waits for has happened (a semaphore
// or condition posted by the thread that did it), so these periods only bound
// a wait whose wake-up was missed; they do not decide when work moves on.
#pragma once

#include "kv_types.h"

#include <ctime>

// Page loop: a free page slot, the image threads of the job, the last page
// written.
constexpr DWORD kSlotPollMs = 300;
// Output thread: the next page in order done by its image thread.
constexpr DWORD kOutputPollMs = 300;
// Image gate: a page's turn for image work, a free processor for reading.
constexpr DWORD kGatePollMs = 300;
// Printer status check after each page: between two looks at the printer's
// state while the job waits for a printer error to be cleared.
constexpr DWORD kStatusPollMs = 500;
// Status thread: between two reads of the job's shared record, and between
// two looks at the printer's cancel signal in it.
constexpr DWORD kStatusReadMs = 1000;
constexpr DWORD kCancelSignalLookMs = 5000;
// Accounting prompt: between two looks for the user's answer.
constexpr DWORD kAnswerPollMs = 3000;
// Printer stream, once the job is cancelled: how long a write waits for the
// printer to take any byte before the rest of the output is dropped (a
// printer that reads gets the page in progress and the cancel trailer).
constexpr DWORD kCancelOutputGraceMs = 3000;

// The CLOCK_MONOTONIC time `msec` milliseconds from now, for timed waits.
struct timespec DeadlineAfter(DWORD msec);

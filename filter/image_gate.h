// The image gate: image work in page order, at most one page per processor.
#pragma once

#include "kv_types.h"

// Image work in page order, at most one page per processor at once.
DWORD ImageGateTicket(void);         // main thread, in page order
void ImageGateEnter(DWORD ticket);   // image thread, before its work
void ImageGateLeave(void);           // image thread, its last act
void ImageGateWakeAll(void);         // a cancel lifts the limit
void ImageGateWaitForProcessor(void); // main thread: until the next page may be read
void ImageGateStartJob(void);         // main thread, before the job's first page
void ImageGateNoMorePages(void);      // main thread: the job's last page is read
int ImageGateLiveThreads(void);      // tickets handed out and not yet left
void ImageGateWaitAllLeft(void);     // end of job: every image thread has left

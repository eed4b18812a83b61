// The image thread: the image work on one page.
#pragma once

#include <cups/raster.h>

#include "job_info.h"

void *ImageProcThread(void *param);
// The image thread's work on one page, ending with the slot marked done
// (and failed when the page could not be processed); the thread routine runs
// it, and the intake runs it on its own thread when no thread can be created.
void ImageProcessPage(JobInfo *lpJob);
void DisplayPageInfo(const cups_page_header2_t *inheader);

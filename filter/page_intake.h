// The page intake: reading a page of the raster into a slot and handing it
// to an image thread, and the checks made before a page is sized.
#pragma once

#include <cstddef>
#include <cups/raster.h>

#include "job_config.h"
#include "job_info.h"
#include "kv_types.h"
#include "job_shared.h"
#include "printer_features.h"

// Reads the page into a free slot of the job's ring (`shared`) and hands it
// to an image thread; `config` is the job's record, which the slot points to.
BOOL SendOnePage(JobShared *shared, DWORD *page, cups_page_header2_t inheader, cups_raster_t *inras,
                 float MaxMediaWidth, float MaxMediaHeight, DWORD DriverFeature,
                 const PrinterCapability &PrnCapInfo, const char *jobID, int blank, int RemoveBlankPage,
                 const JobConfig *config);
BOOL GetCUPSPageDataEx(JobInfo *lpJob, int blank, DWORD *BlackDot);
// Checks a raster page header before anything is sized from it, also
// against the queue's largest paper (no such check for 0 x 0).
BOOL ValidateRasterHeader(const cups_page_header2_t *header, const QueuePaper &paper, char *reason,
                          size_t reasonSize);
// The user's line for a page that memory does not allow (pages count from
// 1); the job is then cancelled, as it cannot be printed whole.
void ReportNoMemory(const JobInfo *lpJob);
// Waits until every image thread of the job has finished with its slot.
void WaitForImageThreads(JobInfo *lpJob);

// How much larger than the largest paper a page may be, per side: full-bleed
// pages of the largest paper, producers that round up or add bleed, papers of
// a larger model sent to a smaller one (A3 to the Legal model) and custom
// pages the filter fits to the largest paper (down to 57 %, a 2000 x 1000
// point page on the A3 model) are all within it. A page twice the paper each
// way (four times its pixels) is not.
constexpr double kPaperAllowance = 1.75;
// The finest raster the filter takes in full (producers send up to 2400 dpi;
// such pages are placed at a resolution the printer has). A finer raster may
// not carry more pixels than the paper holds at this resolution.
constexpr unsigned kFinestRasterDpi = 2400;
// The largest scale the queues offer (PageScale), in percent.
constexpr unsigned kLargestUserScale = 200;
// Whether the page is within what the queue's largest paper can use: its
// PageSize, its raster at its resolution (taken at kFinestRasterDpi at most)
// and the raster scaled by the page's scale, each side at most
// kPaperAllowance times the paper's (sides compared shorter with shorter,
// longer with longer; the scaled page also kLargestUserScale). Always TRUE
// while `paper` is 0 x 0.
BOOL PageFitsQueuePaper(const cups_page_header2_t *header, const QueuePaper &paper, char *reason,
                        size_t reasonSize);

// What the job decides once and its steps only read: the installation's
// settings, the queue's largest paper, the print resolution the job header
// announced, the job's reference page and its sheet plan (duplex, copies,
// collation). Job setup fills the first three (with the queue's papers)
// before the first page is read,
// the job start and the page loop set the others at the first page; once
// the first page is handed over nothing changes it. The job's state
// (job_control.h) holds it, and every page slot points to it
// (JobInfo.config), so that the image and output threads read the job's
// decisions from there, not from process-wide values. What the threads
// change while the job runs is in JobShared (job_shared.h).
#pragma once

#include <cups/raster.h>

#include "paper_table.h"
#include "settings.h"
#include "sheet_plan.h"

// The queue's largest paper in points (the PPD's MaxMediaWidth and
// MaxMediaHeight); 0 x 0 when no job has set it, and then only the fixed
// limits apply. Pages far larger than this paper are refused before any
// page memory is allocated: see PageFitsQueuePaper.
struct QueuePaper {
    float width;
    float height;
};

struct JobConfig {
    FilterSettings settings; // the installation's settings (secrets: never logged)
    QueuePaper queuePaper;   // the queue's largest paper
    // The paper table with the papers the queue's PPD offers enabled
    // (BuildPaperList, at job setup).
    PAPERFORMAT paperFormat[PAPER_FORMAT_COUNT];
    // The job's print resolution, as the header's RESOLUTION line announced
    // it; 0 until the header is written.
    int resolution;
    // The job's first page, with the duplex the job header told the printer:
    // on the printers without the A3 engine its size decides the paper of
    // every page. Set by the page loop at the first page, before any page is
    // handed over.
    cups_page_header2_t referencePage;
    // What the job asks of its sheets (duplex and tumble as the job header
    // told the printer, copies, collation) and whether the filter sends the
    // collated sets itself: decided once by the job start at the first page.
    // The page loop's blank back sides, the spool file's flushes and the
    // replay of further copies follow it; until the job start no page lands
    // on a back side.
    SheetRequest sheets;
    BOOL bDriverDoCollate;
};

// What the job decides once and its steps only read: the installation's
// settings, the queue's largest paper and the print resolution the job
// header announced. Job setup fills the first two before the first page is
// read, the job start sets the resolution when it writes the header; from
// the first page on nothing changes it. The job's state (job_control.h)
// holds it, and every page slot points to it (JobInfo.config), so that the
// image and output threads read the job's decisions from there, not from
// process-wide values.
#pragma once

#include "settings.h"
#include "job_info.h"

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
    // The job's print resolution, as the header's RESOLUTION line announced
    // it; 0 until the header is written.
    int resolution;
};

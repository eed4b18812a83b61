// Page geometry: crop, scale and placement of a page on its paper.
#pragma once

#include <cstdint>

#include "job_info.h"
#include "kv_types.h"
#include "paper_table.h"

// Points the printable area takes off the paper's width and height: the
// paper's margin on every side.
constexpr uint64_t kMarginPoints = 2 * PAPER_MARGIN;
// Page widths and heights are multiples of 32 pixels: `v` rounded up to one.
constexpr uint64_t AlignUp32(uint64_t v)
{
    return (v + 31u) & ~(uint64_t)31u;
}
// Pixels of the printable part of a paper side of `points` at `dpi`: the
// side less the margins, converted and rounded to the nearest pixel as libcups
// sizes a raster of the imageable area, so that the page has room for every
// line such a raster carries. 0 when the side is no longer than the margins.
constexpr uint64_t PrintableExtentPixels(uint64_t points, uint64_t dpi)
{
    return points > kMarginPoints ? ((points - kMarginPoints) * dpi + 36u) / 72u : 0;
}

void ImageCrop(JobInfo *lpJob);
// Resamples the page to the job's resolution and the user's scale; FALSE
// when it cannot (a page that cannot be scaled is told to the user, a want
// of memory is not: the caller decides how the job learns of it).
BOOL DoScaling(JobInfo *lpJob);
BOOL DoWholePage(JobInfo *lpJob);
// The first geometry pass: ImageCrop, DoScaling, DoWholePage, each step's
// failure logged under `tag`. The intake runs it for gray and colour pages,
// the image thread for the pages the intake left as read. The geometry
// steps report by their result only; the caller reports a want of memory.
enum GeometryResult {
    GEOMETRY_DONE = 0,
    GEOMETRY_SCALE_FAILED = 1, // DoScaling refused the page and has told the user why
    GEOMETRY_PLACE_FAILED = 2, // DoWholePage failed: the page has no printable size
    GEOMETRY_NO_MEMORY = 3,    // DoScaling had no memory for the resampled page
};
GeometryResult GeometryPass(JobInfo *lpJob, const char *tag);

// The raster input: the raster stream, read so that a cancel ends a wait.
#pragma once

#include <cstdint>

#include <cups/raster.h>

#include "kv_types.h"

// The raster stream on `fd`, read so that a wait for input ends on a cancel.
// When there is none, *bHadData (if given) tells whether the input held any
// bytes: data of another kind rather than an empty job.
cups_raster_t *OpenRasterInput(int fd, BOOL *bHadData = nullptr);
// Closes a raster stream that OpenRasterInput opened, and frees its buffer.
void CloseRasterInput(cups_raster_t *ras);
// Why a raster stream delivered no further page header.
enum RasterHeaderEnd {
    RASTER_END_CLEAN,     // the raster ended after its last page
    RASTER_END_CUT,       // the raster ended inside a page header
    RASTER_END_CANCELLED, // the job was cancelled while the header was awaited
    RASTER_END_REFUSED,   // a whole header was there, and libcups refused it
    RASTER_END_ERROR,     // the input could not be read
};
// cupsRasterReadHeader2 on a stream that OpenRasterInput opened, telling on
// failure why no header came; for a cut header `cutBytes` receives the bytes
// of it that were there. On other streams the reason is always the clean end.
BOOL ReadRasterHeader(cups_raster_t *ras, cups_page_header2_t *header, RasterHeaderEnd *end, DWORD *cutBytes);
// A read of the stream was ended by the job's cancel (not by its end).
BOOL RasterInputCancelled(cups_raster_t *ras);
// The page intake found the stream ending inside a page (MarkRasterCut);
// the page loop then ends the job as if the raster had ended before it.
void MarkRasterCut(cups_raster_t *ras);
BOOL RasterCutInPage(cups_raster_t *ras);
// Bytes of the stream handed to libcups so far.
uint64_t RasterBytesRead(cups_raster_t *ras);
// Tells the user (an ERROR line) and the log why the raster ended before
// the header of page `page` (from 1); nothing for a clean end or a cancel.
void ReportRasterEnd(cups_raster_t *ras, RasterHeaderEnd end, DWORD headerBytes, unsigned page);

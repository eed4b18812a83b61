// Helpers for the tests of the page pipeline: a guard that restores the
// process-wide values the pipeline reads and writes, a job's shared record
// with a temporary printer stream, a raster file opened for reading, a
// parser of the page blocks in a printer stream, and a runner that drives
// pages through the slot ring with the real output thread, the way the page
// loop does.
#pragma once

#include "job_info.h"
#include "job_shared.h"
#include "kv_types.h"
#include "paper_table.h"
#include "test_support.h"
#include "job_config.h"
#include "page_slot.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvtest {

// Saves the process-wide value the pipeline reads (the cancel flag) and the
// test job record, and restores them on exit; on entry it clears the cancel,
// leaves the record with no paper size offered and starts the image gate's
// job.
struct PipelineGlobals {
    int cancel;
    JobConfig config; // the test job record (TestJobConfig)

    PipelineGlobals();
    ~PipelineGlobals();
    PipelineGlobals(const PipelineGlobals &) = delete;
    PipelineGlobals &operator=(const PipelineGlobals &) = delete;
};

// A job's shared record (Shared()) whose printer stream is a temporary
// file while it lives.
class PrinterStream {
public:
    PrinterStream();
    ~PrinterStream();
    PrinterStream(const PrinterStream &) = delete;
    PrinterStream &operator=(const PrinterStream &) = delete;
    JobShared *Shared() { return &shared_; }
    std::vector<uint8_t> Bytes() const;

private:
    FILE *file_;
    JobShared shared_;
};

// A raster file written with libcups and opened for reading.
class RasterInput {
public:
    RasterInput(const std::vector<RasterPage> &pages, long truncateAfter = 0);
    ~RasterInput();
    RasterInput(const RasterInput &) = delete;
    RasterInput &operator=(const RasterInput &) = delete;
    cups_raster_t *Raster() const { return ras_; }
    // Reads the next page header; false at the end.
    bool NextHeader(cups_page_header2_t *header);

private:
    TempDir dir_;
    int fd_ = -1;
    cups_raster_t *ras_ = nullptr;
};

// One page block of a printer stream.
struct PageBlock {
    DWORD width = 0, height = 0, datasize = 0, compsize = 0, blackDots = 0;
    BYTE paperType = 0, mediaType = 0, tray = 0, bits = 0, colors = 0, colorMode = 0, compMethod = 0;
    std::vector<uint8_t> data; // the page data (compsize bytes, no encryption)
};

// Splits an unencrypted stream of page blocks; false when it is malformed.
bool ParseBlocks(const std::vector<uint8_t> &stream, std::vector<PageBlock> *blocks);

// Pixel x of a 1-bit line, most significant bit first.
inline int Bit(const uint8_t *line, uint64_t x)
{
    return (line[x >> 3] >> (7 - (x & 7))) & 1;
}

// A ring of slots in `shared` and a running output thread on it.
class PipelineRun {
public:
    PipelineRun(int slots, JobShared *shared);
    ~PipelineRun();
    PipelineRun(const PipelineRun &) = delete;
    PipelineRun &operator=(const PipelineRun &) = delete;

    JobInfo *Ring() { return ring_; }
    DWORD &Page() { return page_; }
    // Hands one page to the pipeline as the page loop does.
    BOOL Send(const cups_page_header2_t &header, cups_raster_t *ras, DWORD driverFeature, BYTE cap0, BYTE cap1,
              int blank = 0, int removeBlank = 0);
    // Waits for the last page, stops the output thread, waits for the image
    // threads and frees what the slots hold.
    void Finish(bool waitForLastPage = true);

private:
    JobInfo *ring_;
    JobShared *shared_;
    pthread_t thread_{};
    bool running_ = false;
    DWORD page_ = 0;
};

} // namespace kvtest

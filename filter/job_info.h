// The page slot (JobInfo): one page on its way through the pipeline, from
// the intake through the image thread to the output thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <cups/raster.h>

#include "kv_types.h"
#include "printer_features.h"
#include "raster_options.h"
#include "job_config.h"

// Page slot
constexpr int MAX_PAGE_SLOTS = 30;

// State bits of JobInfo.flag.
constexpr DWORD SLOT_BUSY = 0x1;       // the slot holds a page not yet written
constexpr DWORD SLOT_DONE = 0x2;       // processing ended; the output thread may take it
constexpr DWORD SLOT_PASS1_DONE = 0x4; // intake already did crop, scaling, page fitting
constexpr DWORD SLOT_FAILED = 0x8;     // processing failed: the slot holds no output block

struct JobConfig;

struct JobInfo {
    DWORD PageIndex;
    char jobID[260];
    cups_raster_t *inras;
    cups_page_header2_t inheader;
    // Page buffer. Stored with release and read with acquire ordering where
    // it crosses threads (see the Slot* functions).
    std::atomic<BYTE *> lpbuf;
    DWORD page_width;
    DWORD page_height;
    DWORD linebyte;
    DWORD pagesize;
    DWORD linebyteLeft;
    // The printable area of the placed page, in pixels of one plane, as
    // DoWholePage placed it at the top left of the page_width x page_height
    // page (before any turn); the rest of each plane is alignment padding.
    DWORD printable_width;
    DWORD printable_height;
    std::atomic<DWORD> flag;
    pthread_t PageThreadId;
    DWORD writebytes;
    float MaxMediaWidth;
    float MaxMediaHeight;
    DWORD DriverFeature;
    DWORD CompressSize;
    DWORD blackDots;
    DWORD outLen;
    BYTE Feature[2];
    int SCALE1200;
    // The resolution the job header announced (JobResolution), which every
    // page of the job is placed at; 0 when no header was written, and then
    // the page's own rule applies (PlacementResolution).
    int JobResolution;
    int Rotate90;
    DWORD ImageTicket; // the page's turn for image work (ImageGateTicket)
    // The job's decisions (settings, queue paper, resolution), read-only.
    const JobConfig *config;
};

// Largest page buffer any step of the pipeline allocates, 2 GiB less 1 MiB:
// the slot's size fields are 32-bit and read as int by the log and the output
// count, and the output block adds its prefix, checksum word and cipher
// padding to the page. ValidateRasterHeader refuses a page that would need more.
constexpr uint64_t kMaxPageBytes = 0x7FF00000ull;

// Two bits per pixel: the printer takes them and the page asks for
// resolution mode 2.
inline bool IsTwoBitPage(const JobInfo *lpJob)
{
    return (lpJob->Feature[0] & CAP0_TWO_BIT_600) && IsResolutionMode2(lpJob->inheader);
}
// The page asks for toner saving and the printer leaves it to the filter.
inline bool IsTonerSavedByFilter(const JobInfo *lpJob)
{
    return (lpJob->Feature[1] & CAP1_SW_TONERSAVE) && IsTonerSavePage(lpJob->inheader);
}

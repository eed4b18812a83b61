// How many page slots a job gets: the memory a page is reckoned to need and
// the slots that half the free memory holds. Only the job start and its test
// use them.
#pragma once

#include <cstdint>
#include <cups/raster.h>

// Bytes a page is reckoned to need in the pipeline, and the page slots that
// half the free memory holds for such pages (1 to MAX_PAGE_SLOTS).
uint64_t PageReferSize(const cups_page_header2_t *inheader);
int ComputeSlotCount(uint64_t referSize, uint64_t freeBytes);

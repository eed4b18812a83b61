// Page lines for the scheduler's accounting.
#include "page_accounting.h"
#include "kv_types.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// Written by the main thread (start, blank sides) and read by whichever
// thread sends a side: the output thread without a spool file, the main
// thread with one. One lock for all of it.
struct PageAccounting {
    std::mutex lock;
    unsigned printerCopies = 1;
    unsigned pagesSent = 0;
    std::vector<DWORD> blankSides;
};

PageAccounting gAccounting;

} // namespace

void PageAccountingStart(unsigned printerCopies)
{
    std::lock_guard<std::mutex> hold(gAccounting.lock);
    gAccounting.printerCopies = printerCopies ? printerCopies : 1;
    gAccounting.pagesSent = 0;
    gAccounting.blankSides.clear();
}

void PageAccountingBlankSide(DWORD side)
{
    std::lock_guard<std::mutex> hold(gAccounting.lock);
    gAccounting.blankSides.push_back(side);
}

void PageSideSent(DWORD side)
{
    std::lock_guard<std::mutex> hold(gAccounting.lock);
    const auto &blanks = gAccounting.blankSides;
    if (std::find(blanks.begin(), blanks.end(), side) != blanks.end())
        return;
    gAccounting.pagesSent += 1;
    fprintf(stderr, "PAGE: %u %u\n", gAccounting.pagesSent, gAccounting.printerCopies);
    fflush(stderr);
}

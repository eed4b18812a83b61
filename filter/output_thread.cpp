// JbigThread: the single output thread. It walks the page numbers 0, 1, 2, ...
// and, for each, waits until the page's slot (page mod the ring's size) is done,
// completes the page's output block with its page header and sends it: to the
// printer stream, or, when the job spools, as a record of the spool file. It
// then frees the slot, which lets the page loop put the next page into it.
//
// A page whose processing failed (SLOT_FAILED, or done without a block) is
// never sent: the thread drops it, reports it once on standard error, and
// raises gCancelJob so that the job ends with the cancel trailer and the
// printer discards the partial job instead of printing it without the page.
#include "page_accounting.h"
#include "debug_log.h"
#include "job_info.h"
#include "job_shared.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "output_thread.h"
#include "page_compress.h"
#include "page_header.h"
#include "port_writer.h"
#include "raster_options.h"
#include "slot_handover.h"
#include "spool_file.h"
#include "wait_periods.h"
#include "cancel_flag.h"
#include "job_cancel.h"

#include <cstdlib>

namespace {

// Drops a page that cannot be sent and frees its slot.
void DropFailedPage(JobInfo *slot, DWORD pageNo)
{
    if (!gCancelJob.load()) {
        // Users count pages from 1.
        fprintf(stderr, "ERROR: Page %u could not be processed\n", (unsigned)pageNo + 1);
        DbgMessage("JbigThread", "page %d failed, job cancelled", (int)pageNo);
        FailJob();
        RaiseCancel();
    } else {
        DbgMessage("JbigThread", "page %d dropped, job is cancelled", (int)pageNo);
    }
    free(SlotBuffer(slot));
    SlotRelease(slot);
}

// Sends page `pageNo`'s finished block: as a record of the spool file when
// the job spools, else to the printer stream at once, so that the printer
// can start on it.
void SendPageBlock(JobShared *shared, const BYTE *block, DWORD outsize, DWORD pageNo)
{
    if (shared->saveToFile.load()) {
        if (!SpoolAppendPage(shared, block, outsize)) {
            // A page missing from the spool file would print a wrong job.
            if (!gCancelJob.load()) {
                fprintf(stderr, "ERROR: Page %u could not be stored in the spool file\n", (unsigned)pageNo + 1);
                FailJob();
            }
            RaiseCancel();
        }
    } else {
        WritePort(block, 1, outsize, shared);
        fflush(shared->printerStream);
        PageSideSent(pageNo);
        DWORD total = shared->count_bytes.fetch_add(outsize) + outsize;
        DbgMessage("JbigThread", "count_bytes = %d", (int)total);
    }
    int output = shared->outputSize.fetch_add((int)outsize) + (int)outsize;
    DbgMessage("JbigThread", "gOutputSize = %d", output);
}

} // namespace

void *JbigThread(void *param)
{
    JobShared *shared = (JobShared *)param;
    JobInfo *ring = shared->ring;
    DWORD tick = GetTickCount();
    DWORD CurrentPage = 0;

    // The slots' page numbers are not read here: the main thread may already
    // be filling slot 0, and only the flag is safe to look at before a slot
    // is done.
    for (int i = 0; i < MAX_PAGE_SLOTS; ++i)
        DbgMessage("JbigThread", "[%d]flag = %0x", i, (unsigned)ring[i].flag.load(std::memory_order_acquire));

    while (!shared->jbigThreadExit.load()) {
        int slots = shared->maxThread.load();
        if (slots < 1 || slots > MAX_PAGE_SLOTS)
            slots = 1;
        DWORD index = CurrentPage % (DWORD)slots;
        JobInfo *slot = &ring[index];
        DbgMessage("JbigThread", "gJbigThreadExit = %d", 0);
        DbgMessage("JbigThread", "check buffer index = %d, CurrentPage = %d", (int)index, (int)CurrentPage);
        DWORD flag = slot->flag.load(std::memory_order_acquire);
        DbgMessage("JbigThread", "flag = %0x", (unsigned)flag);

        if (!(flag & SLOT_DONE)) {
            // Woken when an image thread finishes a page, at the end of the
            // job and on a cancel.
            WaitForWake(WAKE_OUTPUT, kOutputPollMs);
            continue;
        }

        // The slot is done: everything its image thread wrote is visible.
        BOOL bOk = (flag & SLOT_FAILED) ? FALSE : TRUE;
        if (bOk && IsTwoPlanePage(slot->inheader)) {
            // Two-plane pages are compressed here, just before sending.
            bOk = ImageCompress(slot);
        }
        BYTE *block = SlotBuffer(slot);
        if (bOk && !block)
            bOk = FALSE;
        if (!bOk) {
            DropFailedPage(slot, CurrentPage);
            CurrentPage += 1;
            continue;
        }

        DWORD outsize = slot->outLen + PAGE_BLOCK_PREFIX;
        DbgMessage("JbigThread", "page data outsize = %d", (int)outsize);
        PJL_WritePageHeader(slot, block + 2, slot->CompressSize, slot->blackDots);

        SendPageBlock(shared, block, outsize, CurrentPage);

        DbgMessage("JbigThread", "free index %d memory", (int)index);
        free(block);
        SlotRelease(slot);
        CurrentPage += 1;
    }

    DbgMessage("JbigThread", "exit jbig thread, using %f sec", TickDiff(GetTickCount(), tick) / 1000.0);
    DbgMessage("JbigThread", "exit print out %d pages", (int)CurrentPage);
    return nullptr;
}

// Page loop and job completion: reads the raster page headers one after the
// other, works out each page's scale, inserts blank back sides where duplex
// sheets change size, asks for an account, starts the job at the first page,
// watches for cancels and a lost connection, and hands each page to the page
// pipeline. At the end it completes the last duplex sheet, waits for the last
// page, stops the threads, replays the spool file for further collated
// copies, writes the trailer and cleans up.
#include "page_accounting.h"
#include "accounting_prompt.h"
#include "debug_log.h"
#include "image_gate.h"
#include "job_control.h"
#include "job_info.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "page_geometry.h"
#include "page_intake.h"
#include "paper_table.h"
#include "pjl_trailer.h"
#include "printer_features.h"
#include "raster_input.h"
#include "raster_options.h"
#include "scheduler_queries.h"
#include "settings.h"
#include "slot_handover.h"
#include "spool_file.h"
#include "status_monitor.h"
#include "status_monitor_library.h"
#include "win_helpers.h"
#include "sheet_plan.h"
#include "wait_periods.h"
#include "cancel_flag.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

const char *const kTag = "main";

bool SameSize(const cups_page_header2_t &a, const cups_page_header2_t &b)
{
    return a.PageSize[0] == b.PageSize[0] && a.PageSize[1] == b.PageSize[1];
}

// Points of the printable part of a paper side: the side less the margins
// (at least one point, so that a ratio never divides by zero).
float PrintablePoints(float side)
{
    const float printable = side - (float)kMarginPoints;
    return printable >= 1.0f ? printable : 1.0f;
}

// The scale in percent that fits a page of w x h points on the largest paper
// the printer takes (MW x MH): the smaller of the two side ratios, each cut to
// a whole percent, for a custom size larger than that paper; 100 for any
// other page. The ratios are taken between the printable areas, since the
// page's printable area is what is scaled and the largest paper's printable
// area is where it is placed: a ratio of the paper sizes would let the page
// overflow that area by the margins' share and lose its right or bottom edge.
// `label` starts the log lines ("" or "custom ").
// A custom size larger than the largest paper the printer takes (MW x MH).
bool OversizedCustom(float MW, float MH, float w, float h, int paperCode)
{
    return paperCode == PAPER_CODE_CUSTOM && (w > MW || h > MH);
}

int FitToLargestPaper(float MW, float MH, float w, float h, int paperCode, const char *label)
{
    if (!OversizedCustom(MW, MH, w, h, paperCode))
        return 100;
    int widthRatio = (int)(PrintablePoints(MW) / PrintablePoints(w) * 100.0f);
    DbgMessage(kTag, "%swidth ratio %d!", label, widthRatio);
    float heightRatio = PrintablePoints(MH) / PrintablePoints(h) * 100.0f;
    int ratio = widthRatio < (int)heightRatio ? widthRatio : (int)heightRatio;
    DbgMessage(kTag, "%sratio %d!", label, ratio);
    return ratio;
}

} // namespace

// The page's scale in percent: oversized custom pages are fitted to the
// largest media, pages of another size than the first are fitted to it on
// printers without the A3 engine, and the job's own scaling applies on top.
// A fitted page's printable area goes whole into the printable area it is
// placed in: the first page's, or the largest paper's when the first page was
// an oversized custom size.
int ComputePageRatio(const JobState *job, const cups_page_header2_t &header, int paper_type, int paper_type_p1)
{
    const float MW = job->MaxMediaWidth;
    const float MH = job->MaxMediaHeight;
    const float w = (float)header.PageSize[0];
    const float h = (float)header.PageSize[1];
    int ratio = FitToLargestPaper(MW, MH, w, h, paper_type, "");

    if (!(job->DriverFeature & DF_A3) && job->page > 0 && !SameSize(job->ginheader_bak, header)) {
        const float W1 = (float)job->ginheader_bak.PageSize[0];
        const float H1 = (float)job->ginheader_bak.PageSize[1];
        FitToLargestPaper(MW, MH, W1, H1, paper_type_p1, "custom ");
        // The area the first page was placed in.
        const bool firstFitted = OversizedCustom(MW, MH, W1, H1, paper_type_p1);
        const float areaW = PrintablePoints(firstFitted ? MW : W1);
        const float areaH = PrintablePoints(firstFitted ? MH : H1);
        int widthPart = (int)(areaW / PrintablePoints(w) * 100.0f);
        DbgMessage(kTag, "page 1 width ratio %d!", widthPart);
        float heightPart = areaH / PrintablePoints(h) * 100.0f;
        ratio = widthPart < (int)heightPart ? widthPart : (int)heightPart;
        DbgMessage(kTag, "ratio %d!", ratio);
    }

    if (header.cupsInteger[kRasterScaling] != 0)
        ratio = (int)((float)ratio * (float)header.cupsInteger[kRasterScaling] / 100.0f);
    return ratio;
}

namespace {

// A printer stream that cannot be written any more (the reader went away)
// ends the job: further pages would be lost anyway.
void CheckPrinterStream(JobState *job)
{
    if (ferror(job->shared.printerStream) && !gCancelJob) {
        fprintf(stderr, "ERROR: The printer stream cannot be written (%s)\n", strerror(errno));
        DbgMessage(kTag, "printer stream write error, job cancelled");
        gCancelJob = 1;
        FailJob();
    }
}

// Further collated copies from the spool file: every copy a complete set,
// each duplex sheet back side first.
void ReplaySpool(JobState *job)
{
    const SheetRequest &sheets = job->config.sheets;
    DbgMessage(kTag, "bDriverDoCollate = %d", job->config.bDriverDoCollate);
    DbgMessage(kTag, "bDuplex = %d", sheets.bDuplex);
    unsigned nCopies = PlanCopies(sheets).driverSets;
    if (nCopies > 0)
        --nCopies; // the first copy went out through the flushes
    SpoolReplay(&job->shared, nCopies, sheets.bDuplex);
}

// Hands a blank back side to the pipeline; it completes a sheet whose front
// is the page described by `front`.
BOOL SendBlankBack(JobState *job, const cups_page_header2_t &front)
{
    PageAccountingBlankSide(job->page);
    return SendOnePage(&job->shared, &job->page, front, job->inras, job->MaxMediaWidth, job->MaxMediaHeight,
                       job->DriverFeature, job->PrnCapInfo, job->jobID, 1, 0, &job->config);
}

// Stops the output and status threads, waits for the image threads still at
// work and frees what the slots still hold.
void StopThreads(JobState *job)
{
    DbgMessage(kTag, "end wait thread (new)");
    DbgMessage(kTag, "page = %d", job->page);
    job->shared.jbigThreadExit = 1;
    WakeThread(WAKE_OUTPUT);
    WakeThread(WAKE_STATUS);
    DbgMessage(kTag, "end wait thread, gJbigThreadExit = %d", 1);
    if (job->bJbigThread) {
        pthread_join(job->jbig_id, nullptr);
        job->bJbigThread = FALSE;
    }
    if (job->bStatusThread) {
        pthread_join(job->status_id, nullptr);
        job->bStatusThread = FALSE;
    }
    DbgMessage(kTag, "jbigthread stop");
    // Pages the output thread did not write (early end, cancel) may still be
    // in an image thread: let those finish before their slots go away.
    WaitForImageThreads(job->shared.ring);
    ImageGateWaitAllLeft();
    for (int i = 0; i < MAX_PAGE_SLOTS; ++i) {
        BYTE *buf = SlotBuffer(&job->shared.ring[i]);
        if (buf) {
            GlobalFree(buf);
            SlotRelease(&job->shared.ring[i]);
        }
    }
}

// Waits until the output thread has written (and freed) the last page.
void WaitForLastPage(JobState *job)
{
    DbgMessage(kTag, "start wait image thread");
    if (job->page == 0)
        return;
    DWORD index = (job->page - 1) % (DWORD)job->shared.maxThread.load();
    JobInfo *slot = &job->shared.ring[index];
    for (;;) {
        DbgMessage(kTag, "page %d status %0x", index, slot->flag.load(std::memory_order_acquire));
        if (SlotBuffer(slot) == nullptr)
            break;
        DbgMessage(kTag, "image process page %d not yet...", slot->PageIndex);
        DbgMessage(kTag, "image process page index %d not yet...", index);
        // Woken when the output thread frees a slot.
        WaitForWake(WAKE_MAIN, kSlotPollMs);
    }
}

// Trailer and clean-up, on every path.
void FinishJob(JobState *job, cups_page_header2_t *inheader)
{
    PJL_WriteCloseJobCmd(inheader, gCancelJob, &job->shared);
    fflush(job->shared.printerStream);
    CheckPrinterStream(job);

    DbgMessage(kTag, "cupsFreeOptions");
    cupsFreeOptions(job->num_options, job->options);
    job->options = nullptr;
    job->num_options = 0;
    DbgMessage(kTag, "cupsRasterClose");
    CloseRasterInput(job->inras);
    job->inras = nullptr;
    DbgMessage(kTag, "count_bytes = %d", job->shared.count_bytes.load());
    if (job->fd != 0)
        close(job->fd);

    if (gCancelJob)
        DbgMessage(kTag, "%s", "发生错误或取消作业");
    DbgMessage(kTag, "%s", "临时文件清除，覆盖1");
    if (job->shared.saveToFile)
        SpoolRemove(&job->shared);
    DbgMessage(kTag, "%s", "临时文件清除，覆盖0");
    if (job->ppd)
        ppdClose(job->ppd);
    job->ppd = nullptr;

    if (gCancelJob)
        Sleep(5000);
    if (job->IgnorePSM == 0)
        StatusMonitorDisable(job->argv[0], job->nJobID);
    if (lib_handle)
        UnloadStatusMonitor();
    if (job->shared.stdoutPRN) {
        fclose(job->shared.stdoutPRN);
        job->shared.stdoutPRN = nullptr;
    }

    delete[] job->shared.ring;
    job->shared.ring = nullptr;

    float elapsed = (float)TickDiff(GetTickCount(), job->jobtick) / 1000.0f;
    DbgMessage(kTag, "exit job, using %f sec", elapsed);
    DbgMessage(kTag, "%f PPM", elapsed > 0 ? (float)job->page * 60.0f / elapsed : 0.0f);
    LogTime(job->jobID, "filter out");
}

} // namespace

namespace {

// What the page loop carries from one page to the next.
struct PageLoopState {
    cups_page_header2_t inheader;
    BOOL jobStarted;
    BOOL accountingDone;
    // The job's duplex as the job header told the printer.
    cups_bool_t jobDuplex;
    cups_bool_t jobTumble;
    // Pages read from the raster.
    unsigned CUPSpages;
    // The job ended before its pages were all handed over (error or cancel
    // where no normal end follows).
    BOOL earlyEnd;
    // A blank back side was handed over before this page.
    BOOL blankBackDone;
};

// How the loop goes on after a step.
enum PageStepResult {
    STEP_NEXT,      // on to the next step of this page
    STEP_STOP,      // stop reading pages; the normal end follows
    STEP_END_EARLY, // stop reading pages; no normal end
};

// Steps 1-9: the page's checks and scale, the blank back side before it, the
// accounting prompt, the reference header and the edge-quality filter.
PageStepResult PreparePage(JobState *job, PageLoopState *loop)
{
    cups_page_header2_t &inheader = loop->inheader;
    char reason[256];
    if (!ValidateRasterHeader(&inheader, job->config.queuePaper, reason, sizeof(reason))) {
        fprintf(stderr, "ERROR: Unsupported raster page %u: %s\n", loop->CUPSpages + 1, reason);
        DbgMessage(kTag, "raster page %u rejected: %s", loop->CUPSpages + 1, reason);
        gCancelJob = 1;
        FailJob();
        return STEP_END_EARLY;
    }

    // One duplex decision for the whole job: the first page's, as the job
    // header told the printer (a job ticket may have changed it). Every
    // later page carries it, so the sheet order, the blank back sides,
    // the blank-page drop and the back-side turn agree on every page.
    if (loop->jobStarted) {
        inheader.Duplex = loop->jobDuplex;
        inheader.Tumble = loop->jobTumble;
    }

    // 1.
    DbgMessage(kTag, "Start Page = %d / Copies = %d", job->page, inheader.NumCopies);

    // 2. Paper codes of this page and of the saved one.
    int paper_type = GetPaperSizeCode(&inheader, job->DriverFeature & DF_A3, &job->config);
    int paper_type_p1 =
        job->page == 0 ? paper_type
                       : GetPaperSizeCode(&job->ginheader_bak, job->DriverFeature & DF_A3, &job->config);

    // 3. Scale.
    int ratio = ComputePageRatio(job, inheader, paper_type, paper_type_p1);
    inheader.cupsInteger[kRasterScaling] = (unsigned)(ratio > 0 ? ratio : 0);
    DbgMessage(kTag, "final ratio %d!", ratio);

    // 4. Blank back side when a duplex sheet would hold two page sizes.
    loop->blankBackDone = FALSE;
    if (loop->jobStarted &&
        BlankBackBefore(job->config.sheets, job->page, SameSize(job->ginheader_bak, inheader) ? FALSE : TRUE)) {
        DbgMessage(kTag, "Add blank page %d", job->ginheader_bak.PageSize[0]);
        if (!SendBlankBack(job, job->ginheader_bak))
            return STEP_END_EARLY;
        DbgMessage(kTag, "page = %d", job->page);
        loop->blankBackDone = TRUE;
    }

    // 5. Accounting prompt before the first page.
    if (job->page == 0 && !loop->accountingDone && inheader.cupsInteger[kRasterAuthMode] != 0) {
        loop->accountingDone = TRUE;
        AccountingDlg(job->WorkPrinter.PrinterName, (int)inheader.cupsInteger[kRasterAuthMode], job->AccountName,
                      job->AccountPwd, job->nJobID);
        DbgMessage(kTag, "AccountName %s!", job->AccountName);
    }

    // 6.
    DbgMessage(kTag, "Orientation %d!", (int)HeaderNumber(inheader.Orientation));

    // 7. The reference header.
    if ((job->DriverFeature & DF_A3) || job->page == 0)
        job->ginheader_bak = inheader;
    if (job->page == 0)
        job->config.referencePage = inheader;

    // 8. Abort on error.
    if ((job->DriverFeature & DF_ABORT_ON_ERROR) && gCancelJob)
        return STEP_END_EARLY;

    // 9. Edge-quality filter per page.
    if (IsQualityModePage(inheader))
        job->DriverFeature |= DF_BORDER_FILTER;
    else
        job->DriverFeature &= ~DF_BORDER_FILTER;
    return STEP_NEXT;
}

// Step 10: the job header, before the first page. The page's duplex becomes
// the job's, as the header wrote it.
PageStepResult StartJobAtFirstPage(JobState *job, PageLoopState *loop)
{
    cups_page_header2_t &inheader = loop->inheader;
    // Any number but 0 means both sides, for the header line as for the
    // pages.
    inheader.Duplex = HeaderNumber(inheader.Duplex) ? CUPS_TRUE : CUPS_FALSE;
    inheader.Tumble = HeaderNumber(inheader.Tumble) ? CUPS_TRUE : CUPS_FALSE;
    const BOOL rasterDuplex = HeaderNumber(inheader.Duplex) ? TRUE : FALSE;
    if ((job->PrnCapInfo.Feature[1] & CAP1_SSL) && !job->config.settings.bPageKey) {
        // The printer takes encrypted pages only, and no page may go out in
        // the clear.
        ReportPageKeyProblem(&job->config.settings);
        DbgMessage(kTag, "page encryption requested without a configured key");
        gCancelJob = 1;
        FailJob();
        return STEP_END_EARLY;
    }
    BOOL bCannotPrint = FALSE;
    JobConfig &config = job->config;
    unsigned nCopies = 0; // the copies are in config.sheets
    job->shared.count_bytes +=
        StartJob(&inheader, job->argv, &config.bDriverDoCollate, job->ppd, job->bCollate, job->numUP, &nCopies,
                 job->PrnCapInfo.Feature, job->DriverFeature, job->DriverVersion, job->AccountName, job->AccountPwd,
                 job->PrinterPortName, &config.sheets, &bCannotPrint, &config, &job->shared);
    loop->jobStarted = TRUE;
    if (bCannotPrint) {
        gCancelJob = 1;
        return STEP_END_EARLY;
    }
    // A job ticket may have changed the job's duplex while the header was
    // written. The spool decision, the sheet order and every page follow the
    // header as written: otherwise a ticket that asks for duplex would print
    // the sides swapped or back sides upside down.
    if (rasterDuplex != job->config.sheets.bDuplex)
        DbgMessage(kTag, "the job ticket changed duplex from %d to %d", rasterDuplex, job->config.sheets.bDuplex);
    loop->jobDuplex = inheader.Duplex;
    loop->jobTumble = inheader.Tumble;
    job->ginheader_bak.Duplex = loop->jobDuplex;
    job->ginheader_bak.Tumble = loop->jobTumble;
    job->config.referencePage.Duplex = loop->jobDuplex;
    job->config.referencePage.Tumble = loop->jobTumble;
    return STEP_NEXT;
}

// Step 12: with lost-connection detection, a job the scheduler shows as
// pending again (the printer went away) stops at a sheet boundary.
BOOL ConnectionLost(JobState *job)
{
    if (!(job->DriverFeature & DF_DISCONNECT_DETECT))
        return FALSE;
    DbgMessage(kTag, "disconnection support");
    DbgMessage(kTag, "disconnection, page = %d", job->page);
    DbgMessage(kTag, "disconnection, JobPending = %d", job->JobPending);
    if (job->page != 0 && (job->page % 2) == 0 && !job->JobPending && IsJobPending(job->argv[0], job->nJobID)) {
        DbgMessage(kTag, "disconnection, stop print!");
        return TRUE;
    }
    return FALSE;
}

// Steps 13-16: hands the page to the pipeline, sends what the spool file
// completed and looks at the printer's state.
PageStepResult HandOverPage(JobState *job, PageLoopState *loop)
{
    // A raster that ends inside the page ends the job as if it had ended
    // before the page: the complete pages (and sheets, and copies) are
    // printed, the intake has told the user what is missing, and the job
    // ends with the normal trailer.
    if (!SendOnePage(&job->shared, &job->page, loop->inheader, job->inras, job->MaxMediaWidth,
                     job->MaxMediaHeight, job->DriverFeature, job->PrnCapInfo, job->jobID, 0,
                     loop->blankBackDone, &job->config)) {
        // A read that a cancel cut short is no end of the raster.
        const BOOL rasterCut = RasterCutInPage(job->inras);
        const BOOL early = (!rasterCut || gCancelJob.load()) ? TRUE : FALSE;
        if (!rasterCut && !gCancelJob.load()) {
            // A page the intake could not take (it has told the user why):
            // the job cannot be printed whole, so it fails and the printer
            // is told to discard it rather than print it without the page.
            DbgMessage(kTag, "page %u not taken, job cancelled", loop->CUPSpages + 1);
            FailJob();
            gCancelJob = 1;
        }
        return early ? STEP_END_EARLY : STEP_STOP;
    }
    DbgMessage(kTag, "page = %d", job->page);

    // 14. Send the pages (whole sheets in duplex) the spool file completed.
    if (job->shared.saveToFile)
        PJL_FlushPage(&job->shared, &job->FlushPage, job->config.sheets.bDuplex);

    // 15. Printer errors.
    if (job->IgnorePSM == 0 && CheckPrinterStatus(&job->WorkPrinter, job->IsPSM_Exist, job->DriverFeature))
        gCancelJob = 1;

    // 16.
    ++loop->CUPSpages;
    DbgMessage(kTag, "CUPSpages = %d", loop->CUPSpages);
    return STEP_NEXT;
}

// One page of the raster: its checks, the job start before the first page,
// the cancel and connection checks, and the hand-over.
PageStepResult DoOnePage(JobState *job, PageLoopState *loop)
{
    PageStepResult result = PreparePage(job, loop);
    if (result == STEP_NEXT && !loop->jobStarted)
        result = StartJobAtFirstPage(job, loop);
    if (result != STEP_NEXT)
        return result;

    // 11. Cancel.
    CheckPrinterStream(job);
    if (gCancelJob) {
        DbgMessage(kTag, "stop print!");
        return STEP_STOP;
    }

    // 12. Lost connection: the scheduler shows the job as pending again.
    if (ConnectionLost(job)) {
        gCancelJob = 1;
        return STEP_STOP;
    }

    return HandOverPage(job, loop);
}

// After the last page: completes the last duplex sheet, waits for the
// pipeline, stops the threads and sends further collated copies.
void EndOfPages(JobState *job, PageLoopState *loop)
{
    if (!loop->earlyEnd) {
        // Normal end.
        DbgMessage(kTag, "end read CUPS data");
        if (BlankBackAtEnd(job->config.sheets, job->page)) {
            if (!SendBlankBack(job, job->ginheader_bak))
                loop->earlyEnd = TRUE;
        }
    }
    if (!loop->earlyEnd)
        WaitForLastPage(job);
    StopThreads(job);

    if (!loop->earlyEnd) {
        if (gCancelJob) {
            DbgMessage(kTag, "gCancelJob = %d", gCancelJob.load());
        } else if (job->shared.saveToFile) {
            PJL_FlushPage(&job->shared, &job->FlushPage, job->config.sheets.bDuplex);
            if (job->page != 0)
                ReplaySpool(job);
        }
    }
}

} // namespace

int PageLoop(JobState *job)
{
    PageLoopState loop{};
    // Until the job start decides them, no page lands on a back side.
    job->config.sheets = SheetRequest{};

    // Why the raster delivered no further header.
    RasterHeaderEnd rasterEnd = RASTER_END_CLEAN;
    DWORD headerBytes = 0;
    BOOL rasterEnded = FALSE;
    ImageGateStartJob();
    for (;;) {
        if (!job->inras || !ReadRasterHeader(job->inras, &loop.inheader, &rasterEnd, &headerBytes)) {
            rasterEnded = TRUE;
            break;
        }
        const PageStepResult result = DoOnePage(job, &loop);
        if (result == STEP_END_EARLY)
            loop.earlyEnd = TRUE;
        if (result != STEP_NEXT)
            break;
    }

    // Every page is read: the pages still waiting for their turn start now,
    // so that the processors share the last pages' work instead of one
    // processor ending the job alone.
    ImageGateNoMorePages();

    if (rasterEnded)
        ReportRasterEnd(job->inras, rasterEnd, headerBytes, loop.CUPSpages + 1);

    EndOfPages(job, &loop);
    FinishJob(job, &loop.inheader);
    return JobExitStatus();
}

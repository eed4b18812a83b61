/*
 * Drives pages through the real slot ring and output thread, then reads back the page blocks left
 * in a temporary printer stream. PrinterStream supplies the JobShared that PipelineRun fills with
 * a ring and hands to JbigThread, and RasterInput supplies the raster that Send passes on to
 * SendOnePage. Once Finish has joined the thread, Bytes takes the stream's content and ParseBlocks
 * cuts it up. The PrinterStream must outlive the PipelineRun, whose destructor still writes to the
 * shared record.
 */
#include "pipeline_harness.h"

#include "kvgdi_stream.h"
#include "image_gate.h"
#include "job_info.h"
#include "kv_types.h"
#include "output_thread.h"
#include "page_header.h"
#include "page_intake.h"
#include "paper_table.h"
#include "printer_features.h"
#include "slot_handover.h"
#include "win_helpers.h"
#include "cancel_flag.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace kvtest {

PipelineGlobals::PipelineGlobals()
{
    // Both copies are taken before the lines below change the originals, as the destructor puts
    // these copies back.
    cancel = gCancelJob.load();
    config = TestJobConfig();
    BuildPaperList(nullptr, &TestJobConfig());
    gCancelJob.store(0);
    // The image gate's state of a job: no page of it ended, pages still to come.
    ImageGateStartJob();
}

PipelineGlobals::~PipelineGlobals()
{
    gCancelJob.store(cancel);
    TestJobConfig() = config;
}

PrinterStream::PrinterStream()
{
    file_ = tmpfile();
    if (!file_)
        throw std::runtime_error("tmpfile failed");
    shared_.printerStream = file_;
}

PrinterStream::~PrinterStream()
{
    fclose(file_);
}

std::vector<uint8_t> PrinterStream::Bytes() const
{
    fflush(file_);
    // After the flush, ftell gives the length written so far. pread takes its own offset and does
    // not move the file position, so later writes still go to the end.
    long end = ftell(file_);
    std::vector<uint8_t> out(end > 0 ? (size_t)end : 0);
    if (!out.empty()) {
        if (pread(fileno(file_), out.data(), out.size(), 0) != (ssize_t)out.size())
            out.clear();
    }
    return out;
}

RasterInput::RasterInput(const std::vector<RasterPage> &pages, long truncateAfter)
{
    std::string path = dir_.File("pages.ras");
    if (!WriteRaster(path, pages, truncateAfter))
        throw std::runtime_error("WriteRaster failed");
    fd_ = open(path.c_str(), O_RDONLY);
    if (fd_ < 0)
        throw std::runtime_error("open raster failed");
    ras_ = cupsRasterOpen(fd_, CUPS_RASTER_READ);
    if (!ras_)
        throw std::runtime_error("cupsRasterOpen failed");
}

RasterInput::~RasterInput()
{
    // cupsRasterClose leaves the descriptor open, so it is closed separately. Both happen before
    // the member dir_ is destroyed.
    if (ras_)
        cupsRasterClose(ras_);
    if (fd_ >= 0)
        close(fd_);
}

bool RasterInput::NextHeader(cups_page_header2_t *header)
{
    return cupsRasterReadHeader2(ras_, header) != 0;
}

bool ParseBlocks(const std::vector<uint8_t> &stream, std::vector<PageBlock> *blocks)
{
    size_t pos = 0;
    blocks->clear();
    while (pos < stream.size()) {
        KvgdiPageHeader h;
        if (!KvgdiReadPageHeader(stream.data() + pos, stream.size() - pos, &h))
            return false;
        PageBlock b;
        b.width = h.page_width;
        b.height = h.page_height;
        b.datasize = h.datasize;
        b.compsize = h.compsize;
        b.blackDots = h.blackDots;
        b.paperType = h.paper_type;
        b.mediaType = h.MediaType;
        b.tray = h.MediaPosition;
        b.bits = h.Bits;
        b.colors = h.Colors;
        b.colorMode = h.ColorMode;
        b.compMethod = h.CompMethod;
        // A block is PAGE_BLOCK_PREFIX bytes followed by compsize bytes of data. Data that ends
        // exactly at the end of the stream is accepted, one byte less returns false, and the
        // blocks parsed before that stay in the list.
        pos += PAGE_BLOCK_PREFIX;
        if (pos + b.compsize > stream.size())
            return false;
        b.data.assign(stream.begin() + (long)pos, stream.begin() + (long)(pos + b.compsize));
        pos += b.compsize;
        blocks->push_back(std::move(b));
    }
    return true;
}

PipelineRun::PipelineRun(int slots, JobShared *shared) : shared_(shared)
{
    ring_ = new JobInfo[MAX_PAGE_SLOTS];
    // The whole array is initialised, even when `slots` is smaller, because Finish looks at every
    // slot.
    for (int i = 0; i < MAX_PAGE_SLOTS; ++i)
        SlotInit(&ring_[i], (DWORD)i);
    shared_->ring = ring_;
    shared_->maxThread.store(slots);
    shared_->jbigThreadExit.store(FALSE);
    if (pthread_create(&thread_, nullptr, JbigThread, shared_) != 0)
        throw std::runtime_error("pthread_create failed");
    running_ = true;
}

PipelineRun::~PipelineRun()
{
    Finish(false);
    shared_->ring = nullptr;
    delete[] ring_;
}

BOOL PipelineRun::Send(const cups_page_header2_t &header, cups_raster_t *ras, DWORD driverFeature, BYTE cap0,
                       BYTE cap1, int blank, int removeBlank)
{
    PrinterCapability cap;
    memset(&cap, 0, sizeof(cap));
    cap.Feature[0] = cap0;
    cap.Feature[1] = cap1;
    return SendOnePage(shared_, &page_, header, ras, 595.0f, 842.0f, driverFeature, cap, "7", blank, removeBlank,
                       &TestJobConfig());
}

void PipelineRun::Finish(bool waitForLastPage)
{
    if (!running_)
        return;
    if (waitForLastPage && page_ > 0) {
        // Pages take the slots in turn: with page_ at 5 and 3 slots, the last page is in slot 4 %
        // 3 = 1. Its buffer turning null ends the wait.
        JobInfo *last = &ring_[(page_ - 1) % (DWORD)shared_->maxThread.load()];
        while (SlotBuffer(last) != nullptr)
            Sleep(20);
    }
    // The order matters: buffers are freed only after the output thread is joined and the image
    // threads have been waited for.
    shared_->jbigThreadExit.store(TRUE);
    pthread_join(thread_, nullptr);
    running_ = false;
    WaitForImageThreads(ring_);
    for (int i = 0; i < MAX_PAGE_SLOTS; ++i) {
        BYTE *buf = SlotBuffer(&ring_[i]);
        if (buf) {
            free(buf);
            SlotRelease(&ring_[i]);
        }
    }
}

} // namespace kvtest

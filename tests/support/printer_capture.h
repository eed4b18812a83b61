// A job's shared record (Shared()) whose printer stream and, on request,
// capture copy are temporary files for the life of the object, so that tests
// can hand it to the writers and read back exactly what they sent. Its
// count_bytes starts at 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "job_shared.h"

namespace kvtest {

class PrinterCapture {
public:
    explicit PrinterCapture(bool withCaptureFile = false);
    ~PrinterCapture();
    PrinterCapture(const PrinterCapture &) = delete;
    PrinterCapture &operator=(const PrinterCapture &) = delete;

    // The record to hand to the writers.
    JobShared *Shared() { return &shared_; }
    const JobShared *Shared() const { return &shared_; }
    // Everything written to the printer stream so far.
    std::vector<uint8_t> Printer() const;
    // Everything written to the capture file so far (empty without one).
    std::vector<uint8_t> Capture() const;

private:
    FILE *printer_ = nullptr;
    FILE *capture_ = nullptr;
    JobShared shared_;
};

// Reads a stream whole from its start (the position is left at the end).
std::vector<uint8_t> ReadWholeStream(FILE *stream);

} // namespace kvtest

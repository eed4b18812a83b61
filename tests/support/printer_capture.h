// Points the filter's printer stream (gPrinterStream) and, on request, its
// capture copy (stdoutPRN) at temporary files for the life of the object, so
// that tests can read back exactly what the writers sent. count_bytes is reset
// to 0 on entry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace kvtest {

class PrinterCapture {
public:
    explicit PrinterCapture(bool withCaptureFile = false);
    ~PrinterCapture();
    PrinterCapture(const PrinterCapture &) = delete;
    PrinterCapture &operator=(const PrinterCapture &) = delete;

    // Everything written to the printer stream so far.
    std::vector<uint8_t> Printer() const;
    // Everything written to the capture file so far (empty without one).
    std::vector<uint8_t> Capture() const;

private:
    FILE *printer_ = nullptr;
    FILE *capture_ = nullptr;
    FILE *savedPrinter_ = nullptr;
    FILE *savedCapture_ = nullptr;
};

// Reads a stream whole from its start (the position is left at the end).
std::vector<uint8_t> ReadWholeStream(FILE *stream);

} // namespace kvtest

/*
 * Gives the writers temporary files as printer stream and optional capture copy, and reads either
 * back whole; the files last as long as the object.
 */
#include "printer_capture.h"


namespace kvtest {

std::vector<uint8_t> ReadWholeStream(FILE *stream)
{
    std::vector<uint8_t> bytes;
    if (!stream)
        return bytes;
    fflush(stream);
    rewind(stream);
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), stream)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    // Moving to the end lets the writers go on appending after a test has looked at the stream.
    fseek(stream, 0, SEEK_END);
    return bytes;
}

PrinterCapture::PrinterCapture(bool withCaptureFile)
{
    printer_ = tmpfile();
    shared_.printerStream = printer_;
    capture_ = withCaptureFile ? tmpfile() : nullptr;
    shared_.stdoutPRN = capture_;
}

PrinterCapture::~PrinterCapture()
{
    if (printer_)
        fclose(printer_);
    if (capture_)
        fclose(capture_);
}

std::vector<uint8_t> PrinterCapture::Printer() const
{
    return ReadWholeStream(printer_);
}

std::vector<uint8_t> PrinterCapture::Capture() const
{
    return ReadWholeStream(capture_);
}

} // namespace kvtest

// Every byte of the printer stream goes through here, so that the optional
// capture file (stdoutPRN) receives the same bytes as the printer.
#include "globals.h"
#include "port_writer.h"

size_t WritePort(const void *ptr, size_t size, size_t nitems, FILE *stream)
{
    size_t written = fwrite(ptr, size, nitems, stream);
    if (stdoutPRN)
        fwrite(ptr, size, nitems, stdoutPRN);
    return written;
}

size_t WritePortMasked(const void *data, const void *capture, size_t length, FILE *stream)
{
    size_t written = fwrite(data, 1, length, stream);
    if (stdoutPRN)
        fwrite(capture, 1, length, stdoutPRN);
    return written;
}

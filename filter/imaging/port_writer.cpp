// Every byte of the printer stream goes through here, so that the optional
// capture file (the job's stdoutPRN) receives the same bytes as the printer.
#include "job_shared.h"
#include "port_writer.h"

size_t WritePort(const void *ptr, size_t size, size_t nitems, JobShared *shared)
{
    size_t written = fwrite(ptr, size, nitems, shared->printerStream);
    if (shared->stdoutPRN)
        fwrite(ptr, size, nitems, shared->stdoutPRN);
    return written;
}

size_t WritePortMasked(const void *data, const void *capture, size_t length, JobShared *shared)
{
    size_t written = fwrite(data, 1, length, shared->printerStream);
    if (shared->stdoutPRN)
        fwrite(capture, 1, length, shared->stdoutPRN);
    return written;
}

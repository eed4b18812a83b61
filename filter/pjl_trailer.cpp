// The job trailer: leaves the raster language, shortens the printer's job
// timeout, ends the PJL job and, for a cancelled job, tells the printer to
// drop what it received. The counted job stream never ends on a multiple of
// 512 bytes: when it would, an alignment comment goes in before the body.
#include "debug_log.h"
#include "job_shared.h"
#include "kv_types.h"
#include "pjl_trailer.h"
#include "port_writer.h"

#include <cstring>

namespace {

constexpr char kEndOfJobStr[] = "\033E\033%-12345X@PJL\r\n";
constexpr char kUELStr[] = "\033%-12345X";
constexpr char kDrvCancelStr2[] = "\033E\033%-12345X@PJL HOST_CANCEL\r\n@PJL CANCEL\r\n@PJL EOJ\r\n\033%-12345X";
constexpr char kAlignmentLine[] = "@PJL COMMENT DATA ALIGNMENT 512\r\n";
static_assert(sizeof(kEndOfJobStr) - 1 == 17);
static_assert(sizeof(kDrvCancelStr2) - 1 == 61);
static_assert(sizeof(kAlignmentLine) - 1 == 33);

constexpr size_t kTrailerBodyMax = 1024;
constexpr DWORD kAlignment = 512;

// Appends `text` to the body; the body's pieces are all short and fixed.
size_t AppendBody(char *body, size_t len, const char *text)
{
    size_t n = strlen(text);
    if (len + n < kTrailerBodyMax) {
        memcpy(body + len, text, n);
        len += n;
    }
    return len;
}

} // namespace

BOOL PJL_WriteCloseJobCmd(cups_page_header2_t * /*inheader*/, int cancel, JobShared *shared)
{
    static const char *const tag = "PJL_WriteCloseJobCmd";
    DWORD tick = GetTickCount();
    DbgMessage(tag, "In, cancel = %d, count_bytes = %u", cancel, (unsigned)shared->count_bytes.load());

    shared->count_bytes += (DWORD)WritePort(kEndOfJobStr, 1, sizeof(kEndOfJobStr) - 1, shared);

    char body[kTrailerBodyMax];
    size_t len = 0;
    char line[64];
    snprintf(line, sizeof(line), "@PJL SET TIMEOUT=%d\r\n", 5);
    len = AppendBody(body, len, line);
    if (cancel) {
        DbgMessage(tag, "add host cancel PJL");
        len = AppendBody(body, len, "@PJL HOST_CANCEL\r\n");
    }
    len = AppendBody(body, len, "@PJL EOJ\r\n");
    len = AppendBody(body, len, kUELStr);
    if (cancel) {
        DbgMessage(tag, "add host cancel PJL 2");
        len = AppendBody(body, len, kDrvCancelStr2);
    }

    // The count wraps at 2^32, a multiple of 512, so the test stays exact.
    if ((DWORD)(shared->count_bytes.load() + (DWORD)len) % kAlignment == 0) {
        DbgMessage(tag, "512 alignment data send");
        shared->count_bytes += (DWORD)WritePort(kAlignmentLine, 1, sizeof(kAlignmentLine) - 1, shared);
    }
    shared->count_bytes += (DWORD)WritePort(body, 1, len, shared);
    fflush(shared->printerStream);

    DbgMessage(tag, "Out, bytes = %u, using %f sec, rc = %d", (unsigned)shared->count_bytes.load(),
               TickDiff(GetTickCount(), tick) / 1000.0, TRUE);
    return TRUE;
}

// The filter's trace: one line per call, appended to /tmp/cups/printer.log
// when that folder is usable (a real folder of root or the filter's user) and
// the file is a regular file of the same owners, else sent to the scheduler
// as a "DEBUG:" line on standard error. Also the millisecond clock and the job timing lines.
#include "debug_log.h"
#include "kv_types.h"
#include "shared_folder.h"
#include "wait_periods.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <unistd.h>

std::atomic<bool> gDbgMessageOff{false};
// The job number of the lines (SetDebugLogJob); 0 until job setup has read it.
std::atomic<int> gDbgJobID{0};

void SetDebugLogJob(int jobID)
{
    gDbgJobID.store(jobID, std::memory_order_relaxed);
}

namespace {

const char kLogFile[] = "/tmp/cups/printer.log";

// Appends printf-style text at `len`, never past the line limit; returns the
// new length. Text that does not fit is cut.
size_t AppendV(char *line, size_t len, const char *fmt, va_list ap)
{
    if (len >= kLogLineMax - 1)
        return len;
    int n = vsnprintf(line + len, kLogLineMax - 1 - len, fmt, ap);
    if (n < 0)
        return len;
    size_t added = (size_t)n;
    if (len + added > kLogLineMax - 2)
        added = kLogLineMax - 2 - len;
    return len + added;
}

size_t Append(char *line, size_t len, const char *fmt, ...) KV_PRINTF(3, 4);
size_t Append(char *line, size_t len, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    len = AppendV(line, len, fmt, ap);
    va_end(ap);
    return len;
}

void WriteAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= (size_t)n;
    }
}

} // namespace

void DbgMessage(const char *funcName, const char *szMsgFormat, ...)
{
    if (gDbgMessageOff.load(std::memory_order_relaxed))
        return;
    int savedErrno = errno;
    char line[kLogLineMax];
    size_t len = 0;
    // Only a folder of root or the filter's user switches the file log on:
    // anybody else could make it to read every job's trace.
    bool toFile = SharedFolderUsable(kLogFolder) == TRUE;

    if (toFile) {
        time_t now = time(nullptr);
        struct tm tmNow;
        localtime_r(&now, &tmNow);
        len = Append(line, len, "[%04d/%02d/%02d %02d:%02d:%02d] ", tmNow.tm_year + 1900, tmNow.tm_mon + 1,
                     tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
        len = Append(line, len, "[Job %d] ", gDbgJobID.load(std::memory_order_relaxed));
    }
    size_t textStart = len;
    len = Append(line, len, "[---filter---][--%s--] ", funcName ? funcName : "");
    va_list ap;
    va_start(ap, szMsgFormat);
    len = AppendV(line, len, szMsgFormat, ap);
    va_end(ap);

    // Job titles, user names and other outside texts reach the log. A line
    // break in them would start a new line that the scheduler reads as a
    // command ("ATTR:", "STATE:", "PPD:"), so every control character becomes
    // a blank.
    for (size_t i = textStart; i < len; ++i) {
        if ((unsigned char)line[i] < 0x20 || line[i] == 0x7F)
            line[i] = ' ';
    }

    // A log file that is a link, a FIFO, a directory or another user's file
    // is neither written nor waited for; the line goes to standard error as
    // if there were no folder.
    int fd = toFile ? SharedOpenForAppending(kLogFile) : -1;
    if (fd >= 0) {
        line[len++] = '\n';
        WriteAll(fd, line, len);
        close(fd);
    } else {
        line[len] = '\0';
        fprintf(stderr, "DEBUG: %s\n", line + textStart);
    }
    errno = savedErrno;
}

DWORD GetTickCount(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    DWORD ms = (DWORD)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
    DbgMessage("GetTickCount", "%d", (int)ms);
    return ms;
}

void LogTime(const char *jobID, const char *message)
{
    time_t now = time(nullptr);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    DbgMessage("LogTime", "Job %s,%s,%d/%d/%d-%d:%d:%d", jobID ? jobID : "", message ? message : "",
               tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min,
               tmNow.tm_sec);
}

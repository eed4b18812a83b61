// The bounds of a document's conversion: every helper (ghostscript, the
// filter) runs in a process group of its own with an address space limit,
// and a job's conversion has a time limit after which its helpers are ended.
//
// KV_PRINTER_APP_TIME_LIMIT: seconds a job's conversion may take (600; 0 for
// no limit). KV_PRINTER_APP_MEMORY_LIMIT: MiB of address space for each
// helper (2048; 0 for no limit).
#include "printer_app.h"

#include <cstdlib>
#include <sys/resource.h>

namespace {

long SettingValue(const char *name, long fallback)
{
    const char *text = getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    return (end && *end == '\0' && value >= 0) ? value : fallback;
}

} // namespace

const KvWorkLimits &KvLimits()
{
    static const KvWorkLimits limits = [] {
        KvWorkLimits l;
        l.timeSeconds = SettingValue("KV_PRINTER_APP_TIME_LIMIT", 600);
        l.memoryMiB = SettingValue("KV_PRINTER_APP_MEMORY_LIMIT", 2048);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // Sanitizer builds reserve terabytes of address space up front.
        l.memoryMiB = 0;
#endif
        return l;
    }();
    return limits;
}

void KvLimitHelper(pid_t pid)
{
    long mib = KvLimits().memoryMiB;
    if (mib <= 0 || pid <= 0)
        return;
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = (rlim_t)((uint64_t)mib * 1024 * 1024);
    prlimit(pid, RLIMIT_AS, &limit, nullptr);
}

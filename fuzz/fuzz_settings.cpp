// Fuzz harness: the installation's settings file, read by LoadFilterSettings.
// The input is the file's contents.
#include "fuzz_job.h"
#include "job_info.h"
#include "kv_types.h"
#include "settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A text field holds a terminated text within its size.
bool Terminated(const char *field, size_t size)
{
    return memchr(field, '\0', size) != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kvfuzz::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = kvfuzz::WritePrivateFile("settings.conf", data, size);
    FilterSettings s;
    memset(&s, 0x5A, sizeof(s));
    if (!LoadFilterSettings(path.c_str(), &s))
        abort(); // the file is there: it must be read
    if (!Terminated(s.TicketAuthCode, sizeof(s.TicketAuthCode)) ||
        !Terminated(s.TicketOrderNo, sizeof(s.TicketOrderNo)) || !Terminated(s.PageKey, sizeof(s.PageKey)) ||
        !Terminated(s.PageIv, sizeof(s.PageIv)))
        abort();
    // The key and the IV are 16 characters or not set at all.
    for (const char *field : {s.PageKey, s.PageIv}) {
        size_t n = strlen(field);
        if (n != 0 && n != 16)
            abort();
    }
    // The flags say what the fields hold.
    if ((s.bPageKey != FALSE) != (s.PageKey[0] != '\0' && s.PageIv[0] != '\0'))
        abort();
    if ((s.bTicketCodes != FALSE) != (s.TicketAuthCode[0] != '\0' && s.TicketOrderNo[0] != '\0'))
        abort();
    if (s.PageSlots < 0 || s.PageSlots > MAX_PAGE_SLOTS)
        abort();
    return 0;
}

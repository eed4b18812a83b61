// Fuzz harness: the job ticket the ticket tool writes, read by ParseJSON.
// The input is the ticket file's contents.
#include "fuzz_job.h"
#include "job_ticket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kvfuzz::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = kvfuzz::WritePrivateFile("ticket.txt", data, size);
    char slots[JSON_SLOTS][JSON_SLOT_SIZE];
    memset(slots, 0x5A, sizeof(slots));
    for (auto &slot : slots)
        slot[0] = '\0';
    ParseJSON(path.c_str(), slots);
    // Every slot holds a terminated text, whatever the ticket held.
    for (auto &slot : slots) {
        if (!memchr(slot, '\0', JSON_SLOT_SIZE))
            abort();
    }
    return 0;
}

// Fuzz harness: the job's arguments as the scheduler passes them (user,
// title, copies, options) through job setup, the job header and a one-page
// job, on the queue of either shipped PPD (the environment's PPD).
//
// Input: one byte choosing the PPD (even: the A4 model, odd: the A3 model),
// then the user, the title, the copies and the option string, separated by
// zero bytes (an argument cannot hold one); missing fields are empty. The
// print file is a fixed small page. The ticket tool is never started.
#include "fuzz_job.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> gRaster;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kvfuzz::Init();
    gRaster = kvfuzz::SmallPageRaster();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return -1;
    std::string fields[4];
    size_t field = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            if (++field == 4)
                return -1; // more fields than arguments
            continue;
        }
        fields[field].push_back((char)data[i]);
    }
    kvfuzz::JobInput in;
    in.ppdPath = std::string(KV_PPD_BUILD_DIR) + (data[0] % 2 ? "/kestrel-kv-t3200.ppd" : "/kestrel-kv-m600.ppd");
    in.user = fields[0];
    in.title = fields[1];
    in.copies = fields[2];
    in.options = fields[3];
    in.raster = gRaster.data();
    in.rasterSize = gRaster.size();
    kvfuzz::RunJob(in);
    return 0;
}

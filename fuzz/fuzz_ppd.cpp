// Fuzz harness: the queue's PPD text and the job's option string, through job
// setup, the job header and a one-page job.
//
// Input: the option string (argv[5]) up to the first newline, the PPD text
// after it. The print file is a fixed small page. Whatever feature word the
// PPD gives, the ticket tool (an outside program) is never started.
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
    const uint8_t *nl = (const uint8_t *)memchr(data, '\n', size);
    if (!nl)
        return -1;
    kvfuzz::JobInput in;
    in.options.assign((const char *)data, (size_t)(nl - data));
    if (in.options.find('\0') != std::string::npos)
        return -1; // an argument cannot hold a zero byte
    const uint8_t *ppd = nl + 1;
    in.ppdPath = kvfuzz::WritePrivateFile("queue.ppd", ppd, size - (size_t)(ppd - data));
    in.raster = gRaster.data();
    in.rasterSize = gRaster.size();
    kvfuzz::RunJob(in);
    return 0;
}

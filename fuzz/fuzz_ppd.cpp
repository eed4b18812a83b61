// Fuzz harness: the queue's PPD text and the job's option string, through job
// setup, the job header and a one-page job.
//
// Input: the option string (argv[5]) up to the first newline, the PPD text
// after it. The print file is a fixed small page. Whatever feature word the
// PPD gives, the ticket tool (an outside program) is never started.
#include "fuzz_job.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> gRaster;

// One 48 x 40 gray page at 600 dpi with a black bar, on a custom page of
// 6 x 5 points, written with libcups.
std::vector<uint8_t> MakeRaster()
{
    std::string path = kvfuzz::PrivateDir() + "/page.ras";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cups_raster_t *ras = fd >= 0 ? cupsRasterOpen(fd, CUPS_RASTER_WRITE) : nullptr;
    if (!ras)
        abort();
    cups_page_header2_t h;
    memset(&h, 0, sizeof(h));
    h.HWResolution[0] = h.HWResolution[1] = 600;
    h.cupsWidth = 48;
    h.cupsHeight = 40;
    h.PageSize[0] = 6;
    h.PageSize[1] = 5;
    h.NumCopies = 1;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = 8;
    h.cupsBytesPerLine = 48;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = CUPS_CSPACE_W;
    h.cupsNumColors = 1;
    h.cupsCompression = 2; // density 3
    cupsRasterWriteHeader2(ras, &h);
    unsigned char line[48];
    for (unsigned y = 0; y < 40; ++y) {
        memset(line, 0xFF, sizeof(line));
        if (y >= 10 && y < 20)
            memset(line + 8, 0x00, 32);
        cupsRasterWritePixels(ras, line, sizeof(line));
    }
    cupsRasterClose(ras);
    close(fd);
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    int c;
    while (f && (c = fgetc(f)) != EOF)
        bytes.push_back((uint8_t)c);
    if (f)
        fclose(f);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kvfuzz::Init();
    gRaster = MakeRaster();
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

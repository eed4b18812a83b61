// Fuzz harness: the raster stream, through the whole job.
//
// Input: four control bytes, then the print file.
//   byte 0, 1  the printer's capability bytes (JBIG, checksum, two-bit,
//              encryption, software toner saving, 1200 dpi, ...)
//   byte 2     feature bits of the queue: 0x01 no compression, 0x02 edge
//              filter, 0x04 abort on error, 0x08 fixed ticket codes, 0x10
//              second controller generation, 0x20 the A3 model (its PPD and
//              engine), 0x40 the other job header
//   byte 3     0x01 the job asks for collated copies
// The queue leaves the status monitor out; the ticket tool (an outside
// program) is never started.
#include "fuzz_job.h"
#include "kv_types.h"
#include "printer_features.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string gPpd[2];

// A private copy of a shipped PPD whose feature word leaves the status
// monitor out (the word is replaced per job anyway).
std::string PrivatePpd(const char *name, const char *feature)
{
    std::string src = std::string(KV_PPD_BUILD_DIR) + "/" + name;
    FILE *f = fopen(src.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "cannot read %s\n", src.c_str());
        abort();
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    fclose(f);
    size_t at = text.find("*DriverFeature: \"");
    if (at != std::string::npos) {
        size_t end = text.find('"', at + 17);
        text.replace(at + 17, end - (at + 17), feature);
    }
    return kvfuzz::WritePrivateFile(name, (const uint8_t *)text.data(), text.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kvfuzz::Init();
    gPpd[0] = PrivatePpd("kestrel-kv-m600.ppd", "256");
    gPpd[1] = PrivatePpd("kestrel-kv-t3200.ppd", "50331904");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return -1;
    kvfuzz::JobInput in;
    in.overrideCapability = true;
    in.capability[0] = data[0];
    in.capability[1] = data[1];
    const uint8_t f = data[2];
    DWORD feature = DF_NO_STATUS_MONITOR;
    if (f & 0x01)
        feature |= DF_DISABLE_COMPRESS;
    if (f & 0x02)
        feature |= DF_BORDER_FILTER;
    if (f & 0x04)
        feature |= DF_ABORT_ON_ERROR;
    if (f & 0x08)
        feature |= DF_TICKET_FIXED;
    if (f & 0x10)
        feature |= DF_CHIP_B;
    if (f & 0x20)
        feature |= DF_A3;
    if (f & 0x40)
        feature |= DF_TREDIX;
    in.overrideFeature = true;
    in.driverFeature = feature;
    in.ppdPath = gPpd[(f & 0x20) ? 1 : 0];
    in.options = (data[3] & 0x01) ? "Collate=true" : "";
    in.raster = data + 4;
    in.rasterSize = size - 4;
    kvfuzz::RunJob(in);
    return 0;
}

// Fuzz harness: the environment a whole job runs in. The scheduler gives a
// filter its queue's PPD and a set of variables (PRINTER, DEVICE_URI,
// CONTENT_TYPE, CHARSET, LANG, TZ, the CUPS folders, ...); the filter reads
// PPD and RASTERTOPWG2_SETTINGS itself, libcups reads others on its behalf.
//
// Input: lines "NAME=VALUE" (set) or "-NAME" (unset), for the names in
// kNames only (others are ignored: the harness keeps its own scheduler
// socket and the sanitizers' settings). A value that begins with "@" names
// a file of the private folder: "@a4.ppd" and "@a3.ppd" (the shipped PPDs),
// "@link.ppd" (a symbolic link to the first), "@empty", "@folder",
// "@settings.conf" (the harness's settings) and "@bad.conf" (a settings
// file with a page key of the wrong length). Before every job the names are
// unset and the settings file is the harness's. The print file is a fixed
// small page.
#include "fuzz_job.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kNames[] = {
    "PPD",          "RASTERTOPWG2_SETTINGS", "PRINTER",         "DEVICE_URI",      "CONTENT_TYPE",
    "FINAL_CONTENT_TYPE", "CHARSET",         "LANG",            "LC_ALL",          "LC_CTYPE",
    "LC_MESSAGES",  "TZ",                    "PRINTER_INFO",    "PRINTER_LOCATION", "CUPS_SERVERROOT",
    "CUPS_DATADIR", "CUPS_CACHEDIR",         "CUPS_STATEDIR",   "CUPS_REQUESTROOT", "CUPS_FILETYPE",
    "CUPS_MAX_MESSAGE", "TMPDIR",            "HOME",            "USER",            "CUPS_USER",
    "LPDEST",       "SOFTWARE",              "CUPS_ENCRYPTION", "APPLE_LANGUAGE",  "CLASS",
};

std::vector<uint8_t> gRaster;
std::string gSettingsPath;

bool Known(const std::string &name)
{
    for (const char *n : kNames) {
        if (name == n)
            return true;
    }
    return false;
}

void CopyFile(const std::string &from, const char *to)
{
    FILE *f = fopen(from.c_str(), "rb");
    if (!f)
        abort();
    std::vector<uint8_t> bytes;
    int c;
    while ((c = fgetc(f)) != EOF)
        bytes.push_back((uint8_t)c);
    fclose(f);
    kvfuzz::WritePrivateFile(to, bytes.data(), bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    kvfuzz::Init();
    gRaster = kvfuzz::SmallPageRaster();
    gSettingsPath = getenv("RASTERTOPWG2_SETTINGS");
    const std::string dir = kvfuzz::PrivateDir();
    CopyFile(std::string(KV_PPD_BUILD_DIR) + "/kestrel-kv-m600.ppd", "a4.ppd");
    CopyFile(std::string(KV_PPD_BUILD_DIR) + "/kestrel-kv-t3200.ppd", "a3.ppd");
    kvfuzz::WritePrivateFile("empty", nullptr, 0);
    const char bad[] = "PageKey=short\nPageIv=0123456789abcdef\nPageSlots=2\n";
    kvfuzz::WritePrivateFile("bad.conf", (const uint8_t *)bad, sizeof(bad) - 1);
    if (symlink((dir + "/a4.ppd").c_str(), (dir + "/link.ppd").c_str()) != 0 ||
        mkdir((dir + "/folder").c_str(), 0700) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (const char *n : kNames)
        unsetenv(n);
    setenv("RASTERTOPWG2_SETTINGS", gSettingsPath.c_str(), 1);
    std::string text((const char *)data, size);
    if (text.find('\0') != std::string::npos)
        return -1; // the environment holds texts
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] == '-') {
            if (Known(line.substr(1)))
                unsetenv(line.c_str() + 1);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || !Known(line.substr(0, eq)))
            continue;
        std::string value = line.substr(eq + 1);
        if (!value.empty() && value[0] == '@')
            value = kvfuzz::PrivateDir() + "/" + value.substr(1);
        setenv(line.substr(0, eq).c_str(), value.c_str(), 1);
    }
    kvfuzz::JobInput in;
    in.setPpd = false;
    in.raster = gRaster.data();
    in.rasterSize = gRaster.size();
    kvfuzz::CheckHeaderLines(kvfuzz::RunJob(in).stream);
    return 0;
}

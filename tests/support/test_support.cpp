#include "test_support.h"

#include "driver_checks.h"
#include "process_runner.h"
#include "test_papers.h"
#include "job_control.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvtest {

namespace {

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

} // namespace

TempDir::TempDir()
{
    char templ[] = "/tmp/kvtest-XXXXXX";
    const char *made = mkdtemp(templ);
    if (!made)
        throw std::runtime_error("mkdtemp failed");
    path_ = made;
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir()
{
    nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<uint8_t> ReadFileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
}

void WriteFileText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool FileExists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

uint32_t CountSetBits(const std::vector<uint8_t> &bytes)
{
    uint32_t n = 0;
    for (uint8_t b : bytes)
        n += (uint32_t)__builtin_popcount(b);
    return n;
}

cups_page_header2_t MakeHeader(unsigned width, unsigned height, unsigned bitsPerPixel, unsigned dpi,
                               float pageWidthPt, float pageHeightPt)
{
    cups_page_header2_t h;
    memset(&h, 0, sizeof(h));
    strcpy(h.MediaClass, "PwgRaster");
    h.HWResolution[0] = dpi;
    h.HWResolution[1] = dpi;
    h.cupsWidth = width;
    h.cupsHeight = height;
    unsigned pw = pageWidthPt > 0 ? (unsigned)pageWidthPt : (unsigned)((uint64_t)width * 72 / dpi);
    unsigned ph = pageHeightPt > 0 ? (unsigned)pageHeightPt : (unsigned)((uint64_t)height * 72 / dpi);
    h.PageSize[0] = pw;
    h.PageSize[1] = ph;
    h.cupsPageSize[0] = (float)pw;
    h.cupsPageSize[1] = (float)ph;
    h.ImagingBoundingBox[2] = pw;
    h.ImagingBoundingBox[3] = ph;
    h.cupsImagingBBox[2] = (float)pw;
    h.cupsImagingBBox[3] = (float)ph;
    h.NumCopies = 1;
    h.cupsBitsPerPixel = bitsPerPixel;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    switch (bitsPerPixel) {
    case 1:
        h.cupsBitsPerColor = 1;
        h.cupsColorSpace = CUPS_CSPACE_K;
        h.cupsNumColors = 1;
        break;
    case 8:
        h.cupsBitsPerColor = 8;
        h.cupsColorSpace = CUPS_CSPACE_W;
        h.cupsNumColors = 1;
        break;
    case 24:
        h.cupsBitsPerColor = 8;
        h.cupsColorSpace = CUPS_CSPACE_RGB;
        h.cupsNumColors = 3;
        break;
    case 32:
        h.cupsBitsPerColor = 8;
        h.cupsColorSpace = CUPS_CSPACE_RGBW;
        h.cupsNumColors = 4;
        break;
    default:
        h.cupsBitsPerColor = bitsPerPixel;
        h.cupsColorSpace = CUPS_CSPACE_W;
        h.cupsNumColors = 1;
        break;
    }
    h.cupsBytesPerLine = (unsigned)(((uint64_t)width * bitsPerPixel + 7) / 8);
    return h;
}

RasterPage MakeUniformPage(const cups_page_header2_t &header, uint8_t value)
{
    RasterPage page;
    page.header = header;
    page.pixels.assign((size_t)header.cupsBytesPerLine * header.cupsHeight, value);
    return page;
}

bool WriteRaster(const std::string &path, const std::vector<RasterPage> &pages, long truncateAfter)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
    bool ok = ras != nullptr;
    for (const RasterPage &page : pages) {
        if (!ok)
            break;
        cups_page_header2_t h = page.header;
        ok = cupsRasterWriteHeader2(ras, &h) != 0;
        size_t need = (size_t)h.cupsBytesPerLine * h.cupsHeight;
        if (ok && need > 0) {
            // Short pixel data is padded with zero bytes so the stream stays valid.
            std::vector<uint8_t> data = page.pixels;
            data.resize(need, 0);
            ok = cupsRasterWritePixels(ras, data.data(), (unsigned)need) == need;
        }
    }
    if (ras)
        cupsRasterClose(ras);
    close(fd);
    if (ok && truncateAfter > 0)
        ok = truncate(path.c_str(), truncateAfter) == 0;
    return ok;
}

std::string MakePpdText(const std::vector<std::string> &extraLines)
{
    std::ostringstream s;
    s << "*PPD-Adobe: \"4.3\"\n"
         "*FormatVersion: \"4.3\"\n"
         "*FileVersion: \"1.0\"\n"
         "*LanguageVersion: English\n"
         "*LanguageEncoding: ISOLatin1\n"
         "*PCFileName: \"KVTEST.PPD\"\n"
         "*Manufacturer: \"Test\"\n"
         "*Product: \"(Test Printer)\"\n"
         "*ModelName: \"Test Printer\"\n"
         "*ShortNickName: \"Test Printer\"\n"
         "*NickName: \"Test Printer\"\n"
         "*PSVersion: \"(3010.000) 0\"\n"
         "*LanguageLevel: \"3\"\n"
         "*ColorDevice: False\n"
         "*DefaultColorSpace: Gray\n"
         "*FileSystem: False\n"
         "*Throughput: \"20\"\n"
         "*LandscapeOrientation: Plus90\n"
         "*TTRasterizer: Type42\n"
         "*cupsVersion: 2.4\n"
         "*cupsManualCopies: False\n"
         "*cupsFilter2: \"application/vnd.cups-raster application/vnd.cups-raster 0 rastertopwg2\"\n";
    for (const std::string &line : extraLines)
        s << line << "\n";
    s << "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n*DefaultPageSize: A4\n";
    for (const TestPaper &z : kTestPapers)
        s << "*PageSize " << z.name << ": \"<</PageSize[" << z.w << " " << z.h << "]/ImagingBBox null>>setpagedevice\"\n";
    s << "*CloseUI: *PageSize\n";
    s << "*OpenUI *PageRegion: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n*DefaultPageRegion: A4\n";
    for (const TestPaper &z : kTestPapers)
        s << "*PageRegion " << z.name << ": \"<</PageSize[" << z.w << " " << z.h << "]/ImagingBBox null>>setpagedevice\"\n";
    s << "*CloseUI: *PageRegion\n";
    s << "*DefaultImageableArea: A4\n";
    for (const TestPaper &z : kTestPapers)
        s << "*ImageableArea " << z.name << ": \"12 12 " << z.w - 12 << " " << z.h - 12 << "\"\n";
    s << "*DefaultPaperDimension: A4\n";
    for (const TestPaper &z : kTestPapers)
        s << "*PaperDimension " << z.name << ": \"" << z.w << " " << z.h << "\"\n";
    s << "*DefaultFont: Courier\n*Font Courier: Standard \"(002.004S)\" Standard ROM\n";
    return s.str();
}

std::vector<std::string> FilterEnvironment(const std::map<std::string, std::string> &given, bool sanitizerSettings)
{
    std::map<std::string, std::string> env = given;
    if (!env.count("PATH"))
        env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    if (!env.count("CUPS_SERVER"))
        env["CUPS_SERVER"] = "/tmp/kvtest-no-scheduler.sock";
    if (!env.count("RASTERTOPWG2_SETTINGS"))
        env["RASTERTOPWG2_SETTINGS"] = std::string(KV_SOURCE_DIR) + "/config/settings.conf";
    if (sanitizerSettings) {
        for (const char *name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char *value = getenv(name);
            if (value && !env.count(name))
                env[name] = value;
        }
        for (const auto &kv : FilterSanitizerEnv())
            if (!env.count(kv.first))
                env[kv.first] = kv.second;
    }
    std::vector<std::string> strings;
    for (const auto &kv : env)
        strings.push_back(kv.first + "=" + kv.second);
    return strings;
}

RunResult RunFilter(const RunOptions &options)
{
    ProcessRequest request;
    request.program = options.program.empty() ? std::string(KV_FILTER_BIN) : options.program;
    request.argv = options.args; // argv[0] is the queue name, as the scheduler passes it
    request.env = FilterEnvironment(options.env, false);
    request.stdinPath = options.stdinPath;
    if (options.stdoutIsPipe) {
        // The test reads up to the limit and then closes its end, as a
        // reader that goes away in the middle of the job.
        request.stdoutSink = Sink::kPipe;
        request.stdoutReadLimit = options.stdoutReadLimit;
    } else if (options.stdoutToClosedPipe) {
        request.stdoutSink = Sink::kClosedPipe;
    }
    request.privateMounts = options.privateMounts;
    request.readOnlyMounts = options.readOnlyMounts;
    request.limits = options.limits;
    request.uid = options.uid;
    request.gid = options.gid;
    request.timeoutMs = (long)options.timeoutSeconds * 1000;
    if (options.sendSigtermAfterMs >= 0) {
        const double at = options.sendSigtermAfterMs;
        request.watch = [at](RunningProcess &p) {
            if (p.elapsedMs >= at)
                p.Signal(SIGTERM);
        };
    }
    ProcessResult r = RunProcess(request);
    if (!r.started)
        throw std::runtime_error("cannot run the filter: " + r.err);
    RunResult result;
    result.exitCode = r.exitCode;
    result.out = std::move(r.out);
    result.err = std::move(r.err);
    result.maxRssKb = r.maxRssKb;
    return result;
}

CaptureFolder::CaptureFolder()
{
    lockFd_ = open("/tmp/kvtest-capture-folder.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ >= 0)
        flock(lockFd_, LOCK_EX);
    made_ = mkdir("/tmp/saveprn", 0755) == 0;
    struct stat st;
    usable_ = lstat("/tmp/saveprn", &st) == 0 && S_ISDIR(st.st_mode);
}

CaptureFolder::~CaptureFolder()
{
    if (made_)
        nftw("/tmp/saveprn", RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (lockFd_ >= 0) {
        flock(lockFd_, LOCK_UN);
        close(lockFd_);
    }
}

PrivateTmp::PrivateTmp()
{
    tmp_ = dir_.File("tmp");
    opt_ = dir_.File("opt");
    if (mkdir(tmp_.c_str(), 0700) != 0 || chmod(tmp_.c_str(), 01777) != 0 || mkdir(opt_.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make the private /tmp");
}

std::string PrivateTmp::Out(const std::string &inside) const
{
    if (inside == "/tmp" || inside.compare(0, 5, "/tmp/") == 0)
        return tmp_ + inside.substr(4);
    if (inside == "/opt" || inside.compare(0, 5, "/opt/") == 0)
        return opt_ + inside.substr(4);
    throw std::runtime_error("not a path in the private folders: " + inside);
}

void PrivateTmp::Use(RunOptions *options) const
{
    // /opt first: the folder that becomes /opt lies in the machine's /tmp.
    options->privateMounts = {{opt_, "/opt"}, {tmp_, "/tmp"}};
}

std::vector<std::string> PrivateTmp::Entries(const std::string &insideFolder) const
{
    std::vector<std::string> names;
    DIR *d = opendir(Out(insideFolder).c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> FilterArgs(const std::string &queue, const std::string &jobId, const std::string &options,
                                    const std::string &copies, const std::string &title, const std::string &user)
{
    return {queue, jobId, user, title, copies, options};
}

size_t CountOccurrences(const std::vector<uint8_t> &haystack, const std::string &needle)
{
    return CountOccurrences(std::string(haystack.begin(), haystack.end()), needle);
}

size_t CountOccurrences(const std::string &haystack, const std::string &needle)
{
    if (needle.empty())
        return 0;
    size_t count = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1))
        ++count;
    return count;
}

bool ShareFilterWithOtherUsers(const std::string &folder, const std::string &seenAs, SharedFilter *shared,
                               std::string *why)
{
    if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0) {
        *why = "cannot make " + folder + ": " + strerror(errno);
        return false;
    }
    struct Copy {
        std::string from, name;
        mode_t mode;
    };
    const std::string suppressions = "libcups-leaks.supp";
    const Copy copies[] = {
        {KV_FILTER_BIN, "rastertopwg2", 0755},
        {std::string(KV_SOURCE_DIR) + "/config/settings.conf", "settings.conf", 0644},
        {std::string(KV_SOURCE_DIR) + "/tests/support/" + suppressions, suppressions, 0644},
    };
    for (const Copy &c : copies) {
        const std::string to = folder + "/" + c.name;
        std::ifstream in(c.from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        if (!in || !out || chmod(to.c_str(), c.mode) != 0) {
            *why = "cannot copy " + c.from + " to " + to;
            return false;
        }
    }
    shared->program = seenAs + "/rastertopwg2";
    shared->env = FilterSanitizerEnv();
    shared->env["LSAN_OPTIONS"] = "suppressions=" + seenAs + "/" + suppressions;
    shared->env["RASTERTOPWG2_SETTINGS"] = seenAs + "/settings.conf";
    return true;
}

bool ProjectUnderTmp()
{
    for (const char *dir : {KV_SOURCE_DIR, KV_BINARY_DIR}) {
        if (strncmp(dir, "/tmp/", 5) == 0 || strcmp(dir, "/tmp") == 0)
            return true;
    }
    return false;
}

} // namespace kvtest

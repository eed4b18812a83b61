#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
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
    struct Size {
        const char *name;
        int w, h;
    };
    static const Size sizes[] = {
        {"Letter", 612, 792}, {"Legal", 612, 1008},    {"Tabloid", 792, 1224},  {"A3", 842, 1191},
        {"A4", 595, 842},     {"A5", 420, 595},        {"B4", 729, 1032},       {"B5", 516, 729},
        {"B6", 363, 516},     {"A6", 297, 420},        {"Legal13", 612, 936},   {"Postcard", 284, 419},
        {"Statement", 396, 612}, {"8K", 757, 1106},    {"16K", 553, 757},
    };
    s << "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n*DefaultPageSize: A4\n";
    for (const Size &z : sizes)
        s << "*PageSize " << z.name << ": \"<</PageSize[" << z.w << " " << z.h << "]/ImagingBBox null>>setpagedevice\"\n";
    s << "*CloseUI: *PageSize\n";
    s << "*OpenUI *PageRegion: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n*DefaultPageRegion: A4\n";
    for (const Size &z : sizes)
        s << "*PageRegion " << z.name << ": \"<</PageSize[" << z.w << " " << z.h << "]/ImagingBBox null>>setpagedevice\"\n";
    s << "*CloseUI: *PageRegion\n";
    s << "*DefaultImageableArea: A4\n";
    for (const Size &z : sizes)
        s << "*ImageableArea " << z.name << ": \"12 12 " << z.w - 12 << " " << z.h - 12 << "\"\n";
    s << "*DefaultPaperDimension: A4\n";
    for (const Size &z : sizes)
        s << "*PaperDimension " << z.name << ": \"" << z.w << " " << z.h << "\"\n";
    s << "*DefaultFont: Courier\n*Font Courier: Standard \"(002.004S)\" Standard ROM\n";
    return s.str();
}

namespace {

void SetCloexecFree(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

} // namespace

RunResult RunFilter(const RunOptions &options)
{
    RunResult result;
    char outTempl[] = "/tmp/kvtest-out-XXXXXX";
    char errTempl[] = "/tmp/kvtest-err-XXXXXX";
    int outFd = mkstemp(outTempl);
    int errFd = mkstemp(errTempl);
    if (outFd < 0 || errFd < 0)
        throw std::runtime_error("mkstemp failed");

    std::vector<std::string> envStrings;
    std::map<std::string, std::string> env = options.env;
    if (!env.count("PATH"))
        env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    if (!env.count("CUPS_SERVER"))
        env["CUPS_SERVER"] = "/tmp/kvtest-no-scheduler.sock";
    if (!env.count("RASTERTOPWG2_SETTINGS"))
        env["RASTERTOPWG2_SETTINGS"] = std::string(KV_SOURCE_DIR) + "/config/settings.conf";
    for (const auto &kv : env)
        envStrings.push_back(kv.first + "=" + kv.second);

    int deadPipe[2] = {-1, -1};
    if (options.stdoutToClosedPipe && pipe(deadPipe) != 0)
        throw std::runtime_error("pipe failed");
    if (deadPipe[0] >= 0)
        close(deadPipe[0]);
    int outPipe[2] = {-1, -1};
    if (options.stdoutIsPipe && pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Everything the child needs is made before the fork: tests may run
    // filters from several threads, and the child of a threaded process must
    // not allocate.
    const std::string prog = KV_FILTER_BIN;
    const std::string stdinPath = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
    std::vector<char *> argv;
    // argv[0] is the queue name, as the scheduler passes it.
    for (const std::string &a : options.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(stdinPath.c_str(), O_RDONLY);
        if (in < 0)
            _exit(126);
        dup2(in, 0);
        dup2(outPipe[1] >= 0 ? outPipe[1] : deadPipe[1] >= 0 ? deadPipe[1] : outFd, 1);
        dup2(errFd, 2);
        SetCloexecFree(0);
        SetCloexecFree(1);
        SetCloexecFree(2);
        if (!options.privateMounts.empty()) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(125);
            for (const auto &m : options.privateMounts) {
                if (mount(m.first.c_str(), m.second.c_str(), nullptr, MS_BIND, nullptr) != 0)
                    _exit(125);
            }
        }
        for (const auto &l : options.limits) {
            struct rlimit rl = {(rlim_t)l.second, (rlim_t)l.second};
            if (setrlimit(l.first, &rl) != 0)
                _exit(123);
        }
        if (options.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid((gid_t)options.gid) != 0))
            _exit(124);
        if (options.uid >= 0 && setuid((uid_t)options.uid) != 0)
            _exit(124);
        execve(prog.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    if (deadPipe[1] >= 0)
        close(deadPipe[1]);
    int pipeIn = outPipe[0];
    if (outPipe[1] >= 0) {
        close(outPipe[1]);
        fcntl(pipeIn, F_SETFL, fcntl(pipeIn, F_GETFL) | O_NONBLOCK);
    }
    // Takes what the pipe holds, up to the read limit; then the test's end is
    // closed and later writes of the filter fail.
    auto drainPipe = [&]() {
        char buf[65536];
        while (pipeIn >= 0) {
            size_t want = sizeof(buf);
            if (options.stdoutReadLimit - result.out.size() < want)
                want = options.stdoutReadLimit - result.out.size();
            ssize_t n = want ? read(pipeIn, buf, want) : 0;
            if (n > 0) {
                result.out.insert(result.out.end(), buf, buf + n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if ((n < 0 && errno == EAGAIN) && result.out.size() < options.stdoutReadLimit)
                return;
            close(pipeIn); // the limit is reached, or the filter closed its end
            pipeIn = -1;
        }
    };
    int status = 0;
    bool signalled = false;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        drainPipe();
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (options.sendSigtermAfterMs >= 0 && !signalled && elapsedMs >= options.sendSigtermAfterMs) {
            kill(pid, SIGTERM);
            signalled = true;
        }
        if (elapsedMs > (long)options.timeoutSeconds * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        if (pipeIn >= 0) {
            struct pollfd pfd = {pipeIn, POLLIN, 0};
            poll(&pfd, 1, 2);
        } else {
            usleep(2000);
        }
    }
    if (pipeIn >= 0) {
        // The filter has ended: what it wrote is in the pipe.
        fcntl(pipeIn, F_SETFL, fcntl(pipeIn, F_GETFL) & ~O_NONBLOCK);
        drainPipe();
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);

    close(outFd);
    close(errFd);
    if (!options.stdoutIsPipe)
        result.out = ReadFileBytes(outTempl);
    result.err = ReadFileText(errTempl);
    unlink(outTempl);
    unlink(errTempl);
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

bool ProjectUnderTmp()
{
    for (const char *dir : {KV_SOURCE_DIR, KV_BINARY_DIR}) {
        if (strncmp(dir, "/tmp/", 5) == 0 || strcmp(dir, "/tmp") == 0)
            return true;
    }
    return false;
}

} // namespace kvtest

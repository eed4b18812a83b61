// The pipeline benchmark: runs the filter binary the way the scheduler runs it
// on a generated ten-page A4 600-dpi gray job and prints what it costs —
// pages per second, CPU seconds per page (user + sys of the child), wall
// seconds and peak resident memory — next to the floor that no design can
// beat on the same job: reading the raster with libcups alone plus JBIG
// encoding of the final 1-bit pages with libjbig alone. Then the same job with
// one printer feature at a time (toner saving, the checksum word of both
// controller generations, page encryption, the quality mode) and what each
// adds over the plain run.
//
// Every figure is the median of several runs; the load average is printed
// because the machine is shared. The digest of every run's page blocks is
// printed too, so that a change that is meant to be faster only can be checked
// for byte-identical output (compare the digests before and after).
//
// Usage: pipeline_bench [--repeat N] [--only ID[,ID...]] [--save DIR]
//                       [--work-dir DIR] [--keep] [--filter PATH]
//                       [--reference PATH] [--ppd PATH] [--settings PATH]
//
// --reference runs a second build of the filter in the same rounds (each
// variant with both, one after the other), prints the change of every figure
// and whether both wrote the same page data: the before/after check of a
// change that is meant to make the filter faster only.
#include "kvgdi_stream.h"
#include "kv_types.h"
#include "printer_features.h"
#include "raster_options.h"
#include "page_header.h"
#include "wait_periods.h"

extern "C" {
#include <jbig.h>
}

#include <cups/raster.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The job

constexpr int kPages = 10;
constexpr int kBlankPage = 6; // the page (from 0) that is left white
constexpr unsigned kDpi = 600;
constexpr unsigned kPaperWidthPt = 595; // A4
constexpr unsigned kPaperHeightPt = 842;
constexpr unsigned kRasterWidth = kPaperWidthPt * kDpi / 72;  // 4958
constexpr unsigned kRasterHeight = kPaperHeightPt * kDpi / 72; // 7016
constexpr unsigned kMargin = 150; // white border of every page, pixels

// Print options of the job, as the raster header carries them.
struct JobOptions {
    bool bTonerSave; // cupsInteger[0]
    bool bQuality;   // cupsInteger[10]
};

// Deterministic pseudo-random numbers (xorshift64*).
struct Rng {
    uint64_t state;
};

uint64_t NextRandom(Rng *rng)
{
    uint64_t x = rng->state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rng->state = x;
    return x * 0x2545F4914F6CDD1Dull;
}

unsigned RandomBelow(Rng *rng, unsigned n)
{
    return (unsigned)(NextRandom(rng) >> 33) % n;
}

// A page header as the scheduler's raster producer fills it from the shipped
// PPD's defaults (gray, 600 dpi, A4, density 3, plain paper, automatic tray).
cups_page_header2_t MakeJobHeader(const JobOptions &opt)
{
    cups_page_header2_t h;
    memset(&h, 0, sizeof(h));
    strcpy(h.MediaClass, "PwgRaster");
    strcpy(h.MediaType, "Plain");
    h.HWResolution[0] = kDpi;
    h.HWResolution[1] = kDpi;
    h.PageSize[0] = kPaperWidthPt;
    h.PageSize[1] = kPaperHeightPt;
    h.cupsPageSize[0] = (float)kPaperWidthPt;
    h.cupsPageSize[1] = (float)kPaperHeightPt;
    h.cupsImagingBBox[2] = (float)kPaperWidthPt;
    h.cupsImagingBBox[3] = (float)kPaperHeightPt;
    h.ImagingBoundingBox[2] = kPaperWidthPt;
    h.ImagingBoundingBox[3] = kPaperHeightPt;
    h.NumCopies = 1;
    h.MediaPosition = 250;
    h.cupsWidth = kRasterWidth;
    h.cupsHeight = kRasterHeight;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = 8;
    h.cupsBytesPerLine = kRasterWidth;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = CUPS_CSPACE_W;
    h.cupsNumColors = 1;
    h.cupsCompression = 2; // density 3 (normal)
    h.cupsInteger[kRasterTonerSave] = opt.bTonerSave ? 1 : 0;
    h.cupsInteger[kRasterTimeout] = 300;
    h.cupsInteger[kRasterScaling] = 100;
    h.cupsInteger[kRasterQualityMode] = opt.bQuality ? 1 : 0;
    return h;
}

void FillRect(std::vector<BYTE> &px, unsigned x0, unsigned y0, unsigned w, unsigned h, BYTE v)
{
    for (unsigned y = y0; y < y0 + h && y < kRasterHeight; ++y) {
        BYTE *row = px.data() + (size_t)y * kRasterWidth;
        const unsigned x1 = std::min(x0 + w, kRasterWidth);
        if (x0 < x1)
            memset(row + x0, v, x1 - x0);
    }
}

// Lines of text: words of glyphs built from a few strokes each, with a one
// pixel gray seam at the side of every stroke as anti-aliasing leaves it.
void DrawText(std::vector<BYTE> &px, Rng *rng, unsigned top, unsigned bottom, unsigned pitch)
{
    const unsigned glyphH = pitch * 6 / 10;
    const unsigned stroke = std::max(3u, pitch / 14);
    for (unsigned base = top; base + pitch <= bottom; base += pitch) {
        // Paragraph ends: now and then a short line.
        const unsigned lineEnd = RandomBelow(rng, 8) == 0 ? kMargin + (kRasterWidth - 2 * kMargin) / 3
                                                          : kRasterWidth - kMargin;
        unsigned x = kMargin;
        while (x + pitch < lineEnd) {
            const unsigned glyphs = 2 + RandomBelow(rng, 8);
            for (unsigned g = 0; g < glyphs && x + pitch < lineEnd; ++g) {
                const unsigned w = glyphH / 2 + RandomBelow(rng, glyphH / 3);
                const unsigned y0 = base + (RandomBelow(rng, 5) == 0 ? 0 : glyphH / 4);
                const unsigned h = base + glyphH - y0;
                const unsigned strokes = 0x1 | (unsigned)(NextRandom(rng) >> 58); // six stroke bits
                if (strokes & 0x01) FillRect(px, x, y0, stroke, h, 0);                 // left stem
                if (strokes & 0x02) FillRect(px, x + w - stroke, y0, stroke, h, 0);    // right stem
                if (strokes & 0x04) FillRect(px, x, y0, w, stroke, 0);                 // top bar
                if (strokes & 0x08) FillRect(px, x, y0 + h / 2, w, stroke, 0);         // middle bar
                if (strokes & 0x10) FillRect(px, x, y0 + h - stroke, w, stroke, 0);    // bottom bar
                if (strokes & 0x20) FillRect(px, x + w / 2, y0, stroke, h, 0);         // middle stem
                FillRect(px, x + w, y0, 1, h, 170);                                    // seam
                x += w + stroke * 2;
            }
            x += pitch / 2; // word space
        }
    }
}

// A horizontal ramp over the upper half of the band, a diagonal one below.
void DrawGradients(std::vector<BYTE> &px, unsigned top, unsigned bottom)
{
    const unsigned mid = top + (bottom - top) / 2;
    const unsigned width = kRasterWidth - 2 * kMargin;
    for (unsigned y = top; y < bottom; ++y) {
        BYTE *row = px.data() + (size_t)y * kRasterWidth;
        for (unsigned x = 0; x < width; ++x) {
            unsigned v = y < mid ? x * 255 / width : (x + (y - mid) * 2) * 255 / (width + (bottom - mid) * 2);
            row[kMargin + x] = (BYTE)v;
        }
    }
}

// A photo: smooth value noise of two scales plus fine grain.
void DrawPhoto(std::vector<BYTE> &px, Rng *rng, unsigned top, unsigned bottom)
{
    constexpr unsigned kCell = 128, kFine = 24;
    const unsigned width = kRasterWidth - 2 * kMargin;
    const unsigned cols = width / kCell + 2, rows = (bottom - top) / kCell + 2;
    const unsigned fcols = width / kFine + 2, frows = (bottom - top) / kFine + 2;
    std::vector<int> coarse((size_t)cols * rows), fine((size_t)fcols * frows);
    for (int &v : coarse)
        v = 20 + (int)RandomBelow(rng, 216);
    for (int &v : fine)
        v = (int)RandomBelow(rng, 61) - 30;
    auto sample = [](const std::vector<int> &grid, unsigned gcols, unsigned cell, unsigned x, unsigned y) {
        const unsigned cx = x / cell, cy = y / cell, fx = x % cell, fy = y % cell;
        const int a = grid[(size_t)cy * gcols + cx], b = grid[(size_t)cy * gcols + cx + 1];
        const int c = grid[(size_t)(cy + 1) * gcols + cx], d = grid[(size_t)(cy + 1) * gcols + cx + 1];
        const int top = a * (int)(cell - fx) + b * (int)fx, low = c * (int)(cell - fx) + d * (int)fx;
        return (top * (int)(cell - fy) + low * (int)fy) / (int)(cell * cell);
    };
    for (unsigned y = top; y < bottom; ++y) {
        BYTE *row = px.data() + (size_t)y * kRasterWidth + kMargin;
        for (unsigned x = 0; x < width; ++x) {
            int v = sample(coarse, cols, kCell, x, y - top) + sample(fine, fcols, kFine, x, y - top) +
                    (int)RandomBelow(rng, 25) - 12;
            row[x] = (BYTE)std::clamp(v, 0, 255);
        }
    }
}

// Page `index` of the job: bands of text, gradients and photo in an order and
// share that change from page to page; one page is left white.
void DrawPage(int index, std::vector<BYTE> &px)
{
    std::fill(px.begin(), px.end(), (BYTE)255);
    if (index == kBlankPage)
        return;
    Rng rng = {0x9E3779B97F4A7C15ull ^ (uint64_t)(index + 1) * 0x100000001B3ull};
    const unsigned top = kMargin, bottom = kRasterHeight - kMargin, span = bottom - top;
    const unsigned pitch = 70 + 15 * (unsigned)(index % 4); // 8.4 to 13.8 point lines
    switch (index % 3) {
    case 0: // mostly text
        DrawText(px, &rng, top, top + span * 6 / 10, pitch);
        DrawGradients(px, top + span * 6 / 10, top + span * 3 / 4);
        DrawPhoto(px, &rng, top + span * 3 / 4, bottom);
        break;
    case 1: // mostly photo
        DrawPhoto(px, &rng, top, top + span / 2);
        DrawText(px, &rng, top + span / 2, top + span * 8 / 10, pitch);
        DrawGradients(px, top + span * 8 / 10, bottom);
        break;
    default: // mixed
        DrawGradients(px, top, top + span * 3 / 10);
        DrawText(px, &rng, top + span * 3 / 10, top + span * 7 / 10, pitch);
        DrawPhoto(px, &rng, top + span * 7 / 10, bottom);
        break;
    }
}

// Writes the job with libcups' raster writer (uncompressed version 3, as the
// scheduler's raster producer writes it).
bool WriteJob(const std::string &path, const JobOptions &opt, std::string *error)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
    bool ok = ras != nullptr;
    std::vector<BYTE> px((size_t)kRasterWidth * kRasterHeight);
    cups_page_header2_t header = MakeJobHeader(opt);
    for (int page = 0; ok && page < kPages; ++page) {
        DrawPage(page, px);
        ok = cupsRasterWriteHeader2(ras, &header) != 0;
        for (unsigned y = 0; ok && y < kRasterHeight; ++y)
            ok = cupsRasterWritePixels(ras, px.data() + (size_t)y * kRasterWidth, kRasterWidth) == kRasterWidth;
    }
    if (ras)
        cupsRasterClose(ras);
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        *error = "cannot write the raster job " + path;
    return ok;
}

// ---------------------------------------------------------------------------
// Running the filter

struct BenchConfig {
    std::string filterBin = KV_BENCH_FILTER;
    std::string referenceBin; // non-empty: a second build measured alongside
    std::string ppdTemplate = KV_BENCH_PPD;
    std::string settings = KV_BENCH_SETTINGS;
    std::string workDir;  // empty: a new folder under /tmp, removed at the end
    std::string saveDir;  // non-empty: each variant's printer stream is kept there
    std::string queue;    // unique queue name of this run
    std::vector<std::string> only;
    int repeats = 3;
    bool bKeep = false;
    bool bTargets = false;   // --targets: the overlap figures instead
    std::string splix;       // the peer driver's raster filter
    std::string splixPpd;    // and its PPD
};

// The printer and job features of one measured run.
struct Variant {
    const char *id;
    const char *title;
    DWORD driverFeature; // the PPD's DriverFeature
    BYTE feature0;       // capability bytes in the cache file
    BYTE feature1;
    JobOptions job;
    const char *baseline;   // id of the run it is compared with, or null
    double maxIncreasePct;  // target for the increase, < 0 for none
};

const Variant kVariants[] = {
    {"plain", "plain job, first controller generation", 0, 0, 0, {false, false}, nullptr, -1},
    {"tonersave", "toner saving (CAP1_SW_TONERSAVE + cupsInteger[0])", 0, 0, CAP1_SW_TONERSAVE, {true, false},
     "plain", -1},
    {"checksum1", "checksum word, first generation (CAP0_CHECKSUM)", 0, CAP0_CHECKSUM, 0, {false, false}, "plain",
     -1},
    {"plain2", "plain job, second controller generation (DF_CHIP_B)", DF_CHIP_B, 0, 0, {false, false}, "plain",
     -1},
    {"checksum2", "checksum word, second generation (DF_CHIP_B + CAP0_CHECKSUM)", DF_CHIP_B, CAP0_CHECKSUM, 0,
     {false, false}, "plain2", -1},
    {"encryption", "page encryption (CAP1_SSL)", 0, 0, CAP1_SSL, {false, false}, "plain", 5},
    {"quality", "quality mode (cupsInteger[10] = 1)", 0, 0, 0, {false, true}, "plain", 60},
};
constexpr size_t kVariantCount = sizeof(kVariants) / sizeof(kVariants[0]);

struct RunSample {
    double user = 0, sys = 0, wall = 0;
    long maxRssKb = 0;
};

double Seconds(const struct timeval &tv)
{
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

double MonotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double SelfCpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

// One run of the filter: raster on standard input, printer stream into
// `outPath`, standard error to /dev/null, the queue's PPD in the environment.
bool RunFilterOnce(const BenchConfig &cfg, const std::string &filterBin, const std::string &ppdPath,
                   const std::string &rasterPath, const std::string &outPath, RunSample *sample, std::string *error)
{
    std::vector<std::string> args = {cfg.queue, "1", "bench", "pipeline bench", "1", ""};
    std::vector<std::string> env = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "PPD=" + ppdPath,
        "RASTERTOPWG2_SETTINGS=" + cfg.settings,
        // A scheduler address nobody answers: the run does not depend on,
        // or touch, a scheduler that may run on this machine.
        "CUPS_SERVER=" + cfg.workDir + "/no-scheduler.sock",
        "HOME=" + cfg.workDir,
        "TMPDIR=/tmp",
        "PRINTER=" + cfg.queue,
        "CONTENT_TYPE=application/vnd.cups-raster",
        "FINAL_CONTENT_TYPE=application/vnd.kestrel-kvgdi",
        "LANG=C",
    };
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int in = open(rasterPath.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0 || null < 0) {
        *error = "cannot open the run's files";
        for (int fd : {in, out, null})
            if (fd >= 0)
                close(fd);
        return false;
    }
    const double start = MonotonicSeconds();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(null, 2);
        execve(filterBin.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in);
    close(out);
    close(null);
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof(ru));
    pid_t got;
    do {
        got = wait4(pid, &status, 0, &ru);
    } while (got < 0 && errno == EINTR);
    sample->wall = MonotonicSeconds() - start;
    sample->user = Seconds(ru.ru_utime);
    sample->sys = Seconds(ru.ru_stime);
    sample->maxRssKb = ru.ru_maxrss;
    if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the filter failed (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Files of the run

bool WriteText(const std::string &path, const std::string &text)
{
    FILE *fp = fopen(path.c_str(), "w");
    if (!fp)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size();
    return fclose(fp) == 0 && ok;
}

// The shipped PPD with the given feature word.
bool WritePpd(const BenchConfig &cfg, DWORD driverFeature, const std::string &path, std::string *error)
{
    std::vector<BYTE> data;
    if (!KvgdiReadFile(cfg.ppdTemplate.c_str(), &data, error))
        return false;
    std::string text(data.begin(), data.end());
    const std::string key = "*DriverFeature: \"";
    size_t at = text.find(key);
    if (at == std::string::npos) {
        *error = cfg.ppdTemplate + " has no *DriverFeature line";
        return false;
    }
    size_t end = text.find('"', at + key.size());
    text.replace(at + key.size(), end - at - key.size(), std::to_string(driverFeature));
    if (!WriteText(path, text)) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// The capability cache the filter reads when it cannot ask the printer.
std::string CapabilityFile(const BenchConfig &cfg)
{
    return "/tmp/" + cfg.queue + ".dat";
}

bool WriteCapabilityFile(const BenchConfig &cfg, BYTE feature0, BYTE feature1)
{
    BYTE record[sizeof(PrinterCapability)] = {};
    static_assert(sizeof(PrinterCapability) == 1026);
    record[0] = feature0;
    record[1] = feature1;
    const std::string path = CapabilityFile(cfg);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, record, sizeof(record)) == (ssize_t)sizeof(record);
    return close(fd) == 0 && ok;
}

// Key and IV of the settings file, for reading encrypted pages back.
void ReadPageKey(const std::string &path, std::string *key, std::string *iv)
{
    std::vector<BYTE> data;
    std::string error;
    if (!KvgdiReadFile(path.c_str(), &data, &error))
        return;
    std::string text(data.begin(), data.end());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.rfind("PageKey=", 0) == 0)
            *key = line.substr(8, 16);
        else if (line.rfind("PageIv=", 0) == 0)
            *iv = line.substr(7, 16);
        pos = end + 1;
    }
}

// ---------------------------------------------------------------------------
// Checking the output

uint64_t Fnv1a(const BYTE *p, size_t n)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// The page blocks of one variant's output, as found in its first run.
struct OutputCheck {
    bool bOk = false;
    std::string problem;
    size_t pages = 0;
    std::vector<BYTE> firstBlockPrefix; // "\033E" and the first page header
    size_t pagesLength = 0;             // bytes from the first block to the trailer
    uint64_t digest = 0;
    std::vector<KvgdiPage> decoded; // kept for the floor
};

// Parses and decodes the whole stream, checks it, and notes where the page
// blocks are. The job header holds the time of day, so only the page blocks
// are compared between runs.
void CheckOutput(const std::vector<BYTE> &data, const std::string &key, const std::string &iv, bool bKeepPages,
                 OutputCheck *check)
{
    KvgdiParseOptions options;
    options.key = key.size() == 16 ? key.c_str() : nullptr;
    options.iv = iv.size() == 16 ? iv.c_str() : nullptr;
    KvgdiStream stream;
    KvgdiParseStream(data.data(), data.size(), &options, &stream);
    check->pages = stream.pages.size();
    if (!stream.bOk) {
        check->problem = "malformed stream: " + stream.error;
        return;
    }
    if (stream.pages.size() != (size_t)kPages || !stream.bHasTrailer) {
        check->problem = std::to_string(stream.pages.size()) + " pages";
        return;
    }
    for (const KvgdiPage &page : stream.pages) {
        if (page.checksum == KVS_CHECKSUM_BAD) {
            check->problem = "a page's checksum word does not match";
            return;
        }
    }
    const size_t first = stream.pages.front().offset;
    check->firstBlockPrefix.assign(data.begin() + (long)first, data.begin() + (long)first + PAGE_BLOCK_PREFIX);
    check->pagesLength = stream.trailerOffset - first;
    check->digest = Fnv1a(data.data() + first, check->pagesLength);
    if (bKeepPages)
        check->decoded = std::move(stream.pages);
    check->bOk = true;
}

// The digest of a later run's page blocks, found by the first block's bytes.
bool SameOutput(const std::vector<BYTE> &data, const OutputCheck &check)
{
    if (!check.bOk || data.size() < check.pagesLength)
        return false;
    const size_t searchEnd = std::min(data.size() - check.pagesLength, (size_t)1 << 20);
    for (size_t at = 0; at <= searchEnd; ++at) {
        if (memcmp(data.data() + at, check.firstBlockPrefix.data(), check.firstBlockPrefix.size()) == 0)
            return Fnv1a(data.data() + at, check.pagesLength) == check.digest;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The floor

// CPU seconds to read every page of the raster with libcups, line by line.
bool MeasureRasterRead(const std::string &path, double *cpu, std::string *error)
{
    const double start = SelfCpuSeconds();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path;
        return false;
    }
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
    cups_page_header2_t header;
    std::vector<BYTE> page;
    int pages = 0;
    bool ok = ras != nullptr;
    while (ok && cupsRasterReadHeader2(ras, &header)) {
        const size_t bpl = header.cupsBytesPerLine;
        page.resize(bpl * header.cupsHeight);
        for (unsigned y = 0; ok && y < header.cupsHeight; ++y)
            ok = cupsRasterReadPixels(ras, page.data() + y * bpl, (unsigned)bpl) == bpl;
        ++pages;
    }
    if (ras)
        cupsRasterClose(ras);
    close(fd);
    *cpu = SelfCpuSeconds() - start;
    if (!ok || pages != kPages) {
        *error = "the raster did not read back (" + std::to_string(pages) + " pages)";
        return false;
    }
    return true;
}

struct FloorSink {
    BYTE *buf;
    size_t capacity;
    size_t length;
};

void FloorOut(unsigned char *start, size_t len, void *user)
{
    FloorSink *sink = static_cast<FloorSink *>(user);
    if (sink->length < sink->capacity)
        memcpy(sink->buf + sink->length, start, std::min(len, sink->capacity - sink->length));
    sink->length += len;
}

// CPU seconds to JBIG-encode the final pages with the first generation's
// profile (options 8, one stripe, no resolution layers), straight into a
// buffer of the page's raw size.
bool MeasureJbig(const std::vector<KvgdiPage> &pages, double *cpu, uint64_t *bytes, std::string *error)
{
    std::vector<BYTE> out;
    *bytes = 0;
    double total = 0;
    for (const KvgdiPage &page : pages) {
        if (page.bytesPerLine != (page.bitWidth + 7) / 8 || page.bitmap.size() < (size_t)page.bytesPerLine * page.lines ||
            page.lines == 0) {
            *error = "a decoded page does not have the encoder's line length";
            return false;
        }
        std::vector<BYTE> bitmap = page.bitmap; // the encoder reads its own copy
        out.resize(bitmap.size() + 1024);
        FloorSink sink = {out.data(), out.size(), 0};
        unsigned char *planes[1] = {bitmap.data()};
        const double start = SelfCpuSeconds();
        struct jbg_enc_state encoder;
        jbg_enc_init(&encoder, page.bitWidth, page.lines, 1, planes, FloorOut, &sink);
        jbg_enc_layers(&encoder, 0);
        jbg_enc_options(&encoder, 0, JBG_TPBON, page.lines, 0, 0);
        jbg_enc_out(&encoder);
        jbg_enc_free(&encoder);
        total += SelfCpuSeconds() - start;
        *bytes += sink.length;
    }
    *cpu = total;
    return true;
}

// ---------------------------------------------------------------------------
// Figures

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct VariantResult {
    bool bRan = false;
    bool bOk = false;
    std::string problem;
    double cpu = 0, user = 0, sys = 0, wall = 0; // medians, whole job
    double maxRssMb = 0;                         // largest of the runs
    uint64_t digest = 0;
    size_t outputBytes = 0;
};

std::string LoadAverage()
{
    double load[3] = {0, 0, 0};
    char text[64];
    if (getloadavg(load, 3) != 3)
        return "unknown";
    snprintf(text, sizeof(text), "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

std::string CpuModel()
{
    std::vector<BYTE> data;
    std::string error;
    if (!KvgdiReadFile("/proc/cpuinfo", &data, &error))
        return "unknown processor";
    std::string text(data.begin(), data.end());
    size_t at = text.find("model name");
    if (at == std::string::npos)
        return "unknown processor";
    at = text.find(':', at);
    size_t end = text.find('\n', at);
    return text.substr(at + 2, end - at - 2);
}

bool Wanted(const BenchConfig &cfg, const char *id)
{
    if (cfg.only.empty())
        return true;
    return std::find(cfg.only.begin(), cfg.only.end(), id) != cfg.only.end();
}

void Usage()
{
    fprintf(stderr,
            "usage: pipeline_bench [--repeat N] [--only ID[,ID...]] [--save DIR] [--work-dir DIR] [--keep]\n"
            "                      [--filter PATH] [--reference PATH] [--ppd PATH] [--settings PATH]\n"
            "       pipeline_bench --targets [--repeat N] [--reference PATH] [--splix PATH --splix-ppd PATH]\n"
            "IDs:");
    for (const Variant &v : kVariants)
        fprintf(stderr, " %s", v.id);
    fprintf(stderr, "\n");
}

bool ParseArgs(int argc, char **argv, BenchConfig *cfg)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--repeat" && value(&v)) {
            cfg->repeats = atoi(v.c_str());
            if (cfg->repeats < 1)
                return false;
        } else if (a == "--only" && value(&v)) {
            size_t pos = 0;
            while (pos <= v.size()) {
                size_t comma = v.find(',', pos);
                if (comma == std::string::npos)
                    comma = v.size();
                cfg->only.push_back(v.substr(pos, comma - pos));
                pos = comma + 1;
            }
        } else if (a == "--save" && value(&v)) {
            cfg->saveDir = v;
        } else if (a == "--work-dir" && value(&v)) {
            cfg->workDir = v;
        } else if (a == "--keep") {
            cfg->bKeep = true;
        } else if (a == "--targets") {
            cfg->bTargets = true;
        } else if (a == "--splix" && value(&v)) {
            cfg->splix = v;
        } else if (a == "--splix-ppd" && value(&v)) {
            cfg->splixPpd = v;
        } else if (a == "--filter" && value(&v)) {
            cfg->filterBin = v;
        } else if (a == "--reference" && value(&v)) {
            cfg->referenceBin = v;
        } else if (a == "--ppd" && value(&v)) {
            cfg->ppdTemplate = v;
        } else if (a == "--settings" && value(&v)) {
            cfg->settings = v;
        } else {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// The overlap targets (--targets): the figures of the page pipeline's
// overlap side by side, for this filter and, with --reference, the reference
// build, in paired rounds (this, reference, this, reference, ...).

// The 10-page job as a 1-bit K raster (1 = black): each gray page screened
// with an 8 x 8 ordered dither, so that the bilevel pages carry the same
// text, gradients and photos. The header is what a 1-bit gray PPD asks for
// (cupsCompression 19 is the peer driver's gray mode; this filter takes it as
// the density field and does not screen a 1-bit page).
bool WriteBilevelJob(const std::string &path, std::string *error)
{
    static const BYTE kBayer[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
        {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
    bool ok = ras != nullptr;
    std::vector<BYTE> px((size_t)kRasterWidth * kRasterHeight);
    cups_page_header2_t header = MakeJobHeader({false, false});
    header.cupsBitsPerColor = 1;
    header.cupsBitsPerPixel = 1;
    header.cupsBytesPerLine = (kRasterWidth + 7) / 8;
    header.cupsColorSpace = CUPS_CSPACE_K;
    header.cupsCompression = 19;
    std::vector<BYTE> line(header.cupsBytesPerLine);
    for (int page = 0; ok && page < kPages; ++page) {
        DrawPage(page, px);
        ok = cupsRasterWriteHeader2(ras, &header) != 0;
        for (unsigned y = 0; ok && y < kRasterHeight; ++y) {
            std::fill(line.begin(), line.end(), (BYTE)0);
            const BYTE *row = px.data() + (size_t)y * kRasterWidth;
            for (unsigned x = 0; x < kRasterWidth; ++x)
                if ((unsigned)row[x] * 64 / 256 <= kBayer[y & 7][x & 7] && row[x] < 255)
                    line[x >> 3] |= (BYTE)(0x80 >> (x & 7));
            ok = cupsRasterWritePixels(ras, line.data(), (unsigned)line.size()) == line.size();
        }
    }
    if (ras)
        cupsRasterClose(ras);
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        *error = "cannot write the bilevel job " + path;
    return ok;
}

// One run of a filter program with its input fed through a pipe by this
// process (the raster file `times` over, the later passes without their sync
// word: one stream of times x 10 pages) and its output read through a pipe,
// noting when each byte arrived.
struct PipedRun {
    double wall = 0, cpu = 0;
    long maxRssKb = 0;
    std::vector<BYTE> out;
    std::vector<std::pair<size_t, double>> arrivals; // bytes so far, seconds since the start
    double exitAt = 0;                               // seconds since the start
};

void FeedRaster(int fd, std::string path, int times)
{
    std::vector<BYTE> buf(1 << 20);
    for (int pass = 0; pass < times; ++pass) {
        int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            break;
        if (pass > 0 && lseek(in, 4, SEEK_SET) != 4) {
            close(in);
            break;
        }
        bool bGone = false;
        ssize_t n;
        while (!bGone && (n = read(in, buf.data(), buf.size())) > 0) {
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(fd, buf.data() + done, (size_t)(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    bGone = true;
                    break;
                }
                done += w;
            }
        }
        close(in);
        if (bGone)
            break;
    }
    close(fd);
}

bool RunPiped(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env,
              const std::string &rasterPath, int times, const std::string &inputArg, PipedRun *run, std::string *error)
{
    std::vector<std::string> a = args, e = env;
    if (!inputArg.empty())
        a.push_back(inputArg);
    std::vector<char *> argv, envp;
    for (std::string &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string &s : e)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const double start = MonotonicSeconds();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inputArg.empty() ? inPipe[0] : null, 0);
        dup2(outPipe[1], 1);
        dup2(null, 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(null);
    if (pid < 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    std::thread feeder;
    if (inputArg.empty())
        feeder = std::thread(FeedRaster, inPipe[1], rasterPath, times);
    else
        close(inPipe[1]);
    run->out.clear();
    run->arrivals.clear();
    std::vector<BYTE> buf(1 << 16);
    for (;;) {
        ssize_t n = read(outPipe[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run->out.insert(run->out.end(), buf.begin(), buf.begin() + n);
        run->arrivals.emplace_back(run->out.size(), MonotonicSeconds() - start);
    }
    close(outPipe[0]);
    int status = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof(ru));
    pid_t got;
    do {
        got = wait4(pid, &status, 0, &ru);
    } while (got < 0 && errno == EINTR);
    run->exitAt = MonotonicSeconds() - start;
    run->wall = run->exitAt;
    if (feeder.joinable())
        feeder.join();
    run->cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
    run->maxRssKb = ru.ru_maxrss;
    if (got != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = program + " failed (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

// Seconds since the start at which the byte at `end` - 1 had arrived.
double ArrivalOf(const PipedRun &run, size_t end)
{
    for (const auto &a : run.arrivals)
        if (a.first >= end)
            return a.second;
    return run.exitAt;
}

std::vector<std::string> FilterEnv(const BenchConfig &cfg, const std::string &ppdPath)
{
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "PPD=" + ppdPath,
            "RASTERTOPWG2_SETTINGS=" + cfg.settings,
            "CUPS_SERVER=" + cfg.workDir + "/no-scheduler.sock",
            "HOME=" + cfg.workDir,
            "TMPDIR=/tmp",
            "PRINTER=" + cfg.queue,
            "CONTENT_TYPE=application/vnd.cups-raster",
            "FINAL_CONTENT_TYPE=application/vnd.kestrel-kvgdi",
            "LANG=C"};
}

// Figures of one filter build, medians over the rounds.
struct TargetFigures {
    std::vector<double> bilevelWall, splixWall, grayWall, grayCpu, firstBlock, endAfterLast, rss10, rss40;
    uint64_t grayDigest = 0, bilevelDigest = 0;
    bool bOk = true;
    std::string problem;
};

uint64_t PageDigest(const std::vector<BYTE> &out, size_t expectPages, std::vector<KvgdiPage> *pages)
{
    KvgdiParseOptions options;
    KvgdiStream stream;
    KvgdiParseStream(out.data(), out.size(), &options, &stream);
    if (!stream.bOk || !stream.bHasTrailer || stream.pages.size() != expectPages)
        return 0;
    const size_t first = stream.pages.front().offset;
    uint64_t digest = Fnv1a(out.data() + first, stream.trailerOffset - first);
    if (pages)
        *pages = std::move(stream.pages);
    return digest;
}

// One run of a target job with `bin`: the raster `times` over, from the file
// itself or through a pipe, and a check of what came out: a stream of
// `pages` pages, and with `digest` the same page data as in the rounds before
// (the first round sets it). `decoded`, when given, receives the pages. On a
// failure the side is marked failed with the problem and false comes back.
bool RunTargetJob(const std::string &bin, const std::vector<std::string> &args, const std::vector<std::string> &env,
                  const std::string &raster, int times, bool bFromFile, size_t pages, const char *what,
                  uint64_t *digest, std::vector<KvgdiPage> *decoded, PipedRun *run, TargetFigures *f)
{
    std::string error;
    if (!RunPiped(bin, args, env, raster, times, bFromFile ? raster : "", run, &error)) {
        f->bOk = false;
        f->problem = error;
        return false;
    }
    const uint64_t d = PageDigest(run->out, pages, decoded);
    if (d == 0 || (digest && *digest != 0 && d != *digest)) {
        f->bOk = false;
        f->problem = std::string(what) + (digest ? ": malformed stream or page data changed between runs"
                                                 : ": malformed stream");
        return false;
    }
    if (digest)
        *digest = d;
    return true;
}

int RunTargets(const BenchConfig &cfg)
{
    std::string error;
    const std::string grayRaster = cfg.workDir + "/targets-gray.ras";
    const std::string bilevelRaster = cfg.workDir + "/targets-bilevel.ras";
    const std::string ppdPath = cfg.workDir + "/targets.ppd";
    const bool bSplix = !cfg.splix.empty() && !cfg.splixPpd.empty() && access(cfg.splix.c_str(), X_OK) == 0;
    printf("Overlap targets: %d-page A4 600-dpi job (8-bit gray through a pipe; the same pages screened to a "
           "1-bit raster),\n%d paired rounds, medians\n",
           kPages, cfg.repeats);
    printf("machine: %s, %ld cores online; load average at start: %s\n", CpuModel().c_str(),
           sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
    printf("filter: %s\n", cfg.filterBin.c_str());
    if (!cfg.referenceBin.empty())
        printf("reference: %s\n", cfg.referenceBin.c_str());
    printf("peer driver: %s\n\n", bSplix ? (cfg.splix + " with " + cfg.splixPpd).c_str() : "none (--splix, --splix-ppd)");
    fflush(stdout);
    if (!WriteJob(grayRaster, {false, false}, &error) || !WriteBilevelJob(bilevelRaster, &error) ||
        !WritePpd(cfg, 0, ppdPath, &error) || !WriteCapabilityFile(cfg, 0, 0)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    const std::vector<std::string> args = {cfg.queue, "1", "bench", "overlap bench", "1", ""};
    const std::vector<std::string> env = FilterEnv(cfg, ppdPath);
    const std::vector<std::string> splixArgs = {"bench", "1", "bench", "overlap bench", "1", ""};
    const std::vector<std::string> splixEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PPD=" + cfg.splixPpd,
                                               "HOME=" + cfg.workDir, "TMPDIR=/tmp", "LANG=C"};
    const int sides = cfg.referenceBin.empty() ? 1 : 2;
    TargetFigures fig[2];
    std::vector<double> floorReads, floorJbigs;
    std::vector<KvgdiPage> finalPages;
    for (int round = 0; round < cfg.repeats; ++round) {
        for (int side = 0; side < sides; ++side) {
            TargetFigures &f = fig[side];
            const std::string &bin = side == 0 ? cfg.filterBin : cfg.referenceBin;
            if (!f.bOk)
                continue;
            PipedRun run;
            // 1. The bilevel raster from a file, the filter and the peer.
            if (!RunTargetJob(bin, args, env, bilevelRaster, 1, true, kPages, "bilevel job", &f.bilevelDigest,
                              nullptr, &run, &f))
                continue;
            f.bilevelWall.push_back(run.wall);
            if (bSplix) {
                PipedRun peer;
                if (RunPiped(cfg.splix, splixArgs, splixEnv, bilevelRaster, 1, bilevelRaster, &peer, &error))
                    f.splixWall.push_back(peer.wall);
                else
                    fprintf(stderr, "peer driver: %s\n", error.c_str());
            }
            // 2, 3, 4. The gray raster through a pipe.
            std::vector<KvgdiPage> pages;
            if (!RunTargetJob(bin, args, env, grayRaster, 1, false, kPages, "gray job", &f.grayDigest,
                              side == 0 && finalPages.empty() ? &pages : nullptr, &run, &f))
                continue;
            if (!pages.empty())
                finalPages = std::move(pages);
            f.grayWall.push_back(run.wall);
            f.grayCpu.push_back(run.cpu);
            f.rss10.push_back((double)run.maxRssKb / 1024.0);
            {
                KvgdiParseOptions options;
                KvgdiStream stream;
                KvgdiParseStream(run.out.data(), run.out.size(), &options, &stream);
                const KvgdiPage &first = stream.pages.front(), &last = stream.pages.back();
                f.firstBlock.push_back(ArrivalOf(run, first.offset + first.blockSize));
                f.endAfterLast.push_back(run.exitAt - ArrivalOf(run, last.offset + last.blockSize));
            }
            // 5. Forty pages: the same stream four times over.
            if (!RunTargetJob(bin, args, env, grayRaster, 4, false, 4 * kPages, "40-page job", nullptr, nullptr, &run,
                              &f))
                continue;
            f.rss40.push_back((double)run.maxRssKb / 1024.0);
        }
        if (!finalPages.empty()) {
            double readCpu = 0, jbigCpu = 0;
            uint64_t bytes = 0;
            if (MeasureRasterRead(grayRaster, &readCpu, &error) && MeasureJbig(finalPages, &jbigCpu, &bytes, &error)) {
                floorReads.push_back(readCpu);
                floorJbigs.push_back(jbigCpu);
            }
        }
        printf("  round %d of %d done (load %s)\n", round + 1, cfg.repeats, LoadAverage().c_str());
        fflush(stdout);
    }
    if (cfg.bKeep) {
        printf("kept for profiling: %s, %s, %s, %s\n", grayRaster.c_str(), bilevelRaster.c_str(), ppdPath.c_str(),
               CapabilityFile(cfg).c_str());
    } else {
        unlink(grayRaster.c_str());
        unlink(bilevelRaster.c_str());
        unlink(ppdPath.c_str());
        unlink(CapabilityFile(cfg).c_str());
    }
    printf("\nload average at end: %s\n\n", LoadAverage().c_str());

    bool bFailed = false;
    for (int side = 0; side < sides; ++side)
        if (!fig[side].bOk) {
            printf("%s FAILED: %s\n", side == 0 ? "filter" : "reference", fig[side].problem.c_str());
            bFailed = true;
        }
    if (bFailed)
        return 1;
    const double floorPage = floorReads.empty() ? 0 : (Median(floorReads) + Median(floorJbigs)) / kPages;
    struct Row {
        const char *what;
        const char *target;
        double value[2];
        const char *format;
        bool met[2];
    };
    std::vector<Row> rows;
    auto add = [&](const char *what, const char *target, const char *format, auto value, auto met) {
        Row r = {what, target, {0, 0}, format, {false, false}};
        for (int side = 0; side < sides; ++side) {
            r.value[side] = value(fig[side]);
            r.met[side] = met(r.value[side]);
        }
        rows.push_back(r);
    };
    if (bSplix && !fig[0].splixWall.empty()) {
        add("1. 1-bit job: filter wall / peer wall", "<= 1.0", "%.2f",
            [](const TargetFigures &f) { return Median(f.bilevelWall) / Median(f.splixWall); },
            [](double v) { return v <= 1.0; });
        add("   filter wall, 1-bit job (s)", "", "%.2f", [](const TargetFigures &f) { return Median(f.bilevelWall); },
            [](double) { return true; });
        add("   peer wall, same raster (s)", "", "%.2f", [](const TargetFigures &f) { return Median(f.splixWall); },
            [](double) { return true; });
    }
    add("2. gray job through a pipe: wall / CPU", "<= 0.6", "%.2f",
        [](const TargetFigures &f) { return Median(f.grayWall) / Median(f.grayCpu); },
        [](double v) { return v <= 0.6; });
    add("   wall (s)", "", "%.2f", [](const TargetFigures &f) { return Median(f.grayWall); }, [](double) { return true; });
    add("   CPU (s)", "", "%.2f", [](const TargetFigures &f) { return Median(f.grayCpu); }, [](double) { return true; });
    add("3. first page block at (s)", "", "%.3f", [](const TargetFigures &f) { return Median(f.firstBlock); },
        [](double) { return true; });
    add("   first block / one page's CPU", "<= 1.5", "%.2f",
        [](const TargetFigures &f) { return Median(f.firstBlock) / (Median(f.grayCpu) / kPages); },
        [](double v) { return v <= 1.5; });
    add("   job end after the last block (ms)", "<= 20", "%.1f",
        [](const TargetFigures &f) { return Median(f.endAfterLast) * 1000.0; }, [](double v) { return v <= 20.0; });
    if (floorPage > 0) {
        add("4. CPU per page / floor", "<= 1.5", "%.2f",
            [floorPage](const TargetFigures &f) { return Median(f.grayCpu) / kPages / floorPage; },
            [](double v) { return v <= 1.5; });
        add("   CPU per page (s)", "", "%.3f", [](const TargetFigures &f) { return Median(f.grayCpu) / kPages; },
            [](double) { return true; });
    }
    add("5. peak memory, 10 pages (MB)", "< 200", "%.0f",
        [](const TargetFigures &f) { return *std::max_element(f.rss10.begin(), f.rss10.end()); },
        [](double v) { return v < 200.0; });
    add("   peak memory, 40 pages (MB)", "< 200, flat", "%.0f",
        [](const TargetFigures &f) { return *std::max_element(f.rss40.begin(), f.rss40.end()); },
        [](double v) { return v < 200.0; });
    add("   40 pages / 10 pages", "~1.0", "%.2f",
        [](const TargetFigures &f) {
            return *std::max_element(f.rss40.begin(), f.rss40.end()) /
                   *std::max_element(f.rss10.begin(), f.rss10.end());
        },
        [](double v) { return v <= 1.1; });

    printf("%-42s %-12s %10s %-7s", "figure", "target", "this", "");
    if (sides == 2)
        printf(" %10s %-7s", "reference", "");
    printf("\n");
    for (const Row &r : rows) {
        char a[32], b[32];
        snprintf(a, sizeof(a), r.format, r.value[0]);
        snprintf(b, sizeof(b), r.format, r.value[1]);
        const bool bTarget = r.target[0] != '\0';
        printf("%-42s %-12s %10s %-7s", r.what, r.target, a, bTarget ? (r.met[0] ? "met" : "MISSED") : "");
        if (sides == 2)
            printf(" %10s %-7s", b, bTarget ? (r.met[1] ? "met" : "MISSED") : "");
        printf("\n");
    }
    if (floorPage > 0)
        printf("(floor: raster read + JBIG of the final pages, %.3f CPU s a page)\n", floorPage);
    if (sides == 2) {
        const bool bSame = fig[0].grayDigest == fig[1].grayDigest && fig[0].bilevelDigest == fig[1].bilevelDigest;
        printf("page data of both builds: %s (gray %016llx / %016llx, 1-bit %016llx / %016llx)\n",
               bSame ? "identical" : "DIFFERENT", (unsigned long long)fig[0].grayDigest,
               (unsigned long long)fig[1].grayDigest, (unsigned long long)fig[0].bilevelDigest,
               (unsigned long long)fig[1].bilevelDigest);
        if (!bSame)
            return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    BenchConfig cfg;
    if (!ParseArgs(argc, argv, &cfg)) {
        Usage();
        return 2;
    }
    bool bOwnWorkDir = false;
    if (cfg.workDir.empty()) {
        char tmpl[] = "/tmp/kvbench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 1;
        }
        cfg.workDir = tmpl;
        bOwnWorkDir = true;
    } else {
        mkdir(cfg.workDir.c_str(), 0700);
    }
    if (!cfg.saveDir.empty())
        mkdir(cfg.saveDir.c_str(), 0755);
    cfg.queue = "kvbench-" + std::to_string(getpid());
    if (cfg.bTargets) {
        int rc = RunTargets(cfg);
        if (bOwnWorkDir && !cfg.bKeep)
            rmdir(cfg.workDir.c_str());
        return rc;
    }

    std::string key, iv;
    ReadPageKey(cfg.settings, &key, &iv);

    printf("Pipeline benchmark: %d-page A4 job at %u dpi, 8-bit gray, %u x %u pixels a page (%.0f MB of raster),\n"
           "text, gradients and photo areas, page %d blank; medians of %d runs\n",
           kPages, kDpi, kRasterWidth, kRasterHeight,
           (double)kRasterWidth * kRasterHeight * kPages / 1e6, kBlankPage + 1, cfg.repeats);
    printf("machine: %s, %ld cores online\n", CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    printf("filter: %s\n", cfg.filterBin.c_str());
    if (!cfg.referenceBin.empty())
        printf("reference filter, measured in the same rounds: %s\n", cfg.referenceBin.c_str());
    printf("debug log: %s\n", access("/tmp/cups", R_OK | W_OK) == 0 ? "file /tmp/cups/printer.log (folder present)"
                                                                     : "standard error, sent to /dev/null");
    printf("load average at start: %s\n\n", LoadAverage().c_str());
    fflush(stdout);

    // Entry vi is variant vi with the filter under test, entry kVariantCount +
    // vi the same with the reference filter.
    constexpr size_t kSlots = 2 * kVariantCount;
    VariantResult results[kSlots];
    OutputCheck checks[kSlots];
    std::vector<double> cpu[kSlots], user[kSlots], sys[kSlots], wall[kSlots];
    const int sides = cfg.referenceBin.empty() ? 1 : 2;
    std::string error;
    bool bFailed = false;
    const std::string ppdPath = cfg.workDir + "/queue.ppd";
    const std::string outPath = cfg.workDir + "/job.prn";

    // The raster jobs: the plain one, and one for each print option measured.
    const JobOptions jobs[] = {{false, false}, {true, false}, {false, true}};
    const char *const jobFiles[] = {"/job-plain.ras", "/job-tonersave.ras", "/job-quality.ras"};
    std::string rasters[3];
    for (size_t j = 0; j < 3 && !bFailed; ++j) {
        bool bNeeded = j == 0; // the floor reads the plain job
        for (const Variant &v : kVariants)
            if (v.job.bTonerSave == jobs[j].bTonerSave && v.job.bQuality == jobs[j].bQuality && Wanted(cfg, v.id))
                bNeeded = true;
        if (!bNeeded)
            continue;
        rasters[j] = cfg.workDir + jobFiles[j];
        if (!WriteJob(rasters[j], jobs[j], &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            bFailed = true;
        }
    }
    auto rasterOf = [&](const Variant &v) -> const std::string & {
        for (size_t j = 0; j < 3; ++j)
            if (v.job.bTonerSave == jobs[j].bTonerSave && v.job.bQuality == jobs[j].bQuality)
                return rasters[j];
        return rasters[0];
    };

    // Rounds: every variant once per round, so that a change of the machine's
    // load during the benchmark falls on all of them alike. The floor is
    // measured in every round too, once the plain run has been decoded.
    std::vector<double> floorReads, floorJbigs;
    uint64_t floorJbigBytes = 0;
    bool bFloor = !bFailed && Wanted(cfg, "plain");
    for (size_t k = 0; k < kSlots; ++k)
        results[k].bRan = !bFailed && Wanted(cfg, kVariants[k % kVariantCount].id) && (int)(k / kVariantCount) < sides;
    for (int run = 0; run < cfg.repeats && !bFailed; ++run) {
        for (size_t k = 0; k < kSlots; ++k) {
            // Each variant with both filters, one after the other.
            const size_t vi = k / 2 % kVariantCount + (k % 2) * kVariantCount;
            const Variant &v = kVariants[vi % kVariantCount];
            const std::string &bin = vi < kVariantCount ? cfg.filterBin : cfg.referenceBin;
            VariantResult &r = results[vi];
            if (!r.bRan || !r.problem.empty())
                continue;
            RunSample s;
            if (!WritePpd(cfg, v.driverFeature, ppdPath, &error)) {
                r.problem = error;
                continue;
            }
            if (!WriteCapabilityFile(cfg, v.feature0, v.feature1)) {
                r.problem = "cannot write the capability file " + CapabilityFile(cfg);
                continue;
            }
            const bool bRan = RunFilterOnce(cfg, bin, ppdPath, rasterOf(v), outPath, &s, &error);
            unlink(CapabilityFile(cfg).c_str());
            if (!bRan) {
                r.problem = error;
                continue;
            }
            cpu[vi].push_back(s.user + s.sys);
            user[vi].push_back(s.user);
            sys[vi].push_back(s.sys);
            wall[vi].push_back(s.wall);
            r.maxRssMb = std::max(r.maxRssMb, (double)s.maxRssKb / 1024.0);
            std::vector<BYTE> data;
            if (!KvgdiReadFile(outPath.c_str(), &data, &error)) {
                r.problem = error;
                continue;
            }
            r.outputBytes = data.size();
            if (run == 0) {
                CheckOutput(data, key, iv, vi == 0, &checks[vi]);
                if (!checks[vi].bOk) {
                    r.problem = checks[vi].problem;
                    continue;
                }
                r.digest = checks[vi].digest;
                if (!cfg.saveDir.empty())
                    WriteText(cfg.saveDir + "/" + v.id + (vi < kVariantCount ? "" : "-reference") + ".prn",
                              std::string(data.begin(), data.end()));
            } else if (!SameOutput(data, checks[vi])) {
                r.problem = "run " + std::to_string(run + 1) + " gave other page data than run 1";
            }
        }
        if (bFloor && results[0].problem.empty() && !checks[0].decoded.empty()) {
            double readCpu = 0, jbigCpu = 0;
            bFloor = MeasureRasterRead(rasters[0], &readCpu, &error) &&
                     MeasureJbig(checks[0].decoded, &jbigCpu, &floorJbigBytes, &error);
            if (!bFloor)
                fprintf(stderr, "floor: %s\n", error.c_str());
            floorReads.push_back(readCpu);
            floorJbigs.push_back(jbigCpu);
        }
        printf("  round %d of %d done (load %s)\n", run + 1, cfg.repeats, LoadAverage().c_str());
        fflush(stdout);
    }
    for (size_t vi = 0; vi < kSlots; ++vi) {
        VariantResult &r = results[vi];
        if (r.bRan && r.problem.empty() && !cpu[vi].empty()) {
            r.bOk = true;
            r.cpu = Median(cpu[vi]);
            r.user = Median(user[vi]);
            r.sys = Median(sys[vi]);
            r.wall = Median(wall[vi]);
        }
    }
    bFloor = bFloor && !floorReads.empty();
    const double floorRead = Median(floorReads), floorJbig = Median(floorJbigs);
    if (!cfg.bKeep)
        for (const std::string &raster : rasters)
            if (!raster.empty())
                unlink(raster.c_str());

    printf("\nload average at end: %s\n\n", LoadAverage().c_str());

    // 1. The plain job against the floor.
    const VariantResult &plain = results[0];
    if (plain.bOk) {
        printf("1. Plain job, filter run as the scheduler runs it\n");
        printf("   pages per second        %8.2f\n", kPages / plain.wall);
        printf("   CPU seconds per page    %8.3f  (user %.3f + sys %.3f)\n", plain.cpu / kPages,
               plain.user / kPages, plain.sys / kPages);
        printf("   wall seconds            %8.2f  (whole job)\n", plain.wall);
        printf("   peak resident memory    %8.0f MB\n", plain.maxRssMb);
        printf("   printer stream          %8.2f MB\n", plain.outputBytes / 1e6);
        if (bFloor) {
            const double floorCpu = (floorRead + floorJbig) / kPages;
            const double ratio = plain.cpu / kPages / floorCpu;
            printf("   floor, CPU per page     %8.3f  (raster read %.3f + JBIG %.3f; %.2f MB of JBIG)\n", floorCpu,
                   floorRead / kPages, floorJbig / kPages, floorJbigBytes / 1e6);
            printf("   filter CPU / floor CPU  %8.2f  target <= 1.5: %s\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
        }
        const double wallOverCpu = plain.wall / plain.cpu;
        printf("   wall / CPU              %8.2f  (%.2f cores busy on average; target well below 1: %s)\n",
               wallOverCpu, plain.cpu / plain.wall, wallOverCpu <= 0.75 ? "met" : "MISSED");
    } else if (plain.bRan) {
        printf("1. Plain job FAILED: %s\n", plain.problem.c_str());
    }

    // 2. One feature at a time.
    printf("\n2. One feature at a time (CPU seconds per page, medians)\n");
    printf("   %-11s %8s %9s %8s %8s %8s  %-8s %-16s %s\n", "run", "CPU/page", "increase", "target", "wall s",
           "RSS MB", "verdict", "page-data digest", "what");
    for (size_t vi = 0; vi < kVariantCount; ++vi) {
        const Variant &v = kVariants[vi];
        const VariantResult &r = results[vi];
        if (!r.bRan)
            continue;
        if (!r.bOk) {
            printf("   %-11s FAILED: %s\n", v.id, r.problem.c_str());
            bFailed = true;
            continue;
        }
        char increase[32] = "", target[32] = "", verdict[16] = "";
        const VariantResult *base = nullptr;
        for (size_t bi = 0; v.baseline && bi < kVariantCount; ++bi)
            if (strcmp(kVariants[bi].id, v.baseline) == 0 && results[bi].bOk)
                base = &results[bi];
        if (base) {
            const double pct = (r.cpu / base->cpu - 1.0) * 100.0;
            snprintf(increase, sizeof(increase), "%+.1f%%", pct);
            if (v.maxIncreasePct >= 0) {
                snprintf(target, sizeof(target), "<+%.0f%%", v.maxIncreasePct);
                snprintf(verdict, sizeof(verdict), "%s", pct < v.maxIncreasePct ? "met" : "MISSED");
            }
        }
        printf("   %-11s %8.3f %9s %8s %8.2f %8.0f  %-8s %016llx %s\n", v.id, r.cpu / kPages, increase, target, r.wall,
               r.maxRssMb, verdict, (unsigned long long)r.digest, v.title);
    }
    printf("   (increase: over 'plain', or over 'plain2' for the second generation's checksum)\n");

    // 3. Against the reference filter, measured in the same rounds.
    if (sides == 2) {
        printf("\n3. This filter against the reference filter (CPU seconds per page, medians)\n");
        printf("   %-11s %9s %9s %8s %9s %9s %8s %8s  %s\n", "run", "reference", "this", "change", "ref wall",
               "this wall", "ref RSS", "this RSS", "page data");
        for (size_t vi = 0; vi < kVariantCount; ++vi) {
            const VariantResult &now = results[vi];
            const VariantResult &ref = results[kVariantCount + vi];
            if (!now.bRan)
                continue;
            if (!now.bOk || !ref.bOk) {
                printf("   %-11s FAILED: %s\n", kVariants[vi].id, (!now.bOk ? now.problem : ref.problem).c_str());
                bFailed = true;
                continue;
            }
            const bool bSame = now.digest == ref.digest;
            if (!bSame)
                bFailed = true;
            printf("   %-11s %9.3f %9.3f %+7.1f%% %9.2f %9.2f %8.0f %8.0f  %s\n", kVariants[vi].id, ref.cpu / kPages,
                   now.cpu / kPages, (now.cpu / ref.cpu - 1.0) * 100.0, ref.wall, now.wall, ref.maxRssMb,
                   now.maxRssMb, bSame ? "identical" : "DIFFERENT");
        }
    }
    fflush(stdout);

    unlink(CapabilityFile(cfg).c_str());
    unlink(outPath.c_str());
    unlink(ppdPath.c_str());
    if (bOwnWorkDir && !cfg.bKeep)
        rmdir(cfg.workDir.c_str());
    return bFailed ? 1 : 0;
}

// Helpers shared by the tests: private temporary folders, rasters written with
// libcups itself, PPD files, and running the filter binary exactly as the
// scheduler runs it.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <cups/raster.h>
#include "job_control.h"

namespace kvtest {

// A private folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<uint8_t> ReadFileBytes(const std::string &path);
// The checkout or its build lies under /tmp: runs that see a private folder
// as /tmp cannot reach the filter binary, its PPDs or its settings there.
bool ProjectUnderTmp();
std::string ReadFileText(const std::string &path);
void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &data);
void WriteFileText(const std::string &path, const std::string &text);
bool FileExists(const std::string &path);

// Stores a number into an enumerated raster header field (Duplex,
// Orientation, cupsColorSpace, ...) as a raster carries it, also a number
// outside the enumeration.
template <typename E>
void SetHeaderNumber(E &field, unsigned value)
{
    static_assert(sizeof(E) == sizeof(value));
    memcpy(&field, &value, sizeof(value));
}

// Bits set in `bytes`: the black pixels of a 1-bit page.
uint32_t CountSetBits(const std::vector<uint8_t> &bytes);

// A raster page header with the fields a producer sets for a plain page:
// `width` x `height` pixels of `bitsPerPixel` (1, 8, 24 or 32) at `dpi`, the
// page size in points taken from the pixel size unless given.
cups_page_header2_t MakeHeader(unsigned width, unsigned height, unsigned bitsPerPixel, unsigned dpi,
                               float pageWidthPt = 0, float pageHeightPt = 0);

struct RasterPage {
    cups_page_header2_t header;
    std::vector<uint8_t> pixels; // cupsBytesPerLine * cupsHeight bytes
};

// A page filled with one byte value (0xFF is white for 8/24/32 bits; for
// 1-bit rasters in a K colour space 0x00 is white).
RasterPage MakeUniformPage(const cups_page_header2_t &header, uint8_t value);

// Writes the pages as a CUPS raster stream with cupsRasterOpen/WriteHeader2/
// WritePixels. `truncateAfter` > 0 cuts the file to that many bytes.
bool WriteRaster(const std::string &path, const std::vector<RasterPage> &pages, long truncateAfter = 0);

// A small valid PPD with the standard page sizes (Letter, Legal, A4, A5, B5,
// A6 and the other sizes of the printer's paper table) and the given extra
// main-keyword lines, e.g. {"*DriverFeature: \"16777216\""}.
std::string MakePpdText(const std::vector<std::string> &extraLines);

struct RunResult {
    int exitCode = -1;         // exit status, or 128 + signal
    std::vector<uint8_t> out;  // standard output: the printer stream
    std::string err;           // standard error: the filter protocol
    long maxRssKb = -1;        // the filter's peak resident memory
};

struct RunOptions {
    std::string program;                    // the filter to run; empty: the built one (KV_FILTER_BIN)
    std::vector<std::string> args;          // argv[0] .. argv[5|6]
    std::map<std::string, std::string> env; // PPD, CUPS_SERVER, ...
    std::string stdinPath;                  // empty: /dev/null
    int timeoutSeconds = 300;
    int sendSigtermAfterMs = -1;            // >= 0: SIGTERM the filter then
    bool stdoutToClosedPipe = false;        // standard output: a pipe nobody reads
    // Root only. The filter runs in a mount namespace of its own where each
    // folder `first` is seen at `second` (e.g. a private folder as /tmp), so
    // plants at the filter's fixed paths in /tmp disturb no other test.
    std::vector<std::pair<std::string, std::string>> privateMounts;
    // Of those, the folders (as the filter sees them) that are read-only.
    std::vector<std::string> readOnlyMounts;
    // Root only: >= 0 runs the filter as this user and group.
    int uid = -1;
    int gid = -1;
    // Resource limits set in the filter's process, e.g. {RLIMIT_FSIZE, 1 << 20}.
    std::vector<std::pair<int, unsigned long long>> limits;
    // Standard output is a pipe (a file size limit does not apply to it)
    // that the test reads up to `stdoutReadLimit` bytes of and then closes,
    // as a reader that goes away in the middle of the job.
    bool stdoutIsPipe = false;
    size_t stdoutReadLimit = SIZE_MAX;
};

// Runs the filter binary (KV_FILTER_BIN) with a clean environment holding only
// PATH, TMPDIR, CUPS_SERVER (a socket nobody answers, unless given) and the
// given variables.
RunResult RunFilter(const RunOptions &options);

// The filter's environment as the tests give it: the given variables, and
// PATH, CUPS_SERVER (a socket nobody answers) and RASTERTOPWG2_SETTINGS (the
// source tree's settings) unless given; with `sanitizerSettings` also this
// process's sanitizer options and FilterSanitizerEnv's, unless given.
std::vector<std::string> FilterEnvironment(const std::map<std::string, std::string> &given, bool sanitizerSettings);

// A private folder that a filter run sees as /tmp (mode 1777, as the real
// one) and another it sees as /opt: the filter's fixed paths there (log and
// capture folders, capability caches, job tickets, the ticket tool) can be
// set up and looked at without touching the machine's own. Root only.
class PrivateTmp {
public:
    PrivateTmp();
    PrivateTmp(const PrivateTmp &) = delete;
    PrivateTmp &operator=(const PrivateTmp &) = delete;
    // Where a path the filter sees as /tmp/... or /opt/... is for the test.
    std::string Out(const std::string &inside) const;
    // Makes the run see the private folders.
    void Use(RunOptions *options) const;
    // Entries of a folder (as the filter sees it), "." and ".." left out.
    std::vector<std::string> Entries(const std::string &insideFolder) const;

private:
    TempDir dir_;
    std::string tmp_, opt_;
};

// The six standard arguments: queue, job id, user, title, copies, options.
std::vector<std::string> FilterArgs(const std::string &queue, const std::string &jobId,
                                    const std::string &options = "", const std::string &copies = "1",
                                    const std::string &title = "test job", const std::string &user = "tester");

// The filter copies each job's stream into /tmp/saveprn/job<id>.prn when that
// folder exists. A test that needs the copy holds this guard for as long as
// it runs: a lock file keeps such tests from running at the same time, the
// folder is made for the test when it is missing, and a folder made here is
// removed at the end with everything in it (filter runs of other tests may
// have left their copies in it meanwhile).
class CaptureFolder {
public:
    CaptureFolder();
    ~CaptureFolder();
    CaptureFolder(const CaptureFolder &) = delete;
    CaptureFolder &operator=(const CaptureFolder &) = delete;
    bool usable() const { return usable_; }
    static std::string File(const std::string &jobId) { return "/tmp/saveprn/job" + jobId + ".prn"; }

private:
    int lockFd_ = -1;
    bool made_ = false;
    bool usable_ = false;
};

// What a filter run as another user (the scheduler's lp, the test's users)
// needs from the build and the source tree, which such a user cannot reach
// when the checkout lies in a private home (mode 0700): copies in `folder`, a
// new folder of mode 0755 made here in a folder those users can pass through
// (a TempDir, or PrivateTmp's /opt). `seenAs` is the folder's path as the run
// sees it (the same, or its place under a private mount).
struct SharedFilter {
    std::string program;                    // the copy of the filter binary
    std::map<std::string, std::string> env; // the copied settings file and the sanitizers' leak suppressions
};
// False with the reason when a copy cannot be made.
bool ShareFilterWithOtherUsers(const std::string &folder, const std::string &seenAs, SharedFilter *shared,
                               std::string *why);

// Counts the occurrences of `needle` in `haystack`.
size_t CountOccurrences(const std::vector<uint8_t> &haystack, const std::string &needle);
size_t CountOccurrences(const std::string &haystack, const std::string &needle);

} // namespace kvtest

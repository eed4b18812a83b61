// Shared part of the fuzz harnesses: one whole job of the filter run inside
// the fuzzing process the way RunFilter runs it (job setup, page loop,
// pipeline threads, trailer and clean-up), with the process-wide values put
// back before every job and checks afterwards that the job left no thread,
// descriptor or spool file behind and wrote a well-formed printer stream.
#pragma once

#include "kv_types.h"
#include "printer_features.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <cups/raster.h>

namespace kvfuzz {

struct JobInput {
    std::string ppdPath;       // PPD of the queue (environment variable PPD)
    bool setPpd = true;        // false: PPD stays as the environment has it
    std::string options;       // argv[5]
    std::string copies = "1";  // argv[4]
    std::string title = "fuzz job";
    std::string user = "fuzzer";
    const uint8_t *raster = nullptr; // the print file (argv[6])
    size_t rasterSize = 0;
    // Applied between setup and page loop, as if the PPD and the printer had
    // said so: the feature word and the capability bytes.
    bool overrideFeature = false;
    DWORD driverFeature = 0;
    // Cleared from the feature word in any case: the ticket tool is an
    // outside program.
    DWORD clearFeature = DF_TICKET_FILE;
    bool overrideCapability = false;
    BYTE capability[2] = {0, 0};
};

struct JobOutput {
    int exitStatus = -1;
    std::vector<uint8_t> stream; // what the job wrote to the printer
};

// Once per process: a private folder, the environment (settings file, an
// unanswered scheduler socket) and the snapshot of the process-wide values
// every job starts from. The private folder and the paths in `leftovers`
// (files that a job of the harness makes outside it and removes itself) are
// removed when the process ends, also when it is killed or crashes.
void Init(const std::vector<std::string> &leftovers = {});
// The private folder made by Init.
const std::string &PrivateDir();
// Writes `size` bytes to a file in the private folder and returns its path.
std::string WritePrivateFile(const char *name, const uint8_t *data, size_t size);
// The job id every job of this process gets (the process id, as text).
const char *JobIdText();
// A raster of `pages` 48 x 40 gray pages at 600 dpi with a black bar, on a
// custom page of 6 x 5 points, written with libcups (after Init); `edit`
// may change the page header first.
std::vector<uint8_t> SmallPageRaster(unsigned pages = 1, void (*edit)(cups_page_header2_t *) = nullptr);

// A finding: the reason goes to standard error and to the findings log,
// then the process stops like on a crash.
[[noreturn]] void Finding(const char *what);

// Runs one job; aborts (a finding) when the job leaves a thread, descriptor
// or spool file behind or writes a stream that does not parse.
JobOutput RunJob(const JobInput &in);

// Checks the job header of a stream: every line one PJL command ending with
// its own CR LF, no control character from a value inside a line, quoted
// values with their two quotes; a finding otherwise. For the harnesses
// whose input reaches header values (ticket, scheduler, monitor, env).
void CheckHeaderLines(const std::vector<uint8_t> &stream);

// Pixels of work a page header asks for (the largest of the raster, the
// printable page at the printer's resolution and the resampled page), and
// the most a page may ask for in the fuzz programs.
uint64_t PageWork(const cups_page_header2_t *h);
constexpr uint64_t kPageBudget = 1500000;

// The page key and IV of the settings file Init writes.
extern const char kPageKey[];
extern const char kPageIv[];

} // namespace kvfuzz

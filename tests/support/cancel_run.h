// Runs of the filter binary that the scheduler cancels with SIGTERM at a
// chosen moment: the raster is fed through a pipe (as the scheduler feeds
// it), may stop flowing half-way, and the signal goes out on a cue (time, a
// text on standard error or in a file, an amount of printer stream) or at a
// random moment. What came of the run is checked against the same job's
// uncancelled stream.
#pragma once

#include "test_support.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

struct CancelPlan {
    std::vector<std::string> args;           // argv[0] .. argv[5]; the raster comes on standard input
    std::map<std::string, std::string> env;  // PPD, ...
    std::vector<uint8_t> input;              // the raster stream
    size_t feedBytes = SIZE_MAX;             // the feed stops (pipe left open) after this many bytes
    // The cue: the first of these that is given and met; then `delayMs`.
    long afterMs = -1;                       // time since the start
    std::string stderrText;                  // a text on standard error
    std::string fileText, file;              // a text in a file (a stand-in's trace)
    size_t stdoutBytes = 0;                  // this much printer stream (0: not a cue)
    // The printer takes no data: standard output is a pipe nobody reads
    // (stdoutBytes then counts what waits in it). `out` of the outcome is
    // what it held when the filter ended.
    bool stdoutUnread = false;
    bool feedStalled = false;                // the feed has stopped (all of feedBytes taken)
    long delayMs = 0;
    long cueLimitMs = 60000;                 // no cue by then: the signal goes out anyway
};

struct CancelOutcome {
    bool cueMet = false;          // the cue was seen (else the limit sent the signal)
    bool signalled = false;       // the filter was still running when the signal went out
    bool ended = false;           // the filter ended within the time allowed after the signal
    double endSeconds = 0;        // from the signal to the end of the process
    int exitCode = -1;            // exit status, or 128 + signal
    std::vector<uint8_t> out;     // printer stream
    std::string err;              // standard error
};

// Runs the filter with the plan; the signal goes out at the cue, but not
// before the filter has installed its SIGTERM handler (before its main, any
// program ends by the signal's default action); the filter gets
// `endLimitSeconds` to end after it (then SIGKILL).
CancelOutcome RunAndCancel(const CancelPlan &plan, int endLimitSeconds = 30);

// Checks a cancelled run against the uncancelled stream of the same job:
// exit status 0, a stream that parses with a trailer at its end and nothing
// after it, whose page blocks are the first page blocks of the uncancelled
// stream byte for byte, the process ended in time, no spool file of the job
// is left in /tmp, and (when the filter's trace went to standard error) every
// image thread had ended. Returns an empty text when all hold, else what
// failed.
std::string CheckCancelled(const CancelOutcome &run, const std::vector<uint8_t> &reference,
                           const std::string &jobId);

// The page blocks of a stream (each from its "\033E" to the next block or
// the trailer); empty when the stream does not parse.
std::vector<std::vector<uint8_t>> PageBlocks(const std::vector<uint8_t> &stream);

} // namespace kvtest

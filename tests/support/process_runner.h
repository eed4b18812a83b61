// The one way the tests run a program: the filter as the scheduler runs it
// (queue name as argv[0], a clean environment, the raster from a file or fed
// through a pipe), the inspector, ghostscript and the CUPS tools. Standard
// output and error are captured; a watcher called while the program runs may
// feed more input or send a signal at the moment it chooses; the run ends by
// SIGKILL when it outlasts its time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kvtest {

// Where a standard output or error stream goes.
enum class Sink {
    kTempFile,   // a private file in /tmp, read back at the end
    kPipe,       // a pipe read while the program runs (the watcher sees it)
    kPath,       // the file `stdoutPath` (standard output only; not read back)
    kClosedPipe, // a pipe whose reading end is closed: every write fails (standard output only)
    kUnreadPipe, // a pipe nobody reads while the program runs: it fills and writes wait
                 // (standard output only; what it holds is read once the program has ended)
};

struct RunningProcess;

struct ProcessRequest {
    std::string program;           // path of the program (no PATH lookup)
    std::vector<std::string> argv; // argv[0] ..
    std::vector<std::string> env;  // the whole environment, "NAME=value"

    // Standard input: the file `stdinPath` (empty: /dev/null), or with
    // `stdinPipe` a pipe fed with `input` (more may come from the watcher).
    // Once the input is written the pipe is closed, unless `keepInputOpen`:
    // then it stays open until the watcher calls CloseInput or the program
    // ends.
    std::string stdinPath;
    bool stdinPipe = false;
    std::vector<uint8_t> input;
    bool keepInputOpen = false;

    Sink stdoutSink = Sink::kTempFile;
    std::string stdoutPath;             // for Sink::kPath
    size_t stdoutReadLimit = SIZE_MAX;  // kPipe: the pipe is closed after this many bytes
    Sink stderrSink = Sink::kTempFile;

    // Set up in the child before the exec.
    bool ownProcessGroup = false; // a group of its own; a timeout kills the whole group
    bool defaultSignals = false;  // no signal blocked, SIGPIPE at its default action
    // Root only: a mount namespace of its own in which each folder `first` is
    // seen at `second`.
    std::vector<std::pair<std::string, std::string>> privateMounts;
    // Of those, the folders (as seen, `second`) that are read-only, as a /tmp
    // mounted read-only or on a full disk would be for root too.
    std::vector<std::string> readOnlyMounts;
    std::vector<std::pair<int, unsigned long long>> limits; // setrlimit(first, second)
    int uid = -1, gid = -1;                                 // root only: run as this user and group

    // Called every millisecond or two while the program runs.
    std::function<void(RunningProcess &)> watch;
    long timeoutMs = -1;            // from the start: SIGKILL then (< 0: no limit)
    long killAfterSignalMs = -1;    // from the watcher's signal: SIGKILL then (< 0: no limit)
};

// What the watcher sees of the running program, and what it can do.
struct RunningProcess {
    pid_t pid = -1;
    double elapsedMs = 0;       // since the start
    std::vector<uint8_t> out;   // standard output read so far (Sink::kPipe)
    std::string err;            // standard error read so far (Sink::kPipe)
    size_t fed = 0;             // input bytes written to the pipe
    bool inputDone = false;     // all input given so far is written
    bool signalled = false;     // Signal was called while the program ran
    size_t unreadBytes = 0;     // bytes waiting in the pipe of Sink::kUnreadPipe

    // Queues more input for the pipe.
    void Feed(const std::vector<uint8_t> &bytes);
    // Closes the pipe once the queued input is written (with `keepInputOpen`).
    void CloseInput() { closeInput = true; }
    // Sends `sig` (once; later calls do nothing).
    void Signal(int sig);

    // Internal state of the runner.
    std::vector<uint8_t> pending;
    size_t pendingAt = 0;
    bool closeInput = false;
    double signalAtMs = -1;
};

struct ProcessResult {
    bool started = false;     // the fork succeeded
    int exitCode = -1;        // exit status, 128 + signal, -1 when it did not run
    bool timedOut = false;    // killed for outlasting timeoutMs or killAfterSignalMs
    bool signalled = false;   // the watcher's signal went out while the program ran
    double signalToEndSeconds = 0; // from that signal to the end of the process
    std::vector<uint8_t> out; // standard output (not for kPath, kClosedPipe)
    std::string err;          // standard error
    long maxRssKb = -1;       // the program's peak resident memory (getrusage of the child)
};

// Runs the program and waits for it. Never throws: a run that cannot be set
// up has `started` false and says why in `err`.
ProcessResult RunProcess(const ProcessRequest &request);

// The environment of this process with `overrides` added or replaced.
std::vector<std::string> InheritedEnvironment(const std::vector<std::pair<std::string, std::string>> &overrides);

} // namespace kvtest

// Helpers for the tests that run the filter's status-monitor code against the
// stand-in library (tests/standin): installing the stand-in where the filter
// looks for it, writing its scenario, reading its call trace, and capturing
// what the code writes on standard error.
#pragma once

#include <string>
#include <vector>

namespace kvtest {

// The built stand-in: variant "full", "partial" (GetPrinterList_s,
// QueryPrinterStatus, IsPSMRunning) or "empty" (none of the operations).
std::string StandinBuildPath(const std::string &variant);

// Empty when the stand-in can be installed under /opt/Vellisar and will be the
// library the filter loads; else why a test has to be skipped (not root, or a
// library that is not the stand-in sits at one of the fixed places searched
// before the Toolfd place).
std::string StandinSkipReason();

// A stand-in installed as /opt/Vellisar/<unique>/prnctl.so (Toolfd = the
// unique folder name), root's, folder and file with the given modes. The
// folder and the file are removed again by the destructor.
class InstalledStandin {
public:
    explicit InstalledStandin(const std::string &variant = "full", unsigned folderMode = 0755,
                              unsigned fileMode = 0755);
    ~InstalledStandin();
    InstalledStandin(const InstalledStandin &) = delete;
    InstalledStandin &operator=(const InstalledStandin &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    const std::string &toolfd() const { return toolfd_; }
    const std::string &folder() const { return folder_; }
    std::string library() const { return folder_ + "/prnctl.so"; }

private:
    bool ok_ = false;
    std::string error_;
    std::string toolfd_;
    std::string folder_;
};

// Copies a file with the given mode (root's); false on failure.
bool InstallFile(const std::string &from, const std::string &to, unsigned mode);

// Writes the scenario lines ("key=value") to `path` and names it in
// KV_PRNCTL_SCENARIO for the stand-in, which reads it when it is loaded.
void WriteScenario(const std::string &path, const std::vector<std::string> &lines);

// The stand-in's trace lines, and the number of lines that start with `prefix`.
std::vector<std::string> ReadLines(const std::string &path);
size_t CountPrefixed(const std::vector<std::string> &lines, const std::string &prefix);

// Redirects standard error (descriptor 2) into a temporary file until Stop(),
// which returns everything written meanwhile.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string Stop();

private:
    int saved_ = -1;
    std::string path_;
};

// The lines of captured standard error that belong to the filter protocol,
// that is all but the "DEBUG:" lines of the trace.
std::vector<std::string> ProtocolLines(const std::string &captured);

// The debug log file's growth from construction to Text(): what the code
// traced into /tmp/cups/printer.log meanwhile (empty when there is no log).
class LogTail {
public:
    LogTail();
    std::string Text() const;

private:
    long long start_ = 0;
};

} // namespace kvtest

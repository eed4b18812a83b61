// Running the outside programs the end-to-end tests drive (ghostscript,
// cupsfilter, cupstestppd, the CUPS clients) and reading what they produce.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <cups/raster.h>

namespace kvtest {

struct CommandResult {
    int exitCode = -1; // exit status, 128 + signal, or -1 when it could not run
    std::string out;   // standard output (empty when it went to a file)
    std::string err;   // standard error
};

struct CommandOptions {
    std::map<std::string, std::string> env; // added to (or replacing in) the current environment
    std::string stdoutPath;                 // non-empty: standard output goes to this file
    int timeoutSeconds = 300;               // the program is killed after this long
};

// Runs argv[0] (looked up in PATH when it has no slash) with the arguments,
// standard input from /dev/null. Never throws.
CommandResult RunCommand(const std::vector<std::string> &argv, const CommandOptions &options = {});

// Whether a program of this name can be run (absolute path, or found in PATH).
bool ProgramAvailable(const std::string &name);

// The page headers of a CUPS raster file, in page order (pixels skipped).
std::vector<cups_page_header2_t> ReadRasterHeaders(const std::string &path);

// The folder CUPS keeps its filters, backends and helpers in ("cups-config
// --serverbin"), /usr/lib/cups when that cannot be asked.
std::string CupsServerBin();

// Every regular file in `dir` whose name ends in `suffix`, sorted.
std::vector<std::string> FilesWithSuffix(const std::string &dir, const std::string &suffix);

} // namespace kvtest

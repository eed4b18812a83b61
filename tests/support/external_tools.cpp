/*
 * Starts outside programs through RunProcess and turns what they leave behind into plain values:
 * output text, raster page headers, folder listings. RunCommand finds the program with the same
 * search that ProgramAvailable uses, so a test can ask first and run afterwards. Failures come
 * back as values too, such as exit code -1, an empty list or a default folder. No state is kept
 * between calls.
 */
#include "external_tools.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process_runner.h"
#include "test_support.h"

namespace kvtest {

namespace {

// A name with a slash is checked as given, without a search. The sbin folders are appended last,
// so the caller's PATH wins. Empty parts are skipped: "/a::/b" tries /a, /b, then the sbin
// folders.
std::string FindInPath(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

} // namespace

CommandResult RunCommand(const std::vector<std::string> &argv, const CommandOptions &options)
{
    CommandResult result;
    if (argv.empty())
        return result;
    const std::string program = FindInPath(argv[0]);
    if (program.empty()) {
        result.err = argv[0] + ": not found";
        return result;
    }

    // The environment: ours, with the given variables added or replaced.
    ProcessRequest request;
    request.program = program;
    request.argv = argv;
    request.env = InheritedEnvironment({options.env.begin(), options.env.end()});
    if (!options.stdoutPath.empty()) {
        request.stdoutSink = Sink::kPath;
        request.stdoutPath = options.stdoutPath;
    }
    // A process group of its own, so that a timeout kills its children too.
    request.ownProcessGroup = true;
    request.timeoutMs = (long)options.timeoutSeconds * 1000;
    ProcessResult r = RunProcess(request);
    result.exitCode = r.started ? r.exitCode : -1;
    result.out.assign(r.out.begin(), r.out.end());
    if (!r.started)
        result.err = "cannot run " + program + ": ";
    else if (r.timedOut)
        result.err = "timed out after " + std::to_string(options.timeoutSeconds) + " s\n";
    // The program's own standard error follows the timeout or start message, so neither replaces
    // the other.
    result.err += r.err;
    return result;
}

bool ProgramAvailable(const std::string &name)
{
    return !FindInPath(name).empty();
}

std::vector<cups_page_header2_t> ReadRasterHeaders(const std::string &path)
{
    std::vector<cups_page_header2_t> headers;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return headers;
    cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
    if (ras) {
        cups_page_header2_t h;
        std::vector<unsigned char> line;
        // Pages follow each other in one stream, so the pixels of a page must be read to reach the
        // next header. The header is stored first, so a page cut short is still listed, as the
        // last one.
        while (cupsRasterReadHeader2(ras, &h)) {
            headers.push_back(h);
            // Bounds the line buffer: 64 << 20 is 67108864 bytes. A page outside the range ends
            // the reading but stays in the list.
            if (h.cupsBytesPerLine == 0 || h.cupsBytesPerLine > (64u << 20))
                break;
            line.resize(h.cupsBytesPerLine);
            bool complete = true;
            for (unsigned y = 0; y < h.cupsHeight && complete; ++y)
                complete = cupsRasterReadPixels(ras, line.data(), h.cupsBytesPerLine) == h.cupsBytesPerLine;
            if (!complete)
                break;
        }
        cupsRasterClose(ras);
    }
    // cupsRasterClose does not close the descriptor it was given.
    close(fd);
    return headers;
}

std::string CupsServerBin()
{
    CommandResult r = RunCommand({"cups-config", "--serverbin"});
    std::string dir = r.out;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' '))
        dir.pop_back();
    return r.exitCode == 0 && !dir.empty() ? dir : std::string("/usr/lib/cups");
}

std::vector<std::string> FilesWithSuffix(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return files;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        // The length test must come first, because the subtraction would wrap for a name shorter
        // than the suffix. stat follows links, so a link to a regular file counts.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace kvtest

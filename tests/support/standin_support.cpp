#include "standin_support.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace kvtest {

namespace {

const char *const kFixedPlaces[] = {"/usr/bin/prnctl.so", "/usr/lib64/prnctl.so", "/opt/StatusMonitor/prnctl.so"};
const char kToolRoot[] = "/opt/Vellisar";

std::atomic<int> gInstallCounter{0};

} // namespace

std::string StandinBuildPath(const std::string &variant)
{
    std::string dir = std::string(KV_BINARY_DIR) + "/tests/standin";
    if (variant == "full")
        return dir + "/prnctl.so";
    return dir + "/" + variant + "/prnctl.so";
}

std::string StandinSkipReason()
{
    if (geteuid() != 0)
        return "the stand-in status-monitor library must be installed under /opt/Vellisar as root; not root";
    std::vector<uint8_t> standin = ReadFileBytes(StandinBuildPath("full"));
    for (const char *place : kFixedPlaces) {
        if (!FileExists(place))
            continue;
        if (ReadFileBytes(place) != standin)
            return std::string(place) + " holds a status-monitor library that is not the stand-in; it would be loaded first";
    }
    return "";
}

bool InstallFile(const std::string &from, const std::string &to, unsigned mode)
{
    std::vector<uint8_t> bytes = ReadFileBytes(from);
    if (bytes.empty())
        return false;
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    bool ok = done == bytes.size() && fchown(fd, 0, 0) == 0 && fchmod(fd, mode) == 0;
    close(fd);
    return ok;
}

InstalledStandin::InstalledStandin(const std::string &variant, unsigned folderMode, unsigned fileMode)
{
    if (mkdir(kToolRoot, 0755) != 0 && errno != EEXIST) {
        error_ = std::string("cannot create ") + kToolRoot + ": " + strerror(errno);
        return;
    }
    toolfd_ = "kvtest-" + std::to_string(getpid()) + "-" + std::to_string(gInstallCounter.fetch_add(1)) + "-" +
              std::to_string(time(nullptr) % 100000);
    folder_ = std::string(kToolRoot) + "/" + toolfd_;
    if (mkdir(folder_.c_str(), 0700) != 0) {
        error_ = "cannot create " + folder_ + ": " + strerror(errno);
        folder_.clear();
        return;
    }
    if (!InstallFile(StandinBuildPath(variant), library(), fileMode)) {
        error_ = "cannot install " + StandinBuildPath(variant) + " as " + library();
        return;
    }
    if (chmod(folder_.c_str(), folderMode) != 0) {
        error_ = "cannot set the mode of " + folder_;
        return;
    }
    ok_ = true;
}

InstalledStandin::~InstalledStandin()
{
    if (folder_.empty())
        return;
    unlink(library().c_str());
    rmdir(folder_.c_str());
}

void WriteScenario(const std::string &path, const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    WriteFileText(path, text);
    setenv("KV_PRNCTL_SCENARIO", path.c_str(), 1);
}

std::vector<std::string> ReadLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFileText(path));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

size_t CountPrefixed(const std::vector<std::string> &lines, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            ++n;
    }
    return n;
}

StderrCapture::StderrCapture()
{
    char templ[] = "/tmp/kvtest-stderr-XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0)
        return;
    path_ = templ;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture()
{
    Stop();
}

std::string StderrCapture::Stop()
{
    if (saved_ < 0)
        return "";
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::string text = ReadFileText(path_);
    unlink(path_.c_str());
    return text;
}

std::vector<std::string> ProtocolLines(const std::string &captured)
{
    std::vector<std::string> lines;
    std::istringstream in(captured);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "DEBUG:") != 0)
            lines.push_back(line);
    }
    return lines;
}

namespace {
const char kDebugLog[] = "/tmp/cups/printer.log";
}

LogTail::LogTail()
{
    struct stat st;
    if (stat(kDebugLog, &st) == 0)
        start_ = (long long)st.st_size;
}

std::string LogTail::Text() const
{
    std::string all = ReadFileText(kDebugLog);
    if ((long long)all.size() <= start_)
        return "";
    return all.substr((size_t)start_);
}

} // namespace kvtest

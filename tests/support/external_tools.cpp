#include "external_tools.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "test_support.h"

extern char **environ;

namespace kvtest {

namespace {

long ElapsedMs(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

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

    char outTempl[] = "/tmp/kvtest-cmdout-XXXXXX";
    char errTempl[] = "/tmp/kvtest-cmderr-XXXXXX";
    int outFd = options.stdoutPath.empty() ? mkstemp(outTempl)
                                            : open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errFd = mkstemp(errTempl);
    if (outFd < 0 || errFd < 0) {
        result.err = std::string("cannot create output files: ") + strerror(errno);
        if (outFd >= 0)
            close(outFd);
        if (errFd >= 0) {
            close(errFd);
            unlink(errTempl);
        }
        if (options.stdoutPath.empty() && outFd >= 0)
            unlink(outTempl);
        return result;
    }

    // The environment: ours, with the given variables added or replaced.
    std::map<std::string, std::string> env;
    for (char **e = environ; e && *e; ++e) {
        const char *eq = strchr(*e, '=');
        if (eq)
            env[std::string(*e, eq - *e)] = eq + 1;
    }
    for (const auto &kv : options.env)
        env[kv.first] = kv.second;
    std::vector<std::string> envStrings;
    for (const auto &kv : env)
        envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp;
    for (std::string &s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0)
            _exit(126);
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // A process group of its own, so that a timeout kills its children too.
        setpgid(0, 0);
        execve(program.c_str(), args.data(), envp.data());
        _exit(127);
    }

    int status = 0;
    if (pid > 0) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR))
                break;
            if (ElapsedMs(start) > (long)options.timeoutSeconds * 1000) {
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                result.err = "timed out after " + std::to_string(options.timeoutSeconds) + " s\n";
                break;
            }
            usleep(5000);
        }
        if (WIFEXITED(status))
            result.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.exitCode = 128 + WTERMSIG(status);
    } else {
        result.err = std::string("fork failed: ") + strerror(errno);
    }
    close(outFd);
    close(errFd);
    if (options.stdoutPath.empty()) {
        result.out = ReadFileText(outTempl);
        unlink(outTempl);
    }
    result.err += ReadFileText(errTempl);
    unlink(errTempl);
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
        while (cupsRasterReadHeader2(ras, &h)) {
            headers.push_back(h);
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
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace kvtest

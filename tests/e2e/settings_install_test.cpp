// The settings file (page-data key, ticket codes) as `cmake --install` puts it
// down: the build's install script for the driver's data runs into a private
// DESTDIR while the test watches the settings folder with inotify. The file
// must never be made at its path (a file made in place starts with the mode
// of its source, readable by everyone, until its mode is set): it arrives
// whole by a rename, with mode 0640, and nothing of the installation is left
// beside it. The same holds for the shipped copy installed next to an edited
// file.
#include "process_runner.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include <dirent.h>
#include <ftw.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvtest;

namespace {

const std::string kInstallScript = std::string(KV_BINARY_DIR) + "/ppd/cmake_install.cmake";

ProcessResult RunInstall(const std::string &destdir)
{
    ProcessRequest request;
    request.program = "/usr/bin/cmake";
    request.argv = {"cmake", "-P", kInstallScript};
    request.env = InheritedEnvironment({{"DESTDIR", destdir}});
    request.timeoutMs = 120000;
    return RunProcess(request);
}

std::string g_found;
int FindSettings(const char *path, const struct stat *, int type, struct FTW *)
{
    const std::string p = path;
    const std::string name = "/settings.conf";
    if (type == FTW_F && p.size() > name.size() && p.compare(p.size() - name.size(), name.size(), name) == 0) {
        g_found = p;
        return 1;
    }
    return 0;
}

// What happened to one name in the watched folder.
struct NameEvents {
    bool created = false; // made in the folder (IN_CREATE)
    bool movedIn = false; // renamed into the folder (IN_MOVED_TO)
};

std::map<std::string, NameEvents> ReadEvents(int fd)
{
    std::map<std::string, NameEvents> seen;
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *e = (const struct inotify_event *)p;
            if (e->len > 0) {
                NameEvents &ev = seen[e->name];
                if (e->mask & IN_CREATE)
                    ev.created = true;
                if (e->mask & IN_MOVED_TO)
                    ev.movedIn = true;
            }
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    return seen;
}

std::vector<std::string> FolderEntries(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SettingsInstall, FileArrivesPrivateAndWhole)
{
    if (access(kInstallScript.c_str(), R_OK) != 0 || access("/usr/bin/cmake", X_OK) != 0)
        GTEST_SKIP() << "no install script in the build folder or no cmake";

    // Where the settings file goes under a DESTDIR (the configured path).
    TempDir probe;
    ProcessResult first = RunInstall(probe.path());
    ASSERT_EQ(first.exitCode, 0) << first.err;
    g_found.clear();
    nftw(probe.path().c_str(), FindSettings, 16, FTW_PHYS);
    ASSERT_FALSE(g_found.empty()) << "no settings.conf installed";
    const std::string relFolder = g_found.substr(probe.path().size(), g_found.size() - probe.path().size() - 14);

    TempDir dest;
    const std::string folder = dest.path() + relFolder;
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    const std::string settings = folder + "/settings.conf";
    const std::string shipped = ReadFileText(std::string(KV_SOURCE_DIR) + "/config/settings.conf");

    struct Step {
        const char *name;
        std::string file; // the file the install puts down
        bool editFirst;   // the installed file is edited before the install
    };
    const Step steps[] = {
        {"first install", "settings.conf", false},
        {"reinstall over an edited file", "settings.conf.default", true},
    };
    for (const Step &step : steps) {
        if (step.editFirst)
            WriteFileText(settings, shipped + "# edited\n");
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GE(inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
        ProcessResult r = RunInstall(dest.path());
        std::map<std::string, NameEvents> seen = ReadEvents(fd);
        close(fd);
        ASSERT_EQ(r.exitCode, 0) << step.name << "\n" << r.err;

        const NameEvents &ev = seen[step.file];
        EXPECT_FALSE(ev.created) << step.name << ": " << step.file
                                 << " was made at its path and had the source's mode until its mode was set";
        EXPECT_TRUE(ev.movedIn) << step.name << ": " << step.file << " did not arrive whole";
        const std::string path = folder + "/" + step.file;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << step.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << step.name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << step.name;
        EXPECT_EQ(ReadFileText(path), shipped) << step.name;
        if (step.editFirst) {
            EXPECT_EQ(ReadFileText(settings), shipped + "# edited\n") << step.name << ": the edited file changed";
        }
        const std::vector<std::string> expected =
            step.editFirst ? std::vector<std::string>{"settings.conf", "settings.conf.default"}
                           : std::vector<std::string>{"settings.conf"};
        EXPECT_EQ(FolderEntries(folder), expected) << step.name << ": something of the installation was left";
    }
}

} // namespace

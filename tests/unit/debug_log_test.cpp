// The debug log: standard-error form without the log folder, file form with
// it. The log folder is a fixed place (/tmp/cups), so the tests that need it
// run in a child process with a private /tmp of its own (a mount namespace),
// leaving the machine's /tmp and other tests alone.
#include "debug_log.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ChildResult {
    bool ran = false;     // the private /tmp could be made
    std::string logFile;  // /tmp/cups/printer.log as the child saw it
    unsigned logMode = 0; // its permission bits
    std::string stderrText;
};

// Runs `body` in a child with a private, empty /tmp. `makeFolder` creates
// /tmp/cups with the given mode first (0 = no folder).
template <typename Body> ChildResult RunWithPrivateTmp(mode_t folderMode, Body body)
{
    ChildResult result;
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return result;
    kvtest::TempDir capture;
    std::string errPath = capture.File("stderr.txt");
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFd[0]);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            _exit(3);
        if (folderMode && mkdir("/tmp/cups", folderMode) != 0)
            _exit(4);
        if (folderMode)
            chmod("/tmp/cups", folderMode);
        fflush(stderr);
        dup2(err, 2);
        body();
        fflush(stderr);
        struct stat st;
        unsigned mode = stat("/tmp/cups/printer.log", &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0;
        std::string log = std::to_string(mode) + "\n" + kvtest::ReadFileText("/tmp/cups/printer.log");
        if (write(pipeFd[1], log.data(), log.size()) < 0)
            _exit(5);
        _exit(0);
    }
    close(pipeFd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFd[0], buf, sizeof(buf))) > 0)
        result.logFile.append(buf, (size_t)n);
    close(pipeFd[0]);
    size_t modeEnd = result.logFile.find('\n');
    if (modeEnd != std::string::npos) {
        result.logMode = (unsigned)std::stoul(result.logFile.substr(0, modeEnd));
        result.logFile.erase(0, modeEnd + 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.stderrText = kvtest::ReadFileText(errPath);
    return result;
}

} // namespace

TEST(DbgMessage, WithoutTheFolderGoesToStandardError)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /tmp needs root";
    ChildResult r = RunWithPrivateTmp(0, [] {
        SetDebugLogJob(0);
        DbgMessage("getFilePath", "Current working dir: %s", "/x");
        SetDebugLogJob(77);
        DbgMessage("main", "value = %d", 5);
    });
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.stderrText, "DEBUG: [---filter---][--getFilePath--] Current working dir: /x\n"
                            "DEBUG: [---filter---][--main--] value = 5\n");
    EXPECT_EQ(r.logFile, "");
}

TEST(DbgMessage, WithTheFolderAppendsTimedLinesWithTheJob)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /tmp needs root";
    ChildResult r = RunWithPrivateTmp(0777, [] {
        SetDebugLogJob(0);
        DbgMessage("getFilePath", "first");
        SetDebugLogJob(31);
        DbgMessage("main", "second %s", "line");
    });
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.stderrText, "");
    // "[YYYY/MM/DD hh:mm:ss] [Job N] [---filter---][--tag--] text"
    std::string stamp = "[0000/00/00 00:00:00] ";
    size_t firstEnd = r.logFile.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    std::string first = r.logFile.substr(0, firstEnd);
    std::string second = r.logFile.substr(firstEnd + 1);
    ASSERT_GT(first.size(), stamp.size());
    EXPECT_EQ(first[0], '[');
    EXPECT_EQ(first[5], '/');
    EXPECT_EQ(first[20], ']');
    EXPECT_EQ(first.substr(stamp.size()), "[Job 0] [---filter---][--getFilePath--] first");
    EXPECT_EQ(second.substr(stamp.size()), "[Job 31] [---filter---][--main--] second line\n");
    // The log may hold titles and user names: only the filter's user reads it.
    EXPECT_EQ(r.logMode, 0600u);
}

TEST(DbgMessage, LongMessageIsCutAndStillEndsTheLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /tmp needs root";
    ChildResult r = RunWithPrivateTmp(0777, [] {
        std::string big(5000, 'x');
        DbgMessage("main", "%s", big.c_str());
        DbgMessage("main", "after");
    });
    ASSERT_TRUE(r.ran);
    size_t firstEnd = r.logFile.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_LE(firstEnd + 1, kLogLineMax);
    EXPECT_GT(firstEnd + 1, kLogLineMax - 64);
    EXPECT_NE(r.logFile.find("[--main--] after\n", firstEnd), std::string::npos);
}

// A folder the filter cannot write makes every line go to standard error.
TEST(DbgMessage, UnwritableFolderFallsBackToStandardError)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /tmp needs root";
    ChildResult r = RunWithPrivateTmp(0555, [] {
        // Root passes every access test; drop to another user for the check.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(6);
        DbgMessage("main", "hello");
    });
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.stderrText, "DEBUG: [---filter---][--main--] hello\n");
}

// Outside texts with line breaks must not start a line of their own: the
// scheduler would read "ATTR:" or "PPD:" there as a command of the filter.
TEST(DbgMessage, ControlCharactersCannotStartANewLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /tmp needs root";
    ChildResult r = RunWithPrivateTmp(0, [] { DbgMessage("main", "title = %s", "a\nPPD: *Foo: bar\r\x1b"); });
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.stderrText, "DEBUG: [---filter---][--main--] title = a PPD: *Foo: bar  \n");
}

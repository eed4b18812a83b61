// The status-monitor glue run in-process against the stand-in library: where
// and which library is loaded, the printer selection, the job's sign-on and
// sign-off records, the status thread and the status check after each page.
#include "status_monitor_library.h"
#include "standin_support.h"
#include "test_support.h"
#include "accounting_prompt.h"
#include "job_outcome.h"
#include "kv_types.h"
#include "printer_features.h"
#include "status_monitor.h"
#include "win_helpers.h"
#include "cancel_flag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kvtest;

namespace {

// The printer error as a printer-state reason, an IPP keyword, and what the
// user reads with it.
const std::string kStateOn = "STATE: +other-error";
// Expected even from a check that never wrote the plus form, as in the cases whose only code is
// 500001, so seeing it does not show that an error came before.
const std::string kStateOff = "STATE: -other-error";
// The code is the one the check names first. With 500001, 10003 and 10007 active together the
// expected line carries 10003: the notice 500001 is passed over and the later 10007 is not
// mentioned.
std::string WaitingLine(int code)
{
    return "INFO: The printer reports an error (code " + std::to_string(code) +
           "): the job waits up to 60 seconds for it to be cleared";
}
const std::string kClearedLine = "INFO: The printer error is cleared, printing goes on";
const std::string kGaveUpLine =
    "ERROR: The printer error was not cleared within 60 seconds: the job is stopped; clear the error and print the "
    "job again";
// The scenarios spell this name out in their "printer=Q|port" lines and the expected trace lines
// repeat it, so a new value here has to be carried into those strings as well.
const char kQueue[] = "Q";
// The job number the records carry.
const int kJob = 4711;

// Builds a list entry by hand for tests where the library's list has no entry for the queue. The
// memset leaves every other field zero, and CopyText cuts a name or port that does not fit its
// field.
PrinterAttribute Record(const char *name, const char *port)
{
    PrinterAttribute p;
    memset(&p, 0, sizeof(p));
    CopyText(p.PrinterName, sizeof(p.PrinterName), name);
    CopyText(p.PortName, sizeof(p.PortName), port);
    return p;
}

// True only when all six pointers are null. Its negation proves no more than that one of them is
// set, so the tests for a complete or partial library check the pointers one by one.
bool AllOperationsMissing()
{
    return !gStatusMonitor.GetPrinterList_s && !gStatusMonitor.SendPrinterControl &&
           !gStatusMonitor.QueryPrinterStatus && !gStatusMonitor.IsPSMRunning && !gStatusMonitor.ReadWriteMemory &&
           !gStatusMonitor.ReadWriteMemoryEx;
}

// A folder under /opt/Vellisar made by hand (for names and links the
// installer does not make), removed with its entry at the end.
struct HandMadeFolder {
    std::string folder;
    explicit HandMadeFolder(const std::string &name) : folder("/opt/Vellisar/" + name)
    {
        mkdir("/opt/Vellisar", 0755);
        mkdir(folder.c_str(), 0755);
        // mkdir applies the umask to its mode and leaves an existing folder as it is; chmod sets
        // exactly 0755. The loader judges folder modes, so a different mode could change the
        // result of a test.
        chmod(folder.c_str(), 0755);
    }
    ~HandMadeFolder()
    {
        // The entry has to go first because rmdir removes only an empty folder. Where prnctl.so is
        // a symbolic link, unlink takes away the link and leaves its target alone.
        unlink((folder + "/prnctl.so").c_str());
        rmdir(folder.c_str());
    }
};

// Gives each test its own scenario and trace file and puts the process-wide job state back before
// and after it. A test describes the printer in scenario lines, loads the library through Load or
// LoadWith, calls the glue, and then compares the protocol lines on stderr and the calls in the
// trace.
class StatusMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = StandinSkipReason();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(FileExists(StandinBuildPath("full"))) << "stand-in not built: " << StandinBuildPath("full");
        // The cancel flag and the job outcome are globals that outlive a test; a value left by an
        // earlier one would end waits early or spoil the outcome checks.
        gCancelJob = 0;
        stop_ = 0;
        gJobOutcome = JOB_OUTCOME_PRINTED;
        scenario_ = dir_.File("scenario.txt");
        trace_ = dir_.File("trace.txt");
    }

    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the library is unloaded while
        // install_ and dir_ still exist.
        UnloadStatusMonitor();
        unsetenv("KV_PRNCTL_SCENARIO");
        gCancelJob = 0;
        gJobOutcome = JOB_OUTCOME_PRINTED;
    }

    // Writes the scenario (with the trace file) for the next load.
    void Scenario(std::vector<std::string> lines)
    {
        // The list was passed by value, so putting the trace line in front does not change the
        // caller's table of cases.
        lines.insert(lines.begin(), "trace=" + trace_);
        // Removing the old trace makes the counts start at zero for this load. Tests that load
        // several times in a loop rely on it when they expect exact numbers of calls.
        unlink(trace_.c_str());
        WriteScenario(scenario_, lines);
    }

    // Installs the stand-in variant under a new Toolfd folder and loads it the
    // way the filter does at the start of a job.
    void Load(const std::vector<std::string> &lines, const std::string &variant = "full",
              const char *queue = kQueue)
    {
        UnloadStatusMonitor();
        // Without the reset, make_unique would build the new installation while the old one still
        // existed, since the assignment destroys the old object only afterwards.
        install_.reset();
        install_ = std::make_unique<InstalledStandin>(variant);
        // A failing ASSERT leaves only this helper, not the test that called it, so a test that
        // cannot go on without the library has to assert on lib_handle or select_ itself.
        ASSERT_TRUE(install_->ok()) << install_->error();
        LoadWith(lines, install_->toolfd(), queue);
    }

    void LoadWith(const std::vector<std::string> &lines, const std::string &toolfd, const char *queue = kQueue)
    {
        Scenario(lines);
        memset(printers_, 0, sizeof(printers_));
        // A count of 0 and a selection of -1 are the values expected after a refused library, so a
        // test can tell that the loader filled in nothing.
        number_ = 0;
        select_ = -1;
        LoadStatusMonitor(printers_, &number_, &select_, queue, toolfd.c_str());
    }

    std::vector<std::string> Trace() const { return ReadLines(trace_); }
    // Evidence from the library itself, independent of lib_handle: a library that was opened and
    // then dropped would leave lib_handle null but still show up in the trace.
    bool StandinWasLoaded() const { return CountPrefixed(Trace(), "load variant=") > 0; }

    TempDir dir_;
    std::string scenario_;
    std::string trace_;
    std::unique_ptr<InstalledStandin> install_;
    // The job's flag that ends the status thread, and the thread's argument.
    std::atomic<BOOL> stop_{0};
    // Holds the address of stop_, so a thread started with it must be joined before the test
    // object goes away. The tests that start one do so with pthread_join.
    StatusThreadArgs threadArgs_{kQueue, &stop_};
    // The size must match the capacity the loader passes to GetPrinterList_s, which the trace
    // shows as 70.
    PrinterAttribute printers_[70];
    int number_ = 0;
    int select_ = -1;
};

} // namespace

// ---------------------------------------------------------------------------
// Where the library comes from
// ---------------------------------------------------------------------------

TEST(ToolFolderName, OnlyASingleFolderName)
{
    struct Case {
        const char *name;
        BOOL valid;
    };
    // Only the exact names "." and ".." are special, so "..." and ".hidden" pass. A slash is
    // refused wherever it stands, and so are control characters, including 0x7f.
    static const Case cases[] = {
        {"Vellisar", TRUE}, {"tool fd", TRUE}, {"...", TRUE}, {".hidden", TRUE}, {"a-b_c.1", TRUE},
        {"", FALSE},        {".", FALSE},      {"..", FALSE}, {"a/b", FALSE},    {"/", FALSE},
        {"x/", FALSE},      {"../x", FALSE},   {"a\nb", FALSE}, {"a\tb", FALSE}, {"a\x7f", FALSE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsValidToolFolderName(c.name), c.valid) << "\"" << c.name << "\"";
    EXPECT_FALSE(IsValidToolFolderName(nullptr));
}

TEST_F(StatusMonitorTest, LoadsTheLibraryAtTheToolfdPlaceWithAllOperations)
{
    Load({"printer=Q|usb://q"});
    ASSERT_NE(lib_handle, nullptr);
    EXPECT_TRUE(StandinWasLoaded());
    EXPECT_NE(gStatusMonitor.GetPrinterList_s, nullptr);
    EXPECT_NE(gStatusMonitor.SendPrinterControl, nullptr);
    EXPECT_NE(gStatusMonitor.QueryPrinterStatus, nullptr);
    EXPECT_NE(gStatusMonitor.IsPSMRunning, nullptr);
    EXPECT_NE(gStatusMonitor.ReadWriteMemory, nullptr);
    EXPECT_NE(gStatusMonitor.ReadWriteMemoryEx, nullptr);
    // The list is fetched once during loading, with the number of entries printers_ can hold.
    EXPECT_EQ(CountPrefixed(Trace(), "GetPrinterList_s capacity=70"), 1u);

    UnloadStatusMonitor();
    EXPECT_EQ(lib_handle, nullptr);
    // The pointers must go together with the handle: after the library is closed they would lead
    // into code that is no longer mapped.
    EXPECT_TRUE(AllOperationsMissing());
}

// A library that somebody other than root could have replaced is not loaded.
TEST_F(StatusMonitorTest, RefusesLibrariesWritableByOthersThanRoot)
{
    struct Case {
        const char *what;
        unsigned folderMode;
        unsigned fileMode;
        bool foreignOwner;
        bool loaded;
    };
    // Each refused case departs from the accepted 0755 pair in one point only, so a failure names
    // the check that is missing. For example 0775 adds just the group's write bit, and 0757 just
    // the write bit for others.
    static const Case cases[] = {
        {"root-only folder and file", 0755, 0755, false, true},
        {"read-only folder and file", 0555, 0555, false, true},
        {"folder writable by all", 0777, 0755, false, false},
        {"folder writable by the group", 0775, 0755, false, false},
        {"file writable by all", 0755, 0757, false, false},
        {"file writable by the group", 0755, 0775, false, false},
        {"file owned by another user", 0755, 0755, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UnloadStatusMonitor();
        // Lives for one pass of the loop, which is why the library is unloaded at the end of the
        // pass, before this object is destroyed.
        InstalledStandin standin("full", c.folderMode, c.fileMode);
        ASSERT_TRUE(standin.ok()) << standin.error();
        if (c.foreignOwner) {
            // Changing the owner needs root. The mode stays 0755, so the owner alone is the reason
            // for the refusal.
            ASSERT_EQ(chown(standin.library().c_str(), 65534, 65534), 0);
        }
        LoadWith({"printer=Q|usb://q"}, standin.toolfd());
        EXPECT_EQ(lib_handle != nullptr, c.loaded);
        EXPECT_EQ(StandinWasLoaded(), c.loaded);
        EXPECT_EQ(AllOperationsMissing(), !c.loaded);
        // One listed printer gives a count of 1 and index 0. After a refusal the start values from
        // LoadWith, 0 and -1, must still stand.
        EXPECT_EQ(number_, c.loaded ? 1 : 0);
        EXPECT_EQ(select_, c.loaded ? 0 : -1);
        UnloadStatusMonitor();
    }
}

// Toolfd is one folder name: anything that would lead elsewhere is skipped,
// even when a library waits there.
TEST_F(StatusMonitorTest, SkipsToolfdValuesThatAreNotAFolderName)
{
    InstalledStandin standin("full");
    ASSERT_TRUE(standin.ok()) << standin.error();
    const std::string withSlash = standin.toolfd() + "/";
    const std::string upAndBack = "../Vellisar/" + standin.toolfd();
    for (const std::string &toolfd : {withSlash, upAndBack}) {
        SCOPED_TRACE(toolfd);
        LoadWith({"printer=Q|usb://q"}, toolfd);
        EXPECT_EQ(lib_handle, nullptr);
        EXPECT_FALSE(StandinWasLoaded());
        UnloadStatusMonitor();
    }
    // The same library under its plain name does load.
    LoadWith({"printer=Q|usb://q"}, standin.toolfd());
    EXPECT_NE(lib_handle, nullptr);

    // A folder whose name holds a control character.
    UnloadStatusMonitor();
    HandMadeFolder control("kvtest-ctl-" + std::to_string(getpid()) + "\t");
    // The library is really put in place with an acceptable mode, so the tab in the folder name is
    // the only ground for skipping it.
    ASSERT_TRUE(InstallFile(StandinBuildPath("full"), control.folder + "/prnctl.so", 0755));
    LoadWith({"printer=Q|usb://q"}, "kvtest-ctl-" + std::to_string(getpid()) + "\t");
    EXPECT_EQ(lib_handle, nullptr);
    EXPECT_FALSE(StandinWasLoaded());
}

// "." and ".." would name /opt/Vellisar/prnctl.so and /opt/prnctl.so.
TEST_F(StatusMonitorTest, SkipsDotAndDotDot)
{
    struct Case {
        const char *toolfd;
        const char *place;
    };
    static const Case cases[] = {{".", "/opt/Vellisar/prnctl.so"}, {"..", "/opt/prnctl.so"}};
    mkdir("/opt/Vellisar", 0755);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.toolfd);
        // A file already at this place is not overwritten, since the end of the case would delete
        // it. The case is reported as failed and the loop goes on with the other one.
        if (FileExists(c.place)) {
            ADD_FAILURE() << c.place << " exists already; this case cannot be run here";
            continue;
        }
        ASSERT_TRUE(InstallFile(StandinBuildPath("full"), c.place, 0755));
        LoadWith({"printer=Q|usb://q"}, c.toolfd);
        EXPECT_EQ(lib_handle, nullptr);
        EXPECT_FALSE(StandinWasLoaded());
        UnloadStatusMonitor();
        // Removed by hand because no object owns the file; it comes after the unload, so that the
        // next case and later tests find the place empty.
        unlink(c.place);
    }
}

// A symbolic link is judged by where it leads.
TEST_F(StatusMonitorTest, JudgesASymbolicLinkByItsTarget)
{
    InstalledStandin target("full");
    ASSERT_TRUE(target.ok()) << target.error();
    // The process id keeps test runs that go on at the same time from sharing a folder.
    const std::string linkName = "kvtest-link-" + std::to_string(getpid());
    HandMadeFolder linkFolder(linkName);

    // To a root-only place: loaded.
    ASSERT_EQ(symlink(target.library().c_str(), (linkFolder.folder + "/prnctl.so").c_str()), 0);
    LoadWith({"printer=Q|usb://q"}, linkName);
    EXPECT_NE(lib_handle, nullptr);
    EXPECT_TRUE(StandinWasLoaded());
    UnloadStatusMonitor();

    // To a file in a folder everybody may write (/tmp): not loaded.
    const std::string open = dir_.File("prnctl.so");
    ASSERT_TRUE(InstallFile(StandinBuildPath("full"), open, 0755));
    // The file itself keeps 0755; it is the target's folder that everybody may write. The folder
    // of the link stays at 0755, so judging the link's own place would wrongly accept the library.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    // symlink does not replace an existing entry, so the first link has to be removed.
    unlink((linkFolder.folder + "/prnctl.so").c_str());
    ASSERT_EQ(symlink(open.c_str(), (linkFolder.folder + "/prnctl.so").c_str()), 0);
    LoadWith({"printer=Q|usb://q"}, linkName);
    EXPECT_EQ(lib_handle, nullptr);
    EXPECT_FALSE(StandinWasLoaded());
}

// The places are tried in order; the first one that loads is kept, a refused
// one counts as failed.
TEST_F(StatusMonitorTest, OpensTheFirstPlaceThatLoads)
{
    InstalledStandin partial("partial");
    InstalledStandin full("full");
    // Uses a variant of its own: if the refused place were opened after all, the name reported
    // would be "empty" instead of "full", and in the last case the handle would not be null.
    InstalledStandin openFolder("empty", 0777, 0755);
    ASSERT_TRUE(partial.ok() && full.ok() && openFolder.ok());
    const std::string missing = "/opt/Vellisar/kvtest-missing-" + std::to_string(getpid()) + "/prnctl.so";
    struct Case {
        std::vector<std::string> paths;
        const char *variant; // null: none loads
    };
    const Case cases[] = {
        {{missing, partial.library(), full.library()}, "partial"},
        {{full.library(), partial.library()}, "full"},
        {{openFolder.library(), full.library()}, "full"},
        {{missing, openFolder.library()}, nullptr},
    };
    for (const Case &c : cases) {
        // Holds pointers into the strings of the case, which stay in place until after the call.
        std::vector<const char *> paths;
        for (const std::string &p : c.paths)
            paths.push_back(p.c_str());
        void *handle = OpenStatusMonitorLibrary(paths.data(), (int)paths.size());
        if (!c.variant) {
            EXPECT_EQ(handle, nullptr);
            continue;
        }
        ASSERT_NE(handle, nullptr) << c.variant;
        // Asking the opened library for its own variant name shows which path was taken; the
        // handle alone would not tell.
        auto variant = reinterpret_cast<const char *(*)(void)>(dlsym(handle, "KvStandinVariant"));
        ASSERT_NE(variant, nullptr);
        EXPECT_STREQ(variant(), c.variant);
        // The name compared above may lie in the library's own memory, so the handle is closed
        // only after the comparison. Closing it also keeps one case's library from staying open
        // during the next.
        dlclose(handle);
    }
}

// ---------------------------------------------------------------------------
// The printer list
// ---------------------------------------------------------------------------

TEST_F(StatusMonitorTest, SelectsTheLastEntryWithTheQueueName)
{
    struct Case {
        const char *what;
        std::vector<std::string> scenario;
        int number;
        int select;
        const char *port; // of the selected entry
    };
    // Indexes count from 0. In the first case Q stands at 1 and 3 and the lower-case q at 4, so 3
    // is expected. With a list_count of 1 only the entry A at index 0 counts, and the Q behind it
    // is not found although it is in the scenario.
    const Case cases[] = {
        {"last of equal names wins",
         {"printer=A|usb://a", "printer=Q|usb://first", "printer=B|lpd://b", "printer=Q|usb://second",
          "printer=q|usb://lower"},
         5, 3, "usb://second"},
        {"case counts, no prefix match", {"printer=q|usb://x", "printer=QQ|usb://y", "printer= Q|usb://z"}, 3, -1,
         nullptr},
        {"a failing list is used all the same", {"list_rc=7", "printer=A|a", "printer=Q|usb://q"}, 2, 1, "usb://q"},
        {"a count above the capacity is cut to 70", {"list_count=500", "printer=Q|usb://q"}, 70, 0, "usb://q"},
        {"a negative count means no entry", {"list_count=-3", "printer=Q|usb://q"}, 0, -1, nullptr},
        {"only counted entries are scanned", {"list_count=1", "printer=A|a", "printer=Q|usb://q"}, 1, -1, nullptr},
        {"an empty list", {}, 0, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.scenario);
        ASSERT_NE(lib_handle, nullptr);
        EXPECT_EQ(number_, c.number);
        EXPECT_EQ(select_, c.select);
        // EXPECT does not stop the test, so the check of select_ keeps a wrong -1 from being used
        // as an index.
        if (c.port && select_ >= 0) {
            EXPECT_STREQ(printers_[select_].PrinterName, kQueue);
            EXPECT_STREQ(printers_[select_].PortName, c.port);
        }
    }
}

// ---------------------------------------------------------------------------
// Announcing and signing off the job
// ---------------------------------------------------------------------------

TEST_F(StatusMonitorTest, EnableAndDisableStoreTheJobRecords)
{
    struct Case {
        int cancel;
        const char *disableLine1;
        const char *disableLine2;
    };
    // The sign-off is written twice, under code 1 and then code 2. A job that ended normally
    // writes job number 0 there, while a cancelled one keeps its number 4711 and sets CancelReady
    // to 1.
    static const Case cases[] = {
        {0, "ReadWriteMemory write=1 code=1 printer=Q JobID=0 CancelReady=0",
         "ReadWriteMemory write=1 code=2 printer=Q JobID=0 CancelReady=0"},
        {1, "ReadWriteMemory write=1 code=1 printer=Q JobID=4711 CancelReady=1",
         "ReadWriteMemory write=1 code=2 printer=Q JobID=4711 CancelReady=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cancel ? "cancelled job" : "job that ended normally");
        // The case before may have left the flag at 1, and the sign-on record is expected with
        // CancelReady=0.
        gCancelJob = 0;
        Load({"printer=Q|usb://q"});
        EXPECT_TRUE(StatusMonitorEnable(kQueue, kJob));
        gCancelJob = c.cancel;
        EXPECT_TRUE(StatusMonitorDisable(kQueue, kJob));
        std::vector<std::string> calls;
        for (const std::string &line : Trace()) {
            // The 15 characters are the length of "ReadWriteMemory". Lines of ReadWriteMemoryEx
            // begin the same way and are collected too, so an unexpected call of it would break
            // the comparison.
            if (line.compare(0, 15, "ReadWriteMemory") == 0)
                calls.push_back(line);
        }
        const std::vector<std::string> expected = {
            "ReadWriteMemory write=1 code=1 printer=Q JobID=4711 CancelReady=0", c.disableLine1, c.disableLine2};
        EXPECT_EQ(calls, expected);
    }
}

// ---------------------------------------------------------------------------
// Missing operations are never called
// ---------------------------------------------------------------------------

TEST_F(StatusMonitorTest, WorksWithALibraryThatLacksSomeOperations)
{
    Load({"printer=Q|usb://q", "toner=33", "error=500001@0-"}, "partial");
    ASSERT_NE(lib_handle, nullptr);
    EXPECT_NE(gStatusMonitor.GetPrinterList_s, nullptr);
    EXPECT_NE(gStatusMonitor.QueryPrinterStatus, nullptr);
    EXPECT_NE(gStatusMonitor.IsPSMRunning, nullptr);
    EXPECT_EQ(gStatusMonitor.SendPrinterControl, nullptr);
    EXPECT_EQ(gStatusMonitor.ReadWriteMemory, nullptr);
    EXPECT_EQ(gStatusMonitor.ReadWriteMemoryEx, nullptr);
    ASSERT_EQ(select_, 0);

    // Signing on reports success even though there is no operation to store the record with: the
    // missing operation must not hold up the job.
    EXPECT_TRUE(StatusMonitorEnable(kQueue, kJob));
    // Without ReadWriteMemory the status thread has nothing to read and ends
    // at once, although the page loop is still running.
    EXPECT_EQ(StatusProcThread(&threadArgs_), nullptr);
    // The service is said to run, but its record cannot be read: the printer
    // is asked directly.
    StderrCapture capture;
    EXPECT_EQ(CheckPrinterStatus(&printers_[select_], 1, DF_ABORT_ON_ERROR), 0);
    std::vector<std::string> lines = ProtocolLines(capture.Stop());
    // The toner level comes from toner=33 through QueryPrinterStatus, and the code 500001 does not
    // count as an error, so the state is off and the check returns 0 without waiting.
    EXPECT_EQ(lines, (std::vector<std::string>{"ATTR: marker-levels=33", kStateOff}));
    char accid[128] = "";
    char accpw[128] = "";
    // With nothing to exchange the login through, the call succeeds and leaves both fields empty.
    EXPECT_TRUE(AccountingDlg(kQueue, 2, accid, accpw, kJob));
    EXPECT_STREQ(accid, "");
    EXPECT_STREQ(accpw, "");
    EXPECT_TRUE(StatusMonitorDisable(kQueue, kJob));

    std::vector<std::string> trace = Trace();
    // The prefix covers ReadWriteMemoryEx as well, so one count rules out calls of both.
    EXPECT_EQ(CountPrefixed(trace, "ReadWriteMemory"), 0u);
    EXPECT_EQ(CountPrefixed(trace, "QueryPrinterStatus printer=Q port=usb://q"), 1u);
}

TEST_F(StatusMonitorTest, WorksWithALibraryThatHasNoOperation)
{
    Load({"printer=Q|usb://q"}, "empty");
    ASSERT_NE(lib_handle, nullptr);
    EXPECT_TRUE(StandinWasLoaded());
    EXPECT_TRUE(AllOperationsMissing());
    EXPECT_EQ(number_, 0);
    EXPECT_EQ(select_, -1);

    // Nothing was listed, so select_ is -1 and printers_ has no usable entry; the check gets a
    // record made by hand.
    PrinterAttribute fallback = Record(kQueue, "usb://dev");
    StderrCapture capture;
    EXPECT_TRUE(StatusMonitorEnable(kQueue, kJob));
    EXPECT_EQ(StatusProcThread(&threadArgs_), nullptr);
    EXPECT_EQ(CheckPrinterStatus(&fallback, 1, DF_ABORT_ON_ERROR), 0);
    char accid[128] = "";
    char accpw[128] = "";
    EXPECT_TRUE(AccountingDlg(kQueue, 1, accid, accpw, kJob));
    EXPECT_TRUE(StatusMonitorDisable(kQueue, kJob));
    // No source can tell the printer's state, so not even the line that switches the error state
    // off is written, although abort-on-error is set.
    EXPECT_TRUE(ProtocolLines(capture.Stop()).empty());
    EXPECT_STREQ(accid, "");
    EXPECT_EQ(gCancelJob.load(), 0);
}

// ---------------------------------------------------------------------------
// The status check after a page
// ---------------------------------------------------------------------------

TEST_F(StatusMonitorTest, CheckPrinterStatusReportsAndWaitsForErrors)
{
    struct Case {
        const char *what;
        std::vector<std::string> scenario;
        DWORD feature;
        int isPsm;
        bool fallbackRecord; // the record of a queue the list does not hold
        std::vector<std::string> lines;
        int rc;
    };
    const std::string marker42 = "ATTR: marker-levels=42";
    // An error is given as code@start-end in milliseconds, and an open end means it stays. In the
    // second case 10007 goes after 1200 and 10003 after 2500; the check reads the state several
    // times, but the on, waiting, off and cleared lines are each expected once. A toner level of
    // 9000000000 is cut to the largest int, 2147483647.
    const Case cases[] = {
        {"only the notice 500001 is no error",
         {"printer=Q|socket://printer", "error=500001@0-"}, DF_ABORT_ON_ERROR, 1, false, {kStateOff}, 0},
        {"errors that clear after a few seconds",
         {"printer=Q|socket://printer", "error=500001@0-", "error=10003@0-2500", "error=10007@0-1200"},
         DF_ABORT_ON_ERROR, 1, false, {kStateOn, WaitingLine(10003), kStateOff, kClearedLine}, 0},
        {"without abort-on-error no state, the toner level on usb",
         {"printer=Q|usb://q", "toner=42", "error=10003@0-"}, 0, 1, false, {marker42}, 0},
        {"without abort-on-error and no usb port nothing is written",
         {"printer=Q|socket://printer", "toner=42", "error=10003@0-"}, 0, 1, false, {}, 0},
        {"usb printer without errors", {"printer=Q|usb://q", "toner=42"}, DF_ABORT_ON_ERROR, 1, false,
         {marker42, kStateOff}, 0},
        {"a port not known yet: about a second, then go on", {"printer=Q|"}, 0, 1, false, {}, 0},
        {"service not running: the printer is asked directly",
         {"printer=Q|usb://q", "toner=42"}, DF_ABORT_ON_ERROR, 0, false, {marker42, kStateOff}, 0},
        {"a queue the monitor does not list is asked through its device URI",
         {"printer=Other|usb://other", "toner=42", "error=500001@0-"}, DF_ABORT_ON_ERROR, 1, true,
         {marker42, kStateOff}, 0},
        {"a count of codes beyond the list is cut to the list",
         {"printer=Q|usb://q", "toner=42", "err_num=100000"}, 0, 1, false, {marker42}, 0},
        {"a negative count of codes means no error", {"printer=Q|socket://p", "err_num=-4"}, DF_ABORT_ON_ERROR, 1,
         false, {kStateOff}, 0},
        {"a toner level beyond int", {"printer=Q|usb://q", "toner=9000000000"}, 0, 1, false,
         {"ATTR: marker-levels=2147483647"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.scenario);
        if (!c.fallbackRecord) {
            ASSERT_EQ(select_, 0);
        }
        // Without a fallback record the assertion above guarantees that entry 0 is the queue Q.
        PrinterAttribute printer = c.fallbackRecord ? Record(kQueue, "usb://dev/1") : printers_[0];
        StderrCapture capture;
        int rc = CheckPrinterStatus(&printer, c.isPsm, c.feature);
        std::vector<std::string> lines = ProtocolLines(capture.Stop());
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(gCancelJob.load(), 0);
        EXPECT_EQ(gJobOutcome.load(), JOB_OUTCOME_PRINTED);
        std::vector<std::string> trace = Trace();
        if (c.fallbackRecord) {
            // For a queue the monitor does not list, its record is not even read although the
            // service runs; the printer is asked once, through the port in the hand-made record.
            EXPECT_EQ(CountPrefixed(trace, "ReadWriteMemory write=0"), 0u);
            EXPECT_EQ(CountPrefixed(trace, "QueryPrinterStatus printer=Q port=usb://dev/1"), 1u);
        } else if (c.isPsm) {
            // The number of reads depends on how long the check polls, so only a lower bound is
            // given. The direct query must not be used as well.
            EXPECT_GE(CountPrefixed(trace, "ReadWriteMemory write=0 code=0 printer=Q"), 1u);
            EXPECT_EQ(CountPrefixed(trace, "QueryPrinterStatus"), 0u);
        } else {
            EXPECT_EQ(CountPrefixed(trace, "ReadWriteMemory"), 0u);
            EXPECT_EQ(CountPrefixed(trace, "QueryPrinterStatus printer=Q port=usb://q"), 1u);
        }
    }
}

// The errors that clear are read again and again; the one without a port is
// read more than once before the check gives up.
TEST_F(StatusMonitorTest, CheckPrinterStatusPollsUntilTheStateIsKnown)
{
    Load({"printer=Q|socket://p", "error=10003@0-1600"});
    StderrCapture capture;
    EXPECT_EQ(CheckPrinterStatus(&printers_[0], 1, DF_ABORT_ON_ERROR), 0);
    capture.Stop();
    // The number of reads varies with timing, so only a minimum is checked. An error lasting 1600
    // ms must still be seen as present at first and be read again until it is gone.
    EXPECT_GE(CountPrefixed(Trace(), "ReadWriteMemory write=0 code=0 printer=Q"), 3u);

    Load({"printer=Q|"});
    // With a feature value of 0 errors play no part here; the empty port alone makes the check
    // read again, and it still returns 0 so that the job goes on.
    EXPECT_EQ(CheckPrinterStatus(&printers_[0], 1, 0), 0);
    EXPECT_GE(CountPrefixed(Trace(), "ReadWriteMemory write=0 code=0 printer=Q"), 2u);
}

// A job cancelled meanwhile does not wait for the printer's errors.
TEST_F(StatusMonitorTest, CheckPrinterStatusStopsWaitingForACancelledJob)
{
    // The error has no end, so only the cancel flag can finish the check before the 60 seconds are
    // over.
    Load({"printer=Q|socket://p", "error=10003@0-"});
    gCancelJob = 1;
    StderrCapture capture;
    EXPECT_EQ(CheckPrinterStatus(&printers_[0], 1, DF_ABORT_ON_ERROR), 1);
    // The error state is withdrawn although the error persists, so that it does not stay on the
    // queue after the job. Neither the cleared line nor the give-up line may follow.
    EXPECT_EQ(ProtocolLines(capture.Stop()), (std::vector<std::string>{kStateOn, WaitingLine(10003), kStateOff}));
    EXPECT_EQ(gCancelJob.load(), 1);
    // Cancelled, not failed.
    EXPECT_EQ(gJobOutcome.load(), JOB_OUTCOME_PRINTED);
}

// The record of a queue the monitor does not list holds the device URI, which
// may carry a login; the trace shows the port without it.
TEST_F(StatusMonitorTest, CheckPrinterStatusNeverLogsTheLoginOfADeviceUri)
{
    const char kSecret[] = "Zq7-secret";
    Load({"printer=Other|usb://other"});
    PrinterAttribute fallback = Record(kQueue, (std::string("smb://alice:") + kSecret + "@host/queue").c_str());
    LogTail log;
    StderrCapture capture;
    EXPECT_EQ(CheckPrinterStatus(&fallback, 1, DF_ABORT_ON_ERROR), 0);
    std::string captured = capture.Stop();
    EXPECT_EQ(ProtocolLines(captured), std::vector<std::string>{kStateOff});
    EXPECT_EQ(captured.find(kSecret), std::string::npos);
    EXPECT_EQ(log.Text().find(kSecret), std::string::npos);
    // Proves that the port was logged at all; without it the two checks above would also pass if
    // nothing had been written. The texts are joined because the line may appear in either place.
    EXPECT_NE((captured + log.Text()).find("port smb://host/queue."), std::string::npos);
}

// Errors that do not clear hold the job for a minute, then cancel it: the
// job has failed, and the user is told so.
TEST_F(StatusMonitorTest, CheckPrinterStatusCancelsAfterAMinuteOfErrors)
{
    // This test really takes about a minute. The notice 500001 comes first in the list, yet the
    // waiting line must name 10003, the code that counts as an error.
    Load({"printer=Q|usb://q", "toner=7", "error=500001@0-", "error=10003@0-"});
    StderrCapture capture;
    EXPECT_EQ(CheckPrinterStatus(&printers_[0], 1, DF_ABORT_ON_ERROR), 1);
    std::vector<std::string> lines = ProtocolLines(capture.Stop());
    // The toner level on every read, the error state once with what the job
    // does about it, cleared at the end with the job's failure.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "ATTR: marker-levels=7");
    EXPECT_EQ(lines[1], kStateOn);
    EXPECT_EQ(lines[2], WaitingLine(10003));
    EXPECT_EQ(lines[lines.size() - 2], kStateOff);
    EXPECT_EQ(lines.back(), kGaveUpLine);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kStateOn), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kStateOff), 1);
    // Four lines are not toner levels: state on, waiting, state off and the failure. With 64 lines
    // in all, 60 must therefore be toner levels.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("ATTR: marker-levels=7")), (long)lines.size() - 4);
    // This sets giving up apart from a user's cancel, which also makes the check return 1 but
    // leaves the outcome at JOB_OUTCOME_PRINTED.
    EXPECT_EQ(gJobOutcome.load(), JOB_OUTCOME_FAILED);
    EXPECT_EQ(JobExitStatus(), 1);
}

// ---------------------------------------------------------------------------
// The status thread
// ---------------------------------------------------------------------------

TEST_F(StatusMonitorTest, StatusThreadRaisesTheCancelAndEnds)
{
    Load({"printer=Q|usb://q", "cancel_at_ms=0"});
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, StatusProcThread, &threadArgs_), 0);
    // The page loop is still running: only the cancel signal ends the thread.
    pthread_join(thread, nullptr);
    EXPECT_EQ(gCancelJob.load(), 1);
    // Nobody set the stop flag, so the thread must have ended because of the signal in the record.
    EXPECT_EQ(stop_.load(), 0);
    // The signal is looked at in a record read some seconds after the start,
    // not in the first one.
    EXPECT_GE(CountPrefixed(Trace(), "ReadWriteMemory write=0 code=0 printer=Q"), 2u);
}

TEST_F(StatusMonitorTest, StatusThreadEndsWithThePageLoop)
{
    struct Case {
        const char *what;
        const char *cancelAt;
    };
    static const Case cases[] = {
        {"no cancel signal", "cancel_at_ms=-1"},
        {"a signal not yet looked at when the page loop ends", "cancel_at_ms=0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gCancelJob = 0;
        stop_ = 0;
        Load({"printer=Q|usb://q", c.cancelAt});
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, StatusProcThread, &threadArgs_), 0);
        // Long enough for the thread to make its first read, which the count below requires, and
        // well before the later read in which the cancel signal is looked at.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop_ = 1;
        pthread_join(thread, nullptr);
        // In the second case the signal has been in the record from the start, but the page loop
        // ended first, so the job must not count as cancelled.
        EXPECT_EQ(gCancelJob.load(), 0);
        EXPECT_GE(CountPrefixed(Trace(), "ReadWriteMemory write=0 code=0 printer=Q"), 1u);
    }
}

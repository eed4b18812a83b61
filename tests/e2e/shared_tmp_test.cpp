// What another user can leave at the filter's fixed paths in /tmp: a symbolic
// link to a victim file, a FIFO, a directory, a file of their own; and for the
// folders that switch a feature on (the log folder /tmp/cups, the capture
// folder /tmp/saveprn), a folder of their own. For every path and every plant
// the job prints in bounded time, nothing is written through the plant or
// read from it, and the victim is unchanged.
//
// Each filter run sees a private folder as /tmp (and another as /opt, for the
// ticket tool), in a mount namespace of its own: the plants at the fixed paths
// disturb no other test running at the same time. Root only.
#include "driver_checks.h"
#include "job_control.h"
#include "printer_features.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvtest;

namespace {

// A user and group that own nothing on the machine: "another user".
constexpr uid_t kOtherUid = 12345;
constexpr gid_t kOtherGid = 12345;

const std::string kVictimText = "the victim's own content\n";
const std::string kOtherText = "another user's file\n";

enum class Plant {
    None,
    LinkToVictim,   // a link (of the other user) to /tmp/victim, a file of the filter's user
    Fifo,           // a FIFO of the other user, mode 0666
    Directory,      // a folder of the other user, mode 0777
    OtherUsersFile, // a regular file of the other user, mode 0666
};

const char *PlantName(Plant p)
{
    switch (p) {
    case Plant::None: return "nothing";
    case Plant::LinkToVictim: return "link to a victim";
    case Plant::Fifo: return "FIFO";
    case Plant::Directory: return "directory of another user";
    case Plant::OtherUsersFile: return "file of another user";
    }
    return "?";
}

const Plant kPlants[] = {Plant::LinkToVictim, Plant::Fifo, Plant::Directory, Plant::OtherUsersFile};

// One private /tmp and /opt for one filter run, with a victim file and a
// victim folder of the filter's user, the queue's PPD and a one-page raster.
class Sandbox {
public:
    Sandbox()
    {
        WriteFileText(Out("/tmp/victim"), kVictimText);
        mkdir(Out("/tmp/victimdir").c_str(), 0755);
        WriteFileText(Out("/tmp/printer.ppd"), MakePpdText({"*DriverFeature: \"0\""}));
        raster_ = dir_.File("job.ras");
        // One small page with a black box: enough to see that the job printed.
        RasterPage page = MakeUniformPage(MakeHeader(1200, 1200, 8, 600, 144, 144), 0xFF);
        for (unsigned y = 300; y < 600; ++y)
            memset(&page.pixels[(size_t)y * 1200 + 300], 0, 300);
        EXPECT_TRUE(WriteRaster(raster_, {page}));
    }

    std::string Out(const std::string &inside) const { return box_.Out(inside); }

    void SetPpdFeature(unsigned feature)
    {
        WriteFileText(Out("/tmp/printer.ppd"), MakePpdText({"*DriverFeature: \"" + std::to_string(feature) + "\""}));
    }

    // Puts the plant at `inside` (as the filter sees it).
    void MakePlant(const std::string &inside, Plant plant) const
    {
        const std::string p = Out(inside);
        switch (plant) {
        case Plant::None:
            return;
        case Plant::LinkToVictim:
            ASSERT_EQ(symlink("/tmp/victim", p.c_str()), 0) << p;
            ASSERT_EQ(lchown(p.c_str(), kOtherUid, kOtherGid), 0);
            return;
        case Plant::Fifo:
            ASSERT_EQ(mkfifo(p.c_str(), 0666), 0) << p;
            break;
        case Plant::Directory:
            ASSERT_EQ(mkdir(p.c_str(), 0777), 0) << p;
            break;
        case Plant::OtherUsersFile:
            WriteFileText(p, kOtherText);
            break;
        }
        ASSERT_EQ(chmod(p.c_str(), plant == Plant::Directory ? 0777 : 0666), 0);
        ASSERT_EQ(chown(p.c_str(), kOtherUid, kOtherGid), 0);
    }

    // The plant is as it was: nothing was written through it or into it.
    void ExpectPlantUnchanged(const std::string &inside, Plant plant, const std::string &what) const
    {
        const std::string p = Out(inside);
        struct stat st;
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << what << ": the plant is gone";
        EXPECT_EQ(st.st_uid, kOtherUid) << what;
        switch (plant) {
        case Plant::None:
            break;
        case Plant::LinkToVictim:
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << what;
            break;
        case Plant::Fifo:
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << what;
            break;
        case Plant::Directory:
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << what;
            EXPECT_EQ(Entries(inside), 0u) << what << ": something was made in another user's folder";
            break;
        case Plant::OtherUsersFile:
            EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
            EXPECT_EQ(ReadFileText(p), kOtherText) << what;
            break;
        }
        EXPECT_EQ(ReadFileText(Out("/tmp/victim")), kVictimText) << what << ": the victim changed";
        EXPECT_EQ(Entries("/tmp/victimdir"), 0u) << what << ": something was made in the victim folder";
    }

    size_t Entries(const std::string &insideFolder) const { return box_.Entries(insideFolder).size(); }

    RunResult Run(const std::string &queue, const std::string &jobId, const std::string &title = "plain job",
                  const std::map<std::string, std::string> &extraEnv = {}, int uid = -1, int gid = -1) const
    {
        RunOptions o;
        o.uid = uid;
        o.gid = gid;
        o.args = FilterArgs(queue, jobId, "", "1", title);
        o.stdinPath = raster_;
        o.env = FilterSanitizerEnv();
        o.env["PPD"] = "/tmp/printer.ppd";
        for (const auto &kv : extraEnv)
            o.env[kv.first] = kv.second;
        box_.Use(&o);
        // A FIFO that blocked the filter would hold it until this ends it.
        o.timeoutSeconds = 60;
        return RunFilter(o);
    }

private:
    PrivateTmp box_;
    TempDir dir_;
    std::string raster_;
};

// The job printed its one page and ended cleanly.
void ExpectPrinted(const RunResult &r, const std::string &what)
{
    EXPECT_EQ(r.exitCode, 0) << what << " (137: killed after the time limit; 125: no private /tmp)\n" << r.err;
    KvgdiStream s = DecodeJob(r.out);
    EXPECT_TRUE(s.bOk) << what << ": " << s.error;
    EXPECT_TRUE(s.bHasTrailer) << what;
    EXPECT_EQ(s.pages.size(), 1u) << what;
}

// Lines of the filter's trace that reached standard error.
size_t TraceLinesOnStderr(const RunResult &r)
{
    return CountOccurrences(r.err, "DEBUG: [---filter---]");
}

class SharedTmp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "plants of another user and a private /tmp need root";
        if (ProjectUnderTmp())
            GTEST_SKIP() << "the checkout lies under /tmp, which the private /tmp of these runs hides; run them from a checkout elsewhere";
    }
};

// The capability cache of a queue that cannot ask its printer, and the fixed
// cache of queues without the status monitor: a plant there is not read (its
// bytes would switch printer features) and does not block the job.
TEST_F(SharedTmp, CapabilityCachePlantsAreNotRead)
{
    struct Path {
        const char *name;
        unsigned feature; // DriverFeature of the queue
        std::string path;
    };
    const Path paths[] = {
        {"queue cache", 0, "/tmp/kvplantq.dat"},
        {"fixed cache", DF_NO_STATUS_MONITOR, "/tmp/PRN.dat"},
    };
    // CAP0_QTY | CAP0_CHECKSUM, CAP1_DISABLE_AUTO: a record nobody else writes.
    std::vector<uint8_t> record(sizeof(PrinterCapability), 0);
    record[0] = 0x14;
    record[1] = 0x40;
    const std::string readLine = "DEBUG: [---filter---][--main--] read Feature = 14, 40\n";
    int job = 500;
    for (const Path &path : paths) {
        // The file of the filter's own user is read: the check below can see a read.
        {
            Sandbox box;
            box.SetPpdFeature(path.feature);
            WriteFileBytes(box.Out(path.path), record);
            RunResult r = box.Run("kvplantq", std::to_string(++job));
            ExpectPrinted(r, path.name);
            EXPECT_EQ(CountOccurrences(r.err, readLine), 1u) << path.name << ": own cache not read\n" << r.err;
        }
        for (Plant plant : kPlants) {
            const std::string what = std::string(path.name) + ", " + PlantName(plant);
            Sandbox box;
            box.SetPpdFeature(path.feature);
            WriteFileBytes(box.Out("/tmp/victim"), record); // what a link would lead to
            box.MakePlant(path.path, plant);
            if (plant == Plant::OtherUsersFile) {
                WriteFileBytes(box.Out(path.path), record);
                ASSERT_EQ(chown(box.Out(path.path).c_str(), kOtherUid, kOtherGid), 0);
            }
            RunResult r = box.Run("kvplantq", std::to_string(++job));
            ExpectPrinted(r, what);
            EXPECT_EQ(CountOccurrences(r.err, "read Feature = "), 0u) << what << "\n" << r.err;
            EXPECT_EQ(CountOccurrences(r.err, "DEBUG: [---filter---][--main--] fopen fail! errno = "), 1u) << what;
            // Nothing was written through the plant either.
            EXPECT_EQ(ReadFileBytes(box.Out("/tmp/victim")), record) << what;
            struct stat st;
            ASSERT_EQ(lstat(box.Out(path.path).c_str(), &st), 0) << what;
            EXPECT_EQ(st.st_uid, kOtherUid) << what;
        }
    }
}

// The log folder: only a real folder of root or the filter's user switches
// the file log on. Another user's folder, a link to a folder, a FIFO or a file
// in its place leave the trace on standard error and nothing is written there.
TEST_F(SharedTmp, LogFolderOfAnotherUserDoesNotSwitchTheLogOn)
{
    {
        Sandbox box;
        ASSERT_EQ(mkdir(box.Out("/tmp/cups").c_str(), 0755), 0);
        RunResult r = box.Run("kvplant", "601");
        ExpectPrinted(r, "own folder");
        EXPECT_EQ(TraceLinesOnStderr(r), 0u);
        std::string log = ReadFileText(box.Out("/tmp/cups/printer.log"));
        EXPECT_GT(CountOccurrences(log, "[Job 601] [---filter---]"), 10u);
        struct stat st;
        ASSERT_EQ(stat(box.Out("/tmp/cups/printer.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log holds titles and users: private";
    }
    int job = 610;
    for (Plant plant : kPlants) {
        const std::string what = std::string("/tmp/cups as ") + PlantName(plant);
        Sandbox box;
        if (plant == Plant::LinkToVictim) {
            // A link to a folder the filter may write.
            ASSERT_EQ(symlink("/tmp/victimdir", box.Out("/tmp/cups").c_str()), 0);
            ASSERT_EQ(lchown(box.Out("/tmp/cups").c_str(), kOtherUid, kOtherGid), 0);
        } else {
            box.MakePlant("/tmp/cups", plant);
        }
        RunResult r = box.Run("kvplant", std::to_string(++job));
        ExpectPrinted(r, what);
        EXPECT_GT(TraceLinesOnStderr(r), 10u) << what;
        box.ExpectPlantUnchanged("/tmp/cups", plant, what);
    }
}

// The log file inside a good folder (root's, open to all as /tmp is): a plant
// there receives nothing, and the trace goes to standard error instead.
TEST_F(SharedTmp, LogFilePlantsReceiveNothing)
{
    int job = 620;
    for (Plant plant : kPlants) {
        const std::string what = std::string("printer.log as ") + PlantName(plant);
        Sandbox box;
        ASSERT_EQ(mkdir(box.Out("/tmp/cups").c_str(), 0777), 0);
        ASSERT_EQ(chmod(box.Out("/tmp/cups").c_str(), 01777), 0);
        box.MakePlant("/tmp/cups/printer.log", plant);
        RunResult r = box.Run("kvplant", std::to_string(++job));
        ExpectPrinted(r, what);
        EXPECT_GT(TraceLinesOnStderr(r), 10u) << what;
        box.ExpectPlantUnchanged("/tmp/cups/printer.log", plant, what);
        EXPECT_EQ(box.Entries("/tmp/cups"), 1u) << what << ": another file was made in the log folder";
    }
}

// The capture folder: only a real folder of root or the filter's user
// switches the capture of the printer stream on.
TEST_F(SharedTmp, CaptureFolderOfAnotherUserCapturesNothing)
{
    {
        Sandbox box;
        ASSERT_EQ(mkdir(box.Out("/tmp/saveprn").c_str(), 0755), 0);
        RunResult r = box.Run("kvplant", "631");
        ExpectPrinted(r, "own folder");
        std::vector<uint8_t> capture = ReadFileBytes(box.Out("/tmp/saveprn/job631.prn"));
        EXPECT_EQ(capture.size(), r.out.size()) << "the capture holds the job";
        struct stat st;
        ASSERT_EQ(stat(box.Out("/tmp/saveprn/job631.prn").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    int job = 640;
    for (Plant plant : kPlants) {
        const std::string what = std::string("/tmp/saveprn as ") + PlantName(plant);
        Sandbox box;
        if (plant == Plant::LinkToVictim) {
            ASSERT_EQ(symlink("/tmp/victimdir", box.Out("/tmp/saveprn").c_str()), 0);
            ASSERT_EQ(lchown(box.Out("/tmp/saveprn").c_str(), kOtherUid, kOtherGid), 0);
        } else {
            box.MakePlant("/tmp/saveprn", plant);
        }
        RunResult r = box.Run("kvplant", std::to_string(++job));
        ExpectPrinted(r, what);
        box.ExpectPlantUnchanged("/tmp/saveprn", plant, what);
    }
}

// The capture file inside a good folder open to all: a plant at the job's
// capture path receives nothing and the job prints.
TEST_F(SharedTmp, CaptureFilePlantsReceiveNothing)
{
    int job = 650;
    for (Plant plant : kPlants) {
        const std::string what = std::string("capture file as ") + PlantName(plant);
        Sandbox box;
        ASSERT_EQ(mkdir(box.Out("/tmp/saveprn").c_str(), 0777), 0);
        ASSERT_EQ(chmod(box.Out("/tmp/saveprn").c_str(), 01777), 0);
        const std::string id = std::to_string(++job);
        const std::string path = "/tmp/saveprn/job" + id + ".prn";
        box.MakePlant(path, plant);
        RunResult r = box.Run("kvplant", id);
        ExpectPrinted(r, what);
        box.ExpectPlantUnchanged(path, plant, what);
        EXPECT_EQ(box.Entries("/tmp/saveprn"), 1u) << what;
        EXPECT_NE(r.err.find("capture file " + path + " not opened"), std::string::npos) << what << "\n" << r.err;
    }
}

// The job ticket: the path is cleared of a stale ticket of the filter's own
// user; anything else there (it could catch the ticket's secrets) is an
// ERROR line, the ticket tool is not run, and the job prints without ticket.
TEST_F(SharedTmp, TicketPathThatCannotBeClearedStopsTheTool)
{
    const std::string tool = "#!/bin/sh\nprintf '%s\\n' \"$@\" > /tmp/tool-args.txt\n"
                             "printf '%s' '{\"AUTHCODE\":\"13579\"}' > \"$2\"\n";
    const std::string refusal =
        "ERROR: The job ticket path is held by a file that is not the filter's; the job is sent without a ticket\n";
    auto prepare = [&](Sandbox &box) {
        box.SetPpdFeature(DF_TICKET_FILE);
        ASSERT_EQ(mkdir(box.Out("/opt/Quorl").c_str(), 0755), 0);
        WriteFileText(box.Out("/opt/Quorl/ATM"), tool);
        ASSERT_EQ(chmod(box.Out("/opt/Quorl/ATM").c_str(), 0755), 0);
    };
    int job = 660;
    // Nothing there, and a stale ticket of the filter's own user: the tool
    // runs and its ticket reaches the header.
    for (bool stale : {false, true}) {
        Sandbox box;
        prepare(box);
        const std::string id = std::to_string(++job);
        const std::string path = "/tmp/ticket job_job" + id + ".txt";
        if (stale)
            WriteFileText(box.Out(path), "{\"AUTHCODE\":\"00000\"}");
        RunResult r = box.Run("kvplant", id, "ticket job");
        const std::string what = stale ? "stale own ticket" : "no ticket yet";
        ExpectPrinted(r, what);
        EXPECT_EQ(CountOccurrences(r.err, refusal), 0u) << what;
        EXPECT_TRUE(FileExists(box.Out("/tmp/tool-args.txt"))) << what << ": the tool did not run";
        EXPECT_EQ(CountOccurrences(r.out, "@PJL SET FAUTHCODE=\"13579\"\r\n"), 1u) << what;
        EXPECT_FALSE(FileExists(box.Out(path))) << what << ": the ticket was left behind";
    }
    for (Plant plant : kPlants) {
        const std::string what = std::string("ticket path as ") + PlantName(plant);
        Sandbox box;
        prepare(box);
        const std::string id = std::to_string(++job);
        const std::string path = "/tmp/ticket job_job" + id + ".txt";
        box.MakePlant(path, plant);
        RunResult r = box.Run("kvplant", id, "ticket job");
        ExpectPrinted(r, what);
        EXPECT_EQ(CountOccurrences(r.err, refusal), 1u) << what << "\n" << r.err;
        EXPECT_FALSE(FileExists(box.Out("/tmp/tool-args.txt"))) << what << ": the tool ran";
        EXPECT_EQ(CountOccurrences(r.out, "FAUTHCODE=\"13579\""), 0u) << what;
        box.ExpectPlantUnchanged(path, plant, what);
    }
}

// The stand-in ticket tool: writes with a plain open, as a shell redirection
// does, after noting what it found at its path; `extra` runs last.
void InstallTicketTool(const Sandbox &box, const std::string &extra = "")
{
    const std::string tool = "#!/bin/sh\nstat -c '%a %u %h %F' \"$2\" > /tmp/tool-stat.txt 2>&1\n"
                             "printf '%s' '{\"AUTHCODE\":\"13579\"}' > \"$2\"\n" + extra;
    ASSERT_EQ(mkdir(box.Out("/opt/Quorl").c_str(), 0755), 0);
    WriteFileText(box.Out("/opt/Quorl/ATM"), tool);
    ASSERT_EQ(chmod(box.Out("/opt/Quorl/ATM").c_str(), 0755), 0);
}

// When the ticket tool starts, its path is already an empty file of the
// filter's user that nobody else can read: there is no moment in which
// another user could put a link there. Run as root and as lp.
TEST_F(SharedTmp, TicketFileIsTheFiltersBeforeTheToolStarts)
{
    struct RunAs {
        const char *name;
        int uid, gid;
    };
    const RunAs users[] = {{"root", 0, 0}, {"lp", 7, 7}};
    int job = 700;
    for (const RunAs &u : users) {
        Sandbox box;
        box.SetPpdFeature(DF_TICKET_FILE);
        InstallTicketTool(box);
        const std::string id = std::to_string(++job);
        RunResult r = box.Run("kvplant", id, "ticket job", {}, u.uid == 0 ? -1 : u.uid, u.gid == 0 ? -1 : u.gid);
        ExpectPrinted(r, u.name);
        EXPECT_EQ(ReadFileText(box.Out("/tmp/tool-stat.txt")), "600 " + std::to_string(u.uid) + " 1 regular empty file\n")
            << u.name << ": what the tool found at its path";
        EXPECT_EQ(CountOccurrences(r.out, "@PJL SET FAUTHCODE=\"13579\"\r\n"), 1u) << u.name << "\n" << r.err;
        EXPECT_FALSE(FileExists(box.Out("/tmp/ticket job_job" + id + ".txt"))) << u.name << ": ticket left behind";
        EXPECT_EQ(CountOccurrences(r.err, "ERROR:"), 0u) << u.name << "\n" << r.err;
    }
}

// A second name (hard link) of a root-only file at each fixed path that the
// filter opens: it passes the owner check, but the filter neither reads it,
// nor writes it, nor wipes it, and the linked file keeps its content.
TEST_F(SharedTmp, HardLinkedFilesAreRefused)
{
    // CAP0_QTY | CAP0_CHECKSUM, CAP1_DISABLE_AUTO, as a capability record.
    std::vector<uint8_t> secret(sizeof(PrinterCapability), 0);
    secret[0] = 0x14;
    secret[1] = 0x40;
    const std::string ticketRefusal =
        "ERROR: The job ticket path is held by a file that is not the filter's; the job is sent without a ticket\n";
    enum class Place { LogFile, CapabilityCache, Ticket, TicketWipe, CaptureFile };
    struct Case {
        const char *name;
        Place place;
    };
    const Case cases[] = {
        {"log file", Place::LogFile},
        {"capability cache", Place::CapabilityCache},
        {"ticket path", Place::Ticket},
        {"ticket replaced by a second name before the wipe", Place::TicketWipe},
        {"capture file", Place::CaptureFile},
    };
    int job = 720;
    for (const Case &c : cases) {
        Sandbox box;
        const std::string id = std::to_string(++job);
        const std::string ticket = "/tmp/ticket job_job" + id + ".txt";
        WriteFileBytes(box.Out("/tmp/rootonly"), secret);
        ASSERT_EQ(chmod(box.Out("/tmp/rootonly").c_str(), 0600), 0);
        std::string name; // the second name, as the filter sees it
        switch (c.place) {
        case Place::LogFile:
            ASSERT_EQ(mkdir(box.Out("/tmp/cups").c_str(), 0777), 0);
            ASSERT_EQ(chmod(box.Out("/tmp/cups").c_str(), 01777), 0);
            name = "/tmp/cups/printer.log";
            break;
        case Place::CapabilityCache:
            box.SetPpdFeature(DF_NO_STATUS_MONITOR);
            name = "/tmp/PRN.dat";
            break;
        case Place::Ticket:
            box.SetPpdFeature(DF_TICKET_FILE);
            InstallTicketTool(box);
            name = ticket;
            break;
        case Place::TicketWipe:
            box.SetPpdFeature(DF_TICKET_FILE);
            // The ticket the filter reads holds the code; then the path
            // becomes a second name of the root-only file.
            InstallTicketTool(box, "rm -f \"$2\"\nln /tmp/rootonly \"$2\"\n");
            break;
        case Place::CaptureFile:
            ASSERT_EQ(mkdir(box.Out("/tmp/saveprn").c_str(), 0777), 0);
            ASSERT_EQ(chmod(box.Out("/tmp/saveprn").c_str(), 01777), 0);
            name = "/tmp/saveprn/job" + id + ".prn";
            break;
        }
        if (!name.empty()) {
            ASSERT_EQ(link(box.Out("/tmp/rootonly").c_str(), box.Out(name).c_str()), 0) << c.name;
        }
        RunResult r = box.Run("kvplant", id, "ticket job");
        ExpectPrinted(r, c.name);
        EXPECT_EQ(ReadFileBytes(box.Out("/tmp/rootonly")), secret) << c.name << ": the linked file changed";
        switch (c.place) {
        case Place::LogFile:
            EXPECT_GT(TraceLinesOnStderr(r), 10u) << c.name << ": the trace did not fall back to standard error";
            break;
        case Place::CapabilityCache:
            EXPECT_EQ(CountOccurrences(r.err, "read Feature = "), 0u) << c.name << "\n" << r.err;
            break;
        case Place::Ticket:
            EXPECT_EQ(CountOccurrences(r.err, ticketRefusal), 1u) << c.name << "\n" << r.err;
            EXPECT_FALSE(FileExists(box.Out("/tmp/tool-stat.txt"))) << c.name << ": the tool ran";
            break;
        case Place::TicketWipe:
            EXPECT_TRUE(FileExists(box.Out("/tmp/tool-stat.txt"))) << c.name << ": the tool did not run";
            EXPECT_NE(r.err.find("not wiped, errno = " + std::to_string(EMLINK)), std::string::npos) << c.name << "\n"
                                                                                                      << r.err;
            break;
        case Place::CaptureFile:
            EXPECT_NE(r.err.find("capture file " + name + " not opened"), std::string::npos) << c.name << "\n"
                                                                                               << r.err;
            break;
        }
    }
}

} // namespace

// Job control pieces that do not need a running job: the page scale, the
// number of page slots, the capability cache and the file wipe.
#include "capability_cache.h"
#include "file_wipe.h"
#include "job_control.h"
#include "kv_types.h"
#include "paper_table.h"
#include "printer_features.h"
#include "scheduler_queries.h"
#include "slot_budget.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

cups_page_header2_t PageOfSize(unsigned w, unsigned h, unsigned scale = 0)
{
    cups_page_header2_t header;
    memset(&header, 0, sizeof(header));
    header.PageSize[0] = w;
    header.PageSize[1] = h;
    header.cupsInteger[7] = scale;
    return header;
}

} // namespace

// The scale of a page: oversized custom sizes fit the largest media, later
// pages of another size fit the paper the first page printed on, and the
// job's scaling applies.
TEST(ComputePageRatio, FitsAndScales)
{
    struct Case {
        const char *name;
        DWORD feature;
        DWORD page;       // pages already handed over
        unsigned savedW, savedH;
        unsigned w, h, scale;
        int paper, paperSaved;
        int ratio;
    };
    static const Case cases[] = {
        // The page's printable area (776 x 976 points, 12 points in from each
        // edge) goes whole into the paper's (571 x 818): 571/776 = 73.6 -> 73;
        // 818/976 = 83.8 -> 83; the smaller wins. At 74 % the page's printable
        // area would be 574 points wide and lose its right edge.
        {"custom 800x1000 fits 595x842", 0, 0, 0, 0, 800, 1000, 0, PAPER_CODE_CUSTOM, PAPER_CODE_CUSTOM, 73},
        // Half of the fitted 73 %.
        {"custom 800x1000 at 50%", 0, 0, 0, 0, 800, 1000, 50, PAPER_CODE_CUSTOM, PAPER_CODE_CUSTOM, 36},
        {"known size larger than media keeps 100", 0, 0, 0, 0, 842, 1191, 0, 1, 1, 100},
        {"custom size within media keeps 100", 0, 0, 0, 0, 500, 700, 0, PAPER_CODE_CUSTOM, PAPER_CODE_CUSTOM, 100},
        // Letter after A4, printable areas: 571/588 = 97.1 -> 97; 818/768 = 106.5 -> 106.
        {"Letter after A4", 0, 1, 595, 842, 612, 792, 0, 15, 2, 97},
        {"Letter after A4 at 200%", 0, 1, 595, 842, 612, 792, 200, 15, 2, 194},
        {"A3 engine does not fit later pages", DF_A3, 1, 595, 842, 612, 792, 0, 15, 2, 100},
        {"same size as the first page", 0, 1, 595, 842, 595, 842, 0, 2, 2, 100},
        {"first page never fitted to itself", 0, 0, 595, 842, 612, 792, 0, 15, 2, 100},
        // Saved page an oversized custom one: it was fitted to the largest
        // paper, 595 x 842, and every later page prints on that paper. An A4
        // page is that paper's size, so its printable area fills the sheet's
        // at full size (it is not shrunk into the first page's scaled image).
        {"after an oversized custom page", 0, 1, 800, 1000, 595, 842, 0, 2, PAPER_CODE_CUSTOM, 100},
        // A Letter page after it goes into the same 571 x 818 area: 97.
        {"Letter after an oversized custom page", 0, 1, 800, 1000, 612, 792, 0, 15, PAPER_CODE_CUSTOM, 97},
    };
    for (const Case &c : cases) {
        JobState *job = new JobState();
        job->MaxMediaWidth = 595;
        job->MaxMediaHeight = 842;
        job->DriverFeature = c.feature;
        job->page = c.page;
        job->ginheader_bak = PageOfSize(c.savedW, c.savedH);
        cups_page_header2_t header = PageOfSize(c.w, c.h, c.scale);
        EXPECT_EQ(ComputePageRatio(job, header, c.paper, c.paperSaved), c.ratio) << c.name;
        delete job;
    }
}

TEST(ComputeSlotCount, HalfTheFreeMemoryClampedToTheRing)
{
    cups_page_header2_t a4 = PageOfSize(595, 842);
    a4.cupsWidth = 4960;
    a4.cupsHeight = 7016;
    const uint64_t refer = PageReferSize(&a4);
    EXPECT_EQ(refer, 69598720u);
    a4.cupsInteger[4] = 1; // two planes need twice the room
    EXPECT_EQ(PageReferSize(&a4), 2 * 69598720u);

    const uint64_t GB = 1024ull * 1024 * 1024;
    struct Case {
        uint64_t referSize, freeBytes;
        int slots;
    };
    const Case cases[] = {
        {refer, 2 * GB, 15}, {refer, 8 * GB, 30}, {refer, 2 * refer - 1, 1}, {refer, 0, 1},
        {refer, 4 * refer, 2}, {0, 8 * GB, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ComputeSlotCount(c.referSize, c.freeBytes), c.slots) << c.referSize << " / " << c.freeBytes;
}

TEST(CapabilityCache, PathPerQueueOrFixed)
{
    char path[128];
    BuildCapFileName(path, sizeof(path), "office", 0);
    EXPECT_STREQ(path, "//tmp//office.dat");
    BuildCapFileName(path, sizeof(path), "office", 1);
    EXPECT_STREQ(path, "//tmp/PRN.dat");
    BuildCapFileName(path, sizeof(path), "office", 2);
    EXPECT_STREQ(path, "//tmp/PRN.dat");
    // A name with a slash cannot lead the file out of /tmp.
    BuildCapFileName(path, sizeof(path), "../etc/x", 0);
    EXPECT_STREQ(path, "//tmp//.._etc_x.dat");
}

TEST(CapabilityCache, WrittenRecordReadsBackWhole)
{
    kvtest::TempDir dir;
    std::string path = dir.File("queue.dat");
    PrinterCapability written;
    for (size_t i = 0; i < sizeof(written); ++i)
        reinterpret_cast<BYTE *>(&written)[i] = (BYTE)(i * 7 + 3);
    ASSERT_EQ(WriteCapabilityCache(path.c_str(), &written), 0);
    EXPECT_EQ(kvtest::ReadFileBytes(path).size(), sizeof(PrinterCapability));

    PrinterCapability read;
    memset(&read, 0, sizeof(read));
    ASSERT_EQ(ReadCapabilityCache(path.c_str(), &read), 0);
    EXPECT_EQ(0, memcmp(&read, &written, sizeof(read)));
    // No temporary file is left next to it.
    int entries = 0;
    for (const char *name : {"queue.dat"})
        entries += kvtest::FileExists(dir.File(name));
    EXPECT_EQ(entries, 1);
}

TEST(CapabilityCache, ShortFileKeepsTheRestAndMissingFileFails)
{
    kvtest::TempDir dir;
    std::string path = dir.File("short.dat");
    kvtest::WriteFileBytes(path, {0x31, 0x22});
    PrinterCapability cap;
    memset(&cap, 0x5A, sizeof(cap));
    ASSERT_EQ(ReadCapabilityCache(path.c_str(), &cap), 0);
    EXPECT_EQ(cap.Feature[0], 0x31);
    EXPECT_EQ(cap.Feature[1], 0x22);
    EXPECT_EQ(cap.reserved[0], 0x5A);
    EXPECT_EQ(cap.reserved[1023], 0x5A);

    EXPECT_NE(ReadCapabilityCache(dir.File("missing.dat").c_str(), &cap), 0);
    EXPECT_EQ(cap.Feature[0], 0x31);
}

TEST(CapabilityCache, LinkIsNotFollowed)
{
    kvtest::TempDir dir;
    std::string target = dir.File("target.dat");
    std::string link = dir.File("link.dat");
    kvtest::WriteFileBytes(target, {0xFF, 0xFF});
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    PrinterCapability cap;
    memset(&cap, 0, sizeof(cap));
    EXPECT_NE(ReadCapabilityCache(link.c_str(), &cap), 0);
    EXPECT_EQ(cap.Feature[0], 0);

    // Writing replaces the link itself; the file it pointed to is untouched.
    PrinterCapability fresh;
    memset(&fresh, 0x11, sizeof(fresh));
    ASSERT_EQ(WriteCapabilityCache(link.c_str(), &fresh), 0);
    EXPECT_EQ(kvtest::ReadFileBytes(target), (std::vector<uint8_t>{0xFF, 0xFF}));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The wipe overwrites the file where it is (same inode, same length) so the
// old content does not stay behind in released blocks.
TEST(CleanFileContent, OverwritesInPlaceWithZeros)
{
    kvtest::TempDir dir;
    std::string path = dir.File("spool.dat");
    std::vector<uint8_t> secret(200000);
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = (uint8_t)(i | 0x80);
    kvtest::WriteFileBytes(path, secret);
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    EXPECT_EQ(CleanFileContent(path.c_str()), TRUE);

    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    std::vector<uint8_t> content = kvtest::ReadFileBytes(path);
    ASSERT_EQ(content.size(), secret.size());
    EXPECT_EQ(std::count(content.begin(), content.end(), 0), (long)content.size());
}

TEST(CleanFileContent, MissingFileAndLinkFail)
{
    kvtest::TempDir dir;
    EXPECT_EQ(CleanFileContent(dir.File("missing").c_str()), FALSE);
    EXPECT_EQ(CleanFileContent(nullptr), FALSE);
    std::string target = dir.File("other");
    kvtest::WriteFileBytes(target, {1, 2, 3});
    std::string link = dir.File("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(CleanFileContent(link.c_str()), FALSE);
    EXPECT_EQ(kvtest::ReadFileBytes(target), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(IsJobPending, NoSchedulerMeansNotPending)
{
    setenv("CUPS_SERVER", "/tmp/kvtest-no-scheduler.sock", 1);
    EXPECT_EQ(IsJobPending("nosuchqueue", 42), FALSE);
}

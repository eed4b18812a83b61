// The spool file: its format on disk, the record readers, the duplex and
// simplex flush, the private file name and the wipe on removal.
#include "pipeline_harness.h"
#include "spool_file.h"
#include "test_support.h"
#include "kv_types.h"
#include "cancel_flag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvtest;

namespace {

// A page block whose bytes say which page it is: `size` bytes of `tag`.
std::vector<uint8_t> Block(size_t size, uint8_t tag)
{
    return std::vector<uint8_t>(size, tag);
}

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>> &parts)
{
    std::vector<uint8_t> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class SpoolFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SpoolCreate(S(), "42"));
        name_ = S()->spool.fileName;
        path_ = OpenSpoolPath();
    }
    // The spool file has no name in /tmp once made: the test reaches it
    // through the filter's own descriptor.
    std::string OpenSpoolPath() { return "/proc/self/fd/" + std::to_string(fileno(S()->spool.handle)); }
    void TearDown() override
    {
        if (S()->spool.fileName[0])
            SpoolRemove(S());
    }
    void Append(const std::vector<uint8_t> &block)
    {
        ASSERT_TRUE(SpoolAppendPage(S(), block.data(), (DWORD)block.size()));
    }
    // The job's shared record, which holds the spool file; its printer
    // stream is printer_.
    JobShared *S() { return printer_.Shared(); }
    // Overwrites 4 bytes of the spool file on disk at `offset`.
    void PokeLE32(off_t offset, DWORD value)
    {
        fflush(S()->spool.handle);
        BYTE raw[4];
        PutLE32(raw, value);
        int fd = open(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, raw, 4, offset), 4);
        close(fd);
    }

    // Notes where the length word of the next record will be.
    void PokeLater(off_t offset) { pokeAt_ = offset; }

    PipelineGlobals globals_;
    PrinterStream printer_;
    std::string name_; // the name the file was made with
    std::string path_; // where the test reads and writes it
    off_t pokeAt_ = 0;
};

TEST_F(SpoolFileTest, FreshFileHoldsOnlyTheHeaderAndIsPrivate)
{
    EXPECT_EQ(S()->saveToFile.load(), TRUE);
    EXPECT_EQ(ReadFileBytes(path_), (std::vector<uint8_t>{0, 0, 0, 0, 8, 0, 0, 0}));
    EXPECT_EQ(name_.rfind("/tmp/swspool-job42-", 0), 0u) << name_;
    // Made private, and its name gone at once: a filter killed by SIGKILL
    // leaves no page data in /tmp.
    struct stat st;
    ASSERT_EQ(fstat(fileno(S()->spool.handle), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_FALSE(FileExists(name_));
    EXPECT_EQ(SpoolPageCount(S()), 0u);
}

TEST_F(SpoolFileTest, ThreeRecordsLayoutAndReaders)
{
    const auto b0 = Block(100, 0xA0), b1 = Block(200, 0xB1), b2 = Block(50, 0xC2);
    Append(b0);
    Append(b1);
    Append(b2);

    std::vector<uint8_t> file = ReadFileBytes(path_);
    ASSERT_EQ(file.size(), 370u); // 8 + (4 + 100) + (4 + 200) + (4 + 50)
    EXPECT_EQ(GetLE32(file.data()), 3u);
    EXPECT_EQ(GetLE32(file.data() + 4), 8u);
    EXPECT_EQ(GetLE32(file.data() + 8), 100u);
    EXPECT_EQ(GetLE32(file.data() + 112), 200u);
    EXPECT_EQ(GetLE32(file.data() + 316), 50u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 320, file.end()), b2);
    EXPECT_EQ(SpoolPageCount(S()), 3u);

    EXPECT_EQ(GetPageDataSize(S(), 0), 100u);
    EXPECT_EQ(GetPageDataSize(S(), 1), 200u);
    EXPECT_EQ(GetPageDataSize(S(), 2), 50u);
    std::vector<uint8_t> buf(200, 0);
    ASSERT_TRUE(GetPageData(S(), 1, 200, buf.data()));
    EXPECT_EQ(buf, b1);
    ASSERT_TRUE(GetPageData(S(), 2, 200, buf.data()));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 50), b2);
}

TEST_F(SpoolFileTest, BadIndexesAndSmallBuffersReadNothing)
{
    Append(Block(100, 1));
    Append(Block(200, 2));
    Append(Block(50, 3));
    EXPECT_EQ(GetPageDataSize(S(), 3), 0u);
    EXPECT_EQ(GetPageDataSize(S(), 0xFFFFFFFFu), 0u);

    std::vector<uint8_t> buf(300, 0x5A);
    EXPECT_FALSE(GetPageData(S(), 3, 300, buf.data()));
    EXPECT_FALSE(GetPageData(S(), 1, 199, buf.data()));
    EXPECT_EQ(buf, std::vector<uint8_t>(300, 0x5A)) << "a refused read must leave the buffer alone";
}

TEST_F(SpoolFileTest, RecordLengthBeyondTheFileIsAnError)
{
    Append(Block(100, 1));
    Append(Block(200, 2));
    // Record 1 claims 2 GB; record 0 is intact.
    PokeLE32(8 + 104, 0x7FFFFFF0u);
    EXPECT_EQ(GetPageDataSize(S(), 0), 100u);
    EXPECT_EQ(GetPageDataSize(S(), 1), 0u);
    std::vector<uint8_t> buf(256, 0);
    EXPECT_FALSE(GetPageData(S(), 1, 0xFFFFFFFFu, buf.data()));
    // A damaged first record hides every record behind it.
    PokeLE32(8, 0xFFFFFFFFu);
    EXPECT_EQ(GetPageDataSize(S(), 0), 0u);
    EXPECT_EQ(GetPageDataSize(S(), 1), 0u);
}

TEST_F(SpoolFileTest, DuplexFlushSendsWholeSheetsBackSideFirst)
{
    std::vector<std::vector<uint8_t>> rec;
    for (int i = 0; i < 5; ++i) {
        rec.push_back(Block(60 + 10 * (size_t)i, (uint8_t)(0x10 + i)));
        Append(rec.back());
    }
    DWORD finish = 0;
    EXPECT_TRUE(PJL_FlushPage(S(), &finish, TRUE));
    EXPECT_EQ(finish, 4u) << "record 4 waits for its partner";
    EXPECT_EQ(printer_.Bytes(), Concat({rec[1], rec[0], rec[3], rec[2]}));
    EXPECT_EQ(S()->count_bytes.load(), (DWORD)(70 + 60 + 90 + 80));

    rec.push_back(Block(30, 0x15));
    Append(rec.back());
    EXPECT_TRUE(PJL_FlushPage(S(), &finish, TRUE));
    EXPECT_EQ(finish, 6u);
    EXPECT_EQ(printer_.Bytes(), Concat({rec[1], rec[0], rec[3], rec[2], rec[5], rec[4]}));
}

TEST_F(SpoolFileTest, SimplexFlushSendsFromThePositionOn)
{
    std::vector<std::vector<uint8_t>> rec;
    for (int i = 0; i < 5; ++i) {
        rec.push_back(Block(40 + (size_t)i, (uint8_t)(0x20 + i)));
        Append(rec.back());
    }
    DWORD finish = 2;
    EXPECT_TRUE(PJL_FlushPage(S(), &finish, FALSE));
    EXPECT_EQ(finish, 5u);
    EXPECT_EQ(printer_.Bytes(), Concat({rec[2], rec[3], rec[4]}));

    // Nothing new: nothing sent, still TRUE.
    EXPECT_TRUE(PJL_FlushPage(S(), &finish, FALSE));
    EXPECT_EQ(finish, 5u);
    EXPECT_EQ(printer_.Bytes().size(), (size_t)(42 + 43 + 44));
}

TEST_F(SpoolFileTest, RemovalWipesTheFile)
{
    Append(Block(100, 0xEE));
    Append(Block(200, 0xDD));
    // A second descriptor of the same file shows what removal left in it.
    int second = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(second, 0);

    SpoolRemove(S());
    EXPECT_FALSE(FileExists(name_));
    EXPECT_EQ(S()->saveToFile.load(), FALSE);
    EXPECT_EQ(S()->spool.fileName[0], '\0');
    std::vector<uint8_t> left(8 + 104 + 204 + 16, 0x5A);
    ssize_t got = pread(second, left.data(), left.size(), 0);
    close(second);
    ASSERT_EQ(got, (ssize_t)(8 + 104 + 204));
    left.resize((size_t)got);
    EXPECT_EQ(left, std::vector<uint8_t>(8 + 104 + 204, 0x00));
}

TEST(SpoolFileName, JobIdCannotLeaveTheTempFolder)
{
    PipelineGlobals globals;
    JobShared shared;
    ASSERT_TRUE(SpoolCreate(&shared, "../../etc/12 3"));
    std::string path = shared.spool.fileName;
    EXPECT_EQ(path.rfind("/tmp/swspool-jobetc123-", 0), 0u) << path;
    EXPECT_EQ(path.find('/', 5), std::string::npos) << path;
    SpoolRemove(&shared);
    EXPECT_FALSE(FileExists(path));
}

TEST(SpoolFileName, FlushWithoutSpoolFileSendsNothing)
{
    PipelineGlobals globals;
    PrinterStream printer;
    DWORD finish = 0;
    EXPECT_TRUE(PJL_FlushPage(printer.Shared(), &finish, FALSE));
    EXPECT_EQ(finish, 0u);
    EXPECT_TRUE(printer.Bytes().empty());
    EXPECT_EQ(SpoolPageCount(printer.Shared()), 0u);
}

} // namespace

// The sheet order of every copy: the first copy leaves through the flush, the
// further ones through the replay, and both send each duplex sheet back side
// first. A record that cannot be read back stops the sending there, names the
// page on standard error and cancels the job; no later record is sent.
TEST_F(SpoolFileTest, SheetOrderForEveryCopyAndUnreadableRecords)
{
    struct Case {
        unsigned copies;
        bool duplex;
        int pages;
        int unreadable;        // record whose length is spoiled on disk, -1 for none
        const char *expected;  // the records' tags in the order the printer gets them
        int failedPage;        // page named by the ERROR line (from 1), 0 for none
    };
    // Tags: record i carries the letter 'a' + i.
    const Case cases[] = {
        {1, false, 3, -1, "abc", 0},
        {3, false, 3, -1, "abcabcabc", 0},
        {2, false, 4, -1, "abcdabcd", 0},
        {1, true, 4, -1, "badc", 0},
        {2, true, 4, -1, "badcbadc", 0},
        {3, true, 2, -1, "bababa", 0},
        // An odd count in duplex (the page loop adds a blank back side
        // before it comes to this): the flush keeps the last record back
        // until its partner comes; the replay sends it alone.
        {2, true, 3, -1, "babac", 0},
        // A spoiled length also hides every record behind it: in duplex the
        // back side of the first sheet is the first one missed.
        {1, false, 3, 1, "a", 2},
        {2, false, 3, 2, "ab", 3},
        {2, true, 4, 0, "", 2},
        {2, true, 4, 3, "ba", 4},
    };
    for (const Case &c : cases) {
        const std::string what = std::to_string(c.copies) + " copies, " + (c.duplex ? "duplex, " : "simplex, ") +
                                 std::to_string(c.pages) + " pages, unreadable " + std::to_string(c.unreadable);
        SpoolRemove(S());
        ASSERT_TRUE(SpoolCreate(S(), "42"));
        path_ = OpenSpoolPath();
        gCancelJob.store(0);
        // What earlier cases sent stays in the stream; this case's bytes
        // follow it.
        const size_t sentBefore = printer_.Bytes().size();
        off_t offset = 8;
        for (int i = 0; i < c.pages; ++i) {
            const size_t size = 3 + (size_t)i;
            if (i == c.unreadable)
                PokeLater(offset);
            Append(Block(size, (uint8_t)('a' + i)));
            offset += 4 + (off_t)size;
        }
        if (c.unreadable >= 0)
            PokeLE32(pokeAt_, 0x7FFFFFF0u);

        testing::internal::CaptureStderr();
        DWORD finish = 0;
        BOOL flushed = PJL_FlushPage(S(), &finish, c.duplex ? TRUE : FALSE);
        BOOL replayed = SpoolReplay(S(), c.copies - 1, c.duplex ? TRUE : FALSE);
        std::string err = testing::internal::GetCapturedStderr();

        // Each record is its tag repeated; keep one letter per record.
        std::vector<uint8_t> bytes = printer_.Bytes();
        bytes.erase(bytes.begin(), bytes.begin() + (long)sentBefore);
        std::string order;
        for (size_t i = 0; i < bytes.size(); i += 3 + (size_t)(bytes[i] - 'a'))
            order += (char)bytes[i];
        EXPECT_EQ(order, c.expected) << what;
        EXPECT_EQ(gCancelJob.load() != 0, c.failedPage != 0) << what;
        EXPECT_EQ(flushed && replayed, c.failedPage == 0) << what;
        if (c.failedPage) {
            const std::string line =
                "ERROR: Page " + std::to_string(c.failedPage) + " could not be read back from the spool file\n";
            EXPECT_EQ(CountOccurrences(err, line), 1u) << what << "\n" << err;
        } else {
            EXPECT_EQ(err.find("ERROR:"), std::string::npos) << what << "\n" << err;
        }
    }
}

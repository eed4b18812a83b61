// The small helpers every part of the filter relies on.
#include "debug_log.h"
#include "kv_types.h"
#include "win_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <unistd.h>
#include <vector>

TEST(Str2Int, LeadingDigitsOnly)
{
    struct Case {
        const char *text;
        DWORD value;
    };
    // A leading space or sign ends the number at once and gives 0. Larger values wrap at 2^32:
    // 4294967296 becomes 0 and 4294967297 becomes 1.
    static const Case cases[] = {
        {"12abc", 12}, {"-5", 0}, {"", 0}, {"abc", 0}, {"007", 7}, {" 4", 0},
        {"4294967295", 4294967295u}, {"4294967296", 0}, {"4294967297x", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(str2Int(c.text), c.value) << "text \"" << c.text << "\"";
    EXPECT_EQ(str2Int(nullptr), 0u);
}

TEST(GetBMPBytesPerLine, PadsToFourBytes)
{
    struct Case {
        LONG bits, width;
        WORD bytes;
    };
    // 100 pixels of 1 bit need 13 bytes, padded to 16; 5 pixels of 24 bits need 15, also padded to
    // 16. Depths of 16 and 32 bits give 0.
    static const Case cases[] = {
        {1, 100, 16}, {1, 1, 4}, {1, 32, 4}, {1, 33, 8}, {4, 9, 8},
        {8, 101, 104}, {8, 100, 100}, {24, 5, 16}, {24, 4, 12}, {16, 100, 0}, {32, 10, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GetBMPBytesPerLine(c.bits, c.width), c.bytes) << c.bits << " bits, " << c.width << " pixels";
}

TEST(TickDiff, CorrectAcrossTheWrap)
{
    // Unsigned subtraction wraps: from 0xFFFFFFFB it takes 5 ticks to reach 0 and 5 more to reach
    // 5, so 10.
    EXPECT_EQ(TickDiff(5u, 0xFFFFFFFBu), 10u);
    EXPECT_EQ(TickDiff(1000u, 400u), 600u);
    EXPECT_EQ(TickDiff(0u, 0xFFFFFFFFu), 1u);
}

// Every overlap of source and destination, in both directions, must give the
// bytes the source held before the copy.
TEST(MoveMemory, AllOverlapsCopyTheSourceAsItWas)
{
    const size_t kSize = 300000; // larger than any internal chunk
    std::vector<BYTE> original(kSize);
    // The second term changes the pattern from one block of 256 bytes to the next, so a copy
    // displaced by 256 bytes is noticed too.
    for (size_t i = 0; i < kSize; ++i)
        original[i] = (BYTE)(i * 131 + (i >> 8));
    // The range must stay inside the buffer: at the largest shift the copy ends at 110000 + 100000
    // + 90000, exactly kSize.
    const long shifts[] = {0, 1, 7, 59999, 60000, 60001, 100000, -1, -60000, -60001, -99999};
    const DWORD count = 90000;
    for (long shift : shifts) {
        for (int useCopy = 0; useCopy < 2; ++useCopy) {
            std::vector<BYTE> buf = original;
            size_t src = 110000;
            size_t dst = (size_t)((long)src + shift);
            if (useCopy)
                CopyMemory(buf.data() + dst, buf.data() + src, count);
            else
                MoveMemory(buf.data() + dst, buf.data() + src, count);
            // Compares with the untouched original, because an overlapping copy overwrites part of
            // the source in buf.
            ASSERT_EQ(0, memcmp(buf.data() + dst, original.data() + src, count))
                << "shift " << shift << (useCopy ? " CopyMemory" : " MoveMemory");
        }
    }
}

TEST(CopyText, CutsAndTerminates)
{
    // Five bytes hold four characters and the terminator.
    char small[5];
    CopyText(small, sizeof(small), "abcdefgh");
    EXPECT_STREQ(small, "abcd");
    CopyText(small, sizeof(small), nullptr);
    EXPECT_STREQ(small, "");
    CopyText(small, sizeof(small), "ab");
    EXPECT_STREQ(small, "ab");
}

TEST(DeleteFile, MissingFileIsFalse)
{
    EXPECT_EQ(DeleteFile("/tmp/kvtest-surely-missing-file-xyz"), FALSE);
    char path[] = "/tmp/kvtest-del-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(DeleteFile(path), TRUE);
    // The second call fails because the first one really removed the file.
    EXPECT_EQ(DeleteFile(path), FALSE);
}

TEST(GetTotalSystemMemory, ReportsSomeFreeMemory)
{
    EXPECT_GT(getTotalSystemMemory(), 1024u * 1024u);
}

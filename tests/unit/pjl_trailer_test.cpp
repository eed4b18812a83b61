// The job trailer: its bytes for a normal and a cancelled job, and the rule
// that the counted job stream never ends on a multiple of 512 bytes.
#include "kv_types.h"
#include "pjl_trailer.h"

#include "printer_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The literals are split because a hex escape takes every hex digit that follows: "\x1bE" would
// read as one escape, as E is a hex digit.
const std::string kEndOfJob = "\x1b" "E" "\x1b" "%-12345X@PJL\r\n";
const std::string kUEL = "\x1b%-12345X";
const std::string kCancel2 = "\x1b" "E" "\x1b" "%-12345X@PJL HOST_CANCEL\r\n@PJL CANCEL\r\n@PJL EOJ\r\n" "\x1b" "%-12345X";
const std::string kAlign = "@PJL COMMENT DATA ALIGNMENT 512\r\n";

// The trailer as its pieces describe it.
std::string ExpectedTrailer(bool cancelled, bool aligned)
{
    // Pieces go in sending order. The normal body is 20 + 10 + 9 = 39 bytes; cancelling adds 18
    // for HOST_CANCEL and 61 for kCancel2, giving 118.
    std::string t = kEndOfJob;
    if (aligned)
        t += kAlign;
    t += "@PJL SET TIMEOUT=5\r\n";
    if (cancelled)
        t += "@PJL HOST_CANCEL\r\n";
    t += "@PJL EOJ\r\n" + kUEL;
    if (cancelled)
        t += kCancel2;
    return t;
}

std::string AsText(const std::vector<uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(PjlTrailer, PiecesHaveTheirDocumentedLengths)
{
    EXPECT_EQ(kEndOfJob.size(), 17u);
    EXPECT_EQ(kCancel2.size(), 61u);
    EXPECT_EQ(kAlign.size(), 33u);
    // Body: 39 bytes normally, 118 when cancelled.
    EXPECT_EQ(ExpectedTrailer(false, false).size() - 17, 39u);
    EXPECT_EQ(ExpectedTrailer(true, false).size() - 17, 118u);
}

TEST(PjlTrailer, AlignmentLineOnlyWhenTheStreamWouldEndOnA512Boundary)
{
    // `before` is count_bytes when the trailer starts; the body follows the
    // 17 bytes of the end-of-job string.
    struct Case {
        const char *name;
        int cancel;
        DWORD before;
        bool aligned;
    };
    // Any multiple of 512 would serve as the boundary. For a normal job starting at k - 56, the 17
    // + 39 bytes end exactly on k, so the alignment line is due; a start on k itself ends at k +
    // 56 and needs none.
    const DWORD k = 512u * 1024u;
    const Case cases[] = {
        {"normal, body would end on 512k", 0, k - 39 - 17, true},
        {"normal, one byte less", 0, k - 39 - 17 - 1, false},
        {"normal, one byte more", 0, k - 39 - 17 + 1, false},
        {"normal, small job", 0, 512 - 56, true},
        {"normal, boundary before the trailer", 0, k, false},
        {"cancelled, body would end on 512k", 1, k - 118 - 17, true},
        {"cancelled, one byte more", 1, k - 118 - 17 + 1, false},
        {"cancelled, normal job's boundary", 1, k - 39 - 17, false},
        {"cancel flag other than 1", 7, 3 * 512 - 135, true},
        {"count wraps at 2^32", 0, 0xFFFFFFFFu - 55, true},
    };
    for (const Case &c : cases) {
        kvtest::PrinterCapture capture(true);
        // The count must be set before the call, since the choice of the alignment line depends on
        // it.
        capture.Shared()->count_bytes = c.before;
        cups_page_header2_t header = {};
        EXPECT_TRUE(PJL_WriteCloseJobCmd(&header, c.cancel, capture.Shared())) << c.name;
        std::string expected = ExpectedTrailer(c.cancel != 0, c.aligned);
        std::string written = AsText(capture.Printer());
        EXPECT_EQ(written, expected) << c.name;
        EXPECT_EQ(AsText(capture.Capture()), expected) << c.name << ": capture copy";
        // The sum is cut to 32 bits to match the counter. In the wrap case 2^32 - 56 plus 56 + 33
        // bytes leaves 33.
        EXPECT_EQ((DWORD)capture.Shared()->count_bytes.load(), (DWORD)(c.before + written.size())) << c.name;
        EXPECT_NE(capture.Shared()->count_bytes.load() % 512u, 0u) << c.name << ": stream ends on a 512-byte boundary";
        if (c.aligned) {
            // The alignment line is itself 33 bytes, so a stream that would have ended on a
            // boundary ends 33 past it.
            EXPECT_EQ(capture.Shared()->count_bytes.load() % 512u, 33u) << c.name;
        }
    }
}

TEST(PjlTrailer, CancelledJobRepeatsTheCancelCommands)
{
    kvtest::PrinterCapture capture;
    // From 1000 the trailer ends at 1135, off any 512 boundary, so no alignment line mixes into
    // the counts.
    capture.Shared()->count_bytes = 1000;
    PJL_WriteCloseJobCmd(nullptr, 1, capture.Shared());
    std::string written = AsText(capture.Printer());
    EXPECT_EQ(kvtest::CountOccurrences(written, "@PJL EOJ\r\n"), 2u);
    EXPECT_EQ(kvtest::CountOccurrences(written, "@PJL HOST_CANCEL\r\n"), 2u);
    // One comes from kEndOfJob, one closes the first trailer, and kCancel2 both opens and ends
    // with one.
    EXPECT_EQ(kvtest::CountOccurrences(written, kUEL), 4u);
    // HOST_CANCEL lines do not match, because the search text has CANCEL directly after "@PJL ".
    EXPECT_EQ(kvtest::CountOccurrences(written, "@PJL CANCEL\r\n"), 1u);
    EXPECT_EQ(written.substr(written.size() - kCancel2.size()), kCancel2);
}

TEST(PjlTrailer, NormalJobHasNoCancelCommands)
{
    kvtest::PrinterCapture capture;
    capture.Shared()->count_bytes = 1000;
    PJL_WriteCloseJobCmd(nullptr, 0, capture.Shared());
    std::string written = AsText(capture.Printer());
    EXPECT_EQ(kvtest::CountOccurrences(written, "CANCEL"), 0u);
    EXPECT_EQ(kvtest::CountOccurrences(written, kUEL), 2u);
    // 1000 + 56 = 1056 is no multiple of 512, so the size has no alignment line in it.
    EXPECT_EQ(written.size(), 17u + 39u);
}

// The controller generation a feature word selects, and what each generation
// sends: expectations are the printers' documented job-stream values (first
// generation: JBIG options 8 without the BIH, methods 1 and 3, sum checksum;
// second generation: options 64 with the BIH, methods 2 and 4, corner-marking
// checksum, back sides turned, the LSU 212 lpi screen, IMPR on the A3 engine).
#include "controller_profile.h"
#include "job_info.h"
#include "kv_types.h"
#include "printer_features.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Expected {
    const char *name;
    int options;
    bool keepBih;
    BYTE methodPlain, methodChecksum;
    bool turnBackSides, lsuScreen, a3TakesImpr;
    bool cornerChecksum; // the checksum word carries the corner bytes
    const char *plainName, *checksumName;
};

constexpr Expected kFirst = {"first generation", 8, false, 1, 3, false, false, false, false,
                             "JBIG without BIH", "JBIG without BIH, first-generation checksum word"};
constexpr Expected kSecond = {"second generation", 64, true, 2, 4, true, true, true, true,
                              "JBIG with BIH", "JBIG with BIH, second-generation checksum word"};

void ExpectProfile(const ControllerProfile &p, const Expected &e, const std::string &what)
{
    SCOPED_TRACE(what);
    EXPECT_STREQ(p.name, e.name);
    EXPECT_EQ(p.jbigOptions, e.options);
    EXPECT_EQ(p.bKeepBih != FALSE, e.keepBih);
    EXPECT_EQ(p.methodPlain, e.methodPlain);
    EXPECT_EQ(p.methodChecksum, e.methodChecksum);
    EXPECT_EQ(p.bTurnBackSides != FALSE, e.turnBackSides);
    EXPECT_EQ(p.bLsuScreen != FALSE, e.lsuScreen);
    EXPECT_EQ(p.bA3TakesImpr != FALSE, e.a3TakesImpr);
    EXPECT_STREQ(p.szPlainMethodName, e.plainName);
    EXPECT_STREQ(p.szChecksumMethodName, e.checksumName);

    // The checksum word of a 64 x 64 page whose bytes are all 0x11: the
    // first generation sums one byte in every 32 lines plus the last byte
    // (3 x 0x11); the second returns the four corners (0x11111111) and marks
    // them 0xAA in the page.
    BYTE page[8 * 64];
    memset(page, 0x11, sizeof(page));
    JobInfo job{};
    job.lpbuf.store(page);
    job.page_width = 64;
    job.page_height = 64;
    job.linebyte = 8;
    job.pagesize = sizeof(page);
    const DWORD word = p.Checksum(&job);
    if (e.cornerChecksum) {
        EXPECT_EQ(word, 0x11111111u);
        EXPECT_EQ(page[0], 0xAA);
        EXPECT_EQ(page[7], 0xAA);
        EXPECT_EQ(page[63 * 8], 0xAA);
        EXPECT_EQ(page[64 * 8 - 1], 0xAA);
    } else {
        EXPECT_EQ(word, 3u * 0x11u);
        EXPECT_EQ(page[0], 0x11);
    }
}

TEST(ControllerProfile, FeatureWordSelectsTheGeneration)
{
    const struct {
        DWORD feature;
        const Expected *expected;
    } cases[] = {
        {0, &kFirst},
        {DF_A3 | DF_TREDIX | DF_DISABLE_COMPRESS, &kFirst},
        {0xFFFFFFFFu & ~DF_CHIP_B, &kFirst},
        {DF_CHIP_B, &kSecond},
        {DF_CHIP_B | DF_A3, &kSecond},
        {0xFFFFFFFFu, &kSecond},
    };
    for (const auto &c : cases)
        ExpectProfile(ControllerProfileOf(c.feature), *c.expected, "feature " + std::to_string(c.feature));
}

TEST(ControllerProfile, MethodByteNamesTheGeneration)
{
    const struct {
        BYTE method;
        const char *name; // null: raw page or not a JBIG method
    } cases[] = {
        {0, nullptr}, {1, "first generation"}, {2, "second generation"}, {3, "first generation"},
        {4, "second generation"}, {5, nullptr}, {255, nullptr},
    };
    for (const auto &c : cases) {
        const ControllerProfile *p = ControllerProfileOfMethod(c.method);
        if (!c.name) {
            EXPECT_EQ(p, nullptr) << (int)c.method;
        } else {
            ASSERT_NE(p, nullptr) << (int)c.method;
            EXPECT_STREQ(p->name, c.name) << (int)c.method;
        }
    }
}

// The choice is made at compile time where the feature word is known.
static_assert(ControllerProfileOf(DF_CHIP_B).jbigOptions == 64);
static_assert(ControllerProfileOf(0).jbigOptions == 8);

} // namespace

// Reading the job ticket: the loose string scanner, its limits, and the
// checks that protect the read of a file in a shared folder.
#include "job_ticket.h"
#include "kv_types.h"
#include "win_helpers.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Not an empty string, because the scanner stores "" for a key that has no value. With this marker
// a slot that received an empty value can be told from one that was never written.
constexpr const char *kUntouched = "untouched";

// Wraps the array in a struct so that it travels by pointer or reference with its full dimensions;
// the member goes straight into ParseJSON.
struct Slots {
    char s[JSON_SLOTS][JSON_SLOT_SIZE];
};

// Every slot starts with a marker so that the test sees which ones were written.
void Fill(Slots *slots)
{
    for (int i = 0; i < JSON_SLOTS; ++i)
        CopyText(slots->s[i], JSON_SLOT_SIZE, kUntouched);
}

// Fills the slots before the parse, so a Slots object can be used for several calls in a row
// without values of an earlier ticket passing for results of the next.
BOOL ParseText(const std::string &text, Slots *slots)
{
    kvtest::TempDir dir;
    std::string path = dir.File("ticket.txt");
    kvtest::WriteFileText(path, text);
    Fill(slots);
    return ParseJSON(path.c_str(), slots->s);
}

// Slot 7 is the first one that has no key in the table below; a write there would mean that a
// match landed on a wrong index.
void ExpectOnlySlots7To49Untouched(const Slots &slots, const std::string &name)
{
    for (int i = 7; i < JSON_SLOTS; ++i)
        EXPECT_STREQ(slots.s[i], kUntouched) << name << ": slot " << i;
}

// A failed parse must leave even those slots alone whose key and value stood complete in front of
// the fault.
void ExpectAllUntouched(const Slots &slots, const std::string &name)
{
    for (int i = 0; i < JSON_SLOTS; ++i)
        EXPECT_STREQ(slots.s[i], kUntouched) << name << ": slot " << i;
}

std::string Repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

// Slots: 0 AUTHCODE, 1 USERNAME, 2 ACCTPASS, 3 DUPLEX, 4 DUPLEXTYPE,
// 5 NOTIFYURL, 6 CHECKAUTHCODEURL. "-" stands for a slot left untouched.
TEST(ParseJSON, ScannerCases)
{
    // A "-" in slot is turned into the marker before the comparison, so this table cannot express
    // a value that is itself a single dash.
    struct Case {
        const char *name;
        std::string text;
        BOOL rc;
        std::string slot[7];
    };
    const std::string longValue(200, 'v');
    const std::string cutValue(127, 'v');
    // The scanner sees a flat row of quoted strings: each one is tried as a key, and the string
    // after it is the value. {"DUPLEX": true, "USERNAME": "bob"} gives DUPLEX, USERNAME, bob: slot
    // 3 takes USERNAME, then USERNAME is tried as a key itself and slot 1 takes bob. The unclosed
    // cases expect no slot written although AUTHCODE had its value, so copying must wait until the
    // closing brace has been found.
    const Case cases[] = {
        {"all keys", R"({"AUTHCODE":"A1","USERNAME":"u","ACCTPASS":"p","DUPLEX":"ON","DUPLEXTYPE":"CALENDAR",)"
                     R"("NOTIFYURL":"http://n/x","CHECKAUTHCODEURL":"http://c/y"})",
         TRUE, {"A1", "u", "p", "ON", "CALENDAR", "http://n/x", "http://c/y"}},
        {"keys without regard to case", "{\"AUTHCODE\": \"12345\", \"duplex\": \"on\", \"checkAuthCodeUrl\": \"z\"}",
         TRUE, {"12345", "-", "-", "on", "-", "-", "z"}},
        {"value that is not a string is skipped", "{\"DUPLEX\": true}", TRUE, {"-", "-", "-", "", "-", "-", "-"}},
        {"next string stands in for a missing value", "{\"DUPLEX\": true, \"USERNAME\": \"bob\"}", TRUE,
         {"-", "bob", "-", "USERNAME", "-", "-", "-"}},
        {"a key as the last string gets an empty value", "{\"x\": \"AUTHCODE\"}", TRUE,
         {"", "-", "-", "-", "-", "-", "-"}},
        {"a later match overwrites", "{\"AUTHCODE\":\"a\",\"authcode\":\"b\"}", TRUE,
         {"b", "-", "-", "-", "-", "-", "-"}},
        {"empty value is copied", "{\"AUTHCODE\":\"\",\"USERNAME\":\"u\"}", TRUE, {"", "u", "-", "-", "-", "-", "-"}},
        {"values are tried as keys too", "{\"USERNAME\":\"DUPLEX\",\"x\":\"ON\"}", TRUE,
         {"-", "DUPLEX", "-", "x", "-", "-", "-"}},
        {"text before the brace is ignored", "\"AUTHCODE\":\"no\" } {\"USERNAME\":\"yes\"}", TRUE,
         {"-", "yes", "-", "-", "-", "-", "-"}},
        {"text after the object is ignored", "{\"USERNAME\":\"in\"} \"AUTHCODE\":\"out\"", TRUE,
         {"-", "in", "-", "-", "-", "-", "-"}},
        {"braces inside strings do not count", "{\"NOTIFYURL\":\"http://h/{id}\"}", TRUE,
         {"-", "-", "-", "-", "-", "http://h/{id}", "-"}},
        {"nested objects are read flat", "{\"a\":{\"AUTHCODE\":\"in\"}}", TRUE, {"in", "-", "-", "-", "-", "-", "-"}},
        {"a backslash does not escape", "{\"AUTHCODE\":\"a\\\"}", TRUE, {"a\\", "-", "-", "-", "-", "-", "-"}},
        {"numbers and colons are ignored", "{\"x\":12,\"y\":[1,2],\"ACCTPASS\":\"p:w\"}", TRUE,
         {"-", "-", "p:w", "-", "-", "-", "-"}},
        {"unclosed object", "{\"AUTHCODE\":\"12345\",\"DUPLEX\":\"ON\"", FALSE, {"-", "-", "-", "-", "-", "-", "-"}},
        {"string without closing quote", "{\"AUTHCODE\":\"12345}", FALSE, {"-", "-", "-", "-", "-", "-", "-"}},
        {"no object at all", "AUTHCODE 12345", FALSE, {"-", "-", "-", "-", "-", "-", "-"}},
        {"empty file", "", FALSE, {"-", "-", "-", "-", "-", "-", "-"}},
        {"empty object", "{}", TRUE, {"-", "-", "-", "-", "-", "-", "-"}},
        {"long value cut to 127 characters", "{\"USERNAME\":\"" + longValue + "\",\"AUTHCODE\":\"after\"}", TRUE,
         {"after", cutValue, "-", "-", "-", "-", "-"}},
    };
    // Uses EXPECT and puts the case name into each message, so one failing row does not hide the
    // rows after it.
    for (const Case &c : cases) {
        Slots slots;
        EXPECT_EQ(ParseText(c.text, &slots), c.rc) << c.name;
        for (int k = 0; k < 7; ++k) {
            const std::string want = c.slot[k] == "-" ? std::string(kUntouched) : c.slot[k];
            EXPECT_EQ(std::string(slots.s[k]), want) << c.name << ": slot " << k;
        }
        ExpectOnlySlots7To49Untouched(slots, c.name);
    }
}

TEST(ParseJSON, LongStringIsCutTo127Characters)
{
    Slots slots;
    // The marked characters show that the start of the value is kept: index 126 holds the 127th
    // character, so the slot must end in E and must not contain Z.
    std::string value(300, 'x');
    value[126] = 'E'; // last kept character
    value[127] = 'Z'; // first cut character
    ASSERT_TRUE(ParseText("{\"USERNAME\":\"" + value + "\"}", &slots));
    EXPECT_EQ(std::string(slots.s[1]), value.substr(0, 127));
}

TEST(ParseJSON, OnlyTheFirstFiftyStringsAreKept)
{
    // 24 filler pairs (48 strings), then AUTHCODE (49th) and its value (50th),
    // then USERNAME and its value beyond the limit.
    std::string body = Repeat("\"f\":\"g\",", 24);
    Slots slots;
    // Keys and values count alike: 48 filler strings, AUTHCODE as number 49 and kept as number 50.
    // USERNAME would be number 51, so it is never tried as a key.
    EXPECT_TRUE(ParseText("{" + body + "\"AUTHCODE\":\"kept\",\"USERNAME\":\"lost\"}", &slots));
    EXPECT_STREQ(slots.s[0], "kept");
    EXPECT_STREQ(slots.s[1], kUntouched);

    // The 50th string is a key: its value would be the 51st, so it is empty.
    EXPECT_TRUE(ParseText("{" + body + "\"x\",\"AUTHCODE\":\"lost\"}", &slots));
    // Here x is number 49 and AUTHCODE number 50. The key still matches, but its value was
    // dropped, which gives the same empty result as a key at the end of the ticket.
    EXPECT_STREQ(slots.s[0], "");

    // Strings past the limit are still read over: a brace inside one does not
    // close the object, and an object that is never closed is no ticket.
    EXPECT_FALSE(ParseText("{" + body + "\"AUTHCODE\":\"v\",\"}\",\"more\"", &slots));
    ExpectAllUntouched(slots, "brace in a dropped string");
    EXPECT_TRUE(ParseText("{" + body + "\"AUTHCODE\":\"v\",\"}\",\"more\"}", &slots));
    EXPECT_STREQ(slots.s[0], "v");
}

TEST(ParseJSON, ControlCharactersAndZeroBytesStayInsideTheScan)
{
    Slots slots;
    // The zero byte is added as a character, since a string literal converted to std::string would
    // end there. The closing quote and brace come after it, so a scan that stopped at the zero
    // would find the object unclosed and return FALSE.
    std::string text = std::string("{\"USERNAME\":\"a\r\nb\",\"AUTHCODE\":\"x") + '\0' + "y\"}";
    ASSERT_TRUE(ParseText(text, &slots));
    EXPECT_STREQ(slots.s[1], "a\r\nb"); // cleaned later, when it enters a line
    EXPECT_STREQ(slots.s[0], "x");      // a zero byte ends the text of its slot
}

TEST(ParseJSON, FileThatCannotBeUsedGivesFalseAndNoValue)
{
    kvtest::TempDir dir;
    const std::string good = dir.File("good.txt");
    // Parsing the good ticket first proves that its content is valid. When the link to it is
    // refused below, the cause can only be the way it is reached.
    kvtest::WriteFileText(good, "{\"AUTHCODE\":\"secret\"}");
    Slots slots;
    Fill(&slots);
    ASSERT_TRUE(ParseJSON(good.c_str(), slots.s));
    ASSERT_STREQ(slots.s[0], "secret");

    const std::string link = dir.File("link.txt");
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    // Nobody opens this FIFO for writing, and a plain blocking open for reading would wait for a
    // writer forever; a regression here shows up as a test that hangs.
    const std::string fifo = dir.File("fifo.txt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.File("folder.txt");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    struct Case {
        const char *name;
        const char *path;
    };
    // The table below keeps bare pointers into these strings, so they have to stay alive and
    // unchanged until the loop is done.
    const std::string missing = dir.File("missing.txt");
    const Case cases[] = {
        {"missing file", missing.c_str()},
        {"symbolic link to a good ticket", link.c_str()},
        {"FIFO (must not block)", fifo.c_str()},
        {"folder", folder.c_str()},
        {"empty path", ""},
        {"no path", nullptr},
    };
    for (const Case &c : cases) {
        // Needed on each round: the successful parse above left "secret" in slot 0, which would
        // otherwise be taken for a value from a refused file.
        Fill(&slots);
        EXPECT_FALSE(ParseJSON(c.path, slots.s)) << c.name;
        ExpectAllUntouched(slots, c.name);
    }
}

TEST(ParseJSON, OversizedFileIsRefused)
{
    // The object is 20 characters long, so 65516 spaces bring the file to 65536 bytes. Text after
    // the object is ignored, which leaves the size as the one difference between the two parses.
    const std::string object = "{\"AUTHCODE\":\"12345\"}";
    Slots slots;
    // Exactly 64 KiB: still a ticket.
    EXPECT_TRUE(ParseText(object + std::string(64 * 1024 - object.size(), ' '), &slots));
    EXPECT_STREQ(slots.s[0], "12345");
    // One byte more: refused, nothing copied.
    EXPECT_FALSE(ParseText(object + std::string(64 * 1024 - object.size() + 1, ' '), &slots));
    ExpectAllUntouched(slots, "oversized");
}

TEST(ParseJSON, FileOfAnotherUserIsRefused)
{
    // Only a privileged process may give a file away. Without root the skip ends the test here,
    // before the chown that would fail.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another user";
    kvtest::TempDir dir;
    const std::string path = dir.File("planted.txt");
    // The ticket is well formed and the test runs as root, so neither its content nor a missing
    // read permission can explain the refusal; what remains is the owner.
    kvtest::WriteFileText(path, "{\"AUTHCODE\":\"planted\"}");
    ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    Slots slots;
    Fill(&slots);
    EXPECT_FALSE(ParseJSON(path.c_str(), slots.s));
    ExpectAllUntouched(slots, "file of another user");
}

// Cleaning of outside texts before they enter a PJL line, and removal of the
// login part of a device URI.
#include "kv_types.h"
#include "pjl_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(CleanPjlText, ControlCharactersAndQuotes)
{
    struct Case {
        const char *name;
        std::string src;
        BOOL quoted;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text unchanged", "Quarterly report.pdf", FALSE, "Quarterly report.pdf"},
        {"line breaks become blanks", "a\r\nb\nc", FALSE, "a  b c"},
        {"every control below 0x20", std::string("\x01\x09\x0b\x1b\x1f", 5), FALSE, "     "},
        {"0x20 and 0x7e kept", " ~", FALSE, " ~"},
        {"DEL is a control character too", "a\x7f" "b", TRUE, "a b"},
        {"quotes kept outside quotes", "say \"hi\"", FALSE, "say \"hi\""},
        {"quotes blanked inside quotes", "say \"hi\"", TRUE, "say  hi "},
        {"injection attempt", "x\"\r\n@PJL SET COPIES=99", TRUE, "x   @PJL SET COPIES=99"},
        {"UTF-8 bytes kept", "Gr\xc3\xbc\xc3\x9f" "e", TRUE, "Gr\xc3\xbc\xc3\x9f" "e"},
        {"empty", "", TRUE, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        memset(out, 'Z', sizeof(out));
        CleanPjlText(out, sizeof(out), c.src.c_str(), c.quoted);
        EXPECT_EQ(std::string(out), c.expected) << c.name;
    }
}

TEST(CleanPjlText, CutsToTheBufferAndTerminates)
{
    char out[6];
    memset(out, 'Z', sizeof(out));
    CleanPjlText(out, sizeof(out), "ab\ncdefgh", FALSE);
    EXPECT_STREQ(out, "ab cd");
    CleanPjlText(out, sizeof(out), nullptr, TRUE);
    EXPECT_STREQ(out, "");
    char one[1] = {'Z'};
    CleanPjlText(one, sizeof(one), "abc", FALSE);
    EXPECT_EQ(one[0], '\0');
}

TEST(StripUriCredentials, RemovesTheLoginPart)
{
    struct Case {
        const char *uri;
        const char *expected;
    };
    const Case cases[] = {
        {"ipp://bob:secret@host/p", "ipp://host/p"},
        {"ipps://bob:secret@host:631/printers/q?waitjob=false", "ipps://host:631/printers/q?waitjob=false"},
        {"socket://admin:pw@10.1.2.3:9100", "socket://10.1.2.3:9100"},
        {"smb://user@host/share", "smb://host/share"},
        {"smb://dom;user:p%40ss@server/printer", "smb://server/printer"},
        {"lpd://a:b@c@host/queue", "lpd://host/queue"},
        {"socket://10.1.2.3:9100", "socket://10.1.2.3:9100"},
        {"ipp://host/printers/a@b", "ipp://host/printers/a@b"},
        {"ipp://host?x=a@b", "ipp://host?x=a@b"},
        {"usb://Maker/Model?serial=42", "usb://Maker/Model?serial=42"},
        {"file:/dev/null", "file:/dev/null"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char out[128];
        StripUriCredentials(out, sizeof(out), c.uri);
        EXPECT_STREQ(out, c.expected) << c.uri;
    }
    char out[8];
    StripUriCredentials(out, sizeof(out), nullptr);
    EXPECT_STREQ(out, "");
}

TEST(StripUriCredentials, SmallBufferNeverKeepsTheLogin)
{
    // Whatever fits of the cleaned URI, never a piece of the password.
    const char *uri = "ipp://bob:secret@printhost/p";
    for (size_t size = 1; size <= 24; ++size) {
        char out[32];
        memset(out, 'Z', sizeof(out));
        StripUriCredentials(out, size, uri);
        std::string got(out);
        EXPECT_LT(got.size(), size);
        EXPECT_EQ(std::string("ipp://printhost/p").substr(0, got.size()), got) << "size " << size;
        EXPECT_EQ(got.find("secret"), std::string::npos);
        EXPECT_EQ(out[size], 'Z') << "wrote past the buffer, size " << size;
    }
}

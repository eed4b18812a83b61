// The PJL job header and its variant: whole headers compared line by line
// with the documented line table, the ticket modes, the masked capture copy,
// the byte count, and headers whose inserted texts are far too long.
#include "kv_types.h"
#include "printer_features.h"
#include "settings.h"

#include "printer_capture.h"
#include "test_support.h"
#include "pjl_job_header.h"
#include "job_config.h"
#include "job_info.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kDrvCancelStr = "\x1b" "E" "\x1b" "%-12345X@PJL CANCEL\r\n@PJL EOJ\r\n" "\x1b" "%-12345X";
const std::string kFirstLine = "\x1b%-12345X@PJL";
const std::string kLast = "@PJL ENTER LANGUAGE=KVGDI";
// Stand-ins for the lines whose value depends on the clock.
const std::string kJobNameLine = "{JOBNAME}";
const std::string kDateLine = "{DATE}";
const std::string kTimeLine = "{TIME}";

// Codes for the tests only; the installation's own codes never appear here.
const std::string kTestAuthCode = "ABCDEFGHJKLM12345678";
const std::string kTestOrderNo = "NPQRSTUVWXYZ87654321";

struct HeaderJob {
    cups_page_header2_t header{};
    int numUP = 1;
    std::string printer = "office-q";
    std::string user = "alice";
    std::string title = "Quarterly report";
    std::string jsonFile;
    BOOL driverCollate = FALSE;
    BYTE feature[2] = {0, 0};
    DWORD driverFeature = 0;
    std::string driverVersion = "1.0.3";
    std::string accountName;
    std::string accountPwd;
    std::string uri = "ipp://bob:secret@printhost:631/printers/office";
    // Variant only.
    std::string copies = "1";
    std::string location = "Room 4";

    HeaderJob()
    {
        header.NumCopies = 1;
        header.HWResolution[0] = 600;
        header.HWResolution[1] = 600;
    }
};

struct Written {
    std::vector<uint8_t> printer;
    std::vector<uint8_t> capture;
    std::vector<std::string> lines;        // header lines of the printer stream
    std::vector<std::string> captureLines; // header lines of the capture copy
    std::string text;                      // header text after the zero block
    DWORD counted = 0;                     // growth of count_bytes
    std::string dateBefore, dateAfter;
};

std::string LocalDate()
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[96];
    snprintf(buf, sizeof(buf), "@PJL COMMENT %04d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

std::string HostName()
{
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    return std::string(host).substr(0, 63);
}

// Splits the header text into its lines; every line must end with CRLF.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "header text does not end with CRLF: " << text.substr(pos);
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Checks the reset sequence and zero block, and splits the rest.
void Dissect(const std::vector<uint8_t> &bytes, std::string *text, std::vector<std::string> *lines)
{
    ASSERT_GE(bytes.size(), 43u + 512u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 43), kDrvCancelStr);
    for (size_t i = 43; i < 43 + 512; ++i)
        ASSERT_EQ(bytes[i], 0) << "zero block byte " << i;
    *text = std::string(bytes.begin() + 555, bytes.end());
    *lines = SplitLines(*text);
}

Written Finish(const kvtest::PrinterCapture &capture, DWORD countBefore)
{
    Written w;
    w.printer = capture.Printer();
    w.capture = capture.Capture();
    w.counted = capture.Shared()->count_bytes.load() - countBefore;
    Dissect(w.printer, &w.text, &w.lines);
    if (!w.capture.empty()) {
        std::string captureText;
        Dissect(w.capture, &captureText, &w.captureLines);
    }
    return w;
}

// The job record the header writer reads its settings from and sets the
// resolution in, as the job start hands it over.
JobConfig gHeaderConfig = {};

Written RunMain(HeaderJob &job, DWORD countBefore = 0)
{
    kvtest::PrinterCapture capture(true);
    capture.Shared()->count_bytes = countBefore;
    Written w;
    w.dateBefore = LocalDate();
    BOOL rc = PJL_WriteStartJobCmd(&job.header, job.numUP, job.printer.c_str(), job.user.c_str(), job.title.c_str(),
                                   job.jsonFile.c_str(), job.driverCollate, job.feature, job.driverFeature,
                                   job.driverVersion.c_str(), job.accountName.c_str(), job.accountPwd.c_str(),
                                   job.uri.c_str(), &gHeaderConfig, capture.Shared());
    EXPECT_TRUE(rc);
    std::string after = LocalDate();
    Written done = Finish(capture, countBefore);
    done.dateBefore = w.dateBefore;
    done.dateAfter = after;
    return done;
}

Written RunVariant(HeaderJob &job, DWORD countBefore = 0)
{
    kvtest::PrinterCapture capture(true);
    capture.Shared()->count_bytes = countBefore;
    std::string before = LocalDate();
    BOOL rc = PJL_WriteStartJobCmd_Tredix(&job.header, job.numUP, job.printer.c_str(), job.user.c_str(),
                                          job.title.c_str(), job.copies.c_str(), job.driverCollate,
                                          job.location.c_str(), job.feature, job.driverFeature,
                                          job.driverVersion.c_str(), job.accountName.c_str(),
                                          job.accountPwd.c_str(), job.uri.c_str(), &gHeaderConfig, capture.Shared());
    EXPECT_TRUE(rc);
    std::string after = LocalDate();
    Written done = Finish(capture, countBefore);
    done.dateBefore = before;
    done.dateAfter = after;
    return done;
}

// The main header of the default job, line by line from the line table.
std::vector<std::string> DefaultMainLines()
{
    return {
        kFirstLine,
        kJobNameLine,
        "@PJL SET TIMEOUT=300",
        "@PJL COMMENT Filter Version,1.0.3",
        "@PJL COMMENT Quarterly report",
        "@PJL COMMENT alice",
        "@PJL COMMENT " + HostName(),
        "@PJL COMMENT office-q",
        "@PJL COMMENT ipp://printhost:631/printers/office",
        "@PJL COMMENT ",
        kDateLine,
        kTimeLine,
        "@PJL COMMENT JBIG,00, 8",
        "@PJL COMMENT Copies,1",
        "@PJL SET JOBNAME=\"alice:Quarterly report\"",
        "@PJL SET ECONOMODE=OFF",
        "@PJL SET DENSITY=1",
        "@PJL SET AUTOSELECT=OFF",
        "@PJL SET DUPLEX=OFF",
        "@PJL SET DUPLEXTYPE=BOOKLET",
        "@PJL SET RESOLUTION=600",
        "@PJL SET RET=OFF",
        "@PJL SET BITSPERPIXEL=1",
        "@PJL SET COPIES=1",
        "@PJL SET MEDIASOURCE=TRAY1",
        "@PJL SET JUSTIFIED=LEFT",
        "@PJL SET MIRROR=OFF",
        "@PJL SET MARGINS=NORMAL",
        "@PJL SET BIDICOMM=OFF",
        "@PJL SET ORIENTATION=PORTRAIT",
        kLast,
    };
}

// The variant header of the default job: the copies text and the location
// after the copies comment.
std::vector<std::string> DefaultVariantLines()
{
    std::vector<std::string> lines = DefaultMainLines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "@PJL COMMENT Copies,1") {
            lines.insert(lines.begin() + (long)i + 1, "@PJL COMMENT Room 4");
            break;
        }
    }
    return lines;
}

// Replaces the line `find` by `with` (which may hold `find` again, to insert).
struct Edit {
    std::string find;
    std::vector<std::string> with;
};

std::vector<std::string> Apply(std::vector<std::string> lines, const std::vector<Edit> &edits)
{
    for (const Edit &e : edits) {
        bool found = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == e.find) {
                lines.erase(lines.begin() + (long)i);
                lines.insert(lines.begin() + (long)i, e.with.begin(), e.with.end());
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found) << "test edit names a line that is not in the expectation: " << e.find;
    }
    return lines;
}

// `shape` is literal text in which '9' stands for any decimal digit.
bool HasShape(const std::string &s, const std::string &shape)
{
    if (s.size() != shape.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool ok = shape[i] == '9' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

bool IsJobNameLine(const std::string &s)
{
    const std::string head = "@PJL JOB NAME=\"";
    if (s.size() < head.size() + 2 || s.compare(0, head.size(), head) != 0 || s.back() != '"')
        return false;
    std::string number = s.substr(head.size(), s.size() - head.size() - 1);
    if (!number.empty() && number[0] == '-')
        number.erase(0, 1);
    return !number.empty() && HasShape(number, std::string(number.size(), '9'));
}

bool IsTimeLine(const std::string &s)
{
    if (!HasShape(s, "@PJL COMMENT 99:99:99:00"))
        return false;
    int h = std::stoi(s.substr(13, 2)), m = std::stoi(s.substr(16, 2)), sec = std::stoi(s.substr(19, 2));
    return h < 24 && m < 60 && sec < 61;
}

void ExpectLines(const Written &w, const std::vector<std::string> &expected, const std::vector<std::string> &actual,
                 const std::string &name)
{
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == kJobNameLine) {
            EXPECT_TRUE(IsJobNameLine(actual[i])) << name << ": line " << i << " " << actual[i];
        } else if (expected[i] == kDateLine) {
            EXPECT_TRUE(HasShape(actual[i], "@PJL COMMENT 9999/99/99")) << name << ": " << actual[i];
            EXPECT_TRUE(actual[i] == w.dateBefore || actual[i] == w.dateAfter) << name << ": " << actual[i];
        } else if (expected[i] == kTimeLine) {
            EXPECT_TRUE(IsTimeLine(actual[i])) << name << ": " << actual[i];
        } else {
            EXPECT_EQ(actual[i], expected[i]) << name << ": line " << i;
        }
    }
}

// Checks a whole written header: lines, byte count, and the capture copy
// (`masked` lists the capture's lines that differ from the printer's).
void ExpectHeader(const Written &w, const std::vector<std::string> &expected, const std::string &name,
                  const std::vector<Edit> &masked = {})
{
    ExpectLines(w, expected, w.lines, name);
    EXPECT_EQ(w.counted, (DWORD)w.printer.size()) << name << ": count_bytes must grow by the bytes written";
    EXPECT_EQ(w.capture.size(), w.printer.size()) << name << ": capture copy length";
    ExpectLines(w, Apply(expected, masked), w.captureLines, name + " (capture copy)");
}

struct SettingCase {
    const char *name;
    std::function<void(HeaderJob &)> setup;
    std::vector<Edit> edits;
};

// Settings that both layouts write the same way.
const std::vector<SettingCase> &CommonSettingCases()
{
    static const std::vector<SettingCase> cases = {
        {"timeout option", [](HeaderJob &j) { j.header.cupsInteger[6] = 45; },
         {{"@PJL SET TIMEOUT=300", {"@PJL SET TIMEOUT=45"}}}},
        {"second controller generation", [](HeaderJob &j) { j.driverFeature = DF_CHIP_B; },
         {{"@PJL COMMENT JBIG,00, 8", {"@PJL COMMENT JBIG,00,64"}}}},
        {"collated copies go as one", [](HeaderJob &j) { j.header.Collate = CUPS_TRUE; j.header.NumCopies = 3; },
         {}},
        {"copies made by the driver", [](HeaderJob &j) { j.header.NumCopies = 3; j.driverCollate = TRUE; }, {}},
        {"copies made by the printer", [](HeaderJob &j) { j.header.NumCopies = 3; },
         {{"@PJL SET COPIES=1", {"@PJL SET COPIES=3"}}}},
        {"density", [](HeaderJob &j) { j.header.cupsCompression = 4; },
         {{"@PJL SET DENSITY=1", {"@PJL SET DENSITY=5"}}}},
        {"density field at the largest signed number", [](HeaderJob &j) { j.header.cupsCompression = 0x7FFFFFFFu; },
         {{"@PJL SET DENSITY=1", {"@PJL SET DENSITY=-2147483648"}}}},
        {"density field at the largest number", [](HeaderJob &j) { j.header.cupsCompression = 0xFFFFFFFFu; },
         {{"@PJL SET DENSITY=1", {"@PJL SET DENSITY=0"}}}},
        {"automatic tray", [](HeaderJob &j) { j.header.MediaPosition = 250; },
         {{"@PJL SET AUTOSELECT=OFF", {"@PJL SET AUTOSELECT=ON"}}}},
        {"tray 2 is no automatic choice", [](HeaderJob &j) { j.header.MediaPosition = 2; }, {}},
        {"duplex long edge", [](HeaderJob &j) { j.header.Duplex = CUPS_TRUE; },
         {{"@PJL SET DUPLEX=OFF", {"@PJL SET DUPLEX=ON"}}}},
        {"duplex short edge", [](HeaderJob &j) { j.header.Duplex = CUPS_TRUE; j.header.Tumble = CUPS_TRUE; },
         {{"@PJL SET DUPLEX=OFF", {"@PJL SET DUPLEX=ON"}},
          {"@PJL SET DUPLEXTYPE=BOOKLET", {"@PJL SET DUPLEXTYPE=CALENDAR"}}}},
        {"1200 dpi printer and page",
         [](HeaderJob &j) { j.feature[1] = CAP1_1200; j.header.HWResolution[0] = 1200; },
         {{"@PJL SET RESOLUTION=600", {"@PJL SET RESOLUTION=1200"}}}},
        {"1200 dpi printer, 300 dpi page",
         [](HeaderJob &j) { j.feature[1] = CAP1_1200; j.header.HWResolution[0] = 300; }, {}},
        {"1200 dpi page on a 600 dpi printer", [](HeaderJob &j) { j.header.HWResolution[0] = 1200; }, {}},
        {"low power 600",
         [](HeaderJob &j) { j.feature[1] = CAP1_RET_600; j.header.cupsInteger[8] = 2; },
         {{"@PJL SET RET=OFF", {"@PJL SET RET=ON"}}}},
        {"no RET on a 1200 dpi printer",
         [](HeaderJob &j) { j.feature[1] = CAP1_RET_600 | CAP1_1200; j.header.cupsInteger[8] = 2; }, {}},
        {"no RET without the resolution option",
         [](HeaderJob &j) { j.feature[1] = CAP1_RET_600; j.header.cupsInteger[8] = 1; }, {}},
        {"two bits per pixel",
         [](HeaderJob &j) { j.feature[0] = CAP0_TWO_BIT_600; j.header.cupsInteger[8] = 2; },
         {{"@PJL SET BITSPERPIXEL=1", {"@PJL SET BITSPERPIXEL=2"}}}},
        {"two-bit printer, other resolution", [](HeaderJob &j) { j.feature[0] = CAP0_TWO_BIT_600; }, {}},
        {"encrypted pages", [](HeaderJob &j) { j.feature[1] = CAP1_SSL; },
         {{"@PJL SET BITSPERPIXEL=1", {"@PJL SET BITSPERPIXEL=1", "@PJL SET ENCRYPTION = SSL"}}}},
        {"IMPR printer", [](HeaderJob &j) { j.feature[0] = CAP0_IMPR; },
         {{"@PJL SET MARGINS=NORMAL", {"@PJL SET MARGINS=NORMAL", "@PJL SET IMPR=1"}}}},
        {"landscape", [](HeaderJob &j) { j.header.Orientation = CUPS_ORIENT_90; },
         {{"@PJL SET ORIENTATION=PORTRAIT", {"@PJL SET ORIENTATION=LANDSCAPE"}}}},
        {"toner save option", [](HeaderJob &j) { j.header.cupsInteger[0] = 1; },
         {{"@PJL SET ECONOMODE=OFF", {"@PJL SET ECONOMODE=ON"}}}},
        {"accounting name only", [](HeaderJob &j) { j.accountName = "acct7"; },
         {{"@PJL SET JOBNAME=\"alice:Quarterly report\"",
           {"@PJL SET JOBNAME=\"alice:Quarterly report\"", "@PJL SET USERNAME=\"acct7\""}}}},
        {"line breaks and quotes in the title and the user",
         [](HeaderJob &j) { j.title = "Line1\r\nLine2 \"q\""; j.user = "ev\"il\n"; },
         {{"@PJL COMMENT Quarterly report", {"@PJL COMMENT Line1  Line2 \"q\""}},
          {"@PJL COMMENT alice", {"@PJL COMMENT ev\"il "}},
          {"@PJL SET JOBNAME=\"alice:Quarterly report\"", {"@PJL SET JOBNAME=\"ev il :Line1  Line2  q \""}}}},
        {"line injected through the queue and the driver version",
         [](HeaderJob &j) { j.printer = "q\r\n@PJL SET COPIES=99"; j.driverVersion = "2.0\n"; },
         {{"@PJL COMMENT office-q", {"@PJL COMMENT q  @PJL SET COPIES=99"}},
          {"@PJL COMMENT Filter Version,1.0.3", {"@PJL COMMENT Filter Version,2.0 "}}}},
        {"empty driver version", [](HeaderJob &j) { j.driverVersion = ""; },
         {{"@PJL COMMENT Filter Version,1.0.3", {"@PJL COMMENT Filter Version,"}}}},
        {"device URI without a login", [](HeaderJob &j) { j.uri = "socket://10.0.0.5:9100"; },
         {{"@PJL COMMENT ipp://printhost:631/printers/office", {"@PJL COMMENT socket://10.0.0.5:9100"}}}},
        {"smb URI with a user only", [](HeaderJob &j) { j.uri = "smb://guest@server/laser"; },
         {{"@PJL COMMENT ipp://printhost:631/printers/office", {"@PJL COMMENT smb://server/laser"}}}},
    };
    return cases;
}

class JobHeader : public ::testing::Test {
protected:
    void SetUp() override { memset(&gHeaderConfig.settings, 0, sizeof(gHeaderConfig.settings)); }
    void TearDown() override { memset(&gHeaderConfig.settings, 0, sizeof(gHeaderConfig.settings)); }

    // Fixed codes as the filter gets them: from an installed settings file.
    void InstallTicketCodes()
    {
        std::string path = dir_.File("settings.conf");
        kvtest::WriteFileText(path, "TicketAuthCode=" + kTestAuthCode + "\nTicketOrderNo=" + kTestOrderNo + "\n");
        ASSERT_TRUE(LoadFilterSettings(path.c_str(), &gHeaderConfig.settings));
        ASSERT_TRUE(gHeaderConfig.settings.bTicketCodes);
    }

    std::string WriteTicket(const std::string &text)
    {
        std::string path = dir_.File("title_job42.txt");
        kvtest::WriteFileText(path, text);
        return path;
    }

    kvtest::TempDir dir_;
};

std::string Stars(size_t n)
{
    return std::string(n, '*');
}

} // namespace

TEST_F(JobHeader, DefaultJobGivesTheDocumentedLines)
{
    HeaderJob job;
    Written w = RunMain(job);
    ExpectHeader(w, DefaultMainLines(), "default job");
    EXPECT_EQ(w.text.find("secret"), std::string::npos) << "the URI's password reached the header";
}

// The host comment carries at most 63 characters of the host name, also for
// a name of 64 characters, the longest the system allows. Each case runs in a
// child process with a host name of its own (a UTS namespace of its own).
TEST_F(JobHeader, HostNameIsCutTo63Characters)
{
    struct Case {
        const char *name;
        std::string host;
        std::string line;
    };
    const std::string name63 = std::string(60, 'h') + "-63";
    const Case cases[] = {
        {"short name", "printhost", "@PJL COMMENT printhost"},
        {"63 characters", name63, "@PJL COMMENT " + name63},
        {"64 characters", name63 + "x", "@PJL COMMENT " + name63},
    };
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            if (unshare(CLONE_NEWUTS) != 0 || sethostname(c.host.c_str(), c.host.size()) != 0)
                _exit(77);
            HeaderJob job;
            Written w = RunMain(job);
            std::string line = w.lines.size() > 6 ? w.lines[6] : std::string("(no line 7)");
            ssize_t n = write(fds[1], line.data(), line.size());
            _exit(n == (ssize_t)line.size() ? 0 : 1);
        }
        close(fds[1]);
        std::string line;
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0)
            line.append(buf, (size_t)n);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no UTS namespace of its own for the test (needs CAP_SYS_ADMIN)";
        ASSERT_EQ(WEXITSTATUS(status), 0) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

TEST_F(JobHeader, SettingsFollowThePageHeaderAndTheCapabilities)
{
    for (const SettingCase &c : CommonSettingCases()) {
        HeaderJob job;
        c.setup(job);
        Written w = RunMain(job);
        std::vector<std::string> expected = Apply(DefaultMainLines(), c.edits);
        if (job.header.NumCopies == 3)
            expected = Apply(expected, {{"@PJL COMMENT Copies,1", {"@PJL COMMENT Copies,3"}}});
        ExpectHeader(w, expected, c.name);
    }
}

TEST_F(JobHeader, PrinterThinningTheTonerItselfGetsEconomodeOff)
{
    HeaderJob job;
    job.header.cupsInteger[0] = 1;
    job.feature[1] = CAP1_SW_TONERSAVE;
    ExpectHeader(RunMain(job), DefaultMainLines(), "filter saves toner");
}

TEST_F(JobHeader, CountBytesGrowsByExactlyTheBytesWritten)
{
    HeaderJob job;
    job.driverFeature = DF_TICKET_FILE;
    job.jsonFile = WriteTicket("{\"AUTHCODE\":\"12345\"}");
    Written w = RunMain(job, 12345);
    EXPECT_EQ(w.counted, (DWORD)w.printer.size());
    EXPECT_EQ(w.printer.size(), 43u + 512u + w.text.size());
}

TEST_F(JobHeader, AccountingPasswordIsMaskedInTheCaptureCopyOnly)
{
    HeaderJob job;
    job.accountName = "acct7";
    job.accountPwd = "pa55word";
    Written w = RunMain(job);
    std::vector<std::string> expected =
        Apply(DefaultMainLines(), {{"@PJL SET JOBNAME=\"alice:Quarterly report\"",
                                    {"@PJL SET JOBNAME=\"alice:Quarterly report\"", "@PJL SET USERNAME=\"acct7\"",
                                     "@PJL SET ACCTPASS=\"pa55word\""}}});
    ExpectHeader(w, expected, "accounting", {{"@PJL SET ACCTPASS=\"pa55word\"", {"@PJL SET ACCTPASS=\"********\""}}});
}

TEST_F(JobHeader, FixedTicketCodesFromTheSettingsFile)
{
    InstallTicketCodes();
    HeaderJob job;
    job.driverFeature = DF_TICKET_FIXED;
    Written w = RunMain(job);
    std::vector<std::string> expected = Apply(
        DefaultMainLines(), {{"@PJL COMMENT Copies,1",
                              {"@PJL COMMENT Copies,1", "@PJL SET FAUTHCODE=" + kTestAuthCode,
                               "@PJL SET ORDERNO=" + kTestOrderNo, "@PJL SET USERNAME=\"" + kTestAuthCode + "\"",
                               "@PJL SET ACCTPASS=\"" + kTestOrderNo + "\""}}});
    ExpectHeader(w, expected, "fixed ticket",
                 {{"@PJL SET FAUTHCODE=" + kTestAuthCode, {"@PJL SET FAUTHCODE=" + Stars(20)}},
                  {"@PJL SET ORDERNO=" + kTestOrderNo, {"@PJL SET ORDERNO=" + Stars(20)}},
                  {"@PJL SET USERNAME=\"" + kTestAuthCode + "\"", {"@PJL SET USERNAME=\"" + Stars(20) + "\""}},
                  {"@PJL SET ACCTPASS=\"" + kTestOrderNo + "\"", {"@PJL SET ACCTPASS=\"" + Stars(20) + "\""}}});
    std::string capture(w.capture.begin(), w.capture.end());
    EXPECT_EQ(capture.find(kTestAuthCode), std::string::npos);
    EXPECT_EQ(capture.find(kTestOrderNo), std::string::npos);
}

TEST_F(JobHeader, FixedTicketWithoutConfiguredCodesSendsNoCodes)
{
    HeaderJob job;
    job.driverFeature = DF_TICKET_FIXED;
    testing::internal::CaptureStderr();
    Written w = RunMain(job);
    std::string err = testing::internal::GetCapturedStderr();
    ExpectHeader(w, DefaultMainLines(), "fixed ticket, no codes");
    EXPECT_NE(err.find("ERROR:"), std::string::npos) << "the user is not told that the codes are missing";
}

TEST_F(JobHeader, TicketFileValuesAndDuplexDecision)
{
    struct Case {
        const char *name;
        std::string ticket; // empty: no ticket file at all
        cups_bool_t duplexBefore;
        std::vector<std::string> values; // FAUTHCODE, USERNAME, ACCTPASS, NOTIFYURL, CHECKAUTHCODEURL
        std::string duplexLine, duplexTypeLine;
        cups_bool_t duplexAfter;
        cups_bool_t tumbleAfter = CUPS_FALSE; // the raster says long edge
    };
    const Case cases[] = {
        {"full ticket",
         "{\"AUTHCODE\":\"12345\",\"USERNAME\":\"tk user\",\"ACCTPASS\":\"pw9\",\"duplex\":\"on\","
         "\"DUPLEXTYPE\":\"CALENDAR\",\"NOTIFYURL\":\"http://n/\r\nx\",\"CHECKAUTHCODEURL\":\"http://c/\"}",
         CUPS_FALSE,
         {"12345", "tk user", "pw9", "http://n/  x", "http://c/"},
         "@PJL SET DUPLEX=ON",
         "@PJL SET DUPLEXTYPE=CALENDAR",
         CUPS_TRUE,
         CUPS_TRUE},
        // Without a DUPLEX value the raster's duplex holds, for the line as
        // for the pages.
        {"ticket without DUPLEX", "{\"AUTHCODE\":\"12345\"}", CUPS_TRUE, {"12345", "", "", "", ""},
         "@PJL SET DUPLEX=ON", "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_TRUE},
        {"ticket says OFF", "{\"DUPLEX\":\"Off\"}", CUPS_TRUE, {"", "", "", "", ""}, "@PJL SET DUPLEX=OFF",
         "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_FALSE},
        // The other words for on and off, in any case: the printer is told
        // ON or OFF, and the job's duplex agrees with it.
        {"ticket says YES", "{\"DUPLEX\":\"YES\"}", CUPS_FALSE, {"", "", "", "", ""}, "@PJL SET DUPLEX=ON",
         "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_TRUE},
        {"ticket says true", "{\"DUPLEX\":\"true\"}", CUPS_FALSE, {"", "", "", "", ""}, "@PJL SET DUPLEX=ON",
         "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_TRUE},
        {"ticket says 1", "{\"DUPLEX\":\" 1 \"}", CUPS_FALSE, {"", "", "", "", ""}, "@PJL SET DUPLEX=ON",
         "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_TRUE},
        {"ticket says no", "{\"DUPLEX\":\"no\"}", CUPS_TRUE, {"", "", "", "", ""}, "@PJL SET DUPLEX=OFF",
         "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_FALSE},
        {"ticket says 0", "{\"DUPLEX\":\"0\"}", CUPS_TRUE, {"", "", "", "", ""}, "@PJL SET DUPLEX=OFF",
         "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_FALSE},
        // A word that is neither: the raster's duplex holds for the line and
        // for the pages.
        {"ticket says maybe, raster duplex", "{\"DUPLEX\":\"maybe\"}", CUPS_TRUE, {"", "", "", "", ""},
         "@PJL SET DUPLEX=ON", "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_TRUE},
        {"ticket says ONE, raster simplex", "{\"DUPLEX\":\"ONE\"}", CUPS_FALSE, {"", "", "", "", ""},
         "@PJL SET DUPLEX=OFF", "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_FALSE},
        {"ticket says booklet", "{\"DUPLEXTYPE\":\"booklet\"}", CUPS_TRUE, {"", "", "", "", ""},
         "@PJL SET DUPLEX=ON", "@PJL SET DUPLEXTYPE=booklet", CUPS_TRUE},
        {"duplex value that is not a string", "{\"DUPLEX\": true}", CUPS_TRUE, {"", "", "", "", ""},
         "@PJL SET DUPLEX=ON", "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_TRUE},
        {"unclosed ticket", "{\"AUTHCODE\":\"12345\",\"DUPLEX\":\"ON\"", CUPS_TRUE, {"", "", "", "", ""},
         "@PJL SET DUPLEX=ON", "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_TRUE},
        {"no ticket file", "", CUPS_FALSE, {"", "", "", "", ""}, "@PJL SET DUPLEX=OFF", "@PJL SET DUPLEXTYPE=BOOKLET",
         CUPS_FALSE},
        {"no ticket file, raster duplex", "", CUPS_TRUE, {"", "", "", "", ""}, "@PJL SET DUPLEX=ON",
         "@PJL SET DUPLEXTYPE=BOOKLET", CUPS_TRUE},
    };
    for (const Case &c : cases) {
        HeaderJob job;
        job.driverFeature = DF_TICKET_FILE;
        job.header.Duplex = c.duplexBefore;
        job.jsonFile = c.ticket.empty() ? dir_.File("missing_job1.txt") : WriteTicket(c.ticket);
        Written w = RunMain(job);
        const std::vector<std::string> &v = c.values;
        std::vector<std::string> expected = Apply(
            DefaultMainLines(),
            {{"@PJL COMMENT Copies,1",
              {"@PJL COMMENT Copies,1", "@PJL SET FAUTHCODE=\"" + v[0] + "\"", "@PJL SET USERNAME=\"" + v[1] + "\"",
               "@PJL SET ACCTPASS=\"" + v[2] + "\"", "@PJL SET NOTIFYURL=\"" + v[3] + "\"",
               "@PJL SET CHECKAUTHCODEURL=\"" + v[4] + "\""}},
             {"@PJL SET DUPLEX=OFF", {c.duplexLine}},
             {"@PJL SET DUPLEXTYPE=BOOKLET", {c.duplexTypeLine}}});
        ExpectHeader(w, expected, c.name,
                     {{"@PJL SET FAUTHCODE=\"" + v[0] + "\"", {"@PJL SET FAUTHCODE=\"" + Stars(v[0].size()) + "\""}},
                      {"@PJL SET ACCTPASS=\"" + v[2] + "\"", {"@PJL SET ACCTPASS=\"" + Stars(v[2].size()) + "\""}}});
        EXPECT_EQ(job.header.Duplex, c.duplexAfter) << c.name;
        EXPECT_EQ(job.header.Tumble, c.tumbleAfter) << c.name;
    }
}

TEST_F(JobHeader, BothTicketModesWriteAllTicketLinesInOrder)
{
    InstallTicketCodes();
    HeaderJob job;
    job.driverFeature = DF_TICKET_FIXED | DF_TICKET_FILE;
    job.jsonFile = WriteTicket("{\"AUTHCODE\":\"777\",\"ACCTPASS\":\"88\"}");
    Written w = RunMain(job);
    std::vector<std::string> expected = Apply(
        DefaultMainLines(),
        {{"@PJL COMMENT Copies,1",
          {"@PJL COMMENT Copies,1", "@PJL SET FAUTHCODE=" + kTestAuthCode, "@PJL SET ORDERNO=" + kTestOrderNo,
           "@PJL SET USERNAME=\"" + kTestAuthCode + "\"", "@PJL SET ACCTPASS=\"" + kTestOrderNo + "\"",
           "@PJL SET FAUTHCODE=\"777\"", "@PJL SET USERNAME=\"\"", "@PJL SET ACCTPASS=\"88\"",
           "@PJL SET NOTIFYURL=\"\"", "@PJL SET CHECKAUTHCODEURL=\"\""}}});
    ExpectHeader(w, expected, "both ticket modes",
                 {{"@PJL SET FAUTHCODE=" + kTestAuthCode, {"@PJL SET FAUTHCODE=" + Stars(20)}},
                  {"@PJL SET ORDERNO=" + kTestOrderNo, {"@PJL SET ORDERNO=" + Stars(20)}},
                  {"@PJL SET USERNAME=\"" + kTestAuthCode + "\"", {"@PJL SET USERNAME=\"" + Stars(20) + "\""}},
                  {"@PJL SET ACCTPASS=\"" + kTestOrderNo + "\"", {"@PJL SET ACCTPASS=\"" + Stars(20) + "\""}},
                  {"@PJL SET FAUTHCODE=\"777\"", {"@PJL SET FAUTHCODE=\"***\""}},
                  {"@PJL SET ACCTPASS=\"88\"", {"@PJL SET ACCTPASS=\"**\""}}});
}

TEST_F(JobHeader, SecretsNeverReachTheLog)
{
    InstallTicketCodes();
    HeaderJob job;
    job.driverFeature = DF_TICKET_FIXED | DF_TICKET_FILE;
    job.jsonFile = WriteTicket("{\"AUTHCODE\":\"TicketCode991\",\"ACCTPASS\":\"TicketPass992\"}");
    job.accountPwd = "AccountPass993";
    // The log goes to the log file when its folder is usable, else to
    // standard error: look at whichever receives it.
    const char *logFile = "/tmp/cups/printer.log";
    bool toFile = access("/tmp/cups", R_OK | W_OK) == 0;
    struct stat before = {};
    if (toFile)
        stat(logFile, &before);
    testing::internal::CaptureStderr();
    RunMain(job);
    std::string log = testing::internal::GetCapturedStderr();
    if (toFile) {
        std::ifstream in(logFile, std::ios::binary);
        in.seekg(before.st_size);
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(log.find("PJL_WriteStartJobCmd"), std::string::npos) << "no log seen at all";
    for (const std::string &secret :
         {kTestAuthCode, kTestOrderNo, std::string("TicketCode991"), std::string("TicketPass992"),
          std::string("AccountPass993"), std::string("secret")})
        EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret;
}

// Every line of `w` must be the expected line, or for the lines that carry
// `cutTexts` a shorter form of it; returns the lines' lengths checked.
void ExpectAllLinesPresent(const Written &w, const std::vector<std::string> &expected, size_t headerMax,
                           size_t lineMax, const std::string &name)
{
    ASSERT_EQ(w.lines.size(), expected.size()) << name << ": a line was lost";
    EXPECT_LE(w.text.size(), headerMax - 1) << name;
    EXPECT_EQ(w.lines.back(), kLast) << name;
    EXPECT_EQ(w.counted, (DWORD)w.printer.size()) << name;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_LE(w.lines[i].size() + 2, lineMax - 1) << name << ": line " << i << " longer than its buffer";
        const std::string &e = expected[i];
        if (e == kJobNameLine || e == kDateLine || e == kTimeLine)
            continue;
        // Expected lines of long texts are given up to the first cut character.
        if (e.size() > 2 && e.compare(e.size() - 2, 2, "..") == 0) {
            std::string head = e.substr(0, e.size() - 2);
            EXPECT_EQ(w.lines[i].compare(0, head.size(), head), 0) << name << ": " << w.lines[i].substr(0, 80);
        } else {
            EXPECT_EQ(w.lines[i], e) << name << ": line " << i;
        }
    }
}

TEST_F(JobHeader, TitleOfSeveralKilobytesIsCutAndEveryLineStays)
{
    InstallTicketCodes();
    HeaderJob job;
    job.title = std::string(5000, 'T');
    job.user = std::string(3000, 'U');
    job.accountName = "acct7";
    job.accountPwd = "pa55word";
    job.driverFeature = DF_TICKET_FIXED | DF_TICKET_FILE;
    job.jsonFile = WriteTicket("{\"AUTHCODE\":\"12345\",\"NOTIFYURL\":\"" + std::string(127, 'n') + "\"}");
    Written w = RunMain(job);
    std::vector<std::string> expected = Apply(
        DefaultMainLines(),
        {{"@PJL COMMENT Quarterly report", {"@PJL COMMENT TTTT.."}},
         {"@PJL COMMENT alice", {"@PJL COMMENT UUUU.."}},
         {"@PJL COMMENT Copies,1",
          {"@PJL COMMENT Copies,1", "@PJL SET FAUTHCODE=" + kTestAuthCode, "@PJL SET ORDERNO=" + kTestOrderNo,
           "@PJL SET USERNAME=\"" + kTestAuthCode + "\"", "@PJL SET ACCTPASS=\"" + kTestOrderNo + "\"",
           "@PJL SET FAUTHCODE=\"12345\"", "@PJL SET USERNAME=\"\"", "@PJL SET ACCTPASS=\"\"",
           "@PJL SET NOTIFYURL=\"" + std::string(127, 'n') + "\"", "@PJL SET CHECKAUTHCODEURL=\"\""}},
         {"@PJL SET JOBNAME=\"alice:Quarterly report\"",
          {"@PJL SET JOBNAME=\"UUUU..", "@PJL SET USERNAME=\"acct7\"", "@PJL SET ACCTPASS=\"pa55word\""}}});
    ExpectAllLinesPresent(w, expected, 2048, 2048, "long title");
    // The cut texts are still well formed: the job name keeps its quotes and
    // its separator, made only of what the texts held.
    bool found = false;
    for (const std::string &line : w.lines) {
        if (line.rfind("@PJL SET JOBNAME=", 0) == 0) {
            found = true;
            size_t colon = line.find(':');
            ASSERT_NE(colon, std::string::npos) << line.substr(0, 60);
            std::string user = line.substr(18, colon - 18);
            std::string title = line.substr(colon + 1, line.size() - colon - 2);
            EXPECT_EQ(line.back(), '"');
            EXPECT_FALSE(user.empty());
            EXPECT_FALSE(title.empty());
            EXPECT_EQ(user, std::string(user.size(), 'U'));
            EXPECT_EQ(title, std::string(title.size(), 'T'));
        }
    }
    EXPECT_TRUE(found);
    // The header uses its buffer: the cut title is not needlessly short.
    EXPECT_GT(w.text.size(), 2000u);
}

TEST_F(JobHeader, CutTextsEndOnWholeCharacters)
{
    HeaderJob job;
    job.title = "";
    for (int i = 0; i < 3000; ++i)
        job.title += "\xc3\xa9"; // two bytes each
    Written w = RunMain(job);
    ASSERT_GT(w.lines.size(), 4u);
    const std::string &titleLine = w.lines[4];
    ASSERT_EQ(titleLine.rfind("@PJL COMMENT ", 0), 0u);
    std::string value = titleLine.substr(13);
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(value.size() % 2, 0u) << "cut inside a character";
    for (size_t i = 0; i + 1 < value.size(); i += 2)
        ASSERT_EQ(value.substr(i, 2), "\xc3\xa9") << "at byte " << i;
}

TEST_F(JobHeader, VariantDefaultJob)
{
    HeaderJob job;
    Written w = RunVariant(job);
    ExpectHeader(w, DefaultVariantLines(), "variant default job");
}

TEST_F(JobHeader, VariantSettingsMatchTheMainHeader)
{
    for (const SettingCase &c : CommonSettingCases()) {
        HeaderJob job;
        c.setup(job);
        job.copies = std::to_string(job.header.NumCopies);
        Written w = RunVariant(job);
        std::vector<std::string> expected = Apply(DefaultVariantLines(), c.edits);
        if (job.header.NumCopies == 3)
            expected = Apply(expected, {{"@PJL COMMENT Copies,1", {"@PJL COMMENT Copies,3"}}});
        ExpectHeader(w, expected, std::string("variant: ") + c.name);
    }
}

TEST_F(JobHeader, VariantDifferences)
{
    struct Case {
        const char *name;
        std::function<void(HeaderJob &)> setup;
        std::vector<Edit> edits;
    };
    const Case cases[] = {
        {"copies text and collation",
         [](HeaderJob &j) { j.copies = "2"; j.header.NumCopies = 2; j.header.Collate = CUPS_TRUE; },
         {{"@PJL COMMENT Copies,1", {"@PJL COMMENT Copies,2"}}}},
        {"copies text as CUPS passed it", [](HeaderJob &j) { j.copies = "02\n"; },
         {{"@PJL COMMENT Copies,1", {"@PJL COMMENT Copies,02 "}}}},
        {"toner save on a printer that thins the toner itself",
         [](HeaderJob &j) { j.header.cupsInteger[0] = 1; j.feature[1] = CAP1_SW_TONERSAVE; },
         {{"@PJL SET ECONOMODE=OFF", {"@PJL SET ECONOMODE=ON"}}}},
        {"empty location", [](HeaderJob &j) { j.location = ""; },
         {{"@PJL COMMENT Room 4", {"@PJL COMMENT "}}}},
        {"location with a line break", [](HeaderJob &j) { j.location = "Floor 2\r\nEast"; },
         {{"@PJL COMMENT Room 4", {"@PJL COMMENT Floor 2  East"}}}},
        {"ticket bits are ignored",
         [](HeaderJob &j) {
             j.driverFeature = DF_TREDIX | DF_TICKET_FILE | DF_TICKET_FIXED;
             j.header.Duplex = CUPS_TRUE;
         },
         {{"@PJL SET DUPLEX=OFF", {"@PJL SET DUPLEX=ON"}}}},
    };
    for (const Case &c : cases) {
        memset(&gHeaderConfig.settings, 0, sizeof(gHeaderConfig.settings));
        InstallTicketCodes();
        HeaderJob job;
        c.setup(job);
        cups_bool_t duplexBefore = job.header.Duplex;
        Written w = RunVariant(job);
        ExpectHeader(w, Apply(DefaultVariantLines(), c.edits), c.name);
        EXPECT_EQ(job.header.Duplex, duplexBefore) << c.name << ": the variant never rewrites the page header";
    }
}

TEST_F(JobHeader, VariantMasksTheAccountPassword)
{
    HeaderJob job;
    job.accountName = "acct7";
    job.accountPwd = "pa55word";
    Written w = RunVariant(job);
    std::vector<std::string> expected =
        Apply(DefaultVariantLines(), {{"@PJL SET JOBNAME=\"alice:Quarterly report\"",
                                       {"@PJL SET JOBNAME=\"alice:Quarterly report\"", "@PJL SET USERNAME=\"acct7\"",
                                        "@PJL SET ACCTPASS=\"pa55word\""}}});
    ExpectHeader(w, expected, "variant accounting",
                 {{"@PJL SET ACCTPASS=\"pa55word\"", {"@PJL SET ACCTPASS=\"********\""}}});
}

TEST_F(JobHeader, VariantWithLongTextsStaysInItsSmallerBuffers)
{
    HeaderJob job;
    job.title = std::string(5000, 'T');
    job.location = std::string(1000, 'L');
    job.uri = "ipp://" + std::string(1000, 'h') + "/p";
    job.accountName = "acct7";
    job.accountPwd = "pa55word";
    job.feature[1] = CAP1_SSL;
    job.feature[0] = CAP0_IMPR;
    Written w = RunVariant(job);
    std::vector<std::string> expected = Apply(
        DefaultVariantLines(),
        {{"@PJL COMMENT Quarterly report", {"@PJL COMMENT TTTT.."}},
         {"@PJL COMMENT ipp://printhost:631/printers/office", {"@PJL COMMENT ipp://hh.."}},
         {"@PJL COMMENT Room 4", {"@PJL COMMENT LL.."}},
         {"@PJL SET JOBNAME=\"alice:Quarterly report\"",
          {"@PJL SET JOBNAME=\"alice:TT..", "@PJL SET USERNAME=\"acct7\"", "@PJL SET ACCTPASS=\"pa55word\""}},
         {"@PJL SET BITSPERPIXEL=1", {"@PJL SET BITSPERPIXEL=1", "@PJL SET ENCRYPTION = SSL"}},
         {"@PJL SET MARGINS=NORMAL", {"@PJL SET MARGINS=NORMAL", "@PJL SET IMPR=1"}}});
    ExpectAllLinesPresent(w, expected, 1024, 256, "variant, long texts");
}

// The driver under a real CUPS scheduler: a private cupsd with queues made by
// lpadmin from the shipped PPDs, jobs printed with lp and options, the PDF
// rendered by CUPS's own filter chain, the filter run by the scheduler as
// user lp, and the job stream captured through a file: device URI.
#include <gtest/gtest.h>

#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cupsd_fixture.h"
#include "driver_checks.h"
#include "external_tools.h"
#include "test_support.h"
#include "printer_features.h"

using namespace kvtest;

namespace {

const std::string kA4Ppd = std::string(KV_PPD_BUILD_DIR) + "/kestrel-kv-m600.ppd";
const std::string kA3Ppd = std::string(KV_PPD_BUILD_DIR) + "/kestrel-kv-t3200.ppd";
constexpr int kJobWaitSeconds = 240;

// Queue names of this run: the filter keys its capability cache file in /tmp
// by the queue name, so names must not meet those of another run.
std::string Queue(const std::string &what)
{
    return "kv-" + what + "-" + std::to_string(getpid());
}

class Scheduler : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        skip_ = PrivateCupsd::Unavailable();
        if (!skip_.empty())
            return;
        files_ = new TempDir();
        // The settings file as an installation has it: readable by root and
        // the group lp, which the scheduler runs the filter as.
        settings_ = files_->File("settings.conf");
        WriteFileText(settings_, ReadFileText(std::string(KV_SOURCE_DIR) + "/config/settings.conf"));
        struct group *lp = getgrnam("lp");
        if (lp && chown(settings_.c_str(), 0, lp->gr_gid) == 0)
            chmod(settings_.c_str(), 0640);
        else
            chmod(settings_.c_str(), 0644);

        pdf_ = files_->File("sample.pdf");
        CommandResult r = RunCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                      "-sOutputFile=" + pdf_, std::string(KV_SOURCE_DIR) + "/samples/sample.ps"});
        if (r.exitCode != 0) {
            setupError_ = "ghostscript could not make the sample PDF: " + r.err;
            return;
        }

        // The scheduler runs the filter as lp, which cannot reach the build
        // in a private home: it runs a copy in the test's folder.
        SharedFilter shared;
        std::string why;
        if (!ShareFilterWithOtherUsers(files_->File("share"), files_->File("share"), &shared, &why)) {
            setupError_ = why;
            return;
        }
        cupsd_ = new PrivateCupsd();
        std::map<std::string, std::string> env = shared.env;
        env["RASTERTOPWG2_SETTINGS"] = settings_;
        if (!cupsd_->Start({{"rastertopwg2", shared.program}}, env, &why))
            skip_ = "the private scheduler cannot start here: " + why;
    }
    static void TearDownTestSuite()
    {
        delete cupsd_;
        cupsd_ = nullptr;
        delete files_;
        files_ = nullptr;
    }
    void SetUp() override
    {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        if (!setupError_.empty())
            GTEST_FAIL() << setupError_;
    }

    // Prints the sample on a new queue made from `ppd` and returns the
    // decoded job stream; fails the test when the job does not complete.
    // `queueOptions` are set on the queue with lpadmin -o, as an
    // administrator sets the queue's defaults and installable options.
    KvgdiStream PrintSample(const std::string &queue, const std::string &ppd, const std::vector<std::string> &lpArgs,
                            std::string *outputFile, const std::vector<std::string> &queueOptions = {})
    {
        *outputFile = cupsd_->File("out/" + queue + ".prn");
        std::string why;
        EXPECT_TRUE(cupsd_->AddQueue(queue, ppd, *outputFile, &why)) << why;
        for (const std::string &option : queueOptions) {
            CommandResult r = cupsd_->Client({"lpadmin", "-p", queue, "-o", option});
            EXPECT_EQ(r.exitCode, 0) << option << ": " << r.out << r.err;
        }
        const int id = cupsd_->Print(queue, pdf_, lpArgs, &why);
        EXPECT_GT(id, 0) << why;
        if (id <= 0)
            return KvgdiStream();
        CupsdJob job = cupsd_->WaitForJob(queue, id, kJobWaitSeconds);
        EXPECT_EQ(job.stateName, "completed") << cupsd_->ErrorLogTail();
        return DecodeJob(ReadFileBytes(*outputFile));
    }

    static PrivateCupsd *cupsd_;
    static TempDir *files_;
    static std::string settings_, pdf_, skip_, setupError_;
};
PrivateCupsd *Scheduler::cupsd_ = nullptr;
TempDir *Scheduler::files_ = nullptr;
std::string Scheduler::settings_, Scheduler::pdf_, Scheduler::skip_, Scheduler::setupError_;

// Two pages, long-edge duplex, two collated copies, toner saving and density
// 6 on the A4 model: one duplex sheet per copy, back side first, the second
// copy replayed by the filter itself, and a job header that says so.
TEST_F(Scheduler, DuplexCollatedCopiesWithTonerSaveAndDensity)
{
    std::string output;
    const std::string queue = Queue("a4");
    KvgdiStream job = PrintSample(queue, kA4Ppd,
                                  {"-o", "sides=two-sided-long-edge", "-n", "2", "-o", "collate=true", "-o",
                                   "TonerSave=True", "-o", "Density=6", "-o", "page-ranges=1-2"},
                                  &output);
    ASSERT_TRUE(job.bOk) << job.error << " at " << job.errorOffset;
    EXPECT_TRUE(job.bHasTrailer);
    EXPECT_FALSE(job.bCancelled);

    EXPECT_EQ(HeaderValue(job, "DUPLEX"), "ON");
    EXPECT_EQ(HeaderValue(job, "DUPLEXTYPE"), "BOOKLET");
    EXPECT_EQ(HeaderValue(job, "DENSITY"), "6");
    EXPECT_EQ(HeaderValue(job, "ECONOMODE"), "ON");
    EXPECT_EQ(HeaderValue(job, "AUTOSELECT"), "ON");
    EXPECT_EQ(HeaderValue(job, "RESOLUTION"), "600");
    // The filter makes the collated copies: the printer is asked for one.
    EXPECT_EQ(HeaderValue(job, "COPIES"), "1");
    EXPECT_TRUE(HasHeaderLine(job, "@PJL COMMENT Copies,2"));
    // The filter found its queue at the scheduler: the device URI and the
    // queue name are in the header.
    EXPECT_TRUE(HasHeaderLine(job, "@PJL COMMENT file://" + output));
    EXPECT_TRUE(HasHeaderLine(job, "@PJL COMMENT " + queue));

    // Copy 1: back side (page 2), front side (page 1); copy 2 the same.
    ASSERT_EQ(job.pages.size(), 4u);
    for (const KvgdiPage &page : job.pages) {
        EXPECT_EQ(page.header.page_width, PrintableAligned(595, 600));
        EXPECT_EQ(page.header.page_height, PrintableAligned(842, 600));
        EXPECT_EQ(page.header.paper_type, 2);
        EXPECT_TRUE(page.bSizeFits) << page.sizeNote;
        EXPECT_EQ(page.header.MediaType, 8) << "plain paper";
        EXPECT_EQ(page.header.MediaPosition, 0) << "automatic tray";
        EXPECT_EQ(page.header.CompMethod, 1);
    }
    EXPECT_GT(job.pages[1].header.blackDots, job.pages[0].header.blackDots) << "page 1 carries the picture";
    EXPECT_EQ(job.pages[2].header.blackDots, job.pages[0].header.blackDots);
    EXPECT_EQ(job.pages[3].header.blackDots, job.pages[1].header.blackDots);
    EXPECT_TRUE(job.pages[2].bitmap == job.pages[0].bitmap);
    EXPECT_TRUE(job.pages[3].bitmap == job.pages[1].bitmap);
}

// Three uncollated copies of one A4 page on the A3 model, thick paper from
// tray 1: the printer makes the copies, the page goes turned (A4 lies
// sideways on an A3 engine), second controller generation.
TEST_F(Scheduler, UncollatedCopiesMediaAndTrayOnTheA3Model)
{
    std::string output;
    KvgdiStream job = PrintSample(Queue("a3"), kA3Ppd,
                                  {"-n", "3", "-o", "MediaType=Thick", "-o", "InputSlot=Tray1", "-o", "page-ranges=2"},
                                  &output);
    ASSERT_TRUE(job.bOk) << job.error << " at " << job.errorOffset;
    EXPECT_TRUE(job.bHasTrailer);
    EXPECT_EQ(HeaderValue(job, "COPIES"), "3");
    EXPECT_TRUE(HasHeaderLine(job, "@PJL COMMENT Copies,3"));
    EXPECT_TRUE(HasHeaderLine(job, "@PJL COMMENT JBIG,00,64"));
    EXPECT_TRUE(HasHeaderLine(job, "@PJL SET IMPR=1"));
    EXPECT_EQ(HeaderValue(job, "DUPLEX"), "OFF");
    EXPECT_EQ(HeaderValue(job, "AUTOSELECT"), "OFF");
    EXPECT_EQ(HeaderValue(job, "ECONOMODE"), "OFF");
    EXPECT_EQ(HeaderValue(job, "DENSITY"), "3");

    ASSERT_EQ(job.pages.size(), 1u);
    const KvgdiPage &page = job.pages[0];
    EXPECT_EQ(page.header.paper_type, 2 + 128) << "A4, turned";
    EXPECT_TRUE(page.bSizeFits) << page.sizeNote;
    EXPECT_EQ(page.header.page_width, PrintableAligned(842, 600));
    EXPECT_EQ(page.header.page_height, PrintableAligned(595, 600));
    EXPECT_EQ(page.header.MediaType, 17) << "thick paper";
    EXPECT_EQ(page.header.MediaPosition, 1);
    EXPECT_EQ(page.header.CompMethod, 2);
    EXPECT_GT(page.header.blackDots, 0u);
}

// A printer that takes encrypted pages only: the filter, run by the
// scheduler as user lp, reads the page key from the settings file named by
// the scheduler's environment (without the key it would cancel the job), and
// the pages decrypt with that key.
TEST_F(Scheduler, EncryptedPagesWithTheKeyOfTheSettingsFile)
{
    const std::string queue = Queue("ssl");
    ScopedCapabilityFile caps(queue, 0, CAP1_SSL);
    std::string output;
    KvgdiStream job = PrintSample(queue, kA4Ppd, {"-o", "page-ranges=3"}, &output);
    ASSERT_TRUE(job.bOk) << job.error << " at " << job.errorOffset;
    EXPECT_TRUE(job.bEncryption);
    EXPECT_TRUE(HasHeaderLine(job, "@PJL SET ENCRYPTION = SSL"));
    EXPECT_FALSE(job.bCancelled);
    ASSERT_EQ(job.pages.size(), 1u);
    const KvgdiPage &page = job.pages[0];
    EXPECT_TRUE(page.bEncrypted);
    EXPECT_EQ(page.lines, PrintableAligned(842, 600));
    EXPECT_EQ(page.bitWidth, PrintableAligned(595, 600));
    // The almost blank page: a line of text and the footer.
    EXPECT_GT(page.blackDotsCounted, 0u);
    EXPECT_EQ(page.blackDotsCounted, page.header.blackDots);
}

// What phones, desktops and shared queues send for a black-and-red printer:
// print-color-mode=color prints the black and the red plane, monochrome the
// black plane only, on a queue whose default is either.
TEST_F(Scheduler, PrintColorModeChoosesBlackAndRedOnTheA3Model)
{
    struct Case {
        const char *name;
        std::vector<std::string> lpArgs, queueOptions;
        bool blackAndRed;
    };
    const Case cases[] = {
        {"color", {"-o", "print-color-mode=color"}, {}, true},
        {"monochrome on a black-and-red queue", {"-o", "print-color-mode=monochrome"}, {"ColorModel=RedBlack"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lpArgs = c.lpArgs;
        lpArgs.insert(lpArgs.end(), {"-o", "page-ranges=1"});
        std::string output;
        KvgdiStream job = PrintSample(Queue(c.blackAndRed ? "color" : "mono"), kA3Ppd, lpArgs, &output, c.queueOptions);
        ASSERT_TRUE(job.bOk) << job.error << " at " << job.errorOffset;
        ASSERT_EQ(job.pages.size(), 1u);
        ExpectSampleA4OnTheA3Engine(job.pages[0], c.blackAndRed);
    }
}

// The administrator states that the printer prints 1200 dpi (no status
// monitor to ask it): a 1200-dpi job then goes out at 1200 dpi.
TEST_F(Scheduler, InstallableOptionSetWithLpadminGivesA1200DpiStream)
{
    std::string output;
    KvgdiStream job = PrintSample(Queue("r1200"), kA4Ppd, {"-o", "Resolution=1200dpi", "-o", "page-ranges=3"}, &output,
                                  {"Engine1200dpi=True"});
    ASSERT_TRUE(job.bOk) << job.error << " at " << job.errorOffset;
    EXPECT_EQ(HeaderValue(job, "RESOLUTION"), "1200");
    ASSERT_EQ(job.pages.size(), 1u);
    EXPECT_EQ(job.pages[0].header.page_width, PrintableAligned(595, 1200));
    EXPECT_EQ(job.pages[0].header.page_height, PrintableAligned(842, 1200));
    EXPECT_TRUE(job.pages[0].bSizeFits) << job.pages[0].sizeNote;
}

// The scheduler's page log: the job's total of printed pages, counted from
// the filter's page lines, so that accounting and quotas count what was
// printed. Two pages, three uncollated copies (the printer makes them): 6;
// two pages, duplex, two collated copies (the filter sends both sets): 4.
TEST_F(Scheduler, PageLogCountsWhatThePrinterPrints)
{
    struct Case {
        const char *what;
        std::vector<std::string> lpArgs;
        const char *total;
    };
    const Case cases[] = {
        {"uncollated", {"-n", "3", "-o", "page-ranges=1-2"}, "total 6"},
        {"duplex collated",
         {"-n", "2", "-o", "collate=true", "-o", "sides=two-sided-long-edge", "-o", "page-ranges=1-2"},
         "total 4"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string queue = Queue("log" + std::to_string(++n));
        const std::string output = cupsd_->File("out/" + queue + ".prn");
        std::string why;
        ASSERT_TRUE(cupsd_->AddQueue(queue, kA4Ppd, output, &why)) << why;
        const int id = cupsd_->Print(queue, pdf_, c.lpArgs, &why);
        ASSERT_GT(id, 0) << why;
        CupsdJob job = cupsd_->WaitForJob(queue, id, kJobWaitSeconds);
        ASSERT_EQ(job.stateName, "completed") << cupsd_->ErrorLogTail();
        // "queue user id [date time zone] total N ..."
        std::vector<std::string> entries;
        const std::string log = ReadFileText(cupsd_->File("log/page_log"));
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream in(line);
            std::string printer, user, jobId;
            in >> printer >> user >> jobId;
            if (printer != queue || jobId != std::to_string(id))
                continue;
            const size_t close = line.find("] ");
            ASSERT_NE(close, std::string::npos) << line;
            std::istringstream rest(line.substr(close + 2));
            std::string word, count;
            rest >> word >> count;
            entries.push_back(word + " " + count);
        }
        EXPECT_EQ(entries, std::vector<std::string>{c.total}) << log;
    }
}

} // namespace

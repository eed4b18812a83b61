// Eight jobs of eight users at once, on one queue name and on two, sharing
// one /tmp as jobs on a print server do: each job's printer stream holds its
// own pages and no other's, each capture copy is its own job's stream, the
// shared capability cache is only read, and no job leaves a file behind.
// Root only: the filters run as other users.
#include "driver_checks.h"
#include "job_control.h"
#include "kv_types.h"
#include "printer_features.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kvtest;

namespace {

constexpr unsigned kJobs = 8;
constexpr unsigned kPx = 1200; // 144 x 144 points at 600 dpi
constexpr unsigned kBoxAt = 300;

// Job j's pages carry a black box whose width tells the job and whose height
// tells the page: no two pages of the test look alike.
unsigned BoxWidth(unsigned job) { return 64 + 32 * job; }
unsigned BoxHeight(unsigned page) { return 64 + 48 * page; }
unsigned PageCount(unsigned job) { return 1 + job % 4; }
bool Duplex(unsigned job) { return job % 2 == 1; }

RasterPage BoxPage(unsigned job, unsigned page)
{
    RasterPage p = MakeUniformPage(MakeHeader(kPx, kPx, 8, 600, 144, 144), 0xFF);
    SetHeaderNumber(p.header.Duplex, Duplex(job) ? 1 : 0);
    for (unsigned y = kBoxAt; y < kBoxAt + BoxHeight(page); ++y)
        memset(&p.pixels[(size_t)y * kPx + kBoxAt], 0, BoxWidth(job));
    return p;
}

// Width and height of the smallest rectangle holding every black pixel of a
// decoded page; 0 x 0 for a blank one.
std::pair<unsigned, unsigned> InkBox(const KvgdiPage &page)
{
    unsigned x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
    for (unsigned y = 0; y < page.lines; ++y) {
        const BYTE *line = &page.bitmap[(size_t)y * page.bytesPerLine];
        for (unsigned x = 0; x < page.bytesPerLine * 8; ++x) {
            if (line[x / 8] & (0x80 >> (x % 8))) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x + 1);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y + 1);
            }
        }
    }
    if (x1 == 0)
        return {0, 0};
    return {x1 - x0, y1 - y0};
}

// Which job and page a decoded page shows: (job, page), or (-1, -1) for a
// blank side, or (-2, -2) when it matches no page of the test.
std::pair<int, int> Identify(const KvgdiPage &page)
{
    auto box = InkBox(page);
    if (box.first == 0)
        return {-1, -1};
    for (unsigned j = 0; j < kJobs; ++j) {
        for (unsigned p = 0; p < 4; ++p) {
            if (box.first + 2 >= BoxWidth(j) && box.first <= BoxWidth(j) + 2 && box.second + 2 >= BoxHeight(p) &&
                box.second <= BoxHeight(p) + 2)
                return {(int)j, (int)p};
        }
    }
    return {-2, -2};
}

TEST(ConcurrentJobs, EightUsersAtOnceEachGetTheirOwnPages)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "running the filter as other users needs root";
    if (ProjectUnderTmp())
        GTEST_SKIP() << "the checkout lies under /tmp, which the private /tmp of these runs hides; run them from a checkout elsewhere";
    for (bool twoQueues : {false, true}) {
        const std::string what = twoQueues ? "two queues" : "one queue";
        PrivateTmp box;
        TempDir dir;
        // The users cannot reach the build in a private home: they run a
        // copy of the filter in the private /opt, which lies outside /tmp.
        SharedFilter shared;
        std::string why;
        ASSERT_TRUE(ShareFilterWithOtherUsers(box.Out("/opt/kvshare"), "/opt/kvshare", &shared, &why)) << why;
        WriteFileText(box.Out("/tmp/printer.ppd"), MakePpdText({"*DriverFeature: \"0\""}));
        chmod(box.Out("/tmp/printer.ppd").c_str(), 0644);
        ASSERT_EQ(mkdir(box.Out("/tmp/saveprn").c_str(), 0777), 0);
        ASSERT_EQ(chmod(box.Out("/tmp/saveprn").c_str(), 01777), 0);
        // The queues' capability caches, as a job that asked the printer left
        // them: every job reads one, none may change it.
        std::vector<uint8_t> cap(sizeof(PrinterCapability), 0);
        cap[0] = CAP0_JBIG;
        for (const char *q : {"kvconcA", "kvconcB"}) {
            WriteFileBytes(box.Out(std::string("/tmp/") + q + ".dat"), cap);
            chmod(box.Out(std::string("/tmp/") + q + ".dat").c_str(), 0644);
        }

        std::vector<RunOptions> runs(kJobs);
        for (unsigned j = 0; j < kJobs; ++j) {
            std::vector<RasterPage> pages;
            for (unsigned p = 0; p < PageCount(j); ++p)
                pages.push_back(BoxPage(j, p));
            const std::string raster = dir.File("job" + std::to_string(j) + ".ras");
            ASSERT_TRUE(WriteRaster(raster, pages));
            RunOptions &o = runs[j];
            const std::string queue = twoQueues && j % 2 ? "kvconcB" : "kvconcA";
            o.args = FilterArgs(queue, std::to_string(1001 + j), "", "1", "job " + std::to_string(j),
                                "user" + std::to_string(j));
            o.stdinPath = raster;
            o.program = shared.program;
            o.env = shared.env;
            o.env["PPD"] = "/tmp/printer.ppd";
            o.uid = (int)(20001 + j);
            o.gid = (int)(20001 + j);
            o.timeoutSeconds = 300;
            box.Use(&o);
        }
        std::vector<RunResult> results(kJobs);
        std::vector<std::thread> threads;
        for (unsigned j = 0; j < kJobs; ++j)
            threads.emplace_back([&, j] { results[j] = RunFilter(runs[j]); });
        for (std::thread &t : threads)
            t.join();

        for (unsigned j = 0; j < kJobs; ++j) {
            const std::string job = what + ", job " + std::to_string(j);
            const RunResult &r = results[j];
            ASSERT_EQ(r.exitCode, 0) << job << "\n" << r.err.substr(0, 3000);
            EXPECT_EQ(CountOccurrences(r.err, "ERROR:"), 0u) << job;
            KvgdiStream s = DecodeJob(r.out);
            ASSERT_TRUE(s.bOk) << job << ": " << s.error;
            EXPECT_FALSE(s.bCancelled) << job;
            // Its own pages, each once, and nothing else; a duplex job's odd
            // last page gets a blank back side.
            std::multiset<std::pair<int, int>> got, want;
            for (const KvgdiPage &page : s.pages)
                got.insert(Identify(page));
            for (unsigned p = 0; p < PageCount(j); ++p)
                want.insert({(int)j, (int)p});
            if (Duplex(j) && PageCount(j) % 2)
                want.insert({-1, -1});
            EXPECT_EQ(got, want) << job;
            // The capture copy is this job's stream, made by this job's user.
            const std::string capture = box.Out("/tmp/saveprn/job" + std::to_string(1001 + j) + ".prn");
            EXPECT_EQ(ReadFileBytes(capture).size(), r.out.size()) << job;
            struct stat st;
            ASSERT_EQ(stat(capture.c_str(), &st), 0) << job;
            EXPECT_EQ(st.st_uid, 20001 + j) << job;
        }
        // Nothing is left in /tmp but what the test put there and the captures.
        EXPECT_EQ(box.Entries("/tmp"),
                  (std::vector<std::string>{"kvconcA.dat", "kvconcB.dat", "printer.ppd", "saveprn"}))
            << what;
        EXPECT_EQ(box.Entries("/tmp/saveprn").size(), kJobs) << what;
        for (const char *q : {"kvconcA", "kvconcB"})
            EXPECT_EQ(ReadFileBytes(box.Out(std::string("/tmp/") + q + ".dat")), cap) << what;
    }
}

} // namespace

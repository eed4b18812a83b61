// The accounting prompt run in-process against the stand-in library: what is
// asked, what is taken from the answers, and when the wait ends.
#include "status_monitor.h"
#include "status_monitor_library.h"
#include "standin_support.h"
#include "test_support.h"
#include "accounting_prompt.h"
#include "printer_features.h"
#include "cancel_flag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kvtest;

namespace {

const char kQueue[] = "Q";

// Appends whole pieces until the length is reached and then cuts the surplus: "Pw" to 35 takes 18
// pieces, 36 characters, and loses the last one. The piece must not be empty, or the loop would
// not end.
std::string Repeat(const std::string &piece, size_t length)
{
    std::string s;
    while (s.size() < length)
        s += piece;
    return s.substr(0, length);
}

class AccountingPromptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion here keeps the test body from running, but GoogleTest still
        // calls TearDown, which therefore has to work with no library loaded.
        std::string why = StandinSkipReason();
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(FileExists(StandinBuildPath("full"))) << "stand-in not built: " << StandinBuildPath("full");
        gCancelJob = 0;
        scenario_ = dir_.File("scenario.txt");
        trace_ = dir_.File("trace.txt");
        memset(accid_, 0, sizeof(accid_));
        memset(accpw_, 0, sizeof(accpw_));
    }

    void TearDown() override
    {
        // Members are destroyed only after TearDown, so the library is unloaded while its
        // installation still exists.
        UnloadStatusMonitor();
        unsetenv("KV_PRNCTL_SCENARIO");
        gCancelJob = 0;
    }

    // A fresh stand-in listing the queue, with the given answers.
    void Load(std::vector<std::string> lines)
    {
        UnloadStatusMonitor();
        // The old installation goes before the new one is built; assigning alone would construct
        // the second while the first still existed.
        install_.reset();
        install_ = std::make_unique<InstalledStandin>("full");
        ASSERT_TRUE(install_->ok()) << install_->error();
        // The common lines go in front, so the case's own lines follow them in the scenario.
        lines.insert(lines.begin(), {"trace=" + trace_, "printer=Q|usb://q"});
        // Tests that load several times count and index trace lines, so calls of an earlier case
        // must not remain.
        unlink(trace_.c_str());
        WriteScenario(scenario_, lines);
        memset(printers_, 0, sizeof(printers_));
        int number = 0;
        // Starts at -1, so the 0 expected below has to come from LoadStatusMonitor finding the
        // queue as the first printer.
        int select = -1;
        LoadStatusMonitor(printers_, &number, &select, kQueue, install_->toolfd().c_str());
        ASSERT_NE(lib_handle, nullptr);
        ASSERT_EQ(select, 0);
        memset(accid_, 0, sizeof(accid_));
        memset(accpw_, 0, sizeof(accpw_));
    }

    std::vector<std::string> DialogCalls() const
    {
        std::vector<std::string> calls;
        for (const std::string &line : ReadLines(trace_)) {
            // 17 is the length of "ReadWriteMemoryEx". The lines stay in trace order, which lets
            // tests check calls by position.
            if (line.compare(0, 17, "ReadWriteMemoryEx") == 0)
                calls.push_back(line);
        }
        return calls;
    }

    // Declared first and so destroyed last: the directory with the scenario and trace outlives
    // install_.
    TempDir dir_;
    std::string scenario_;
    std::string trace_;
    std::unique_ptr<InstalledStandin> install_;
    PrinterAttribute printers_[70];
    char accid_[128];
    char accpw_[128];
};

} // namespace

// The dialog type follows the option; what is taken follows the dialog type.
TEST_F(AccountingPromptTest, TakesTheAnswersTheDialogTypeAsksFor)
{
    // Both strings are longer than the 28 characters that are kept, 40 for the name and 35 for the
    // password.
    const std::string longId = Repeat("account-", 40);
    const std::string longPwd = Repeat("Pw", 35);
    struct Case {
        const char *what;
        // The option passed to AccountingDlg, while dialogType is what the trace must show: option
        // 3 appears there as type 1.
        int type;
        std::vector<std::string> answers;
        int dialogType;
        std::string id;
        std::string pwd;
    };
    // The first two rows offer a password and expect none, so dialog type 1 must ignore an answer
    // that is there. In the unterminated row the name has 29 characters ending in "012", and the
    // expected 28 end in "01".
    const Case cases[] = {
        {"option 1: the account name only", 1, {"acc_id=alice", "acc_pwd=pw-one"}, 1, "alice", ""},
        {"option 3 is option 1", 3, {"acc_id=alice", "acc_pwd=pw-one"}, 1, "alice", ""},
        {"option 2: name and password", 2, {"acc_id=bob", "acc_pwd=pw-two"}, 2, "bob", "pw-two"},
        {"answers are at most 28 characters", 2, {"acc_id=" + longId, "acc_pwd=" + longPwd}, 2,
         longId.substr(0, 28), longPwd.substr(0, 28)},
        // Fields of 29 bytes filled to the last byte, without their zero.
        {"unterminated answers are cut to 28 characters", 2,
         {"acc_unterminated=1", "acc_id=ABCDEFGHIJKLMNOPQRSTUVWXYZ012", "acc_pwd=abcdefghijklmnopqrstuvwxyz+-*"}, 2,
         "ABCDEFGHIJKLMNOPQRSTUVWXYZ01", "abcdefghijklmnopqrstuvwxyz+-"},
        {"an unterminated answer of 28 characters is whole", 1,
         {"acc_unterminated=1", "acc_id=ABCDEFGHIJKLMNOPQRSTUVWXYZ01"}, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.answers);
        EXPECT_TRUE(AccountingDlg(kQueue, c.type, accid_, accpw_, 77));
        EXPECT_EQ(std::string(accid_), c.id);
        EXPECT_EQ(std::string(accpw_), c.pwd);
        const std::string type = std::to_string(c.dialogType);
        std::vector<std::string> calls = DialogCalls();
        // Guards the three indexed reads below. More calls are allowed, because reading repeats
        // until the answers are complete.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[0], "ReadWriteMemoryEx write=1 code=1 printer=Q JobID=77 AccDialogType=" + type + " size=10454");
        EXPECT_EQ(calls[1], "ReadWriteMemoryEx write=1 code=8 printer=Q JobID=77 AccDialogType=" + type + " size=10454");
        // Unlike the two writes, the read goes out with job and dialog type 0.
        EXPECT_EQ(calls[2], "ReadWriteMemoryEx write=0 code=0 printer=Q JobID=0 AccDialogType=0 size=10454");
    }
}

TEST_F(AccountingPromptTest, OptionZeroAsksNothing)
{
    // Answers are available, so empty buffers show that nobody asked, not that nothing was there.
    Load({"acc_id=alice", "acc_pwd=pw"});
    StderrCapture capture;
    EXPECT_TRUE(AccountingDlg(kQueue, 0, accid_, accpw_, 77));
    EXPECT_TRUE(ProtocolLines(capture.Stop()).empty());
    EXPECT_TRUE(DialogCalls().empty());
    EXPECT_STREQ(accid_, "");
    EXPECT_STREQ(accpw_, "");
}

// With option 2 an account name alone keeps the filter waiting.
TEST_F(AccountingPromptTest, WaitsForBothAnswers)
{
    // The name is ready at once and the password a second later; a wait ending on the name alone
    // would leave accpw_ empty.
    Load({"acc_id=carol", "acc_pwd=pw-three", "acc_pwd_delay_ms=1000"});
    EXPECT_TRUE(AccountingDlg(kQueue, 2, accid_, accpw_, 77));
    EXPECT_STREQ(accid_, "carol");
    EXPECT_STREQ(accpw_, "pw-three");
    // The first read had the name only; the answers came from a later one.
    EXPECT_GE(CountPrefixed(DialogCalls(), "ReadWriteMemoryEx write=0 code=0"), 2u);
}

// A job that is cancelled while the dialog is open stops waiting and takes
// nothing; the page loop then ends the job.
TEST_F(AccountingPromptTest, CancelEndsTheWait)
{
    Load({"acc_id=dave"}); // the password never comes
    // AccountingDlg blocks this thread, so the flag has to be set from another. The half second
    // lets the dialog open first, which the check for the code=8 write confirms.
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        gCancelJob = 1;
    });
    StderrCapture capture;
    // The result is true after a cancel as well, so a caller has to look at gCancelJob to tell the
    // cases apart.
    EXPECT_TRUE(AccountingDlg(kQueue, 2, accid_, accpw_, 77));
    std::vector<std::string> lines = ProtocolLines(capture.Stop());
    // A std::thread destroyed while still joinable ends the program, so nothing between its start
    // and this join may return early.
    canceller.join();
    EXPECT_STREQ(accid_, "");
    EXPECT_STREQ(accpw_, "");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(gCancelJob.load(), 1);
    EXPECT_GE(CountPrefixed(DialogCalls(), "ReadWriteMemoryEx write=1 code=8"), 1u);

    // A job cancelled before its first page does not bother the user at all.
    Load({"acc_id=dave", "acc_pwd=pw"});
    // Both answers are present this time, so only the flag can be the reason that nothing is asked
    // or taken.
    gCancelJob = 1;
    EXPECT_TRUE(AccountingDlg(kQueue, 2, accid_, accpw_, 77));
    EXPECT_TRUE(DialogCalls().empty());
    EXPECT_STREQ(accid_, "");
    EXPECT_STREQ(accpw_, "");
}

// When nobody can answer the job goes on without an account, with a warning
// for the scheduler's log.
TEST_F(AccountingPromptTest, GoesOnWithoutAccountWhenNobodyCanAnswer)
{
    struct Case {
        const char *what;
        std::vector<std::string> scenario;
        const char *printer;
        bool asked;
        const char *warning;
    };
    // In the first row the service runs for a second, so the dialog is written before the wait
    // fails. In the other two the failure is known beforehand and the trace must stay empty.
    const Case cases[] = {
        {"the service stops while the dialog is open", {"psm_stop_at_ms=1000"}, kQueue, true,
         "WARNING: No account: the status monitor is not running"},
        {"the service is not running", {"psm_running=0", "acc_id=erin"}, kQueue, false,
         "WARNING: No account asked for: the status monitor is not running"},
        {"the printer is not in the monitor's list", {"acc_id=erin"}, "Unlisted", false,
         "WARNING: No account asked for: the printer is not in the status monitor's list"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.scenario);
        StderrCapture capture;
        EXPECT_TRUE(AccountingDlg(c.printer, 1, accid_, accpw_, 77));
        std::vector<std::string> lines = ProtocolLines(capture.Stop());
        EXPECT_STREQ(accid_, "");
        EXPECT_STREQ(accpw_, "");
        // Compares the whole list, so a second protocol line would fail as well as a wrong one.
        EXPECT_EQ(lines, std::vector<std::string>{c.warning});
        EXPECT_EQ(DialogCalls().empty(), !c.asked);
        EXPECT_EQ(gCancelJob.load(), 0);
    }
}

TEST_F(AccountingPromptTest, NeverLogsThePassword)
{
    const char kPassword[] = "Pw-9f3kQz";
    Load({"acc_id=frank", std::string("acc_pwd=") + kPassword});
    // The log and stderr are both watched from before the dialog starts, so its output is covered.
    LogTail log;
    StderrCapture capture;
    EXPECT_TRUE(AccountingDlg(kQueue, 2, accid_, accpw_, 77));
    std::string captured = capture.Stop();
    // The password must really have arrived; otherwise its absence from the logs would prove
    // nothing.
    EXPECT_STREQ(accpw_, kPassword);
    EXPECT_EQ(captured.find(kPassword), std::string::npos);
    EXPECT_EQ(log.Text().find(kPassword), std::string::npos);
    // The account name is what the log is meant to show.
    EXPECT_NE((captured + log.Text()).find("ID = frank"), std::string::npos);
}

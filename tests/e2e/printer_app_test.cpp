// End-to-end tests of the printer application: the built application runs as
// a server on a private state folder and a free loopback port, printers are
// added with its own command line, their device is a socket listener of the
// test, jobs are sent over IPP (libcups and ipptool), and the job streams the
// listener receives are decoded with the stream reader.
#include <gtest/gtest.h>

#include "driver_checks.h"
#include "external_tools.h"
#include "socket_listener.h"
#include "standin_support.h"
#include "test_support.h"
#include "job_control.h"

#include <cups/cups.h>
#include <cups/raster.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

extern char **environ;

using namespace kvtest;

namespace {

using Clock = std::chrono::steady_clock;

// Polls `done` every 50 ms until it holds or `seconds` have passed.
bool WaitFor(const std::function<bool()> &done, int seconds)
{
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The test's printer (tests/support/socket_listener.h), read from an offset
// on: what one job added to the bytes received so far.
class SocketPrinter {
public:
    int port() const { return listener_.Port(); }
    size_t Size() { return listener_.Received().size(); }
    std::vector<uint8_t> Since(size_t offset)
    {
        std::vector<uint8_t> bytes = listener_.Received();
        bytes.erase(bytes.begin(), bytes.begin() + (long)std::min(offset, bytes.size()));
        return bytes;
    }

private:
    kvtest::SocketListener listener_;
};

int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (fd >= 0 && bind(fd, (sockaddr *)&addr, sizeof(addr)) == 0 && getsockname(fd, (sockaddr *)&addr, &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool PortAnswers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    bool ok = fd >= 0 && connect(fd, (sockaddr *)&addr, sizeof(addr)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

#ifdef KV_PRINTER_APP_BIN
constexpr bool kAppBuilt = true;
const char *const kAppBin = KV_PRINTER_APP_BIN;
#else
constexpr bool kAppBuilt = false;
const char *const kAppBin = "";
#endif

// The application as a server on a private folder. It runs under a name of its
// own (a link in the folder): the application's local socket is named after
// the program, so servers of tests running side by side never meet.
class AppServer {
public:
    explicit AppServer(const std::string &folder) : folder_(folder)
    {
        static std::atomic<int> counter{0};
        name_ = "kpa-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        link_ = folder_ + "/" + name_;
        if (symlink(kAppBin, link_.c_str()) != 0)
            link_ = kAppBin;
    }
    ~AppServer() { Stop(); }

    const std::string &stateDir() const { return folder_; }
    int port() const { return port_; }
    std::string Log() const { return ReadFileText(folder_ + "/app.log"); }

    bool Start()
    {
        for (int attempt = 0; attempt < 3 && pid_ < 0; attempt++) {
            port_ = FreePort();
            std::vector<std::string> args = {link_,
                                             "server",
                                             "-o", "state-directory=" + folder_ + "/state",
                                             "-o", "server-port=" + std::to_string(port_),
                                             "-o", "server-hostname=localhost",
                                             "-o", "log-file=" + folder_ + "/app.log",
                                             "-o", "log-level=debug"};
            for (const std::string &option : extraOptions_) {
                args.push_back("-o");
                args.push_back(option);
            }
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<std::string> env = Environment();
            std::vector<char *> envp;
            for (std::string &e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            std::string out = folder_ + "/server.out";
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            pid_t pid = -1;
            int rc = posix_spawn(&pid, link_.c_str(), &actions, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0)
                return false;
            pid_ = pid;
            bool exited = false;
            bool up = WaitFor(
                [&] {
                    int status;
                    if (waitpid(pid_, &status, WNOHANG) == pid_) {
                        exited = true;
                        return true;
                    }
                    return PortAnswers(port_);
                },
                30);
            if (exited || !up) {
                if (!exited) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                }
                pid_ = -1;
            }
        }
        return pid_ > 0;
    }

    // A variable (NAME=VALUE) of the server's environment from its next
    // start on; it replaces an earlier value of the same name.
    void SetEnv(const std::string &assignment) { extraEnv_.push_back(assignment); }

    // Sends SIGTERM; returns whether the server ended within `seconds` (it
    // is killed otherwise).
    bool Terminate(int seconds)
    {
        if (pid_ <= 0)
            return true;
        kill(pid_, SIGTERM);
        int status;
        bool gone = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        unlink(("/run/" + name_ + ".sock").c_str());
        return gone;
    }

    void Stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status;
        bool gone = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 30);
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        // The local socket PAPPL makes for a server run by root.
        unlink(("/run/" + name_ + ".sock").c_str());
    }

    // The server's local socket: administration without a login goes
    // through it (its folder's permissions decide who may).
    std::string LocalSocket() const
    {
        return getuid() == 0 ? "/run/" + name_ + ".sock" : folder_ + "/" + name_ + std::to_string(getuid()) + ".sock";
    }

    // A server option (NAME=VALUE) added at the next start.
    void SetOption(const std::string &option) { extraOptions_.push_back(option); }

    // A sub-command of the application's command line, sent to this server
    // through its local socket.
    CommandResult Cli(const std::string &subcommand, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {link_, subcommand};
        argv.insert(argv.end(), args.begin(), args.end());
        CommandOptions options;
        options.timeoutSeconds = 60;
        for (const std::string &e : Environment()) {
            size_t eq = e.find('=');
            options.env[e.substr(0, eq)] = e.substr(eq + 1);
        }
        return RunCommand(argv, options);
    }

    std::string PrinterUri(const std::string &printer) const
    {
        return "ipp://localhost:" + std::to_string(port_) + "/ipp/print/" + printer;
    }

private:
    std::vector<std::string> Environment() const
    {
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) {
            if (strncmp(*e, "TMPDIR=", 7) && strncmp(*e, "HOME=", 5) && strncmp(*e, "ASAN_OPTIONS=", 13))
                env.push_back(*e);
        }
        env.push_back("TMPDIR=" + folder_);
        env.push_back("HOME=" + folder_);
        env.push_back(std::string("RASTERTOPWG2_SETTINGS=") + KV_SOURCE_DIR + "/config/settings.conf");
        env.push_back(std::string("KV_PRINTER_APP_FILTER=") + KV_FILTER_BIN);
        env.push_back(std::string("KV_PRINTER_APP_PPD_DIR=") + KV_PPD_BUILD_DIR);
        // Sanitizer builds: PAPPL keeps memory until the process ends, which
        // the leak checker would report as the command's failure.
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        // The filter asks a scheduler about the queue: none answers here.
        env.push_back("CUPS_SERVER=" + folder_ + "/no-scheduler.sock");
        // Variables set with SetEnv replace the ones above and each other:
        // of two SetEnv of one variable the later counts.
        for (const std::string &extra : extraEnv_) {
            std::string name = extra.substr(0, extra.find('=') + 1);
            auto named = [&](const std::string &e) { return e.compare(0, name.size(), name) == 0; };
            env.erase(std::remove_if(env.begin(), env.end(), named), env.end());
            env.push_back(extra);
        }
        return env;
    }

    std::string folder_;
    std::vector<std::string> extraEnv_;
    std::vector<std::string> extraOptions_;
    std::string name_;
    std::string link_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Cheap looks at a growing job stream, for polling (the full decode is done
// once the stream is complete): where the job header ends, and whether the
// stream ends with the trailer's last lines after it.
size_t AfterJobHeader(const std::vector<uint8_t> &bytes)
{
    static const std::string enter = "@PJL ENTER LANGUAGE=KVGDI\r\n";
    auto it = std::search(bytes.begin(), bytes.end(), enter.begin(), enter.end());
    return it == bytes.end() ? 0 : (size_t)(it - bytes.begin()) + enter.size();
}

bool EndsWithTrailer(const std::vector<uint8_t> &bytes)
{
    static const std::string end = "@PJL EOJ\r\n\x1b%-12345X";
    size_t header = AfterJobHeader(bytes);
    return header > 0 && bytes.size() >= header + end.size() &&
           std::equal(end.begin(), end.end(), bytes.end() - (long)end.size());
}

// --- IPP requests with libcups ------------------------------------------------

using AttrAdder = std::function<void(ipp_t *)>;

// An IPP request to the server on `host` (a name, or a local socket's path)
// and `port`; returns the response or null.
ipp_t *RequestTo(const std::string &host, int port, ipp_op_t op, const std::string &resource, ipp_t *extra,
                 const std::string &file = "")
{
    http_t *http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                                nullptr);
    if (!http)
        return nullptr;
    ipp_t *request = extra ? extra : ippNewRequest(op);
    ippSetOperation(request, op);
    ipp_t *response = file.empty() ? cupsDoRequest(http, request, resource.c_str())
                                   : cupsDoFileRequest(http, request, resource.c_str(), file.c_str());
    httpClose(http);
    return response;
}

ipp_t *Request(int port, ipp_op_t op, const std::string &uri, const std::string &resource, ipp_t *extra,
               const std::string &file = "")
{
    (void)uri;
    return RequestTo("localhost", port, op, resource, extra, file);
}

ipp_t *NewPrinterRequest(ipp_op_t op, const std::string &uri)
{
    ipp_t *request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
    return request;
}

std::string Resource(const std::string &uri)
{
    size_t slash = uri.find('/', strlen("ipp://"));
    return slash == std::string::npos ? "/" : uri.substr(slash);
}

// Sends a document with Print-Job; returns the job id (0 on failure).
int PrintFile(int port, const std::string &uri, const std::string &path, const std::string &format,
              const AttrAdder &jobAttributes = nullptr, std::string *error = nullptr)
{
    ipp_t *request = NewPrinterRequest(IPP_OP_PRINT_JOB, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "test job");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());
    if (jobAttributes)
        jobAttributes(request);
    ipp_t *response = Request(port, IPP_OP_PRINT_JOB, uri, Resource(uri), request, path);
    int id = 0;
    if (response && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING) {
        if (ipp_attribute_t *a = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER))
            id = ippGetInteger(a, 0);
    }
    if (error && !id)
        *error = cupsLastErrorString();
    ippDelete(response);
    return id;
}

int JobState(int port, const std::string &uri, int jobId)
{
    ipp_t *request = NewPrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, uri);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ipp_t *response = Request(port, IPP_OP_GET_JOB_ATTRIBUTES, uri, Resource(uri), request);
    int state = 0;
    if (ipp_attribute_t *a = response ? ippFindAttribute(response, "job-state", IPP_TAG_ENUM) : nullptr)
        state = ippGetInteger(a, 0);
    ippDelete(response);
    return state;
}

// Waits until the job has ended; returns its final state (0 after the time).
int WaitJobEnd(int port, const std::string &uri, int jobId, int seconds)
{
    int state = 0;
    WaitFor([&] {
        state = JobState(port, uri, jobId);
        return state >= IPP_JSTATE_CANCELED;
    }, seconds);
    return state >= IPP_JSTATE_CANCELED ? state : 0;
}

bool CancelJob(int port, const std::string &uri, int jobId)
{
    ipp_t *request = NewPrinterRequest(IPP_OP_CANCEL_JOB, uri);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ipp_t *response = Request(port, IPP_OP_CANCEL_JOB, uri, Resource(uri), request);
    bool ok = response && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING;
    ippDelete(response);
    return ok;
}

// The printer's attributes (all of them), or null.
ipp_t *PrinterAttributes(int port, const std::string &uri)
{
    ipp_t *request = NewPrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri);
    const char *all = "all";
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, &all);
    return Request(port, IPP_OP_GET_PRINTER_ATTRIBUTES, uri, Resource(uri), request);
}

std::vector<std::string> Values(ipp_t *attrs, const char *name)
{
    std::vector<std::string> values;
    ipp_attribute_t *a = attrs ? ippFindAttribute(attrs, name, IPP_TAG_ZERO) : nullptr;
    for (int i = 0; a && i < ippGetCount(a); i++) {
        char text[1024];
        ipp_t *col = nullptr;
        if (ippGetValueTag(a) == IPP_TAG_BEGIN_COLLECTION)
            col = ippGetCollection(a, i);
        if (col) {
            values.push_back("(collection)");
        } else if (ippGetValueTag(a) == IPP_TAG_INTEGER || ippGetValueTag(a) == IPP_TAG_ENUM) {
            values.push_back(std::to_string(ippGetInteger(a, i)));
        } else if (ippGetValueTag(a) == IPP_TAG_RESOLUTION) {
            ipp_res_t units;
            int y, x = ippGetResolution(a, i, &y, &units);
            values.push_back(x == y ? std::to_string(x) + "dpi" : std::to_string(x) + "x" + std::to_string(y) + "dpi");
        } else if (ippGetValueTag(a) == IPP_TAG_BOOLEAN) {
            values.push_back(ippGetBoolean(a, i) ? "true" : "false");
        } else {
            const char *s = ippGetString(a, i, nullptr);
            if (s) {
                values.push_back(s);
            } else {
                ippAttributeString(a, text, sizeof(text));
                values.push_back(text);
            }
        }
    }
    return values;
}

bool Contains(const std::vector<std::string> &values, const std::string &v)
{
    return std::find(values.begin(), values.end(), v) != values.end();
}

// --- Documents ------------------------------------------------------------------

// A rectangle on a page, in pixels of the printable area at 600 dpi (the
// paper less 12 points, 100 pixels, on each side).
struct Mark {
    unsigned x0, y0, x1, y1;
    uint64_t Area() const { return (uint64_t)(x1 - x0) * (y1 - y0); }
};

// Two-page A4 PWG raster at 600 dpi, 8-bit gray: page 1 black from (1 in,
// 1 in) to (3 in, 4 in), page 2 from (4 in, 6 in) to (6 in, 9 in), measured
// from the paper's top left corner.
const Mark kRasterMark1 = {600 - 100, 600 - 100, 1800 - 100, 2400 - 100};
const Mark kRasterMark2 = {2400 - 100, 3600 - 100, 3600 - 100, 5400 - 100};

bool WriteTwoPagePwg(const std::string &path, cups_mode_t mode = CUPS_RASTER_WRITE_PWG)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    cups_raster_t *ras = cupsRasterOpen(fd, mode);
    bool ok = ras != nullptr;
    const Mark marks[2] = {{600, 600, 1800, 2400}, {2400, 3600, 3600, 5400}};
    for (const Mark &m : marks) {
        cups_page_header2_t h;
        if (!ok || !cupsRasterInitPWGHeader(&h, pwgMediaForPWG("iso_a4_210x297mm"), "sgray_8", 600, 600,
                                            "two-sided-long-edge", "normal") ||
            !cupsRasterWriteHeader2(ras, &h)) {
            ok = false;
            break;
        }
        std::vector<unsigned char> line(h.cupsBytesPerLine);
        for (unsigned y = 0; y < h.cupsHeight && ok; y++) {
            std::fill(line.begin(), line.end(), 0xFF);
            if (y >= m.y0 && y < m.y1)
                std::fill(line.begin() + m.x0, line.begin() + m.x1, 0x00);
            ok = cupsRasterWritePixels(ras, line.data(), h.cupsBytesPerLine) == h.cupsBytesPerLine;
        }
    }
    if (ras)
        cupsRasterClose(ras);
    close(fd);
    return ok;
}

// A PDF made by ghostscript from PostScript; returns false when it could not.
bool MakePdf(const std::string &dir, const std::string &name, const std::string &postscript, std::string *pdf,
             const std::string &paper = "a4")
{
    std::string ps = dir + "/" + name + ".ps";
    *pdf = dir + "/" + name + ".pdf";
    WriteFileText(ps, postscript);
    CommandResult r = RunCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                  "-sPAPERSIZE=" + paper, "-o", *pdf, ps});
    return r.exitCode == 0 && FileExists(*pdf);
}

// The share of the mark's inside that is black (a margin of 8 pixels left
// out for the rounding at its edges), and whether the page has about as many
// black pixels as the mark: then nothing else was printed.
void ExpectOnlyMark(const KvgdiPage &page, const Mark &m, const std::string &what)
{
    SCOPED_TRACE(what);
    EXPECT_GT(InkShare(page, m.x0 + 8, m.y0 + 8, m.x1 - 8, m.y1 - 8), 0.98);
    double area = (double)m.Area();
    EXPECT_NEAR((double)page.blackDotsCounted, area, area * 0.02);
}

class PrinterAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!kAppBuilt)
            GTEST_SKIP() << "the printer application was not built (PAPPL, libpappl-dev, is missing)";
        server_ = std::make_unique<AppServer>(dir_.path());
        ASSERT_TRUE(server_->Start()) << ReadFileText(dir_.File("server.out")) << server_->Log();
    }
    void TearDown() override
    {
        if (server_)
            server_->Stop();
        if (HasFailure() && server_) {
            // The end of the log, and what the server wrote itself.
            std::string log = server_->Log();
            size_t from = log.size() > 20000 ? log.find('\n', log.size() - 20000) : 0;
            std::cerr << "---- application log (end) ----\n" << log.substr(from == std::string::npos ? 0 : from)
                      << "\n---- server output ----\n" << ReadFileText(dir_.File("server.out")) << "\n";
        }
    }

    // Adds a printer of `driver` whose device is the socket printer.
    std::string AddPrinter(const std::string &name, const std::string &driver)
    {
        CommandResult r = server_->Cli(
            "add", {"-d", name, "-m", driver, "-v", "socket://127.0.0.1:" + std::to_string(printer_.port())});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return server_->PrinterUri(name);
    }

    // Prints and waits for the job's end; returns the bytes the printer got
    // for it, complete with the trailer.
    std::vector<uint8_t> PrintAndCapture(const std::string &uri, const std::string &path, const std::string &format,
                                         const AttrAdder &attrs = nullptr)
    {
        size_t mark = printer_.Size();
        std::string error;
        int id = PrintFile(server_->port(), uri, path, format, attrs, &error);
        EXPECT_GT(id, 0) << error;
        if (id <= 0)
            return {};
        int state = WaitJobEnd(server_->port(), uri, id, 120);
        EXPECT_EQ(state, IPP_JSTATE_COMPLETED);
        std::vector<uint8_t> bytes;
        WaitFor([&] {
            bytes = printer_.Since(mark);
            return EndsWithTrailer(bytes);
        }, 20);
        return bytes;
    }

    // A two-page PWG raster and a two-page PDF (a black rectangle on each
    // page) in the test's folder; false when either cannot be made.
    bool MakeTwoPageDocuments(std::string *pwg, std::string *pdf)
    {
        *pwg = dir_.File("two.pwg");
        return WriteTwoPagePwg(*pwg) &&
               MakePdf(dir_.path(), "rect2",
                       "%!PS\n72 554 144 216 rectfill showpage\n72 554 144 216 rectfill showpage\n", pdf);
    }

    // Whatever reached the printer since `mark` (possibly nothing) is one
    // whole job without a page: it ends with its trailer.
    void ExpectWholeJobWithoutPage(size_t mark)
    {
        std::vector<uint8_t> bytes = printer_.Since(mark);
        if (bytes.empty())
            return;
        WaitFor([&] { return EndsWithTrailer(bytes = printer_.Since(mark)); }, 20);
        KvgdiStream s = DecodeJob(bytes);
        EXPECT_TRUE(s.bOk) << s.error;
        EXPECT_TRUE(s.bHasTrailer);
        EXPECT_TRUE(s.pages.empty());
    }

    TempDir dir_;
    SocketPrinter printer_;
    std::unique_ptr<AppServer> server_;
};

// A PWG raster of two pages, two-sided, darkest, from the first tray: the
// pages reach the printer in the order of a duplex sheet (back side first),
// each with its mark where the raster had it, and the job header and page
// headers say duplex, the density and the tray.
TEST_F(PrinterAppTest, PwgRasterPrintsDuplexWithDensityAndTray)
{
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    std::string pwg = dir_.File("two.pwg");
    ASSERT_TRUE(WriteTwoPagePwg(pwg));
    std::vector<uint8_t> bytes = PrintAndCapture(uri, pwg, "image/pwg-raster", [](ipp_t *r) {
        ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-long-edge");
        ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "print-darkness", 100);
        ipp_t *col = ippNew();
        ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, "tray-1");
        ippAddCollection(r, IPP_TAG_JOB, "media-col", col);
        ippDelete(col);
    });
    KvgdiStream s = DecodeJob(bytes);
    ASSERT_TRUE(s.bOk) << s.error;
    EXPECT_FALSE(s.bCancelled);
    EXPECT_EQ(HeaderValue(s, "DUPLEX"), "ON");
    EXPECT_EQ(HeaderValue(s, "DUPLEXTYPE"), "BOOKLET");
    EXPECT_EQ(HeaderValue(s, "DENSITY"), "10");
    EXPECT_EQ(HeaderValue(s, "AUTOSELECT"), "OFF");
    ASSERT_EQ(s.pages.size(), 2u);
    for (const KvgdiPage &p : s.pages) {
        EXPECT_EQ(p.header.MediaPosition, 1); // the PPD's Tray1
        // A4's printable area at 600 dpi: 571 x 818 points are 4758.3 x
        // 6816.7 pixels, so the page holds 4758 x 6817 of them (the last,
        // mostly printable line too), in multiples of 32: 4768 x 6848.
        EXPECT_EQ(p.header.page_width, PrintableAligned(595, 600));
        EXPECT_EQ(p.lines, PrintableAligned(842, 600));
    }
    ExpectOnlyMark(s.pages[0], kRasterMark2, "back side (raster page 2) first");
    ExpectOnlyMark(s.pages[1], kRasterMark1, "front side (raster page 1)");
}

// The same two pages as Apple raster, one-sided: they reach the printer in
// their order, each mark where the raster had it.
TEST_F(PrinterAppTest, AppleRasterPrintsPagesInOrder)
{
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    std::string urf = dir_.File("two.urf");
    ASSERT_TRUE(WriteTwoPagePwg(urf, CUPS_RASTER_WRITE_APPLE));
    KvgdiStream s = DecodeJob(PrintAndCapture(uri, urf, "image/urf"));
    ASSERT_TRUE(s.bOk) << s.error;
    EXPECT_EQ(HeaderValue(s, "DUPLEX"), "OFF");
    ASSERT_EQ(s.pages.size(), 2u);
    ExpectOnlyMark(s.pages[0], kRasterMark1, "page 1");
    ExpectOnlyMark(s.pages[1], kRasterMark2, "page 2");
}

// A PDF page with a black rectangle, one-sided with the printer's defaults:
// ghostscript renders it, the filter prints it at 600 dpi with the neutral
// density, and the rectangle is where the PDF put it.
TEST_F(PrinterAppTest, PdfPrintsWithDefaults)
{
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    std::string pdf;
    // 72..216 x 554..770 points from the bottom left: 1 in to 3 in across,
    // 1 in to 4 in down from the top.
    ASSERT_TRUE(MakePdf(dir_.path(), "rect", "%!PS\n72 554 144 216 rectfill showpage\n", &pdf));
    std::vector<uint8_t> bytes = PrintAndCapture(uri, pdf, "application/pdf");
    KvgdiStream s = DecodeJob(bytes);
    ASSERT_TRUE(s.bOk) << s.error;
    EXPECT_EQ(HeaderValue(s, "DUPLEX"), "OFF");
    EXPECT_EQ(HeaderValue(s, "DENSITY"), "3");
    EXPECT_EQ(HeaderValue(s, "RESOLUTION"), "600");
    EXPECT_EQ(HeaderValue(s, "ECONOMODE"), "OFF");
    ASSERT_EQ(s.pages.size(), 1u);
    ExpectOnlyMark(s.pages[0], kRasterMark1, "PDF page");
}

// print-quality 'high' asks for the best the printer does. Neither model has
// the 1200-dpi engine installed, so the page is rendered and printed at 600
// dpi: the filter gets a 600-dpi raster (not one of 1200 dpi that it would
// have to scale down), and the rectangle is where the PDF put it.
TEST_F(PrinterAppTest, HighQualityRendersAtTheResolutionThePrinterPrints)
{
    std::string pdf;
    ASSERT_TRUE(MakePdf(dir_.path(), "rect", "%!PS\n72 554 144 216 rectfill showpage\n", &pdf));
    for (const char *model : {"kestrel_kv_m600", "kestrel_kv_t3200"}) {
        SCOPED_TRACE(model);
        std::string name = std::string(model).substr(strlen("kestrel_kv_"));
        std::string uri = AddPrinter(name, model);
        KvgdiStream s = DecodeJob(PrintAndCapture(uri, pdf, "application/pdf", [](ipp_t *request) {
            ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_ENUM, "print-quality", IPP_QUALITY_HIGH);
        }));
        ASSERT_TRUE(s.bOk) << s.error;
        EXPECT_EQ(HeaderValue(s, "RESOLUTION"), "600");
        ASSERT_EQ(s.pages.size(), 1u);
        // A4 less 12 points a side at 600 dpi (turned on the A3 engine).
        unsigned w = s.pages[0].header.page_width, h = s.pages[0].header.page_height;
        EXPECT_EQ(std::min(w, h), 4768u);
        EXPECT_EQ(std::max(w, h), 6848u);
        if (w < h)
            ExpectOnlyMark(s.pages[0], kRasterMark1, "PDF page");
    }
    // The raster the filter read (its page header, as it logs it).
    std::string log = server_->Log();
    EXPECT_EQ(CountOccurrences(log, "HWResolution = [ 600 600 ]"), 2u);
    EXPECT_EQ(log.find("HWResolution = [ 1200 1200 ]"), std::string::npos);
}

// A JPEG and a PNG whose left half is black, printed with toner saving: the
// image is fitted into the printable area, so the left part of the page's middle is
// black and the right part white; the job header asks the printer to save
// toner.
TEST_F(PrinterAppTest, JpegAndPngPrintFittedWithTonerSave)
{
    if (!ProgramAvailable("pnmtojpeg") || !ProgramAvailable("pnmtopng"))
        GTEST_SKIP() << "pnmtojpeg (netpbm) is missing";
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    // 200 x 300 pixels, the left 100 columns black (levels 0 to 2), the
    // others white (253 to 255): a few levels, so that the PNG has 8 bits a
    // pixel (PAPPL 1.3's reader turns 1-bit gray PNGs dark).
    std::string pgm = "P5\n200 300\n255\n";
    for (int y = 0; y < 300; y++)
        for (int x = 0; x < 200; x++)
            pgm.push_back(x < 100 ? (char)(x % 3) : (char)(253 + x % 3));
    WriteFileText(dir_.File("half.pgm"), pgm);
    struct Image {
        const char *file, *format, *converter;
    };
    for (const Image &image : {Image{"half.jpg", "image/jpeg", "pnmtojpeg"}, Image{"half.png", "image/png", "pnmtopng"}}) {
        SCOPED_TRACE(image.file);
        CommandOptions o;
        o.stdoutPath = dir_.File(image.file);
        ASSERT_EQ(RunCommand({image.converter, dir_.File("half.pgm")}, o).exitCode, 0);
        std::vector<uint8_t> bytes = PrintAndCapture(uri, dir_.File(image.file), image.format, [](ipp_t *r) {
            ippAddBoolean(r, IPP_TAG_JOB, "toner-save", 1);
        });
        KvgdiStream s = DecodeJob(bytes);
        ASSERT_TRUE(s.bOk) << s.error;
        EXPECT_EQ(HeaderValue(s, "ECONOMODE"), "ON");
        ASSERT_EQ(s.pages.size(), 1u);
        const KvgdiPage &p = s.pages[0];
        unsigned w = p.header.page_width, h = p.lines;
        // Fitted to the height (2:3 is narrower than the printable A4 area),
        // the image spans the middle of the page: black from about 2% to 50%
        // of the width, white from 50% to 98%.
        EXPECT_GT(InkShare(p, w * 10 / 100, h * 10 / 100, w * 45 / 100, h * 90 / 100), 0.97);
        EXPECT_LT(InkShare(p, w * 55 / 100, h * 5 / 100, w, h * 95 / 100), 0.01);
        EXPECT_LT(InkShare(p, 0, 0, w * 15 / 1000, h), 0.01);
    }
}

// On the A3 model, print-color-mode 'color' prints black and red: an A3 PDF
// with a black and a red rectangle of different sizes comes out as a
// two-plane page whose black plane holds the black one and whose red plane
// the red one.
TEST_F(PrinterAppTest, ColorPrintsBlackAndRedOnTheA3Model)
{
    std::string uri = AddPrinter("t3200", "kestrel_kv_t3200");
    ipp_t *attrs = PrinterAttributes(server_->port(), uri);
    ASSERT_NE(attrs, nullptr);
    EXPECT_TRUE(Contains(Values(attrs, "print-color-mode-supported"), "color"));
    EXPECT_TRUE(Contains(Values(attrs, "media-supported"), "iso_a3_297x420mm"));
    ippDelete(attrs);
    std::string pdf;
    // Black: 1 x 2 inches; red: 3 x 2 inches (72 points an inch).
    ASSERT_TRUE(MakePdf(dir_.path(), "red",
                        "%!PS\n0 setgray 72 500 72 144 rectfill 1 0 0 setrgbcolor 216 500 216 144 rectfill "
                        "showpage\n",
                        &pdf, "a3"));
    std::vector<uint8_t> bytes = PrintAndCapture(uri, pdf, "application/pdf", [](ipp_t *r) {
        ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, "color");
        ipp_t *col = ippNew();
        ipp_t *size = ippNew();
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 29700);
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 42000);
        ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
        ippDelete(size);
        ippAddCollection(r, IPP_TAG_JOB, "media-col", col);
        ippDelete(col);
    });
    KvgdiStream s = DecodeJob(bytes);
    ASSERT_TRUE(s.bOk) << s.error;
    ASSERT_EQ(s.pages.size(), 1u);
    const KvgdiPage &p = s.pages[0];
    EXPECT_EQ(p.header.Colors, 2);
    ASSERT_EQ(p.lines % 2, 0u);
    unsigned planeLines = p.lines / 2;
    size_t planeBytes = (size_t)planeLines * p.bytesPerLine;
    std::vector<uint8_t> black(p.bitmap.begin(), p.bitmap.begin() + (long)planeBytes);
    std::vector<uint8_t> red(p.bitmap.begin() + (long)planeBytes, p.bitmap.end());
    double blackArea = 600.0 * 1200.0, redArea = 1800.0 * 1200.0;
    EXPECT_NEAR((double)CountSetBits(black), blackArea, blackArea * 0.03);
    EXPECT_NEAR((double)CountSetBits(red), redArea, redArea * 0.03);
}

// A long job cancelled while it prints: the filter is ended and the printer
// gets the cancel trailer after the pages that were done.
TEST_F(PrinterAppTest, CancelledJobEndsWithCancelTrailer)
{
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    std::string pdf;
    // 200 pages of fine stripes: seconds of work each for ghostscript and
    // the filter together.
    ASSERT_TRUE(MakePdf(dir_.path(), "long",
                        "%!PS\n1 1 200 { pop 0 2 842 { 0 exch 595 1 rectfill } for showpage } for\n", &pdf));
    size_t mark = printer_.Size();
    std::string error;
    int id = PrintFile(server_->port(), uri, pdf, "application/pdf", nullptr, &error);
    ASSERT_GT(id, 0) << error;
    // Once the first page has reached the printer, cancel.
    ASSERT_TRUE(WaitFor([&] {
        std::vector<uint8_t> bytes = printer_.Since(mark);
        size_t header = AfterJobHeader(bytes);
        return header > 0 && bytes.size() > header + 34;
    }, 120));
    ASSERT_TRUE(CancelJob(server_->port(), uri, id));
    EXPECT_EQ(WaitJobEnd(server_->port(), uri, id, 60), IPP_JSTATE_CANCELED);
    WaitFor([&] { return EndsWithTrailer(printer_.Since(mark)); }, 20);
    KvgdiStream s = DecodeJob(printer_.Since(mark));
    ASSERT_TRUE(s.bOk) << s.error;
    EXPECT_TRUE(s.bHasTrailer);
    EXPECT_TRUE(s.bCancelled);
    EXPECT_GE(s.pages.size(), 1u);
    EXPECT_LT(s.pages.size(), 200u);
}

// The printer's capabilities come from the model's PPD, and the filter's
// marker lines become the printer's supplies.
TEST_F(PrinterAppTest, AttributesShowTheModelAndTheFilterSupplies)
{
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    ipp_t *attrs = PrinterAttributes(server_->port(), uri);
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(Values(attrs, "printer-make-and-model"), std::vector<std::string>{"Kestrel KV-M600"});
    std::vector<std::string> formats = Values(attrs, "document-format-supported");
    for (const char *f : {"application/pdf", "image/pwg-raster", "image/urf", "image/jpeg", "image/png"})
        EXPECT_TRUE(Contains(formats, f)) << f;
    std::vector<std::string> media = Values(attrs, "media-supported");
    for (const char *m : {"na_letter_8.5x11in", "na_legal_8.5x14in", "iso_a4_210x297mm", "iso_a5_148x210mm",
                          "iso_a6_105x148mm"})
        EXPECT_TRUE(Contains(media, m)) << m;
    EXPECT_FALSE(Contains(media, "iso_a3_297x420mm")); // larger than Legal
    EXPECT_EQ(Values(attrs, "media-default"), std::vector<std::string>{"iso_a4_210x297mm"});
    // The paper less 12 points (423 hundredths of a millimetre) on each side.
    for (const char *margin : {"media-left-margin-supported", "media-top-margin-supported"})
        EXPECT_EQ(Values(attrs, margin), std::vector<std::string>{"423"}) << margin;
    std::vector<std::string> sides = Values(attrs, "sides-supported");
    EXPECT_TRUE(Contains(sides, "two-sided-long-edge"));
    EXPECT_TRUE(Contains(sides, "two-sided-short-edge"));
    // The PPD's trays, automatic selection once.
    std::vector<std::string> sources = Values(attrs, "media-source-supported");
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"auto", "manual", "tray-1"}));
    EXPECT_TRUE(Contains(Values(attrs, "media-type-supported"), "transparency"));
    // Without the 1200-dpi engine installed the printer prints 600 dpi only.
    EXPECT_EQ(Values(attrs, "printer-resolution-supported"), std::vector<std::string>{"600dpi"});
    EXPECT_EQ(Values(attrs, "printer-resolution-default"), std::vector<std::string>{"600dpi"});
    EXPECT_EQ(Values(attrs, "print-color-mode-supported"), std::vector<std::string>{"monochrome"});
    EXPECT_EQ(Values(attrs, "toner-save-supported"), std::vector<std::string>{"true"});
    ippDelete(attrs);

    // The filter announces its toner marker with the level unknown (-1): the
    // socket printer here has no status monitor that could read one.
    std::string pwg = dir_.File("two.pwg");
    ASSERT_TRUE(WriteTwoPagePwg(pwg));
    PrintAndCapture(uri, pwg, "image/pwg-raster");
    attrs = PrinterAttributes(server_->port(), uri);
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(Values(attrs, "marker-levels"), std::vector<std::string>{"-1"});
    EXPECT_EQ(Values(attrs, "marker-names"), std::vector<std::string>{"toner"});
    ippDelete(attrs);
}

// Defaults set on a printer stay after the application restarts.
TEST_F(PrinterAppTest, DefaultsAreKeptAcrossRestarts)
{
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    // What the web interface's printing defaults page sends.
    ipp_t *request = NewPrinterRequest(IPP_OP_SET_PRINTER_ATTRIBUTES, uri);
    ippAddBoolean(request, IPP_TAG_PRINTER, "toner-save-default", 1);
    ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-darkness-configured", 100);
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "media-default", nullptr, "na_letter_8.5x11in");
    ipp_t *response =
        RequestTo(server_->LocalSocket(), 0, IPP_OP_SET_PRINTER_ATTRIBUTES, Resource(uri), request);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(ippGetStatusCode(response), IPP_STATUS_OK) << cupsLastErrorString();
    ippDelete(response);
    server_->Stop();
    ASSERT_TRUE(server_->Start());
    uri = server_->PrinterUri("m600");
    ipp_t *attrs = PrinterAttributes(server_->port(), uri);
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(Values(attrs, "toner-save-default"), std::vector<std::string>{"true"});
    EXPECT_EQ(Values(attrs, "printer-darkness-configured"), std::vector<std::string>{"100"});
    EXPECT_EQ(Values(attrs, "media-default"), std::vector<std::string>{"na_letter_8.5x11in"});
    ippDelete(attrs);
    // A job without options prints with them.
    std::string pwg = dir_.File("two.pwg");
    ASSERT_TRUE(WriteTwoPagePwg(pwg));
    KvgdiStream s = DecodeJob(PrintAndCapture(uri, pwg, "image/pwg-raster"));
    ASSERT_TRUE(s.bOk) << s.error;
    EXPECT_EQ(HeaderValue(s, "ECONOMODE"), "ON");
    EXPECT_EQ(HeaderValue(s, "DENSITY"), "10");
}

} // namespace

namespace {

// One test of an ipptool run: its name as ipptool prints it, PASS, FAIL or
// SKIP, and the expectations it reports as not met ("EXPECTED: ..." lines).
struct IpptoolTest {
    std::string name, status;
    std::vector<std::string> unmet;
};

std::vector<IpptoolTest> ParseIpptool(const std::string &out)
{
    std::vector<IpptoolTest> tests;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        const std::string text = line.substr(first);
        bool statusLine = false;
        for (const char *status : {"PASS", "FAIL", "SKIP"}) {
            const std::string mark = std::string("[") + status + "]";
            if (text.size() > mark.size() && text.compare(text.size() - mark.size(), mark.size(), mark) == 0) {
                std::string name = text.substr(0, text.size() - mark.size());
                name.erase(name.find_last_not_of(' ') + 1);
                tests.push_back({name, status, {}});
                statusLine = true;
            }
        }
        if (!statusLine && !tests.empty() && text.rfind("EXPECTED: ", 0) == 0)
            tests.back().unmet.push_back(text);
    }
    return tests;
}

// The tests of the standard suites that PAPPL 1.3.1 fails whatever its
// application does, with every expectation they do not meet; README.md
// ("IPP conformance") gives each one's cause. `suite` empty: every suite (the
// test is in ipp-1.1.test, which the others include).
struct KnownFailure {
    std::string suite, test;
    std::vector<std::string> unmet;
};

const std::vector<KnownFailure> &KnownPapplFailures()
{
    static const std::vector<KnownFailure> known = {
        {"", "Print-Job with job-hold-until", {"EXPECTED: job-state-reasons"}},
        {"ipp-2.1.test",
         "PWG 5100.12 section 6.3 - Required Printer Description Attributes",
         {"EXPECTED: job-settable-attributes-supported", "EXPECTED: ippget-event-life",
          "EXPECTED: operations-supported WITH-VALUE \"0x000E\"",
          "EXPECTED: operations-supported WITH-VALUE \"0x0012\"",
          "EXPECTED: operations-supported WITH-VALUE \"0x0014\"",
          "EXPECTED: printer-settable-attributes-supported"}},
        {"ipp-everywhere.test",
         "PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes",
         {"EXPECTED: identify-actions-default WITH-VALUE /^(display|flash|sound|speak)/",
          "EXPECTED: identify-actions-supported", "EXPECTED: preferred-attributes-supported",
          "EXPECTED: overrides-supported", "EXPECTED: print-rendering-intent-default",
          "EXPECTED: print-rendering-intent-supported"}},
    };
    return known;
}

// What is wrong with one suite's results: tests that fail and are not known
// PAPPL failures, known failures that fail for more than their known reasons,
// and known failures that pass now (the list and the README are then out of
// date). PAPPL counts printer-up-time from the printer's last state change,
// so it can read 0 while a test's own job starts: that expectation alone is
// tolerated anywhere.
std::vector<std::string> UnexpectedResults(const std::string &suite, const std::vector<IpptoolTest> &tests)
{
    const std::string upTime = "EXPECTED: printer-up-time WITH-VALUE \">0\"";
    std::vector<std::string> problems;
    for (const IpptoolTest &t : tests) {
        const KnownFailure *known = nullptr;
        for (const KnownFailure &k : KnownPapplFailures())
            if ((k.suite.empty() || k.suite == suite) && k.test == t.name)
                known = &k;
        if (t.status == "FAIL") {
            for (const std::string &u : t.unmet) {
                const bool allowed =
                    u == upTime || (known && std::find(known->unmet.begin(), known->unmet.end(), u) != known->unmet.end());
                if (!allowed)
                    problems.push_back(suite + ": \"" + t.name + "\" fails: " + u);
            }
            if (t.unmet.empty())
                problems.push_back(suite + ": \"" + t.name + "\" fails (status or connection)");
        } else if (known && t.status == "PASS") {
            problems.push_back(suite + ": \"" + t.name + "\" passes now: take it off the known PAPPL failures");
        }
    }
    return problems;
}

// ipptool's standard IPP/1.1, IPP/2.0, IPP/2.1 and IPP Everywhere suites
// against a printer of each model. Debian installs the suites without the
// documents they print (document-a4.pdf, color.jpg, ...), and ipptool stops
// reading a suite at the first document it cannot read, as a pass: the suites
// run from a private copy beside documents made here (the PWG raster samples
// of ipp-everywhere.test are skipped by the suite itself when missing). Every
// test must pass or be skipped, but for the known PAPPL 1.3.1 failures.
TEST_F(PrinterAppTest, IpptoolStandardTestsPass)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "IPP conformance is PAPPL's: checked by the plain build's run";
#endif
    const std::string system = "/usr/share/cups/ipptool/";
    const std::vector<std::string> suites = {"ipp-1.1.test", "ipp-2.0.test", "ipp-2.1.test", "ipp-everywhere.test"};
    if (!ProgramAvailable("ipptool") || !FileExists(system + "ipp-everywhere.test"))
        GTEST_SKIP() << "ipptool or its standard tests (cups-ipp-utils) are missing";
    const std::string folder = dir_.File("ipptool");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string &suite : suites)
        WriteFileText(folder + "/" + suite, ReadFileText(system + suite));
    const std::string page = "%!PS\n72 554 144 216 rectfill showpage\n";
    std::string pdf, letterPdf;
    ASSERT_TRUE(MakePdf(folder, "document-a4", page, &pdf, "a4"));
    ASSERT_TRUE(MakePdf(folder, "document-letter", page, &letterPdf, "letter"));
    WriteFileText(folder + "/document-a4.ps", page);
    WriteFileText(folder + "/document-letter.ps", page);
    for (const auto &[device, name] : {std::pair{"jpeg", "color.jpg"}, std::pair{"jpeggray", "gray.jpg"}}) {
        CommandResult r = RunCommand({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + std::string(device),
                                      "-r50", "-sPAPERSIZE=a4", "-o", folder + "/" + name, folder + "/document-a4.ps"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    for (const char *model : {"kestrel_kv_m600", "kestrel_kv_t3200"}) {
        std::string name = std::string(model).substr(strlen("kestrel_kv_"));
        std::string uri = AddPrinter(name, model);
        // ipp-1.1.test wants a printer-up-time above 0: seconds since the
        // printer started.
        EXPECT_TRUE(WaitFor([&] {
            ipp_t *attrs = PrinterAttributes(server_->port(), uri);
            std::vector<std::string> upTime = Values(attrs, "printer-up-time");
            ippDelete(attrs);
            return !upTime.empty() && upTime[0] != "0";
        }, 10));
        for (const std::string &suite : suites) {
            SCOPED_TRACE(name + " " + suite);
            CommandOptions o;
            o.timeoutSeconds = 300;
            CommandResult r = RunCommand({"ipptool", "-c", "-t", "-T", "30", "-f", pdf, uri, folder + "/" + suite}, o);
            EXPECT_EQ(r.err.find("cannot be read"), std::string::npos) << "the suite was not read to its end: " << r.err;
            const std::vector<IpptoolTest> tests = ParseIpptool(r.out);
            // The suite ran to its end: its last print tests of ipp-1.1.test
            // (the documents above) passed.
            for (const char *printed : {"Print-Job with A4 PDF", "Print-Job with Grayscale JPEG on US Letter"}) {
                const auto it = std::find_if(tests.begin(), tests.end(),
                                             [&](const IpptoolTest &t) { return t.name == printed; });
                EXPECT_TRUE(it != tests.end() && it->status == "PASS") << printed << "\n" << r.out << r.err;
            }
            const std::vector<std::string> problems = UnexpectedResults(suite, tests);
            std::string listed;
            for (const std::string &p : problems)
                listed += p + "\n";
            EXPECT_TRUE(problems.empty()) << listed << "\n" << r.out << r.err;
        }
    }
}

} // namespace

namespace {

// A real browser loads the web interface: the printer's page names its model,
// the printing defaults page offers the driver's options. Chromium runs
// headless with a new, empty profile and no network but the loopback.
TEST_F(PrinterAppTest, WebInterfaceShowsPrinterModelAndOptions)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the web pages are PAPPL's: checked by the plain build's run";
#endif
    if (!ProgramAvailable("chromium"))
        GTEST_SKIP() << "chromium is missing";
    // The printing defaults page is an admin page: this server takes no login.
    server_->Stop();
    server_->SetOption("auth-service=none");
    ASSERT_TRUE(server_->Start());
    AddPrinter("t3200", "kestrel_kv_t3200");
    auto browse = [&](const std::string &page, const std::vector<std::string> &action) {
        TempDir profile;
        std::vector<std::string> argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                         "--no-first-run", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync",
                                         "--user-data-dir=" + profile.path()};
        argv.insert(argv.end(), action.begin(), action.end());
        argv.push_back("http://localhost:" + std::to_string(server_->port()) + page);
        CommandOptions o;
        o.timeoutSeconds = 90;
        return RunCommand(argv, o);
    };
    CommandResult status = browse("/t3200/", {"--dump-dom"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find("Kestrel KV-T3200"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("href=\"/t3200/printing\""), std::string::npos);

    CommandResult defaults = browse("/t3200/printing", {"--dump-dom"});
    ASSERT_EQ(defaults.exitCode, 0) << defaults.err;
    const std::string &dom = defaults.out;
    for (const char *shown : {"name=\"toner-save\"", "name=\"edge-enhance\"", "name=\"red-margin\"",
                              "value=\"two-sided-long-edge\"", "value=\"color\"",
                              "value=\"tray-2\"", "name=\"print-darkness\"", "600dpi"})
        EXPECT_NE(dom.find(shown), std::string::npos) << shown;
    EXPECT_EQ(dom.find("1200dpi"), std::string::npos); // the printer has no 1200-dpi engine

    std::string shot = dir_.File("defaults.png");
    CommandResult picture = browse("/t3200/printing", {"--window-size=900,760", "--screenshot=" + shot});
    ASSERT_EQ(picture.exitCode, 0) << picture.err;
    std::vector<uint8_t> png = ReadFileBytes(shot);
    ASSERT_GT(png.size(), 1000u);
    const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(signature, signature + 8, png.begin()));
}

} // namespace

namespace {

// Copies reach the filter for every document format. Collated copies
// (multiple-document-handling's IPP default) come out as the document's
// pages again and again, one copy at a time; uncollated copies are one set of
// pages that the printer repeats (COPIES=n in the job header).
TEST_F(PrinterAppTest, CopiesAndCollationReachThePrinter)
{
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    std::string pwg, pdf;
    ASSERT_TRUE(MakeTwoPageDocuments(&pwg, &pdf));
    std::vector<std::pair<std::string, std::string>> docs = {{pwg, "image/pwg-raster"}, {pdf, "application/pdf"}};
    std::vector<unsigned> docPages = {2, 2};
    if (ProgramAvailable("pnmtopng") && ProgramAvailable("pnmtojpeg")) {
        std::string pgm = "P5\n40 60\n255\n" + std::string(40 * 60, '\0');
        WriteFileText(dir_.File("black.pgm"), pgm);
        for (auto [file, format, converter] : {std::tuple{"black.png", "image/png", "pnmtopng"},
                                               std::tuple{"black.jpg", "image/jpeg", "pnmtojpeg"}}) {
            CommandOptions o;
            o.stdoutPath = dir_.File(file);
            ASSERT_EQ(RunCommand({converter, dir_.File("black.pgm")}, o).exitCode, 0);
            docs.emplace_back(dir_.File(file), format);
            docPages.push_back(1);
        }
    }
    struct Case {
        int copies;
        const char *handling; // multiple-document-handling, null: the default
        bool collated;
    };
    const Case cases[] = {
        {3, nullptr, true},
        {3, "separate-documents-collated-copies", true},
        {2, "separate-documents-uncollated-copies", false},
        {1, nullptr, true},
    };
    for (size_t d = 0; d < docs.size(); d++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(docs[d].second + " copies=" + std::to_string(c.copies) + " " +
                         (c.handling ? c.handling : "(default)"));
            std::vector<uint8_t> bytes = PrintAndCapture(uri, docs[d].first, docs[d].second, [&](ipp_t *r) {
                ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", c.copies);
                if (c.handling)
                    ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "multiple-document-handling", nullptr, c.handling);
            });
            KvgdiStream s = DecodeJob(bytes);
            ASSERT_TRUE(s.bOk) << s.error;
            if (c.collated) {
                EXPECT_EQ(s.pages.size(), docPages[d] * (size_t)c.copies);
                EXPECT_EQ(HeaderValue(s, "COPIES"), "1");
            } else {
                EXPECT_EQ(s.pages.size(), docPages[d]);
                EXPECT_EQ(HeaderValue(s, "COPIES"), std::to_string(c.copies));
            }
            // Every page block is a page of the document (the mark of page 1
            // or of page 2), never an empty one.
            for (const KvgdiPage &p : s.pages)
                EXPECT_GT(p.blackDotsCounted, 10000u);
        }
    }
    // The printer says which handling it takes, the collated one by default.
    ipp_t *attrs = PrinterAttributes(server_->port(), uri);
    ASSERT_NE(attrs, nullptr);
    std::vector<std::string> handling = Values(attrs, "multiple-document-handling-supported");
    EXPECT_TRUE(Contains(handling, "separate-documents-collated-copies"));
    EXPECT_TRUE(Contains(handling, "separate-documents-uncollated-copies"));
    EXPECT_EQ(Values(attrs, "multiple-document-handling-default"),
              std::vector<std::string>{"separate-documents-collated-copies"});
    ippDelete(attrs);
}

} // namespace

namespace {

// The printer's stream cut before every job's start (its job header begins
// by cancelling whatever the printer may still hold): one piece per job.
std::vector<std::vector<uint8_t>> SplitJobs(const std::vector<uint8_t> &bytes)
{
    static const std::string start = "\x1b" "E\x1b%-12345X@PJL CANCEL\r\n";
    std::vector<std::vector<uint8_t>> jobs;
    auto at = std::search(bytes.begin(), bytes.end(), start.begin(), start.end());
    while (at != bytes.end()) {
        auto next = std::search(at + (long)start.size(), bytes.end(), start.begin(), start.end());
        jobs.emplace_back(at, next);
        at = next;
    }
    return jobs;
}

// Jobs sent at the same time to one printer reach its device one after the
// other: every job's stream is whole (header, its pages, trailer) and never
// holds another job's part. Several rounds, PDF and raster jobs mixed.
TEST_F(PrinterAppTest, ConcurrentJobsReachTheDeviceOneAfterAnother)
{
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    std::string pwg, pdf;
    ASSERT_TRUE(MakeTwoPageDocuments(&pwg, &pdf));
    const int kRounds = 3, kJobs = 4;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t mark = printer_.Size();
        std::vector<int> ids(kJobs, 0);
        std::vector<std::string> errors(kJobs);
        std::vector<std::thread> senders;
        for (int j = 0; j < kJobs; j++) {
            senders.emplace_back([&, j] {
                // A raster job goes straight from the request to the printer:
                // while another job prints, PAPPL answers busy and the client
                // sends it again, as the scheduler's IPP backend does. PAPPL
                // closes the connection after that answer without reading the
                // rest of the document, so a client still sending may see the
                // close as a reset instead of the answer: the same refusal.
                for (int attempt = 0; attempt < 240; attempt++) {
                    errors[j].clear();
                    ids[j] = j % 2 ? PrintFile(server_->port(), uri, pdf, "application/pdf", nullptr, &errors[j])
                                   : PrintFile(server_->port(), uri, pwg, "image/pwg-raster", nullptr, &errors[j]);
                    const bool busy = errors[j] == "Currently printing another job." ||
                                      (j % 2 == 0 && (errors[j] == "Connection reset by peer" ||
                                                      errors[j] == "Broken pipe"));
                    if (ids[j] > 0 || !busy)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
            });
        }
        for (std::thread &t : senders)
            t.join();
        for (int j = 0; j < kJobs; j++)
            ASSERT_GT(ids[j], 0) << "job " << j << ": " << errors[j];
        for (int id : ids) {
            EXPECT_EQ(WaitJobEnd(server_->port(), uri, id, 180), IPP_JSTATE_COMPLETED);
        }
        std::vector<std::vector<uint8_t>> jobs;
        WaitFor([&] {
            std::vector<uint8_t> bytes = printer_.Since(mark);
            jobs = SplitJobs(bytes);
            return jobs.size() == (size_t)kJobs && EndsWithTrailer(bytes);
        }, 30);
        ASSERT_EQ(jobs.size(), (size_t)kJobs);
        for (const std::vector<uint8_t> &job : jobs) {
            KvgdiStream s = DecodeJob(job);
            ASSERT_TRUE(s.bOk) << s.error;
            EXPECT_TRUE(s.bHasTrailer);
            EXPECT_FALSE(s.bCancelled);
            EXPECT_EQ(s.pages.size(), 2u);
            EXPECT_EQ(CountOccurrences(std::string(job.begin(), job.end()), "@PJL ENTER LANGUAGE=KVGDI"), 1u);
        }
    }
}

} // namespace

namespace {

// A plain HTTP GET of a web page on the loopback; returns the whole answer
// (empty when the server closed without one).
std::string HttpExchange(int port, const std::string &request);

std::string HttpGet(int port, const std::string &path, const std::string &headers = "")
{
    return HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                  "\r\nConnection: close\r\n" + headers + "\r\n");
}

// A form sent with POST, as a browser sends it.
std::string HttpPostForm(int port, const std::string &path, const std::string &form)
{
    return HttpExchange(port, "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                  "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                  "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
}

// Sends a whole HTTP request on a new connection; returns the whole answer.
std::string HttpExchange(int port, const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    std::string answer;
    if (fd >= 0 && connect(fd, (sockaddr *)&addr, sizeof(addr)) == 0) {
        if (write(fd, request.data(), request.size()) == (ssize_t)request.size()) {
            char buffer[65536];
            pollfd p = {fd, POLLIN, 0};
            while (poll(&p, 1, 60000) > 0) {
                ssize_t got = read(fd, buffer, sizeof(buffer));
                if (got <= 0)
                    break;
                answer.append(buffer, (size_t)got);
                // An answer with its length is complete without waiting
                // for the server to close the connection.
                size_t end = answer.find("\r\n\r\n");
                size_t length = answer.find("Content-Length: ");
                if (end != std::string::npos && length != std::string::npos && length < end &&
                    answer.size() >= end + 4 + std::stoul(answer.substr(length + 16)))
                    break;
            }
        }
    }
    if (fd >= 0)
        close(fd);
    return answer;
}

// Listing the devices and opening the Add Printer page browse DNS-SD. Where
// the Avahi daemon is not running, neither may end the application: the
// command ends normally, the page is served and the server goes on printing.
TEST_F(PrinterAppTest, DeviceListAndAddPrinterPageWorkWithoutAvahi)
{
    // The Add Printer page is an admin page: this server takes no login.
    server_->Stop();
    server_->SetOption("auth-service=none");
    ASSERT_TRUE(server_->Start());
    CommandResult devices = server_->Cli("devices", {});
    EXPECT_EQ(devices.exitCode, 0) << devices.out << devices.err;
    EXPECT_EQ(devices.err.find("Assertion"), std::string::npos) << devices.err;

    std::string page = HttpGet(server_->port(), "/addprinter");
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("device_uri"), std::string::npos);

    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    std::string pwg = dir_.File("two.pwg");
    ASSERT_TRUE(WriteTwoPagePwg(pwg));
    KvgdiStream s = DecodeJob(PrintAndCapture(uri, pwg, "image/pwg-raster"));
    ASSERT_TRUE(s.bOk) << s.error;
    EXPECT_EQ(s.pages.size(), 2u);
}

} // namespace

namespace {

std::string JobMessage(int port, const std::string &uri, int jobId)
{
    ipp_t *request = NewPrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, uri);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ipp_t *response = Request(port, IPP_OP_GET_JOB_ATTRIBUTES, uri, Resource(uri), request);
    std::string message;
    if (ipp_attribute_t *a = response ? ippFindAttribute(response, "job-state-message", IPP_TAG_ZERO) : nullptr)
        message = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
    ippDelete(response);
    return message;
}

// A PNG declaring `side` x `side` 8-bit gray pixels whose data holds only
// its first rows (zlib stored blocks): a small file that claims gigabytes.
std::string PngBomb(uint32_t side)
{
    auto be32 = [](uint32_t v) {
        return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    };
    auto crc = [](const std::string &data) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char byte : data) {
            c ^= byte;
            for (int k = 0; k < 8; k++)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto chunk = [&](const std::string &type, const std::string &data) {
        return be32((uint32_t)data.size()) + type + data + be32(crc(type + data));
    };
    std::string ihdr = be32(side) + be32(side) + std::string{8, 0, 0, 0, 0};
    std::string rows((size_t)(side + 1) * 4, '\0'); // four white-less rows, filter byte 0
    // zlib: header, stored blocks of at most 65535 bytes, none marked last
    // (the stream goes on beyond the file), no checksum.
    std::string zdata = "\x78\x01";
    for (size_t at = 0; at < rows.size(); at += 65535) {
        uint16_t n = (uint16_t)std::min<size_t>(65535, rows.size() - at);
        zdata += std::string{0, (char)(n & 0xFF), (char)(n >> 8), (char)(~n & 0xFF), (char)((~n >> 8) & 0xFF)};
        zdata += rows.substr(at, n);
    }
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zdata) + chunk("IEND", "");
}

// Work without bounds is aborted: a PNG declaring 60000 x 60000 pixels is
// refused before it is decoded (no flood of read errors), and PostScript
// that never ends, sent as PDF, is stopped at the configured time bound (3
// seconds here). Each ends as aborted with a message, the printer gets no
// half job, the next job prints, and the server stops on SIGTERM even while
// an endless job is being converted under a bound of an hour.
TEST_F(PrinterAppTest, UnboundedWorkIsAbortedAndTheServerGoesOn)
{
    server_->Stop();
    server_->SetEnv("KV_PRINTER_APP_TIME_LIMIT=3");
    ASSERT_TRUE(server_->Start());
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    std::string pwg = dir_.File("two.pwg");
    ASSERT_TRUE(WriteTwoPagePwg(pwg));
    WriteFileText(dir_.File("bomb.png"), PngBomb(60000));
    WriteFileText(dir_.File("endless.pdf"), "%!PS\n{ } loop\n");

    struct Case {
        const char *file, *format, *messageWord;
    };
    for (const Case &c : {Case{"bomb.png", "image/png", "large"}, Case{"endless.pdf", "application/pdf", "seconds"}}) {
        SCOPED_TRACE(c.file);
        size_t mark = printer_.Size();
        std::string error;
        int id = PrintFile(server_->port(), uri, dir_.File(c.file), c.format, nullptr, &error);
        ASSERT_GT(id, 0) << error;
        EXPECT_EQ(WaitJobEnd(server_->port(), uri, id, 60), IPP_JSTATE_ABORTED);
        EXPECT_NE(JobMessage(server_->port(), uri, id).find(c.messageWord), std::string::npos)
            << JobMessage(server_->port(), uri, id);
        ExpectWholeJobWithoutPage(mark);
        // The next job prints.
        KvgdiStream s = DecodeJob(PrintAndCapture(uri, pwg, "image/pwg-raster"));
        ASSERT_TRUE(s.bOk) << s.error;
        EXPECT_EQ(s.pages.size(), 2u);
    }
    EXPECT_LT(CountOccurrences(server_->Log(), "Read Error"), 10u);

    // SIGTERM while an endless job is converted, with a bound far away: the
    // conversion is ended, the job ends as aborted or cancelled, whatever
    // reached the printer ends with the cancel trailer, and the server stops
    // well before PAPPL's own 60 seconds of waiting for running jobs.
    server_->Stop();
    server_->SetEnv("KV_PRINTER_APP_TIME_LIMIT=3600");
    ASSERT_TRUE(server_->Start());
    uri = server_->PrinterUri("m600");
    size_t mark = printer_.Size();
    int id = PrintFile(server_->port(), uri, dir_.File("endless.pdf"), "application/pdf");
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitFor([&] { return JobState(server_->port(), uri, id) == IPP_JSTATE_PROCESSING; }, 30));
    // Past the earlier 3 second bound the job still converts: the far bound
    // is the one in force.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_EQ(JobState(server_->port(), uri, id), IPP_JSTATE_PROCESSING);
    EXPECT_TRUE(server_->Terminate(30));
    std::string log = server_->Log();
    std::string job = "[Job " + std::to_string(id) + "] ";
    EXPECT_TRUE(log.find(job + "Aborted") != std::string::npos || log.find(job + "Canceled") != std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    ExpectWholeJobWithoutPage(mark);
}

} // namespace

namespace {

// The addresses (hex, as /proc/net/tcp and tcp6 write them) on which a
// socket listens on `port`.
std::vector<std::string> ListeningAddresses(int port)
{
    std::vector<std::string> addresses;
    char portHex[8];
    snprintf(portHex, sizeof(portHex), "%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::string text = ReadFileText(table);
        size_t at = 0;
        while ((at = text.find('\n', at)) != std::string::npos) {
            at++;
            char local[64] = "", remote[64] = "";
            unsigned state = 0;
            if (sscanf(text.c_str() + at, "%*d: %63s %63s %x", local, remote, &state) != 3 || state != 0x0A)
                continue; // not a listening socket
            std::string address(local);
            size_t colon = address.find(':');
            if (colon != std::string::npos && address.substr(colon + 1) == portHex)
                addresses.push_back(address.substr(0, colon));
        }
    }
    return addresses;
}

// By default the server listens on this machine's loopback only, every
// administration over the network needs a login (none given, or a wrong
// password: refused, and nothing changes), printing needs none, and the
// state file is its user's only, even one left readable by an older server.
TEST_F(PrinterAppTest, AdministrationNeedsALoginAndTheStateIsPrivate)
{
    std::vector<std::string> addresses = ListeningAddresses(server_->port());
    ASSERT_FALSE(addresses.empty());
    for (const std::string &a : addresses)
        EXPECT_TRUE(a == "0100007F" || a == "00000000000000000000000001000000") << a; // 127.0.0.1, ::1

    std::string uri = AddPrinter("m600", "kestrel_kv_m600"); // through the local socket

    // Over TCP without a login: Set-Printer-Attributes and Create-Printer.
    ipp_t *request = NewPrinterRequest(IPP_OP_SET_PRINTER_ATTRIBUTES, uri);
    ippAddBoolean(request, IPP_TAG_PRINTER, "toner-save-default", 1);
    ipp_t *response = Request(server_->port(), IPP_OP_SET_PRINTER_ATTRIBUTES, uri, Resource(uri), request);
    EXPECT_TRUE(!response || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) << cupsLastErrorString();
    ippDelete(response);
    request = ippNewRequest(IPP_OP_CREATE_PRINTER);
    std::string systemUri = "ipp://localhost:" + std::to_string(server_->port()) + "/ipp/system";
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, systemUri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr, "print");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr, "kestrel_kv_m600");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr, "socket://127.0.0.1:9");
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "intruder");
    response = Request(server_->port(), IPP_OP_CREATE_PRINTER, systemUri, "/ipp/system", request);
    EXPECT_TRUE(!response || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) << cupsLastErrorString();
    ippDelete(response);

    // The web interface's admin pages: no login, and a wrong password.
    char encoded[256];
    httpEncode64_2(encoded, sizeof(encoded), "root:not-the-password", (int)strlen("root:not-the-password"));
    for (const std::string &headers : {std::string(), "Authorization: Basic " + std::string(encoded) + "\r\n"}) {
        SCOPED_TRACE(headers.empty() ? "no login" : "wrong password");
        for (const char *page : {"/config", "/m600/printing", "/addprinter"}) {
            std::string answer = HttpGet(server_->port(), page, headers);
            EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << page << ": " << answer.substr(0, 120);
        }
    }

    // Nothing changed, and printing needs no login.
    ipp_t *attrs = PrinterAttributes(server_->port(), uri);
    EXPECT_EQ(Values(attrs, "toner-save-default"), std::vector<std::string>{"false"});
    ippDelete(attrs);
    attrs = PrinterAttributes(server_->port(), server_->PrinterUri("intruder"));
    EXPECT_TRUE(Values(attrs, "printer-name").empty());
    ippDelete(attrs);
    std::string pwg = dir_.File("two.pwg");
    ASSERT_TRUE(WriteTwoPagePwg(pwg));
    KvgdiStream s = DecodeJob(PrintAndCapture(uri, pwg, "image/pwg-raster"));
    ASSERT_TRUE(s.bOk) << s.error;
    EXPECT_EQ(s.pages.size(), 2u);

    // The state file: private, and made private again at start.
    std::string state = server_->stateDir() + "/state/kestrel-printer-app.state";
    server_->Stop();
    struct stat st;
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(chmod(state.c_str(), 0644), 0);
    ASSERT_TRUE(server_->Start());
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace

namespace {

// The driver's options carry labels a person reads, for IPP clients through
// the printer's strings file; asking for the printer's attributes again and
// again gives the same attributes (each once).
TEST_F(PrinterAppTest, OptionsCarryLabelsInIpp)
{
    std::string uri = AddPrinter("t3200", "kestrel_kv_t3200");
    for (int i = 0; i < 3; i++) {
        ipp_t *again = PrinterAttributes(server_->port(), uri);
        EXPECT_EQ(Values(again, "printer-strings-languages-supported"), std::vector<std::string>{"en"});
        ippDelete(again);
    }
    ipp_t *request = NewPrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri);
    ipp_t *attrs = Request(server_->port(), IPP_OP_GET_PRINTER_ATTRIBUTES, uri, Resource(uri), request);
    ASSERT_NE(attrs, nullptr);
    std::vector<std::string> stringsUri = Values(attrs, "printer-strings-uri");
    ippDelete(attrs);
    ASSERT_EQ(stringsUri.size(), 1u);
    std::string prefix = "http://localhost:" + std::to_string(server_->port());
    ASSERT_EQ(stringsUri[0].compare(0, prefix.size(), prefix), 0) << stringsUri[0];
    std::string strings = HttpGet(server_->port(), stringsUri[0].substr(prefix.size()));
    for (const char *line : {"\"toner-save\" = \"Toner saving\";", "\"print-color-mode.color\" = \"Black and Red\";",
                             "\"print-color-mode.monochrome\" = \"Black Only\";",
                             "\"red-margin\" = \"Red detection margin (colour levels, 0-255)\";",
                             "\"media.om_8k_267.05x390.17mm\" = \"8K\";"})
        EXPECT_NE(strings.find(line), std::string::npos) << line << "\n" << strings;
}

// PPD copies in the test's folder whose Toolfd names the installed stand-in
// of the status-monitor library; returns the folder.
std::string PpdsWithStandin(const TempDir &dir, const std::string &toolfd)
{
    std::string folder = dir.File("ppd");
    mkdir(folder.c_str(), 0755);
    for (const char *file : {"kestrel-kv-m600.ppd", "kestrel-kv-t3200.ppd"}) {
        std::string text = ReadFileText(std::string(KV_PPD_BUILD_DIR) + "/" + file);
        size_t at = text.find("\n*Toolfd: \"");
        if (at != std::string::npos) {
            size_t end = text.find('\n', at + 1);
            text.replace(at, end - at, "\n*Toolfd: \"" + toolfd + "\"");
        }
        WriteFileText(folder + "/" + file, text);
    }
    return folder;
}

struct ScenarioGuard {
    ~ScenarioGuard() { unsetenv("KV_PRNCTL_SCENARIO"); }
};

std::vector<std::string> SortedValues(ipp_t *attrs, const char *name)
{
    std::vector<std::string> values = Values(attrs, name);
    std::sort(values.begin(), values.end());
    return values;
}

// The toner level the printer's status monitor reads reaches IPP as the
// printer's marker attributes and its toner state reason: 5 % is low, 0 %
// empty. The last level read stays when a later job's printer reports none
// and when the application restarts.
TEST_F(PrinterAppTest, TonerLevelAndReasonReachIppAndSurviveRestart)
{
    std::string skip = StandinSkipReason();
    if (!skip.empty())
        GTEST_SKIP() << skip;
    InstalledStandin standin;
    ASSERT_TRUE(standin.ok()) << standin.error();
    ScenarioGuard guard;
    std::string scenario = dir_.File("scenario.txt");
    WriteScenario(scenario, {"printer=m600|usb://Kestrel/KV-M600", "toner=5"});
    server_->Stop();
    server_->SetEnv("KV_PRINTER_APP_PPD_DIR=" + PpdsWithStandin(dir_, standin.toolfd()));
    ASSERT_TRUE(server_->Start());
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    std::string pwg = dir_.File("two.pwg");
    ASSERT_TRUE(WriteTwoPagePwg(pwg));

    auto expectToner = [&](const std::string &level, const char *reason, const char *notReason) {
        ipp_t *attrs = PrinterAttributes(server_->port(), uri);
        ASSERT_NE(attrs, nullptr);
        EXPECT_EQ(Values(attrs, "marker-levels"), std::vector<std::string>{level});
        EXPECT_EQ(Values(attrs, "marker-names"), std::vector<std::string>{"toner"});
        EXPECT_EQ(Values(attrs, "marker-types"), std::vector<std::string>{"toner"});
        EXPECT_EQ(Values(attrs, "marker-colors"), std::vector<std::string>{"#000000"});
        std::vector<std::string> reasons = SortedValues(attrs, "printer-state-reasons");
        EXPECT_TRUE(Contains(reasons, reason)) << reason;
        EXPECT_FALSE(Contains(reasons, notReason)) << notReason;
        ippDelete(attrs);
    };
    {
        SCOPED_TRACE("5 %");
        PrintAndCapture(uri, pwg, "image/pwg-raster");
        expectToner("5", "toner-low", "toner-empty");
    }
    {
        SCOPED_TRACE("0 %");
        WriteScenario(scenario, {"printer=m600|usb://Kestrel/KV-M600", "toner=0"});
        PrintAndCapture(uri, pwg, "image/pwg-raster");
        expectToner("0", "toner-empty", "toner-low");
    }
    {
        SCOPED_TRACE("after a restart");
        server_->Stop();
        ASSERT_TRUE(server_->Start());
        uri = server_->PrinterUri("m600");
        expectToner("0", "toner-empty", "toner-low");
    }
    {
        SCOPED_TRACE("a job whose printer reports no level");
        WriteScenario(scenario, {"printer=m600|socket://printer", "toner=80"});
        PrintAndCapture(uri, pwg, "image/pwg-raster");
        expectToner("0", "toner-empty", "toner-low");
    }
}

} // namespace

namespace {

// The printer's page offers a test page. Printed, it comes out of the filter
// as an A4 page (the printer's default paper) at 600 dpi with a 2-point frame
// on the printable area's edge, a 36-point black square 36 points inside
// each corner of the printable area and one in the middle, and the model's
// name in the band below the upper squares.
TEST_F(PrinterAppTest, TestPagePrintsFrameMarksAndModelName)
{
    server_->Stop();
    server_->SetOption("auth-service=none");
    ASSERT_TRUE(server_->Start());
    AddPrinter("m600", "kestrel_kv_m600");
    std::string home = HttpGet(server_->port(), "/m600/");
    ASSERT_NE(home.find("value=\"print-test-page\""), std::string::npos) << home;
    size_t at = home.find("name=\"session\" value=\"");
    ASSERT_NE(at, std::string::npos);
    at += strlen("name=\"session\" value=\"");
    std::string session = home.substr(at, home.find('"', at) - at);
    size_t mark = printer_.Size();
    std::string answer = HttpPostForm(server_->port(), "/m600/", "session=" + session + "&action=print-test-page");
    EXPECT_NE(answer.find("Test page printed."), std::string::npos) << answer.substr(0, 2000);
    ASSERT_TRUE(WaitFor([&] { return EndsWithTrailer(printer_.Since(mark)); }, 60)) << server_->Log();
    KvgdiStream s = DecodeJob(printer_.Since(mark));
    ASSERT_TRUE(s.bOk) << s.error;
    EXPECT_EQ(HeaderValue(s, "RESOLUTION"), "600");
    ASSERT_EQ(s.pages.size(), 1u);
    const KvgdiPage &page = s.pages[0];
    // A4 less 12 points a side (the plane is padded to whole words).
    ASSERT_EQ(page.header.page_width, 4768u);
    ASSERT_EQ(page.header.page_height, 6848u);
    // Pixels of the printable area of a place given in points from the
    // paper's left or top edge (A4: 595.28 x 841.89 points).
    const double paperW = 210 * 72 / 25.4, paperH = 297 * 72 / 25.4;
    auto px = [](double points) { return (unsigned)lround((points - 12) * 600.0 / 72.0); };
    const double near = 48, far = 48 + 36; // a corner square's edges from the paper's edges
    const Mark squares[] = {
        {px(near), px(near), px(far), px(far)},
        {px(paperW - far), px(near), px(paperW - near), px(far)},
        {px(near), px(paperH - far), px(far), px(paperH - near)},
        {px(paperW - far), px(paperH - far), px(paperW - near), px(paperH - near)},
        {px(paperW / 2 - 18), px(paperH / 2 - 18), px(paperW / 2 + 18), px(paperH / 2 + 18)},
    };
    for (const Mark &m : squares) {
        SCOPED_TRACE(std::to_string(m.x0) + "," + std::to_string(m.y0));
        EXPECT_GT(InkShare(page, m.x0 + 8, m.y0 + 8, m.x1 - 8, m.y1 - 8), 0.98);
        // White around it (between it and the frame, or the page's middle).
        EXPECT_LT(InkShare(page, m.x0 - 60, m.y0 + 8, m.x0 - 20, m.y1 - 8), 0.01);
        EXPECT_LT(InkShare(page, m.x1 + 20, m.y0 + 8, m.x1 + 60, m.y1 - 8), 0.01);
    }
    // The frame: 2 points (17 pixels) inside each edge of the printable area.
    const unsigned right = px(paperW - 12), bottom = px(paperH - 12), W = right, H = bottom;
    // (A few pixels left out at its sides for the rounding of its edges.)
    EXPECT_GT(InkShare(page, 4, H / 4, 13, H * 3 / 4), 0.98);
    EXPECT_GT(InkShare(page, right - 13, H / 4, right - 4, H * 3 / 4), 0.98);
    EXPECT_GT(InkShare(page, W / 4, 4, W * 3 / 4, 13), 0.98);
    EXPECT_GT(InkShare(page, W / 4, bottom - 13, W * 3 / 4, bottom - 4), 0.98);
    EXPECT_LT(InkShare(page, 30, H / 4, 60, H * 3 / 4), 0.001);
    // The model's name, 20 points high, with its baseline 124 points below
    // the paper's top: some ink there, none in the empty band between the
    // second text line and the middle square.
    double text = InkShare(page, px(near), px(124 - 14), px(near + 150), px(124));
    EXPECT_GT(text, 0.05);
    EXPECT_LT(text, 0.6);
    EXPECT_LT(InkShare(page, px(near), px(170), px(paperW - near), px(paperH / 2 - 30)), 0.001);
}

} // namespace

namespace {

// Polls the printer's state reasons until `reason` is among them (or not,
// with `present` false); returns whether that happened within `seconds`.
bool WaitForReason(int port, const std::string &uri, const std::string &reason, bool present, int seconds)
{
    return WaitFor([&] {
        ipp_t *attrs = PrinterAttributes(port, uri);
        bool has = Contains(Values(attrs, "printer-state-reasons"), reason);
        ippDelete(attrs);
        return has == present;
    }, seconds);
}

// A printer error the status monitor reports while a job prints (printers
// whose queue waits for errors to clear): while the job waits, the printer
// shows the error as its state reason and the job says why it waits, with
// the printer's error code; once the error clears the job completes and the
// reason is gone.
TEST_F(PrinterAppTest, PrinterErrorReachesIppWhileTheJobWaits)
{
    std::string skip = StandinSkipReason();
    if (!skip.empty())
        GTEST_SKIP() << skip;
    InstalledStandin standin;
    ASSERT_TRUE(standin.ok()) << standin.error();
    ScenarioGuard guard;
    WriteScenario(dir_.File("scenario.txt"),
                  {"printer=m600|usb://Kestrel/KV-M600", "toner=42", "error=1234@0-6000"});
    std::string ppds = PpdsWithStandin(dir_, standin.toolfd());
    // Wait for printer errors to clear (the feature bit 0x40).
    std::string ppd = ReadFileText(ppds + "/kestrel-kv-m600.ppd");
    size_t at = ppd.find("*DriverFeature: \"0\"");
    ASSERT_NE(at, std::string::npos);
    ppd.replace(at, strlen("*DriverFeature: \"0\""), "*DriverFeature: \"64\"");
    WriteFileText(ppds + "/kestrel-kv-m600.ppd", ppd);
    server_->Stop();
    server_->SetEnv("KV_PRINTER_APP_PPD_DIR=" + ppds);
    ASSERT_TRUE(server_->Start());
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    // A spooled document (a PWG raster streams: its Print-Job answers only
    // when the job is done).
    std::string pdf;
    ASSERT_TRUE(MakePdf(dir_.path(), "rect", "%!PS\n72 554 144 216 rectfill showpage\n", &pdf));
    std::string error;
    int id = PrintFile(server_->port(), uri, pdf, "application/pdf", nullptr, &error);
    ASSERT_GT(id, 0) << error;
    EXPECT_TRUE(WaitForReason(server_->port(), uri, "other", true, 30));
    EXPECT_TRUE(WaitFor([&] { return JobMessage(server_->port(), uri, id).find("code 1234") != std::string::npos; },
                        30))
        << JobMessage(server_->port(), uri, id);
    EXPECT_EQ(WaitJobEnd(server_->port(), uri, id, 120), IPP_JSTATE_COMPLETED);
    ipp_t *attrs = PrinterAttributes(server_->port(), uri);
    EXPECT_FALSE(Contains(Values(attrs, "printer-state-reasons"), "other"));
    EXPECT_EQ(Values(attrs, "marker-levels"), std::vector<std::string>{"42"});
    ippDelete(attrs);
}

// A filter that ends without taking back the reasons it set (killed while
// the printer was out of paper): the printer shows the paper out while the
// job runs, and not after it has ended.
TEST_F(PrinterAppTest, ReasonsOfAFilterThatDiedAreCleared)
{
    std::string filter = dir_.File("dying-filter");
    WriteFileText(filter, "#!/bin/sh\n"
                          "echo 'STATE: +media-empty-error' >&2\n"
                          "cat > /dev/null\n"
                          "sleep 3\n"
                          "kill -KILL $$\n");
    chmod(filter.c_str(), 0700);
    server_->Stop();
    server_->SetEnv("KV_PRINTER_APP_FILTER=" + filter);
    ASSERT_TRUE(server_->Start());
    std::string uri = AddPrinter("m600", "kestrel_kv_m600");
    // A spooled document (a PWG raster streams: its Print-Job answers only
    // when the job is done).
    std::string pdf;
    ASSERT_TRUE(MakePdf(dir_.path(), "rect", "%!PS\n72 554 144 216 rectfill showpage\n", &pdf));
    std::string error;
    int id = PrintFile(server_->port(), uri, pdf, "application/pdf", nullptr, &error);
    ASSERT_GT(id, 0) << error;
    EXPECT_TRUE(WaitForReason(server_->port(), uri, "media-empty", true, 30));
    EXPECT_EQ(WaitJobEnd(server_->port(), uri, id, 60), IPP_JSTATE_ABORTED);
    EXPECT_TRUE(WaitForReason(server_->port(), uri, "media-empty", false, 5));
}

} // namespace

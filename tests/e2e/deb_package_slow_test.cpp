// The Debian package from build to purge: scripts/build_deb.sh builds it
// (lintian clean), dpkg installs it, a private scheduler that knows nothing of
// the source tree lists its models, makes queues from them and prints a PDF
// through the installed filter, the installed inspector decodes the stream,
// an edited settings file survives an upgrade, and a purge leaves nothing of
// the package on the machine. The printer application's package is installed
// beside it: its server runs as its systemd unit would run it (the unit's
// user, groups, folders and command line), a printer added with the
// application's own command line as root prints a PDF to a socket listener
// of the test, and the installed inspector decodes what it received. It
// installs system-wide, so it needs root, runs alone (CTest resource lock)
// and only where the packages are not installed already; it always purges
// what it installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <grp.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <map>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <thread>

#include "cupsd_fixture.h"
#include "driver_checks.h"
#include "external_tools.h"
#include "process_runner.h"
#include "kv_types.h"
#include "socket_listener.h"
#include "test_support.h"
#include "printer_features.h"

using namespace kvtest;

namespace {

const char *const kPackage = "printer-driver-kestrel";
const char *const kSettings = "/etc/rastertopwg2/settings.conf";

// Every file the package holds, as dpkg-deb lists them.
const std::set<std::string> kPackageFiles = {
    "./etc/rastertopwg2/settings.conf",
    "./usr/bin/kvgdi-inspect",
    "./usr/lib/cups/filter/rastertopwg2",
    "./usr/share/cups/ppd-updaters/printer-driver-kestrel.ppd-updater",
    "./usr/share/doc/printer-driver-kestrel/README.Debian",
    "./usr/share/doc/printer-driver-kestrel/changelog.gz",
    "./usr/share/doc/printer-driver-kestrel/copyright",
    "./usr/share/lintian/overrides/printer-driver-kestrel",
    "./usr/share/man/man1/kvgdi-inspect.1.gz",
    "./usr/share/man/man8/rastertopwg2.8.gz",
    "./usr/share/ppd/printer-driver-kestrel/kestrel-kv-m600.ppd.gz",
    "./usr/share/ppd/printer-driver-kestrel/kestrel-kv-t3200.ppd.gz",
};

const char *const kAppPackage = "kestrel-printer-app";
const char *const kAppUser = "kestrel-printer-app";
const char *const kAppState = "/var/lib/kestrel-printer-app";
const char *const kAppUnit = "/lib/systemd/system/kestrel-printer-app.service";

// Every file of the printer application's package.
const std::set<std::string> kAppPackageFiles = {
    "./lib/systemd/system/kestrel-printer-app.service",
    "./lib/udev/rules.d/60-kestrel-printer-app.rules",
    "./usr/bin/kestrel-printer-app",
    "./usr/share/doc/kestrel-printer-app/changelog.gz",
    "./usr/share/doc/kestrel-printer-app/copyright",
    "./usr/share/man/man8/kestrel-printer-app.8.gz",
};

// Folders that belong to the package alone and must go with it.
const std::vector<std::string> kPackageDirs = {
    "/etc/rastertopwg2",
    "/usr/share/doc/printer-driver-kestrel",
    "/usr/share/ppd/printer-driver-kestrel",
};

std::string Installed(const std::string &listed)
{
    return listed.substr(1); // "./usr/bin/x" -> "/usr/bin/x"
}

bool PathExists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// dpkg refuses to run while another package tool holds its lock (apt on a
// shared machine): wait for it rather than fail.
CommandResult Dpkg(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOptions how;
    how.env["DEBIAN_FRONTEND"] = "noninteractive";
    how.timeoutSeconds = 300;
    CommandResult r;
    for (int attempt = 0; attempt < 120; ++attempt) {
        r = RunCommand(argv, how);
        if (r.exitCode == 0 || (r.out + r.err).find("lock") == std::string::npos)
            break;
        sleep(5);
    }
    return r;
}

// "ii " for an installed package, "pn " or "un " for one dpkg remembers but
// has not installed; empty when dpkg knows nothing of it.
std::string PackageStatus(const char *package = kPackage)
{
    CommandResult r = RunCommand({"dpkg-query", "-W", "-f=${db:Status-Abbrev}", package});
    return r.exitCode == 0 ? r.out : "";
}

// Whether any of the package is on the machine (installed, half-installed,
// or removed with its conffiles kept).
bool PackagePresent(const char *package = kPackage)
{
    const std::string status = PackageStatus(package);
    return status.size() >= 2 && status[1] != 'n';
}

// Purges the packages when the test leaves, however it leaves, and removes
// the application's system user when the test's install made it (Debian
// keeps system users on purge; the machine is left as it was).
struct PurgeAtExit {
    bool armed = false;
    bool removeUser = false;
    ~PurgeAtExit()
    {
        if (armed && PackagePresent(kAppPackage))
            Dpkg({"--purge", kAppPackage});
        if (armed && PackagePresent())
            Dpkg({"--purge", kPackage});
        if (removeUser && getpwnam(kAppUser)) {
            RunCommand({"userdel", kAppUser});
            RunCommand({"groupdel", kAppUser});
        }
    }
};

// The settings of a unit file's [Service] section (the last of a repeated
// key), as systemd reads them for the lines this package's unit uses.
std::map<std::string, std::string> ServiceSettings(const std::string &unit)
{
    std::map<std::string, std::string> settings;
    std::istringstream lines(unit);
    bool inService = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            inService = line == "[Service]";
            continue;
        }
        const size_t eq = line.find('=');
        if (inService && eq != std::string::npos)
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return settings;
}

std::vector<std::string> Words(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

bool PortAnswers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    const bool ok = fd >= 0 && connect(fd, (sockaddr *)&addr, sizeof(addr)) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Polls `done` every 100 ms until it holds or `seconds` have passed.
template <typename F> bool WaitUntil(F done, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

std::string Gunzip(const std::string &path)
{
    CommandResult r = RunCommand({"gzip", "-dc", path});
    return r.exitCode == 0 ? r.out : "";
}

// The model names `lpinfo -m` gives for files of this package, in its order.
std::vector<std::string> ListedModels(const std::string &lpinfo)
{
    std::vector<std::string> models;
    std::istringstream lines(lpinfo);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.find(std::string("/") + kPackage + "/") != std::string::npos)
            models.push_back(name);
    }
    return models;
}

std::string ModelFor(const std::vector<std::string> &models, const std::string &file)
{
    for (const std::string &m : models)
        if (m.size() >= file.size() && m.compare(m.size() - file.size(), file.size(), file) == 0)
            return m;
    return "";
}

// One A4 page, all white but a black square of two by two inches whose
// top-left corner lies one inch from the paper's top and left edges.
const char *const kSquarePs = "%!PS\n"
                              "<< /PageSize [595 842] >> setpagedevice\n"
                              "0 setgray 72 626 144 144 rectfill\n"
                              "showpage\n";

// Removes a folder tree when the test leaves (the runtime folder systemd
// would remove when the service stops).
struct RemoveAtExit {
    std::string path;
    ~RemoveAtExit()
    {
        if (!path.empty())
            RunCommand({"rm", "-rf", path});
    }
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

// What the test does while the service runs: a printer added and a PDF
// submitted with the application's command line as root, through the
// service's local socket; returns when the printer has received the job.
void UseRunningService(int port, int printerPort, const std::string &pdf, SocketListener &printer)
{
    ASSERT_TRUE(WaitUntil([&] { return PortAnswers(port); }, 30)) << "the service did not start listening";
    struct stat st;
    const std::string socketPath = "/run/kestrel-printer-app/kestrel-printer-app.sock";
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0) << "no local socket in the runtime folder";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, getpwnam(kAppUser)->pw_uid);

    const std::string app = "/usr/bin/kestrel-printer-app";
    CommandOptions how;
    how.timeoutSeconds = 60;
    CommandResult r = RunCommand({app, "add", "-d", "kestrel", "-m", "kestrel_kv_m600", "-v",
                                  "socket://127.0.0.1:" + std::to_string(printerPort)}, how);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = RunCommand({app, "printers"}, how);
    EXPECT_NE(r.out.find("kestrel"), std::string::npos) << r.out << r.err;
    r = RunCommand({app, "submit", "-d", "kestrel", pdf}, how);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(WaitUntil([&] { return printer.ClosedConnections() >= 1; }, 180))
        << "the printer received no complete job";
}

// The application's package: its system user and private state folder, its
// manual page and unit; then its server, run as the unit runs it (user,
// groups, runtime folder, command line), prints a PDF of one A4 page with a
// black square to a socket printer, and a root server refuses its state.
void CheckApplicationService()
{
    struct passwd *pw = getpwnam(kAppUser);
    ASSERT_NE(pw, nullptr) << "the package made no user " << kAppUser;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const std::string home = pw->pw_dir, shell = pw->pw_shell;
    EXPECT_LT(uid, 1000u) << "a system user";
    struct stat st;
    ASSERT_EQ(stat(kAppState, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    CommandResult manPage = RunCommand({"man", "-l", "/usr/share/man/man8/kestrel-printer-app.8.gz"},
                                       CommandOptions{{{"MANPAGER", "cat"}, {"MANWIDTH", "80"}}, "", 60});
    EXPECT_EQ(manPage.exitCode, 0) << manPage.err;
    EXPECT_NE(manPage.out.find("THE SYSTEM SERVICE"), std::string::npos) << manPage.out << manPage.err;
    if (ProgramAvailable("systemd-analyze")) {
        CommandResult verify = RunCommand({"systemd-analyze", "verify", kAppUnit});
        EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
        EXPECT_EQ(verify.out + verify.err, "") << "systemd-analyze verify complains";
    }

    std::map<std::string, std::string> unit = ServiceSettings(ReadFileText(kAppUnit));
    ASSERT_EQ(unit["User"], kAppUser);
    ASSERT_EQ(unit["StateDirectory"], "kestrel-printer-app");
    ASSERT_FALSE(unit["ExecStart"].empty());
    struct group *group = getgrnam(unit["Group"].c_str());
    ASSERT_NE(group, nullptr) << unit["Group"];
    EXPECT_EQ(group->gr_gid, gid);
    const std::vector<std::string> supplementary = Words(unit["SupplementaryGroups"]);
    std::string groups;
    for (const std::string &g : supplementary)
        groups += (groups.empty() ? "" : ",") + g;
    std::vector<std::string> asService = {"setpriv", "--reuid=" + std::to_string(uid),
                                          "--regid=" + std::to_string(gid),
                                          groups.empty() ? "--clear-groups" : "--groups=" + groups, "--"};

    // The filter reads the page key as the service: its groups must let it.
    std::vector<std::string> readSettings = asService;
    readSettings.insert(readSettings.end(), {"test", "-r", kSettings});
    EXPECT_EQ(RunCommand(readSettings).exitCode, 0) << "the service cannot read " << kSettings;

    // The runtime folder systemd makes before the start and removes after it.
    ASSERT_FALSE(unit["RuntimeDirectory"].empty());
    RemoveAtExit runtime{"/run/" + unit["RuntimeDirectory"]};
    ASSERT_EQ(mkdir(runtime.path.c_str(), 0700), 0) << runtime.path << ": " << strerror(errno);
    ASSERT_EQ(chown(runtime.path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(runtime.path.c_str(), (mode_t)std::stoul(unit["RuntimeDirectoryMode"], nullptr, 8)), 0);

    // The unit's command line, with a free port added: the service's own
    // port may be taken on a shared test machine.
    TempDir work;
    const std::string ps = work.File("square.ps"), pdf = work.File("square.pdf");
    WriteFileText(ps, kSquarePs);
    CommandResult made = RunCommand({"ps2pdf", ps, pdf});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
    const int port = FreePort();
    ASSERT_GT(port, 0);
    SocketListener printer;
    ASSERT_GT(printer.Port(), 0);

    ProcessRequest server;
    server.program = "/usr/bin/setpriv";
    server.argv = asService;
    for (const std::string &w : Words(unit["ExecStart"]))
        server.argv.push_back(w);
    server.argv.insert(server.argv.end(), {"-o", "server-port=" + std::to_string(port)});
    // PrivateTmp= gives the service a /tmp of its own (PAPPL puts the
    // server's own local socket there): a private folder stands in for it.
    TempDir privateTmp;
    ASSERT_EQ(chmod(privateTmp.path().c_str(), 01777), 0);
    server.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                  "HOME=" + home, "USER=" + std::string(kAppUser), "LOGNAME=" + std::string(kAppUser),
                  "SHELL=" + shell, "RUNTIME_DIRECTORY=" + runtime.path,
                  "STATE_DIRECTORY=" + std::string(kAppState), "TMPDIR=" + privateTmp.path()};
    server.ownProcessGroup = true;
    server.timeoutMs = 400000;
    server.killAfterSignalMs = 30000;
    bool driven = false;
    server.watch = [&](RunningProcess &p) {
        if (driven)
            return;
        driven = true;
        UseRunningService(port, printer.Port(), pdf, printer);
        p.Signal(SIGTERM);
    };
    ProcessResult ran = RunProcess(server);
    ASSERT_TRUE(ran.started) << ran.err;
    EXPECT_TRUE(driven) << "the server ended at once: " << ran.err;
    EXPECT_FALSE(ran.timedOut);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    if (::testing::Test::HasFatalFailure())
        return;

    // What the printer received: the job stream of one A4 page with the
    // square where the PDF has it, read by the installed inspector too.
    const std::vector<uint8_t> bytes = printer.Received();
    KvgdiStream stream = DecodeJob(bytes);
    ASSERT_TRUE(stream.bOk) << stream.error << " at " << stream.errorOffset;
    EXPECT_TRUE(stream.bHasTrailer);
    EXPECT_FALSE(stream.bCancelled);
    ASSERT_EQ(stream.pages.size(), 1u);
    const KvgdiPage &page = stream.pages[0];
    EXPECT_EQ(page.header.page_width, PrintableAligned(595, 600));
    EXPECT_EQ(page.header.page_height, PrintableAligned(842, 600));
    const unsigned from = (72 - 12) * 600 / 72 + 50, to = (216 - 12) * 600 / 72 - 50;
    EXPECT_GT(InkShare(page, from, from, to, to), 0.99);
    EXPECT_LT(InkShare(page, to + 100, 0, page.header.page_width, page.header.page_height), 0.001);
    EXPECT_LT(InkShare(page, 0, to + 100, page.header.page_width, page.header.page_height), 0.001);
    const std::string streamFile = work.File("service.prn");
    WriteFileBytes(streamFile, bytes);
    CommandResult inspected = RunCommand({"/usr/bin/kvgdi-inspect", "--settings", kSettings, "--quiet", streamFile});
    EXPECT_EQ(inspected.exitCode, 0) << inspected.out << inspected.err;
    EXPECT_NE(inspected.out.find("result: OK, 1 pages"), std::string::npos) << inspected.out;

    // The printer is kept in the service's private state file.
    const std::string stateFile = std::string(kAppState) + "/kestrel-printer-app.state";
    ASSERT_EQ(stat(stateFile.c_str(), &st), 0) << stateFile;
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(ReadFileText(stateFile).find("kestrel_kv_m600"), std::string::npos);

    // With the service stopped (its runtime folder gone), a server root
    // starts by hand takes the same state folder by default: it refuses it
    // rather than leave files there the service cannot read.
    RunCommand({"rm", "-rf", runtime.path});
    CommandOptions brief;
    brief.timeoutSeconds = 20;
    CommandResult rootServer =
        RunCommand({"/usr/bin/kestrel-printer-app", "server", "-o", "server-port=" + std::to_string(FreePort())}, brief);
    EXPECT_NE(rootServer.exitCode, 0);
    EXPECT_NE(rootServer.err.find("belongs to another user"), std::string::npos) << rootServer.out << rootServer.err;
    ASSERT_EQ(stat(stateFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << "the state file was taken over by root";
}

} // namespace

TEST(DebianPackage, BuildInstallPrintAndPurge)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "installing the Debian package system-wide needs root";
    const std::string cupsd = PrivateCupsd::Unavailable();
    if (!cupsd.empty())
        GTEST_SKIP() << "no private scheduler here: " << cupsd;
    for (const char *tool : {"dpkg-buildpackage", "lintian", "dh"})
        ASSERT_TRUE(ProgramAvailable(tool)) << tool << " is missing: run scripts/setup.sh";
    // The test installs and purges the package: on a machine that has it, or
    // files in its places (a `cmake --install` with the prefix /usr), that
    // would take away what was there before.
    for (const char *package : {kPackage, kAppPackage})
        if (PackagePresent(package))
            GTEST_SKIP() << package << " is installed on this machine (" << PackageStatus(package)
                         << "): the test would purge it, so it leaves this machine alone";
    std::set<std::string> allFiles = kPackageFiles;
    allFiles.insert(kAppPackageFiles.begin(), kAppPackageFiles.end());
    // The application's state folder, from a server root ran by hand, would go
    // with the purge.
    if (PathExists(kAppState))
        GTEST_SKIP() << kAppState << " exists (a server run by hand as root?): the package's purge would remove "
                     << "it, so the test leaves this machine alone";
    for (const std::string &f : allFiles)
        if (PathExists(Installed(f)))
            GTEST_SKIP() << Installed(f) << " exists outside the package (an earlier cmake --install?): the test "
                         << "would remove it, so it leaves this machine alone";

    // Build, with lintian, into the build folder (a fixed place, so that a
    // compiler cache serves a second run).
    const std::string out = std::string(KV_BINARY_DIR) + "/deb";
    const auto started = std::chrono::steady_clock::now();
    CommandOptions buildHow;
    buildHow.timeoutSeconds = 1200;
    // The debug symbols package is of no use here: leave it out.
    buildHow.env["DEB_BUILD_OPTIONS"] = "parallel=" + std::to_string(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))) +
                                        " noautodbgsym";
    CommandResult built = RunCommand({std::string(KV_SOURCE_DIR) + "/scripts/build_deb.sh", out}, buildHow);
    const long buildSeconds =
        (long)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ package  ] built and checked by lintian in " << buildSeconds << " s" << std::endl;
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
    EXPECT_NE(built.out.find("== lintian"), std::string::npos) << built.out;

    // The driver's package and the application's.
    std::string deb, appDeb;
    for (const std::string &f : FilesWithSuffix(out, ".deb")) {
        if (f.find(std::string("/") + kPackage + "_") != std::string::npos)
            deb = f;
        if (f.find(std::string("/") + kAppPackage + "_") != std::string::npos)
            appDeb = f;
    }
    ASSERT_FALSE(deb.empty()) << "no " << kPackage << "_*.deb in " << out;
    ASSERT_FALSE(appDeb.empty()) << "no " << kAppPackage << "_*.deb in " << out;

    // Contents: exactly the files above, nothing under /usr/local, the
    // settings file unpacked readable by root alone.
    CommandResult listing = RunCommand({"dpkg-deb", "-c", deb});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    std::set<std::string> files;
    std::string settingsEntry;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        EXPECT_EQ(path.rfind("./usr/local", 0), std::string::npos) << line;
        EXPECT_EQ(owner, "root/root") << line;
        if (mode[0] == '-')
            files.insert(path);
        if (path == "./etc/rastertopwg2/settings.conf")
            settingsEntry = mode;
    }
    EXPECT_EQ(files, kPackageFiles) << listing.out;
    EXPECT_EQ(settingsEntry, "-rw-r-----");

    // The application's package: its files only, owned by root.
    CommandResult appListing = RunCommand({"dpkg-deb", "-c", appDeb});
    ASSERT_EQ(appListing.exitCode, 0) << appListing.err;
    std::set<std::string> appFiles;
    std::istringstream appLines(appListing.out);
    for (std::string line; std::getline(appLines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << line;
        if (mode[0] == '-')
            appFiles.insert(path);
    }
    EXPECT_EQ(appFiles, kAppPackageFiles) << appListing.out;

    PurgeAtExit purge;
    purge.armed = true;
    purge.removeUser = getpwnam(kAppUser) == nullptr;
    CommandResult r = Dpkg({"-i", deb, appDeb});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(PackageStatus(), "ii ");
    ASSERT_EQ(PackageStatus(kAppPackage), "ii ");

    // In place: programs executable, PPDs gzipped and as shipped, the
    // settings file a conffile of mode 0640, owner root, group lp.
    struct stat st;
    for (const char *program : {"/usr/lib/cups/filter/rastertopwg2", "/usr/bin/kvgdi-inspect"}) {
        ASSERT_EQ(stat(program, &st), 0) << program;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << program;
    }
    for (const char *model : {"kestrel-kv-m600.ppd", "kestrel-kv-t3200.ppd"})
        EXPECT_EQ(Gunzip(std::string("/usr/share/ppd/printer-driver-kestrel/") + model + ".gz"),
                  ReadFileText(std::string(KV_PPD_BUILD_DIR) + "/" + model))
            << model;
    const std::string shippedSettings = ReadFileText(std::string(KV_SOURCE_DIR) + "/config/settings.conf");
    EXPECT_EQ(ReadFileText(kSettings), shippedSettings);
    struct group *lp = getgrnam("lp");
    ASSERT_NE(lp, nullptr);
    const gid_t lpGid = lp->gr_gid; // getgrnam's record is overwritten by later calls
    ASSERT_EQ(stat(kSettings, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, lpGid);
    CommandResult conffiles = RunCommand({"dpkg-query", "-W", "-f=${Conffiles}", kPackage});
    EXPECT_NE(conffiles.out.find(kSettings), std::string::npos) << conffiles.out;
    CommandResult manPage = RunCommand({"man", "-l", "/usr/share/man/man8/rastertopwg2.8.gz"},
                                       CommandOptions{{{"MANPAGER", "cat"}, {"MANWIDTH", "80"}}, "", 60});
    EXPECT_NE(manPage.out.find("DriverFeature"), std::string::npos) << manPage.out << manPage.err;

    // A scheduler with the system's CUPS programs (now with the installed
    // filter) and no settings file of the tests: the filter reads the
    // installed one as user lp.
    {
        PrivateCupsd scheduler;
        std::string why;
        ASSERT_TRUE(scheduler.Start({}, FilterSanitizerEnv(), &why)) << why;
        ASSERT_TRUE(PathExists(scheduler.Root() + "/bin/filter/rastertopwg2"));

        CommandResult lpinfo = scheduler.Client({"lpinfo", "-m"});
        ASSERT_EQ(lpinfo.exitCode, 0) << lpinfo.err;
        const std::vector<std::string> models = ListedModels(lpinfo.out);
        EXPECT_EQ(models.size(), 2u) << lpinfo.out;
        const std::string m600 = ModelFor(models, "kestrel-kv-m600.ppd.gz");
        const std::string t3200 = ModelFor(models, "kestrel-kv-t3200.ppd.gz");
        ASSERT_FALSE(m600.empty()) << lpinfo.out;
        ASSERT_FALSE(t3200.empty()) << lpinfo.out;

        const std::string ps = scheduler.File("out/square.ps"), pdf = scheduler.File("out/square.pdf");
        WriteFileText(ps, kSquarePs);
        r = RunCommand({"ps2pdf", ps, pdf});
        ASSERT_EQ(r.exitCode, 0) << r.err;

        // The A4 model's printer takes encrypted pages only: the filter, run
        // by the scheduler as user lp, needs the page key of the installed
        // settings file (without it the job is cancelled), so the job shows
        // that the file's group lets lp read it.
        struct Case {
            std::string model;
            unsigned width, height; // printable area in pixels at 600 dpi
            int paperType;          // A4; +128 when the A3 engine takes it turned
            bool encrypted;
        };
        const Case cases[] = {
            {m600, PrintableAligned(595, 600), PrintableAligned(842, 600), 2, true},
            {t3200, PrintableAligned(842, 600), PrintableAligned(595, 600), 2 + 128, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.model);
            const std::string queue = "kvdeb-" + std::to_string(c.paperType) + "-" + std::to_string(getpid());
            const std::string output = scheduler.File("out/" + queue + ".prn");
            ScopedCapabilityFile caps(queue, 0, c.encrypted ? CAP1_SSL : 0);
            r = scheduler.Client({"lpadmin", "-p", queue, "-E", "-v", "file://" + output, "-m", c.model});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            const int id = scheduler.Print(queue, pdf, {}, &why);
            ASSERT_GT(id, 0) << why;
            CupsdJob job = scheduler.WaitForJob(queue, id, 240);
            ASSERT_EQ(job.stateName, "completed") << scheduler.ErrorLogTail();

            KvgdiStream stream = DecodeJob(ReadFileBytes(output));
            ASSERT_TRUE(stream.bOk) << stream.error << " at " << stream.errorOffset;
            EXPECT_TRUE(stream.bHasTrailer);
            EXPECT_FALSE(stream.bCancelled);
            EXPECT_EQ(stream.bEncryption != FALSE, c.encrypted);
            ASSERT_EQ(stream.pages.size(), 1u);
            const KvgdiPage &page = stream.pages[0];
            EXPECT_EQ(page.header.page_width, c.width);
            EXPECT_EQ(page.header.page_height, c.height);
            EXPECT_EQ(page.header.paper_type, c.paperType);
            EXPECT_EQ(page.bEncrypted != FALSE, c.encrypted);
            if (c.paperType == 2) {
                // The square: 1 to 3 inches from the paper's top-left corner,
                // the page starting 12 points in; 50 pixels kept off its edges.
                const unsigned from = (72 - 12) * 600 / 72 + 50, to = (216 - 12) * 600 / 72 - 50;
                EXPECT_GT(InkShare(page, from, from, to, to), 0.99);
                EXPECT_LT(InkShare(page, to + 100, 0, c.width, c.height), 0.001);
                EXPECT_LT(InkShare(page, 0, to + 100, c.width, c.height), 0.001);
            } else {
                EXPECT_GT(page.header.blackDots, 0u);
            }

            // The installed inspector reads the same stream.
            r = RunCommand({"/usr/bin/kvgdi-inspect", "--settings", std::string(KV_SOURCE_DIR) + "/config/settings.conf",
                            "--quiet", output});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("result: OK, 1 pages"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "") << "--quiet prints no trace lines";
        }

        // The upgrade hook: the cups package's own PPD updater (the function
        // its maintainer script runs when a file in ppd-updaters changes),
        // pointed at this scheduler, with the installed hook's expressions.
        // A queue made from an older PPD of the A4 model (another driver
        // version in its NickName, no installable options) with a changed
        // default gets the installed PPD and keeps its default.
        const char *const cupsPostinst = "/var/lib/dpkg/info/cups.postinst";
        ASSERT_TRUE(PathExists(cupsPostinst)) << "the cups package is not installed";
        ASSERT_TRUE(PathExists("/usr/share/cups/ppd-updaters/printer-driver-kestrel.ppd-updater"));
        std::string older = ReadFileText(std::string(KV_PPD_BUILD_DIR) + "/kestrel-kv-m600.ppd");
        const std::string nick = "rastertopwg2 1.0.0\"";
        ASSERT_NE(older.find(nick), std::string::npos);
        older.replace(older.find(nick), nick.size(), "rastertopwg2 0.9.1\"");
        const size_t from = older.find("*OpenGroup: InstallableOptions");
        const size_t to = older.find("*CloseGroup: InstallableOptions");
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        older.erase(from, to + strlen("*CloseGroup: InstallableOptions") - from);
        const std::string olderPpd = scheduler.File("out/older.ppd");
        WriteFileText(olderPpd, older);
        const std::string oldQueue = "kvdeb-old-" + std::to_string(getpid());
        r = scheduler.Client({"lpadmin", "-p", oldQueue, "-E", "-v", "file:///dev/null", "-P", olderPpd});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        r = scheduler.Client({"lpadmin", "-p", oldQueue, "-o", "Density=6"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const std::string queuePpd = scheduler.Root() + "/conf/ppd/" + oldQueue + ".ppd";
        ASSERT_EQ(ReadFileText(queuePpd).find("Engine1200dpi"), std::string::npos);

        const std::string script =
            "set -e\n"
            "eval \"$(sed -n '/^ppd_updater () {/,/^}/p' " + std::string(cupsPostinst) +
            " | sed -e 's|/run/cups/cups.sock|" + scheduler.Socket() + "|g' -e 's|cd /etc/cups/ppd|cd " +
            scheduler.Root() + "/conf/ppd|')\"\n"
            "type ppd_updater >/dev/null\n"
            "tempfiles=\n"
            "tmpfile0=$(mktemp)\n"
            "lpinfo -h " + scheduler.Socket() + " -m > $tmpfile0\n"
            ". /usr/share/cups/ppd-updaters/printer-driver-kestrel.ppd-updater\n"
            "ppd_updater \"$DRIVER_REGEXP\" \"$GENNICKNAME_REGEXP\"\n"
            "rm -f $tmpfile0 $tempfiles\n";
        r = RunCommand({"sh", "-c", script});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("PPD for printer " + oldQueue + " updated"), std::string::npos) << r.out << r.err;
        const std::string updated = ReadFileText(queuePpd);
        EXPECT_NE(updated.find("rastertopwg2 1.0.0\""), std::string::npos) << "the installed PPD";
        EXPECT_NE(updated.find("*DefaultEngine1200dpi: False"), std::string::npos);
        EXPECT_NE(updated.find("*DefaultDensity: 6"), std::string::npos) << "the queue's own default kept";
    }

    CheckApplicationService();
    if (::testing::Test::HasFatalFailure())
        return;

    // Purging the application takes its state with it; the driver stays.
    r = Dpkg({"--purge", kAppPackage});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(PackagePresent(kAppPackage)) << PackageStatus(kAppPackage);
    for (const std::string &f : kAppPackageFiles)
        EXPECT_FALSE(PathExists(Installed(f))) << Installed(f);
    EXPECT_FALSE(PathExists(kAppState));
    EXPECT_EQ(PackageStatus(), "ii ");

    // An administrator's edit survives an upgrade, with its mode and group:
    // the same package repacked as a later version.
    TempDir repack;
    r = RunCommand({"dpkg-deb", "-R", deb, repack.File("tree")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string control = ReadFileText(repack.File("tree/DEBIAN/control"));
    const size_t at = control.find("\nVersion: ");
    ASSERT_NE(at, std::string::npos) << control;
    const size_t end = control.find('\n', at + 1);
    WriteFileText(repack.File("tree/DEBIAN/control"),
                  control.substr(0, end) + "+upgrade1" + control.substr(end));
    const std::string later = repack.File("later.deb");
    r = RunCommand({"dpkg-deb", "--root-owner-group", "-b", repack.File("tree"), later});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    const std::string edited = shippedSettings + "# edited by the administrator\n";
    WriteFileText(kSettings, edited);
    r = Dpkg({"-i", later});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    CommandResult version = RunCommand({"dpkg-query", "-W", "-f=${Version}", kPackage});
    EXPECT_NE(version.out.find("+upgrade1"), std::string::npos) << version.out;
    EXPECT_EQ(ReadFileText(kSettings), edited);
    ASSERT_EQ(stat(kSettings, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, lpGid);

    // Purge: nothing of the package is left.
    r = Dpkg({"--purge", kPackage});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    purge.armed = false;
    EXPECT_FALSE(PackagePresent()) << "dpkg status after purge: " << PackageStatus();
    for (const std::string &f : kPackageFiles)
        EXPECT_FALSE(PathExists(Installed(f))) << Installed(f);
    for (const std::string &d : kPackageDirs)
        EXPECT_FALSE(PathExists(d)) << d;
    for (const char *left : {"/etc/rastertopwg2/settings.conf.dpkg-old", "/etc/rastertopwg2/settings.conf.dpkg-dist"})
        EXPECT_FALSE(PathExists(left)) << left;
    CommandResult overrides = RunCommand({"dpkg-statoverride", "--list", kSettings});
    EXPECT_NE(overrides.exitCode, 0) << "statoverride left: " << overrides.out;
    CommandResult info = RunCommand({"sh", "-c", std::string("ls /var/lib/dpkg/info/") + kPackage + ".* 2>/dev/null"});
    EXPECT_TRUE(info.out.empty()) << info.out;
}

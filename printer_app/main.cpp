// kestrel-printer-app: an IPP Everywhere printer application for the Kestrel
// printers. PAPPL provides the IPP server, the web interface and the command
// line (server, add, printers, submit, ...); every job is turned into a CUPS
// raster and printed by the driver's filter with the model's PPD.
#include "printer_app.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kAppName = "kestrel-printer-app";

// The system service's runtime folder (RuntimeDirectory= of its unit), made
// by systemd for the service's user: the service keeps its local socket
// there instead of in a temporary folder of its user.
constexpr const char *kServiceRunFolder = "/run/kestrel-printer-app";


std::vector<pappl_pr_driver_t> &Drivers()
{
    static std::vector<pappl_pr_driver_t> drivers = [] {
        std::vector<pappl_pr_driver_t> list;
        for (const KvModel &model : KvModels())
            list.push_back({model.driverName.c_str(), model.makeAndModel.c_str(), model.deviceId.c_str(), nullptr});
        return list;
    }();
    return drivers;
}

bool MakeFolder(const std::string &path)
{
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

// The folder that holds the state file, the spool and the log: the option
// state-directory, else $XDG_STATE_HOME/kestrel-printer-app, else
// ~/.local/state/kestrel-printer-app (/var/lib/kestrel-printer-app for root).
std::string StateFolder(int num_options, cups_option_t *options)
{
    if (const char *dir = cupsGetOption("state-directory", num_options, options); dir && *dir)
        return dir;
    if (getuid() == 0)
        return std::string("/var/lib/") + kAppName;
    std::string base;
    if (const char *xdg = getenv("XDG_STATE_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char *home = getenv("HOME"); home && *home) {
        base = std::string(home) + "/.local";
        MakeFolder(base);
        base += "/state";
    } else {
        base = papplGetTempDir();
    }
    MakeFolder(base);
    return base + "/" + kAppName;
}

std::string StateFile;

// The state file holds the printers and the settings: readable by the
// server's user only, whatever mode an older file had.
void MakeStatePrivate()
{
    int fd = open(StateFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
        fchmod(fd, 0600);
    close(fd);
}

bool SaveState(pappl_system_t *system, void *)
{
    bool saved = papplSystemSaveState(system, StateFile.c_str());
    MakeStatePrivate();
    return saved;
}

const char *AutoAdd(const char *, const char *, const char *device_id, void *)
{
    if (!device_id || !*device_id)
        return nullptr;
    cups_option_t *pairs = nullptr;
    int count = papplDeviceParseID(device_id, &pairs);
    const char *mdl = cupsGetOption("MODEL", count, pairs);
    if (!mdl)
        mdl = cupsGetOption("MDL", count, pairs);
    const char *result = nullptr;
    if (mdl) {
        for (const KvModel &model : KvModels()) {
            if (model.deviceId.find(std::string("MDL:") + mdl + ";") != std::string::npos)
                result = model.driverName.c_str();
        }
    }
    cupsFreeOptions(count, pairs);
    return result;
}

pappl_media_col_t MediaCol(const KvModel &model, const std::string &pwgName, const std::string &source,
                           const std::string &type)
{
    pappl_media_col_t col = {};
    pwg_media_t *pwg = pwgMediaForPWG(pwgName.c_str());
    for (const KvPaper &paper : model.papers) {
        if (paper.pwgName == pwgName) {
            col.size_width = (int)lround(paper.widthPt * 2540.0 / 72.0);
            col.size_length = (int)lround(paper.lengthPt * 2540.0 / 72.0);
        }
    }
    if (col.size_width == 0 && pwg) {
        col.size_width = pwg->width;
        col.size_length = pwg->length;
    }
    int margin = (int)lround(12 * 2540.0 / 72.0);
    col.bottom_margin = col.top_margin = margin;
    col.left_margin = col.right_margin = margin;
    papplCopyString(col.size_name, pwgName.c_str(), sizeof(col.size_name));
    papplCopyString(col.source, source.c_str(), sizeof(col.source));
    papplCopyString(col.type, type.c_str(), sizeof(col.type));
    return col;
}

// A printer of one of the models: its capabilities come from the model's PPD.
bool DriverCallback(pappl_system_t *system, const char *driver_name, const char *, const char *,
                    pappl_pr_driver_data_t *data, ipp_t **driver_attrs, void *)
{
    const KvModel *model = KvFindModel(driver_name);
    if (!model)
        return false;

    data->rstartjob_cb = KvRasterStartJob;
    data->rstartpage_cb = KvRasterStartPage;
    data->rwriteline_cb = KvRasterWriteLine;
    data->rendpage_cb = KvRasterEndPage;
    data->rendjob_cb = KvRasterEndJob;
    data->format = "application/vnd.kestrel-kvgdi";
    data->printfile_cb = nullptr;
    data->testpage_cb = KvTestPage;

    papplCopyString(data->make_and_model, model->makeAndModel.c_str(), sizeof(data->make_and_model));
    data->ppm = model->throughput > 0 ? model->throughput : 20;
    data->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_ENVELOPE | PAPPL_KIND_POSTCARD;
    data->has_supplies = true;
    data->input_face_up = false;
    data->output_face_up = false;
    data->orient_default = IPP_ORIENT_PORTRAIT;
    if (model->redBlack) {
        // 'color' prints black and red.
        data->color_supported = PAPPL_COLOR_MODE_MONOCHROME | PAPPL_COLOR_MODE_COLOR;
        data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_SGRAY_8 |
                             PAPPL_PWG_RASTER_TYPE_SRGB_8;
        data->ppm_color = data->ppm;
    } else {
        data->color_supported = PAPPL_COLOR_MODE_MONOCHROME;
        data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    }
    data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
    data->content_default = PAPPL_CONTENT_AUTO;
    data->quality_default = IPP_QUALITY_NORMAL;
    data->scaling_default = PAPPL_SCALING_AUTO;
    data->duplex = model->duplex ? PAPPL_DUPLEX_NORMAL : PAPPL_DUPLEX_NONE;
    data->sides_supported = PAPPL_SIDES_ONE_SIDED;
    if (model->duplex)
        data->sides_supported |= PAPPL_SIDES_TWO_SIDED_LONG_EDGE | PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
    data->sides_default = PAPPL_SIDES_ONE_SIDED;

    data->num_resolution = 0;
    for (int dpi : model->resolutions) {
        data->x_resolution[data->num_resolution] = dpi;
        data->y_resolution[data->num_resolution] = dpi;
        data->num_resolution++;
    }
    data->x_default = data->y_default = model->defaultResolution;

    data->borderless = false;
    data->left_right = data->bottom_top = (int)lround(12 * 2540.0 / 72.0);
    data->num_media = 0;
    for (const KvPaper &paper : model->papers) {
        if (data->num_media < PAPPL_MAX_MEDIA)
            data->media[data->num_media++] = paper.pwgName.c_str();
    }
    if (model->custom && data->num_media + 2 <= PAPPL_MAX_MEDIA) {
        data->media[data->num_media++] = model->customMinName.c_str();
        data->media[data->num_media++] = model->customMaxName.c_str();
    }
    data->num_source = 0;
    for (const KvChoiceName &source : model->sources) {
        // PAPPL offers "auto" (automatic tray selection) itself.
        if (source.ipp == "auto")
            continue;
        if (data->num_source < PAPPL_MAX_SOURCE)
            data->source[data->num_source++] = source.ipp.c_str();
    }
    data->num_type = 0;
    for (const KvChoiceName &type : model->mediaTypes) {
        if (data->num_type < PAPPL_MAX_TYPE)
            data->type[data->num_type++] = type.ipp.c_str();
    }
    std::string defaultSource = model->defaultSource.empty() ? "auto" : model->defaultSource;
    std::string defaultType = model->defaultType.empty() ? "stationery" : model->defaultType;
    data->media_default = MediaCol(*model, model->defaultPwg, defaultSource, defaultType);
    for (int i = 0; i < data->num_source; i++)
        data->media_ready[i] = MediaCol(*model, model->defaultPwg, data->source[i], defaultType);

    // Print darkness: ten levels, the PPD's Density 1 to 10.
    data->darkness_supported = 10;
    data->darkness_configured = KvDarknessForDensity(3);
    data->darkness_default = 0;

    // Driver options that IPP has no attribute for.
    ipp_t *attrs = ippNew();
    data->num_vendor = 0;
    data->vendor[data->num_vendor++] = "toner-save";
    ippAddBoolean(attrs, IPP_TAG_PRINTER, "toner-save-default", 0);
    ippAddBoolean(attrs, IPP_TAG_PRINTER, "toner-save-supported", 1);
    data->vendor[data->num_vendor++] = "edge-enhance";
    ippAddBoolean(attrs, IPP_TAG_PRINTER, "edge-enhance-default", 0);
    ippAddBoolean(attrs, IPP_TAG_PRINTER, "edge-enhance-supported", 1);
    if (!model->redMargins.empty()) {
        data->vendor[data->num_vendor++] = "red-margin";
        ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "red-margin-default", model->defaultRedMargin);
        ippAddIntegers(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "red-margin-supported",
                       (int)model->redMargins.size(), model->redMargins.data());
    }
    KvAddLabelAttributes(system, attrs);
    *driver_attrs = attrs;
    return true;
}

// A new printer (added, or read from the state file) takes jobs while it is
// printing: they wait in its queue instead of being refused as busy. Their
// device use is one job after the other whatever PAPPL starts (see
// KvDeviceLock).
void PrinterCreated(pappl_printer_t *printer, void *)
{
    papplPrinterSetMaxActiveJobs(printer, 0);
    // The supplies the printer last reported, until a job reads them anew.
    KvRestoreSupplies(printer);
}

pappl_system_t *SystemCallback(int num_options, cups_option_t *options, void *)
{
    // Before any thread of the server starts: SIGTERM ends the running
    // conversions, not only the main loop.
    KvTakeStopSignals();
    std::string folder = StateFolder(num_options, options);
    if (!MakeFolder(folder)) {
        fprintf(stderr, "%s: Unable to use the state folder \"%s\": %s\n", kAppName, folder.c_str(),
                strerror(errno));
        return nullptr;
    }
    // Another user's state folder (the system service's, when root starts a
    // server by hand or a sub-command starts one) would get files that user
    // cannot read or replace: leave it alone.
    struct stat folderInfo;
    if (stat(folder.c_str(), &folderInfo) == 0 && folderInfo.st_uid != geteuid()) {
        fprintf(stderr,
                "%s: The state folder \"%s\" belongs to another user (uid %u): start the server as that user "
                "(for the system service: systemctl start %s) or name another folder with -o state-directory=DIR\n",
                kAppName, folder.c_str(), (unsigned)folderInfo.st_uid, kAppName);
        return nullptr;
    }
    std::string spool = folder + "/spool";
    MakeFolder(spool);
    StateFile = folder + "/" + kAppName + ".state";
    KvSetSupplyFolder(folder);
    KvSetTestPageFolder(spool);

    const char *value;
    std::string logFile = folder + "/" + kAppName + ".log";
    if ((value = cupsGetOption("log-file", num_options, options)))
        logFile = value;
    pappl_loglevel_t level = PAPPL_LOGLEVEL_INFO;
    if ((value = cupsGetOption("log-level", num_options, options))) {
        if (!strcmp(value, "debug"))
            level = PAPPL_LOGLEVEL_DEBUG;
        else if (!strcmp(value, "warn"))
            level = PAPPL_LOGLEVEL_WARN;
        else if (!strcmp(value, "error"))
            level = PAPPL_LOGLEVEL_ERROR;
    }
    int port = 8632;
    if ((value = cupsGetOption("server-port", num_options, options)))
        port = atoi(value);
    const char *hostname = cupsGetOption("server-hostname", num_options, options);
    const char *listen = cupsGetOption("listen-hostname", num_options, options);

    // Administration (adding printers, settings, the web interface's admin
    // pages) needs a login through PAM, by a member of the admin group.
    // TLS stays off: with it, PAPPL 1.3.1 advertises two URI security
    // schemes for one printer URI, which IPP clients' conformance checks
    // reject. Logins are therefore taken from this machine only (see
    // admin_auth.cpp); remote administration goes through an SSH tunnel.
    const char *authService = cupsGetOption("auth-service", num_options, options);
    if (!authService)
        authService = "login";
    else if (!strcmp(authService, "none"))
        authService = nullptr;
    const char *adminGroup = cupsGetOption("admin-group", num_options, options);
    pappl_system_t *system =
        papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_WEB_LOG |
                              PAPPL_SOPTIONS_WEB_SECURITY | PAPPL_SOPTIONS_NO_TLS,
                          "Kestrel Printer App", port, "_print,_universal", spool.c_str(), logFile.c_str(), level,
                          nullptr, false);
    if (!system)
        return nullptr;
    if (hostname)
        papplSystemSetHostName(system, hostname);
    // The image limits, for what PAPPL checks itself when a job arrives.
    papplSystemSetMaxImageSize(system, (size_t)kKvMaxImageBytes, kKvMaxImageSide, kKvMaxImageSide);
    if (authService) {
        static std::string service;
        service = authService;
        papplSystemSetAdminGroup(system, adminGroup ? adminGroup : "lpadmin");
        papplSystemSetAuthCallback(system, "Basic", KvAuthorize, service.data());
    }
    // Only this machine reaches the server unless it is opened up
    // (listen-hostname=* for every interface, or an address or name).
    if (!listen)
        listen = "localhost";
    else if (!strcmp(listen, "*"))
        listen = nullptr;
    papplSystemAddListeners(system, listen);
    // The system service runs as a user of its own, whose local socket PAPPL
    // makes in that user's temporary folder; the sub-commands (run by root)
    // look for it in the service's runtime folder (UseServiceSocketFolder),
    // so the service listens there too. A root server has it there already.
    if (const char *snap = getenv("SNAP_COMMON"); snap && !strcmp(snap, kServiceRunFolder) && geteuid() != 0) {
        std::string serviceSocket = std::string(kServiceRunFolder) + "/" + kAppName + ".sock";
        if (!papplSystemAddListeners(system, serviceSocket.c_str()))
            fprintf(stderr, "%s: Unable to listen on \"%s\": %s\n", kAppName, serviceSocket.c_str(), strerror(errno));
    }
    papplSystemSetPrinterDrivers(system, (int)Drivers().size(), Drivers().data(), AutoAdd, PrinterCreated, DriverCallback,
                                 nullptr);
    papplSystemAddMIMEFilter(system, "application/pdf", "image/pwg-raster", KvPdfFilter, nullptr);
    // Images go through the size check before PAPPL's reader: a filter to
    // the driver's own format is chosen before PAPPL's filters to raster.
    papplSystemAddMIMEFilter(system, "image/png", "application/vnd.kestrel-kvgdi", KvPngFilter, nullptr);
    papplSystemAddMIMEFilter(system, "image/jpeg", "application/vnd.kestrel-kvgdi", KvJpegFilter, nullptr);
    papplSystemSetFooterHTML(system, "Kestrel Printer App " KV_APP_VERSION);
    pappl_version_t version = {};
    papplCopyString(version.name, "Kestrel Printer App", sizeof(version.name));
    papplCopyString(version.sversion, KV_APP_VERSION, sizeof(version.sversion));
    sscanf(KV_APP_VERSION, "%hu.%hu.%hu", version.version, version.version + 1, version.version + 2);
    papplSystemSetVersions(system, 1, &version);
    KvAddLabels(system);
    MakeStatePrivate();
    papplSystemLoadState(system, StateFile.c_str());
    papplSystemSetSaveCallback(system, SaveState, nullptr);
    return system;
}

void Usage(void *)
{
    printf("Usage: %s [SUB-COMMAND] [OPTIONS] [FILES]\n", kAppName);
    printf("Prints to Kestrel KV-M600 and KV-T3200 printers from any IPP client.\n\n");
    printf("Server options (server sub-command):\n");
    printf("  -o state-directory=DIR   state, spool and log folder\n");
    printf("  -o server-port=N         IPP and web port (8632)\n");
    printf("  -o listen-hostname=NAME  listen on this address only (localhost; '*' for every interface)\n");
    printf("  -o auth-service=NAME     PAM service for administration logins (login; 'none' for no login)\n");
    printf("  -o admin-group=NAME      group whose members may administer (lpadmin)\n");
    printf("  -o server-hostname=NAME  host name in printer URIs\n");
    printf("  -o log-file=FILE         log file ('-' for standard error)\n");
    printf("  -o log-level=LEVEL       debug, info, warn or error\n\n");
    printf("Environment: KV_PRINTER_APP_TIME_LIMIT=SECONDS (600) and KV_PRINTER_APP_MEMORY_LIMIT=MIB (2048)\n");
    printf("bound each document's conversion (0: no bound).\n\n");
    printf("Drivers: ");
    for (const KvModel &model : KvModels())
        printf("%s (%s) ", model.driverName.c_str(), model.makeAndModel.c_str());
    printf("\n");
}

// Where the server's local socket is: in the system service's runtime
// folder while that exists, so that sub-commands run by root reach the
// service. PAPPL 1.3.1 names a root process's socket folder after
// SNAP_COMMON (without it: /run); a non-root process's socket is always in
// its temporary folder, which is why the service adds a listener of its own
// (SystemCallback). Only the program's own name uses it: a copy run under
// another name keeps its own socket.
void UseServiceSocketFolder(const char *argv0)
{
    const char *base = strrchr(argv0, '/');
    base = base ? base + 1 : argv0;
    if (strcmp(base, kAppName) || getenv("SNAP_COMMON"))
        return;
    struct stat st;
    if (lstat(kServiceRunFolder, &st) == 0 && S_ISDIR(st.st_mode))
        setenv("SNAP_COMMON", kServiceRunFolder, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    UseServiceSocketFolder(argv[0]);
    // A write to a filter that has ended must come back as an error, not end
    // the application.
    signal(SIGPIPE, SIG_IGN);
    // Files of the server (state, spool, log) are its user's only.
    umask(077);
    if (KvModels().empty()) {
        fprintf(stderr, "%s: no printer model could be read from \"%s\"\n", kAppName, KvPpdDir().c_str());
        return 1;
    }
    return papplMainloop(argc, argv, KV_APP_VERSION, nullptr, (int)Drivers().size(), Drivers().data(), AutoAdd,
                         DriverCallback, nullptr, nullptr, SystemCallback, Usage, nullptr);
}

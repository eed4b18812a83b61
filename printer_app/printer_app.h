// The printer application's shared records: the printer models read from
// their PPD files, and the job that runs the filter on a CUPS raster built
// from what PAPPL or ghostscript renders.
#pragma once

#include <pappl/pappl.h>
#include <cups/ppd.h>

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// One paper size of a model: the PPD's PageSize choice, the IPP media name,
// and the size in whole points as the PPD gives it.
struct KvPaper {
    std::string ppdName;
    std::string pwgName;
    int widthPt = 0;
    int lengthPt = 0;
};

// A PPD choice and the IPP keyword that stands for it (media types, trays).
struct KvChoiceName {
    std::string ppdChoice;
    std::string ipp;
};

// A printer model: everything the driver offers, read once from the model's
// PPD at start-up and never changed afterwards (PAPPL keeps pointers into it).
struct KvModel {
    std::string driverName;   // "kestrel_kv_m600", the name PAPPL stores
    std::string ppdPath;
    std::string makeAndModel; // the PPD's *ModelName
    std::string deviceId;     // the PPD's *1284DeviceID
    std::vector<KvPaper> papers;
    std::string defaultPwg;   // IPP name of the PPD's default PageSize
    bool custom = false;      // custom sizes between the minimum and the maximum
    int customMinW = 0, customMinL = 0, customMaxW = 0, customMaxL = 0; // points
    std::string customMinName, customMaxName;
    std::vector<KvChoiceName> mediaTypes;
    std::string defaultType;
    std::vector<KvChoiceName> sources;
    std::string defaultSource;
    bool engine1200 = false;      // the PPD's installed 1200-dpi engine
    std::vector<int> resolutions; // dpi the printer prints, both directions
    int defaultResolution = 600;
    bool duplex = false;
    bool redBlack = false;        // ColorModel RedBlack
    std::vector<int> redMargins;  // RedMargin choices
    int defaultRedMargin = 0;
    int throughput = 0;           // *Throughput, pages per minute
};

// Reads a model's PPD. Returns false with a message when it cannot be used.
bool KvLoadModel(const std::string &ppdPath, const std::string &driverName, KvModel *model, std::string *error);

// The models the application offers, in driver order.
const std::vector<KvModel> &KvModels();
const KvModel *KvFindModel(const char *driverName);

// Paths of the filter program and the PPD folder: the environment variables
// KV_PRINTER_APP_FILTER and KV_PRINTER_APP_PPD_DIR, else the installed ones,
// else the build's filter and generated PPDs.
std::string KvFilterPath();
std::string KvPpdDir();

// The resolution a job prints at: the job's printer-resolution when it asks
// for one the model has, the highest for print-quality 'high', else the
// printer's default resolution (PAPPL itself takes the middle of the list
// for 'normal'). The model lists only resolutions the printer prints.
int KvJobResolution(pappl_job_t *job, const pappl_pr_options_t *options, const KvModel &model);

// Print darkness (the job's print-darkness, -100..100, added to the
// printer's configured darkness, 0..100) as the PPD's Density choice, 1..10.
int KvDensityForDarkness(int printDarkness, int darknessConfigured);

// The printer's configured darkness that gives the PPD's default density.
int KvDarknessForDensity(int density);

// How one input page is laid out: what PAPPL or ghostscript hands over.
struct KvInputPage {
    unsigned width = 0, height = 0; // pixels
    unsigned xres = 0, yres = 0;    // dpi
    unsigned bitsPerPixel = 8;      // 1, 8 or 24
    bool blackIsOne = false;        // 1- and 8-bit: true for K spaces (0 = white)
};

struct KvFilterJob;

// The printer's device lock: a job takes it before its job header reaches
// the device and gives it back after its trailer. Acquire waits for the job
// printing before it; returns false when the job is cancelled meanwhile.
bool KvDeviceLockAcquire(pappl_job_t *job);
void KvDeviceLockRelease(pappl_printer_t *printer);

// The bounds of a job's conversion (see work_limits.cpp).
struct KvWorkLimits {
    long timeSeconds = 600; // 0: none
    long memoryMiB = 2048;  // address space of each helper, 0: none
};
const KvWorkLimits &KvLimits();
// Applies the address space limit to a helper just started.
void KvLimitHelper(pid_t pid);

// The server's SIGTERM and SIGINT (see stop_signals.cpp): to be called by
// the server's main thread before it starts any other thread.
void KvTakeStopSignals();
// Whether the server got SIGTERM or SIGINT: running conversions are ended.
bool KvStopRequested();

// Starts `program` (looked up in PATH when `searchPath`) with `in`, `out` and
// `err` as its standard input, output and error, every signal at its default
// action and none blocked, as the scheduler starts filters, in a process
// group of its own (its id is the process id) and within the memory bound.
// Returns 0 and the process id, or the error number.
int KvSpawn(pid_t *pid, const char *program, bool searchPath, int in, int out, int err, char *const argv[],
            char *const envp[]);

// Starts the filter for a job: the choices from `options`, the PPD of the
// printer's model, `copies` copies (collated or not as the job asks) given
// to the filter as its copies argument and in every page header. Returns null (with the job's message set) when the filter
// cannot be started.
KvFilterJob *KvStartFilterJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device,
                              int copies);
bool KvStartFilterPage(KvFilterJob *fj, const KvInputPage &page);
// One input line of `page.width` pixels; lines come in order from the top.
bool KvWriteFilterLine(KvFilterJob *fj, const unsigned char *line);
bool KvEndFilterPage(KvFilterJob *fj);
// Ends the raster, waits for the filter and its output, frees `fj`. Returns
// whether the job printed completely.
bool KvEndFilterJob(KvFilterJob *fj);
// The resolution the job's pages are printed at.
int KvFilterJobResolution(const KvFilterJob *fj);
// Whether the job was cancelled, went over its time bound or the server is
// stopping (the filter has then been sent SIGTERM).
bool KvFilterJobCancelled(KvFilterJob *fj);
// Whether the job's copies are collated: IPP multiple-document-handling,
// separate-documents-collated-copies unless the job asks otherwise.
bool KvJobCollated(pappl_job_t *job);

// PAPPL's raster callbacks, built on the functions above.
bool KvRasterStartJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);
bool KvRasterStartPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned page);
bool KvRasterWriteLine(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned y,
                       const unsigned char *line);
bool KvRasterEndPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, unsigned page);
bool KvRasterEndJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device);

// PDF documents: ghostscript renders the pages, which then go the raster way.
bool KvPdfFilter(pappl_job_t *job, pappl_device_t *device, void *data);

// The image limits: at most 16384 pixels a side and 256 MiB once decoded
// (4 bytes a pixel). An A4 page at 600 dpi in 8-bit gray is 35 MB.
constexpr int kKvMaxImageSide = 16384;
constexpr uint64_t kKvMaxImageBytes = 256ull * 1024 * 1024;

// PNG and JPEG documents: the declared image size is checked against the
// limits before PAPPL's reader decodes the image.
bool KvPngFilter(pappl_job_t *job, pappl_device_t *device, void *data);
bool KvJpegFilter(pappl_job_t *job, pappl_device_t *device, void *data);

// PAPPL's authorization callback: `group` is the group an operation needs
// (none for printing), `data` the PAM service's name (see admin_auth.cpp).
http_status_t KvAuthorize(pappl_client_t *client, const char *group, gid_t groupId, void *data);

// The filter's status lines on standard error, turned into the printer's
// state reasons and supplies.
struct KvStatusState {
    pappl_preason_t reasons = PAPPL_PREASON_NONE; // reasons the filter set
    std::string markerNames, markerTypes, markerColors, markerLevels;
    bool markersChanged = false;
};
// Applies one line (without its newline). Returns true when it was a STATE:
// or ATTR: line.
bool KvApplyStatusLine(const char *line, KvStatusState *state);
// The IPP state reason keyword as a PAPPL reason bit ("other" for any other).
pappl_preason_t KvReasonBit(const char *keyword);
// Supplies from the marker-* lists; returns their number.
int KvSuppliesFromMarkers(const KvStatusState &state, pappl_supply_t *supplies, int max);

// A toner level at or below this share (percent) is low: the filter
// announces a low level of 0, which would only say "empty".
constexpr int kKvTonerLowLevel = 10;
// The printer's toner state reasons (toner-low, toner-empty) of its supplies.
pappl_preason_t KvSupplyReasons(const pappl_supply_t *supplies, int count);
// Gives each supply of `fresh` whose level is unknown (-1) the level of the
// same supply in `known`, when that one is known. Returns `count`.
int KvMergeSupplies(const pappl_supply_t *known, int knownCount, pappl_supply_t *fresh, int count);
// Sets the printer's supplies from the filter's marker lines (keeping known
// levels the lines call unknown), its toner reasons, and saves them.
void KvSetPrinterSupplies(pappl_printer_t *printer, pappl_supply_t *supplies, int count);
// The folder of the supply files (the state folder).
void KvSetSupplyFolder(const std::string &folder);
// Writes the printer's supplies to its file; reads them back at start.
bool KvSaveSupplies(pappl_printer_t *printer);
int KvRestoreSupplies(pappl_printer_t *printer);

// The labels of options and choices for IPP clients: the strings file at
// kKvStringsPath, and the printer attributes that name it.
constexpr const char *kKvStringsPath = "/en.strings";
void KvAddLabels(pappl_system_t *system);
void KvAddLabelAttributes(pappl_system_t *system, ipp_t *attrs);

// The test page (see test_page.cpp): places in points.
constexpr double kKvTestPageMargin = 12;      // the printable area's edge
constexpr double kKvTestPageSquareInset = 36; // squares inside the area's corners
constexpr double kKvTestPageSquare = 36;      // their side
// The test page as a PDF of the given paper size.
std::string KvTestPagePdf(double widthPt, double lengthPt, const std::string &model, const std::string &printer);
// PAPPL's test page callback: writes the page into the spool folder.
const char *KvTestPage(pappl_printer_t *printer, char *buffer, size_t bufsize);
void KvSetTestPageFolder(const std::string &folder);

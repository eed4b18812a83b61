// A job runs the filter as the scheduler would: the queue name, job id, user,
// title, copies and options as arguments, the model's PPD in the environment,
// a CUPS raster on standard input whose page headers libcups filled from the
// PPD's choices, the printer stream on standard output (copied to the
// printer's device) and the status lines on standard error.
#include "printer_app.h"

#include <cups/raster.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

struct KvFilterJob {
    pappl_job_t *job = nullptr;
    pappl_printer_t *printer = nullptr;
    pappl_device_t *device = nullptr;
    const KvModel *model = nullptr;
    ppd_file_t *ppd = nullptr;
    // The choices of the job, applied to the PPD for every page.
    std::vector<std::pair<std::string, std::string>> choices;
    int copies = 1;
    bool collate = true; // the filter makes whole sets, one after the other
    int dpi = 600;       // the resolution the pages are printed at
    // Image documents: PAPPL renders the image once for every copy, while
    // the filter makes the copies itself; only the first rendering is passed.
    bool imageCopies = false;
    unsigned pagesStarted = 0;
    bool skipPage = false;

    pid_t pid = -1;
    int inFd = -1;
    cups_raster_t *raster = nullptr;
    std::thread pump;
    std::atomic<bool> cancelSent{false};
    std::atomic<bool> overTime{false};
    std::atomic<bool> stopSeen{false}; // the server's stop signal was seen
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> deviceFailed{false};
    bool writeFailed = false;
    bool holdsDevice = false; // the printer's device lock

    // The page being written.
    KvInputPage in;
    cups_page_header2_t out = {};
    bool pageOpen = false;
    unsigned inRow = 0;          // next input line
    unsigned outRow = 0;         // next output line
    unsigned leftPx = 0, topPx = 0; // printable area's offset on the page, output pixels
    std::vector<int> columnMap;  // output column -> input column, -1 outside the input
    std::vector<unsigned char> outLine;
    std::vector<unsigned char> whiteLine;
};

namespace {

const KvChoiceName *FindByIpp(const std::vector<KvChoiceName> &names, const char *ipp)
{
    if (!ipp || !*ipp)
        return nullptr;
    for (const KvChoiceName &name : names) {
        if (name.ipp == ipp)
            return &name;
    }
    return nullptr;
}

// A driver option of the job: its own value, else the printer's default.
std::string VendorValue(pappl_printer_t *printer, const pappl_pr_options_t *options, const char *name)
{
    if (const char *value = cupsGetOption(name, options->num_vendor, options->vendor))
        return value;
    std::string value;
    ipp_t *attrs = papplPrinterGetDriverAttributes(printer);
    std::string defaultName = std::string(name) + "-default";
    if (ipp_attribute_t *attr = attrs ? ippFindAttribute(attrs, defaultName.c_str(), IPP_TAG_ZERO) : nullptr) {
        char text[256];
        ippAttributeString(attr, text, sizeof(text));
        value = text;
    }
    ippDelete(attrs);
    return value;
}

// The PPD choices of a job's IPP options. The page size is chosen per page.
void JobChoices(pappl_printer_t *printer, const KvModel &model, const pappl_pr_options_t *options,
                std::vector<std::pair<std::string, std::string>> *choices)
{
    auto add = [&](const char *name, const std::string &value) { choices->emplace_back(name, value); };
    if (model.duplex) {
        if (options->sides == PAPPL_SIDES_TWO_SIDED_LONG_EDGE)
            add("Duplex", "DuplexNoTumble");
        else if (options->sides == PAPPL_SIDES_TWO_SIDED_SHORT_EDGE)
            add("Duplex", "DuplexTumble");
        else
            add("Duplex", "None");
    }
    if (const KvChoiceName *type = FindByIpp(model.mediaTypes, options->media.type))
        add("MediaType", type->ppdChoice);
    if (const KvChoiceName *source = FindByIpp(model.sources, options->media.source))
        add("InputSlot", source->ppdChoice);
    add("Density", std::to_string(KvDensityForDarkness(options->print_darkness, options->darkness_configured)));
    if (model.redBlack)
        add("ColorModel", options->print_color_mode == PAPPL_COLOR_MODE_COLOR ? "RedBlack" : "Gray");
    add("TonerSave", VendorValue(printer, options, "toner-save") == "true" ? "True" : "False");
    add("EdgeEnhance", VendorValue(printer, options, "edge-enhance") == "true" ? "True" : "False");
    if (!model.redMargins.empty()) {
        std::string margin = VendorValue(printer, options, "red-margin");
        if (!margin.empty())
            add("RedMargin", std::to_string(atoi(margin.c_str())));
    }
}

// The PPD's paper for a page of this size in points: a size of the paper
// table within two points (either way round), else a custom size the model
// takes, else the job's media.
std::string PageSizeChoice(const KvModel &model, double widthPt, double lengthPt)
{
    for (const KvPaper &paper : model.papers) {
        if (fabs(paper.widthPt - widthPt) <= 2 && fabs(paper.lengthPt - lengthPt) <= 2)
            return paper.ppdName;
    }
    int w = (int)lround(widthPt), l = (int)lround(lengthPt);
    if (model.custom && w >= model.customMinW && w <= model.customMaxW && l >= model.customMinL &&
        l <= model.customMaxL)
        return "Custom." + std::to_string(w) + "x" + std::to_string(l);
    return std::string();
}

std::string OptionString(const std::vector<std::pair<std::string, std::string>> &choices)
{
    std::string text;
    for (auto &[name, value] : choices) {
        if (!text.empty())
            text += ' ';
        text += name + "=" + value;
    }
    return text;
}

// Reads the filter's printer stream into the device and its status lines
// into the printer, until both pipes close; sends SIGTERM once when the job
// is cancelled.
void PumpFilterOutput(KvFilterJob *fj, int outFd, int errFd)
{
    KvStatusState status;
    std::string errText;
    std::vector<char> buffer(65536);
    bool outOpen = true, errOpen = true;
    std::chrono::steady_clock::time_point killAt = std::chrono::steady_clock::time_point::max();
    bool killed = false;
    while (outOpen || errOpen) {
        if (!fj->cancelSent.load() && KvFilterJobCancelled(fj)) {
            fj->cancelSent.store(true);
            papplLogJob(fj->job, PAPPL_LOGLEVEL_INFO, "Job cancelled: ending the filter (SIGTERM).");
            kill(fj->pid, SIGTERM);
            // The filter ends the job with its cancel trailer; one that does
            // not end soon is killed with its process group.
            killAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        }
        if (!killed && std::chrono::steady_clock::now() >= killAt) {
            papplLogJob(fj->job, PAPPL_LOGLEVEL_ERROR, "The filter did not end after SIGTERM: killed.");
            kill(-fj->pid, SIGKILL);
            killed = true;
        }
        pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
        int n = poll(fds, 2, 100);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(outFd, buffer.data(), buffer.size());
            if (got > 0) {
                if (!fj->deviceFailed.load() && papplDeviceWrite(fj->device, buffer.data(), (size_t)got) < 0) {
                    fj->deviceFailed.store(true);
                    papplLogJob(fj->job, PAPPL_LOGLEVEL_ERROR, "Unable to write to the printer.");
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                outOpen = false;
            }
        }
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(errFd, buffer.data(), buffer.size());
            if (got > 0) {
                errText.append(buffer.data(), (size_t)got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                errOpen = false;
                if (!errText.empty() && errText.back() != '\n')
                    errText += '\n';
            }
            size_t start = 0, end;
            while ((end = errText.find('\n', start)) != std::string::npos) {
                std::string line = errText.substr(start, end - start);
                start = end + 1;
                pappl_preason_t before = status.reasons;
                if (KvApplyStatusLine(line.c_str(), &status)) {
                    papplLogJob(fj->job, PAPPL_LOGLEVEL_DEBUG, "Filter: %s", line.c_str());
                    if (status.reasons != before)
                        papplPrinterSetReasons(fj->printer, status.reasons & ~before, before & ~status.reasons);
                    if (status.markersChanged) {
                        pappl_supply_t supplies[PAPPL_MAX_SUPPLY];
                        int count = KvSuppliesFromMarkers(status, supplies, PAPPL_MAX_SUPPLY);
                        if (count > 0)
                            KvSetPrinterSupplies(fj->printer, supplies, count);
                        status.markersChanged = false;
                    }
                } else if (!strncmp(line.c_str(), "INFO:", 5)) {
                    // What the printer does now (an error it reports, the
                    // wait for it to clear): the job's state message.
                    const char *text = line.c_str() + 5;
                    while (*text == ' ')
                        text++;
                    papplLogJob(fj->job, PAPPL_LOGLEVEL_INFO, "Filter: %s", text);
                    if (*text)
                        papplJobSetMessage(fj->job, "%s", text);
                } else if (!strncmp(line.c_str(), "ERROR:", 6)) {
                    papplLogJob(fj->job, PAPPL_LOGLEVEL_ERROR, "Filter: %s", line.c_str() + 6);
                    papplJobSetMessage(fj->job, "%s", line.c_str() + 7);
                } else if (!line.empty()) {
                    papplLogJob(fj->job, PAPPL_LOGLEVEL_DEBUG, "Filter: %s", line.c_str());
                }
            }
            errText.erase(0, start);
            if (errText.size() > 65536) // a line without end: drop it
                errText.clear();
        }
    }
    // The filter's state reasons describe the printer while the filter
    // watches it: once it has ended (also killed, before it could take them
    // back) nobody would clear them. The toner reasons stay: they follow the
    // kept supply levels.
    const pappl_preason_t kept = PAPPL_PREASON_TONER_LOW | PAPPL_PREASON_TONER_EMPTY |
                                 PAPPL_PREASON_MARKER_SUPPLY_LOW | PAPPL_PREASON_MARKER_SUPPLY_EMPTY;
    if (status.reasons & ~kept)
        papplPrinterSetReasons(fj->printer, PAPPL_PREASON_NONE, status.reasons & ~kept);
    close(outFd);
    close(errFd);
}

bool WriteRows(KvFilterJob *fj, const unsigned char *row, unsigned count)
{
    for (unsigned i = 0; i < count && !fj->writeFailed; i++) {
        if (cupsRasterWritePixels(fj->raster, const_cast<unsigned char *>(row), fj->out.cupsBytesPerLine) !=
            fj->out.cupsBytesPerLine)
            fj->writeFailed = true;
    }
    return !fj->writeFailed;
}

// Frees a job that has ended or could not start, giving back the device.
void FreeFilterJob(KvFilterJob *fj)
{
    if (fj->ppd)
        ppdClose(fj->ppd);
    if (fj->holdsDevice)
        KvDeviceLockRelease(fj->printer);
    delete fj;
}

} // namespace

KvFilterJob *KvStartFilterJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device, int copies)
{
    pappl_printer_t *printer = papplJobGetPrinter(job);
    const KvModel *model = KvFindModel(papplPrinterGetDriverName(printer));
    if (!model) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "No model for the driver \"%s\".", papplPrinterGetDriverName(printer));
        return nullptr;
    }
    auto *fj = new KvFilterJob;
    fj->job = job;
    fj->printer = printer;
    fj->device = device;
    fj->model = model;
    fj->copies = std::clamp(copies, 1, 9999);
    fj->collate = KvJobCollated(job);
    fj->dpi = KvJobResolution(job, options, *model);
    if (KvLimits().timeSeconds > 0)
        fj->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(KvLimits().timeSeconds);
    fj->ppd = ppdOpenFile(model->ppdPath.c_str());
    if (!fj->ppd) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open the PPD \"%s\".", model->ppdPath.c_str());
        FreeFilterJob(fj);
        return nullptr;
    }
    // Nothing of this job reaches the device before the printer's job
    // before it has ended.
    if (!KvDeviceLockAcquire(job)) {
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Cancelled while waiting for the printer.");
        FreeFilterJob(fj);
        return nullptr;
    }
    fj->holdsDevice = true;
    for (int i = 0; i < options->num_vendor; i++)
        papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Driver option %s=%s", options->vendor[i].name, options->vendor[i].value);
    JobChoices(printer, *model, options, &fj->choices);

    // Arguments and environment as the scheduler gives them to a filter.
    std::string filter = KvFilterPath();
    const char *printerName = papplPrinterGetName(printer);
    std::string queue = printerName ? printerName : "printer";
    std::string jobId = std::to_string(papplJobGetID(job));
    const char *user = papplJobGetUsername(job);
    const char *title = papplJobGetName(job);
    std::string optionText = OptionString(fj->choices);
    std::string copiesText = std::to_string(fj->copies);
    if (fj->copies > 1 && fj->collate)
        optionText += " Collate=true";
    std::vector<std::string> args = {queue, jobId, user ? user : "anonymous", title ? title : "untitled",
                                     copiesText, optionText};
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "PPD=", 4) && strncmp(*e, "DEVICE_URI=", 11) && strncmp(*e, "PRINTER=", 8) &&
            strncmp(*e, "CONTENT_TYPE=", 13))
            env.push_back(*e);
    }
    env.push_back("PPD=" + model->ppdPath);
    const char *deviceUri = papplPrinterGetDeviceURI(printer);
    env.push_back(std::string("DEVICE_URI=") + (deviceUri ? deviceUri : ""));
    env.push_back("PRINTER=" + queue);
    env.push_back("CONTENT_TYPE=application/vnd.cups-raster");
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to make pipes: %s", strerror(errno));
        FreeFilterJob(fj);
        return nullptr;
    }
    int rc = KvSpawn(&fj->pid, filter.c_str(), false, inPipe[0], outPipe[1], errPipe[1], argv.data(), envp.data());
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to run the filter \"%s\": %s", filter.c_str(), strerror(rc));
        papplJobSetMessage(job, "Unable to run the filter.");
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        FreeFilterJob(fj);
        return nullptr;
    }
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Running \"%s\" (pid %d) with the options \"%s\".", filter.c_str(),
                (int)fj->pid, optionText.c_str());
    fj->inFd = inPipe[1];
    fj->raster = cupsRasterOpen(fj->inFd, CUPS_RASTER_WRITE);
    fj->pump = std::thread(PumpFilterOutput, fj, outPipe[0], errPipe[0]);
    return fj;
}

bool KvStartFilterPage(KvFilterJob *fj, const KvInputPage &page)
{
    if (page.width == 0 || page.height == 0 || page.xres == 0 || page.yres == 0 ||
        (page.bitsPerPixel != 1 && page.bitsPerPixel != 8 && page.bitsPerPixel != 24)) {
        papplLogJob(fj->job, PAPPL_LOGLEVEL_ERROR, "Unsupported page: %ux%u pixels, %u bits, %ux%u dpi.", page.width,
                    page.height, page.bitsPerPixel, page.xres, page.yres);
        return false;
    }
    fj->in = page;
    double widthPt = page.width * 72.0 / page.xres, lengthPt = page.height * 72.0 / page.yres;
    std::string size = PageSizeChoice(*fj->model, widthPt, lengthPt);
    if (size.empty()) {
        papplLogJob(fj->job, PAPPL_LOGLEVEL_WARN, "No paper of %.0fx%.0f points: using the default paper.", widthPt,
                    lengthPt);
        ppd_choice_t *def = ppdFindMarkedChoice(fj->ppd, "PageSize");
        size = def ? def->choice : fj->model->papers.front().ppdName;
    }
    // The page header is what the PPD's choices set: the defaults, the job's
    // choices, the page's size and resolution.
    ppdMarkDefaults(fj->ppd);
    for (auto &[name, value] : fj->choices)
        ppdMarkOption(fj->ppd, name.c_str(), value.c_str());
    ppdMarkOption(fj->ppd, "PageSize", size.c_str());
    ppdMarkOption(fj->ppd, "Resolution", (std::to_string(fj->dpi) + "dpi").c_str());
    cups_page_header2_t header;
    if (cupsRasterInterpretPPD(&header, fj->ppd, 0, nullptr, nullptr) != 0) {
        papplLogJob(fj->job, PAPPL_LOGLEVEL_ERROR, "The PPD's choices give no page header: %s",
                    cupsRasterErrorString());
        return false;
    }
    // The copies and their collation, in the page header as well as on the
    // command line: the filter takes the header's NumCopies when above 1.
    header.NumCopies = (unsigned)fj->copies;
    header.Collate = fj->collate ? CUPS_TRUE : CUPS_FALSE;
    fj->out = header;
    fj->leftPx = (unsigned)lround(header.ImagingBoundingBox[0] * header.HWResolution[0] / 72.0);
    fj->topPx = (unsigned)lround((header.PageSize[1] - header.ImagingBoundingBox[3]) * header.HWResolution[1] / 72.0);
    fj->columnMap.assign(header.cupsWidth, -1);
    for (unsigned x = 0; x < header.cupsWidth; x++) {
        uint64_t source = (uint64_t)(fj->leftPx + x) * page.xres / header.HWResolution[0];
        if (source < page.width)
            fj->columnMap[x] = (int)source;
    }
    fj->outLine.assign(header.cupsBytesPerLine, 0xFF);
    fj->whiteLine.assign(header.cupsBytesPerLine, 0xFF);
    fj->inRow = 0;
    fj->outRow = 0;
    fj->pageOpen = true;
    if (!fj->writeFailed && !cupsRasterWriteHeader2(fj->raster, &fj->out))
        fj->writeFailed = true;
    return true;
}

bool KvWriteFilterLine(KvFilterJob *fj, const unsigned char *line)
{
    if (!fj->pageOpen)
        return false;
    const KvInputPage &in = fj->in;
    const cups_page_header2_t &out = fj->out;
    unsigned y = fj->inRow++;
    // The output lines whose source is this input line.
    unsigned count = 0;
    while (fj->outRow + count < out.cupsHeight &&
           (uint64_t)(fj->topPx + fj->outRow + count) * in.yres / out.HWResolution[1] == y)
        count++;
    // Output lines above this input line have no source (the input starts
    // lower): white.
    while (fj->outRow < out.cupsHeight && (uint64_t)(fj->topPx + fj->outRow) * in.yres / out.HWResolution[1] < y) {
        WriteRows(fj, fj->whiteLine.data(), 1);
        fj->outRow++;
    }
    if (count == 0)
        return !fj->writeFailed;
    bool rgb = out.cupsBitsPerPixel == 24;
    unsigned char *o = fj->outLine.data();
    for (unsigned x = 0; x < out.cupsWidth; x++) {
        int sx = fj->columnMap[x];
        unsigned char r = 255, g = 255, b = 255;
        if (sx >= 0) {
            if (in.bitsPerPixel == 1) {
                bool bit = (line[sx >> 3] >> (7 - (sx & 7))) & 1;
                r = g = b = (bit == in.blackIsOne) ? 0 : 255;
            } else if (in.bitsPerPixel == 8) {
                r = g = b = in.blackIsOne ? (unsigned char)(255 - line[sx]) : line[sx];
            } else {
                r = line[3 * sx];
                g = line[3 * sx + 1];
                b = line[3 * sx + 2];
            }
        }
        if (rgb) {
            o[3 * x] = r;
            o[3 * x + 1] = g;
            o[3 * x + 2] = b;
        } else {
            o[x] = in.bitsPerPixel == 24 ? (unsigned char)((r * 77 + g * 150 + b * 29) >> 8) : r;
        }
    }
    WriteRows(fj, o, count);
    fj->outRow += count;
    return !fj->writeFailed;
}

bool KvEndFilterPage(KvFilterJob *fj)
{
    if (!fj->pageOpen)
        return false;
    while (fj->outRow < fj->out.cupsHeight && !fj->writeFailed) {
        WriteRows(fj, fj->whiteLine.data(), 1);
        fj->outRow++;
    }
    fj->pageOpen = false;
    return !fj->writeFailed;
}

int KvFilterJobResolution(const KvFilterJob *fj)
{
    return fj->dpi;
}

bool KvJobCollated(pappl_job_t *job)
{
    ipp_attribute_t *attr = papplJobGetAttribute(job, "multiple-document-handling");
    const char *value = attr ? ippGetString(attr, 0, nullptr) : nullptr;
    return !value || strcmp(value, "separate-documents-uncollated-copies") != 0;
}

bool KvFilterJobCancelled(KvFilterJob *fj)
{
    if (fj->cancelSent.load() || fj->overTime.load() || papplJobIsCanceled(fj->job))
        return true;
    if (papplSystemIsShutdown(papplPrinterGetSystem(fj->printer)))
        return true;
    if (KvStopRequested()) {
        if (!fj->stopSeen.exchange(true)) {
            papplLogJob(fj->job, PAPPL_LOGLEVEL_INFO, "The server is stopping: the job is ended.");
            papplJobSetMessage(fj->job, "The server stopped while the job was printing.");
        }
        return true;
    }
    if (std::chrono::steady_clock::now() >= fj->deadline && !fj->overTime.exchange(true)) {
        papplLogJob(fj->job, PAPPL_LOGLEVEL_ERROR, "The job's conversion took more than %ld seconds: aborted.",
                    KvLimits().timeSeconds);
        papplJobSetMessage(fj->job, "The document took more than %ld seconds to print.", KvLimits().timeSeconds);
        return true;
    }
    return false;
}

bool KvEndFilterJob(KvFilterJob *fj)
{
    if (fj->raster)
        cupsRasterClose(fj->raster);
    if (fj->inFd >= 0)
        close(fj->inFd);
    if (fj->pump.joinable())
        fj->pump.join();
    int status = 0;
    while (waitpid(fj->pid, &status, 0) < 0 && errno == EINTR) {
    }
    papplDeviceFlush(fj->device);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !fj->deviceFailed.load() && !fj->writeFailed;
    if (WIFSIGNALED(status))
        papplLogJob(fj->job, PAPPL_LOGLEVEL_INFO, "The filter ended on signal %d.", WTERMSIG(status));
    else
        papplLogJob(fj->job, ok ? PAPPL_LOGLEVEL_INFO : PAPPL_LOGLEVEL_ERROR, "The filter ended with status %d.",
                    WEXITSTATUS(status));
    FreeFilterJob(fj);
    return ok;
}

// --- PAPPL's raster callbacks -------------------------------------------------

bool KvRasterStartJob(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *device)
{
    // The filter makes the copies. PAPPL passes a raster document's pages
    // once, but renders an image document once for every copy: then only the
    // first rendering goes to the filter.
    KvFilterJob *fj = KvStartFilterJob(job, options, device, options->copies);
    if (fj) {
        const char *format = papplJobGetFormat(job);
        fj->imageCopies = format && (!strcmp(format, "image/png") || !strcmp(format, "image/jpeg"));
    }
    papplJobSetData(job, fj);
    return fj != nullptr;
}

bool KvRasterStartPage(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *, unsigned)
{
    auto *fj = static_cast<KvFilterJob *>(papplJobGetData(job));
    if (!fj)
        return false;
    fj->skipPage = fj->imageCopies && fj->pagesStarted > 0;
    fj->pagesStarted++;
    if (fj->skipPage)
        return true;
    const cups_page_header2_t &h = options->header;
    KvInputPage page;
    page.width = h.cupsWidth;
    page.height = h.cupsHeight;
    page.xres = h.HWResolution[0];
    page.yres = h.HWResolution[1];
    page.bitsPerPixel = h.cupsBitsPerPixel;
    page.blackIsOne = h.cupsColorSpace == CUPS_CSPACE_K;
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Page of %ux%u pixels, %u bits, color space %d, %ux%u dpi.", page.width,
                page.height, page.bitsPerPixel, (int)h.cupsColorSpace, page.xres, page.yres);
    return KvStartFilterPage(fj, page);
}

bool KvRasterWriteLine(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *, unsigned, const unsigned char *line)
{
    auto *fj = static_cast<KvFilterJob *>(papplJobGetData(job));
    if (!fj || KvFilterJobCancelled(fj))
        return false;
    return fj->skipPage || KvWriteFilterLine(fj, line);
}

bool KvRasterEndPage(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *, unsigned)
{
    auto *fj = static_cast<KvFilterJob *>(papplJobGetData(job));
    return fj && (fj->skipPage || KvEndFilterPage(fj));
}

bool KvRasterEndJob(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *)
{
    auto *fj = static_cast<KvFilterJob *>(papplJobGetData(job));
    if (!fj)
        return false;
    papplJobSetData(job, nullptr);
    return KvEndFilterJob(fj);
}

// PDF documents: ghostscript, run as a program without a shell, renders each
// page as a binary PGM (or PPM for black and red) at the printer's resolution
// on the job's paper; the pages then go to the filter like any raster page.
#include "printer_app.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// Reads exactly `size` bytes unless the stream ends or the job is cancelled.
bool ReadFull(int fd, unsigned char *buffer, size_t size, KvFilterJob *fj)
{
    size_t done = 0;
    while (done < size) {
        if (KvFilterJobCancelled(fj))
            return false;
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n < 0 && errno != EINTR)
            return false;
        if (n <= 0)
            continue;
        ssize_t got = read(fd, buffer + done, size - done);
        if (got == 0)
            return false;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        done += (size_t)got;
    }
    return true;
}

// Reads a netpbm token (skipping white space and comments).
bool ReadToken(int fd, std::string *token, KvFilterJob *fj)
{
    token->clear();
    unsigned char c;
    for (;;) {
        if (!ReadFull(fd, &c, 1, fj))
            return false;
        if (c == '#') {
            do {
                if (!ReadFull(fd, &c, 1, fj))
                    return false;
            } while (c != '\n');
            continue;
        }
        if (!isspace(c))
            break;
    }
    do {
        token->push_back((char)c);
        if (token->size() > 16)
            return false;
        if (!ReadFull(fd, &c, 1, fj))
            return false;
    } while (!isspace(c));
    return true;
}

} // namespace

bool KvPdfFilter(pappl_job_t *job, pappl_device_t *device, void *)
{
    pappl_printer_t *printer = papplJobGetPrinter(job);
    const KvModel *model = KvFindModel(papplPrinterGetDriverName(printer));
    const char *filename = papplJobGetFilename(job);
    if (!model || !filename) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job has no document to print.");
        return false;
    }
    // The page count is not known before ghostscript has read the document;
    // the options' page range is cut to this many pages.
    const unsigned kMaxPages = 65535;
    pappl_pr_options_t *options = papplJobCreatePrintOptions(job, kMaxPages, model->redBlack);
    if (!options)
        return false;
    bool color = model->redBlack && options->print_color_mode == PAPPL_COLOR_MODE_COLOR;
    double widthPt = options->media.size_width * 72.0 / 2540.0;
    double lengthPt = options->media.size_length * 72.0 / 2540.0;
    if (widthPt < 72 || lengthPt < 72) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "No usable media size for the job.");
        papplJobDeletePrintOptions(options);
        return false;
    }

    // Copies are made by the filter (collated or by the printer), as for a
    // queue of the scheduler; ghostscript renders one copy.
    KvFilterJob *fj = KvStartFilterJob(job, options, device, std::max(1, options->copies));
    if (!fj) {
        papplJobDeletePrintOptions(options);
        return false;
    }

    int dpi = KvFilterJobResolution(fj);
    std::vector<std::string> args = {"gs",
                                     "-q",
                                     "-dSAFER",
                                     "-dBATCH",
                                     "-dNOPAUSE",
                                     "-dNOINTERPOLATE",
                                     color ? "-sDEVICE=ppmraw" : "-sDEVICE=pgmraw",
                                     "-r" + std::to_string(dpi),
                                     "-dDEVICEWIDTHPOINTS=" + std::to_string((int)lround(widthPt)),
                                     "-dDEVICEHEIGHTPOINTS=" + std::to_string((int)lround(lengthPt)),
                                     "-dFIXEDMEDIA",
                                     "-dPDFFitPage",
                                     "-sstdout=%stderr",
                                     "-sOutputFile=%stdout"};
    if (options->first_page > 1)
        args.push_back("-dFirstPage=" + std::to_string(options->first_page));
    if (options->last_page > 0 && options->last_page < kMaxPages)
        args.push_back("-dLastPage=" + std::to_string(options->last_page));
    args.push_back("-f");
    args.push_back(filename);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    bool ok = false;
    pid_t pid = -1;
    if (devnull >= 0 && pipe2(outPipe, O_CLOEXEC) == 0) {
        int rc = KvSpawn(&pid, "gs", true, devnull, outPipe[1], devnull, argv.data(), environ);
        close(outPipe[1]);
        if (rc != 0) {
            papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to run ghostscript: %s", strerror(rc));
            papplJobSetMessage(job, "Unable to run ghostscript.");
            pid = -1;
        } else {
            int fd = outPipe[0];
            int pages = 0;
            ok = true;
            std::string magic, w, h, maxval;
            std::vector<unsigned char> line;
            while (ReadToken(fd, &magic, fj)) {
                if ((magic != "P5" && magic != "P6") || !ReadToken(fd, &w, fj) || !ReadToken(fd, &h, fj) ||
                    !ReadToken(fd, &maxval, fj) || maxval != "255") {
                    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Ghostscript wrote no page image.");
                    ok = false;
                    break;
                }
                KvInputPage page;
                page.width = (unsigned)strtoul(w.c_str(), nullptr, 10);
                page.height = (unsigned)strtoul(h.c_str(), nullptr, 10);
                page.xres = page.yres = (unsigned)dpi;
                page.bitsPerPixel = magic == "P6" ? 24 : 8;
                if (page.width == 0 || page.height == 0 || page.width > 100000 || page.height > 100000 ||
                    !KvStartFilterPage(fj, page)) {
                    ok = false;
                    break;
                }
                line.resize((size_t)page.width * (page.bitsPerPixel / 8));
                for (unsigned y = 0; y < page.height && ok; y++) {
                    if (!ReadFull(fd, line.data(), line.size(), fj) || !KvWriteFilterLine(fj, line.data()))
                        ok = false;
                }
                if (!KvEndFilterPage(fj))
                    ok = false;
                if (!ok)
                    break;
                pages++;
                papplJobSetImpressionsCompleted(job, 1);
            }
            // Ghostscript's output ended early: the job was cancelled or went
            // over its time bound (the message is set), or the server stops.
            if (ok && KvFilterJobCancelled(fj))
                ok = false;
            if (ok && pages == 0) {
                papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Ghostscript rendered no page.");
                papplJobSetMessage(job, "The document has no printable page.");
                ok = false;
            }
            close(fd);
        }
    }
    if (devnull >= 0)
        close(devnull);
    if (pid > 0) {
        // Ghostscript that has not ended its work (an error, a cancel, over
        // the time bound) is ended with its process group.
        if (!ok)
            kill(-pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Ghostscript failed on the document.");
            ok = false;
        }
    }
    bool printed = KvEndFilterJob(fj);
    papplJobDeletePrintOptions(options);
    return ok && printed;
}

// Checks of whole print jobs for the driver's end-to-end tests: the job
// stream decoded with the inspector library, and page images compared with a
// reference rendering of the same document.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kvgdi_stream.h"

namespace kvtest {

// Decodes a job stream with the inspector library (the page key of the
// source tree's settings file, for encrypted pages).
KvgdiStream DecodeJob(const std::vector<uint8_t> &bytes);

// Whether the job header holds this exact line (without CR LF).
bool HasHeaderLine(const KvgdiStream &stream, const std::string &line);

// The header's "@PJL SET <name>=" value, or "(missing)".
std::string HeaderValue(const KvgdiStream &stream, const std::string &name);

// Share of black pixels in the rectangle [x0, x1) x [y0, y1) of a decoded
// 1-bit page (coordinates clipped to the page).
double InkShare(const KvgdiPage &page, unsigned x0, unsigned y0, unsigned x1, unsigned y1);

// The first page of the sample document, A4 at 600 dpi on the A3 engine
// (turned: the plane is A4's printable width high): two planes with ink in
// the red one for black and red, else one plane.
void ExpectSampleA4OnTheA3Engine(const KvgdiPage &page, bool blackAndRed);

// An 8-bit gray image (0 = black).
struct GrayImage {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// Reads a binary PGM (P5, maxval 255) as ghostscript's pgmraw device writes it.
bool ReadPgm(const std::string &path, GrayImage *image);

// How well a decoded 1-bit page matches a reference gray image (0 = black):
// the Pearson correlation between the page's ink and the reference's
// darkness, both averaged over square cells of `cell` pixels (a multiple of
// 4), at the best placement of the page on the reference within `radius`
// pixels (in steps of 4) of (nominalX, nominalY), the reference pixel that
// the page's pixel (0, 0) should lie on. With `mirrorReference` the
// reference is read right to left over the page's width. r is -2 when there
// is nothing to compare.
struct InkMatch {
    double r = -2;
    int dx = 0, dy = 0; // best placement relative to the nominal one
};
InkMatch BestInkMatch(const KvgdiPage &page, const GrayImage &reference, unsigned nominalX, unsigned nominalY,
                      unsigned cell, unsigned radius, bool mirrorReference = false);

// Whether `turned` holds the planes of `upright` each turned clockwise by
// itself: pixel (x, y) of a turned plane is pixel (y, H - 1 - x) of the
// upright plane, H being the upright plane's height; a red and black page
// keeps its black plane above its red plane. Returns an empty text when it
// does, else what differs (the page shapes, or how many pixels).
std::string TurnedPlanesDiffer(const KvgdiPage &turned, const KvgdiPage &upright);

// The capability cache file the filter reads for a queue when it cannot ask
// the printer ("/tmp/<queue>.dat": the two capability bytes, then 1024
// reserved bytes), removed again when the object goes.
class ScopedCapabilityFile {
public:
    ScopedCapabilityFile(const std::string &queue, uint8_t feature0, uint8_t feature1);
    ~ScopedCapabilityFile();
    ScopedCapabilityFile(const ScopedCapabilityFile &) = delete;
    ScopedCapabilityFile &operator=(const ScopedCapabilityFile &) = delete;

private:
    std::string path_;
};

// Sanitizer settings for a filter run under test (ignored by plain builds):
// leak checking on, with the suppressions of libcups' own leaks
// (tests/support/libcups-leaks.supp) and the full unwinding they need.
std::map<std::string, std::string> FilterSanitizerEnv();

// Width or height in pixels of the printable part of a paper side of `points`
// at `dpi`: 12 points off each edge, to the nearest pixel (as libcups sizes a
// raster of the imageable area), then rounded up to a multiple of 32.
unsigned PrintableAligned(unsigned points, unsigned dpi);

} // namespace kvtest

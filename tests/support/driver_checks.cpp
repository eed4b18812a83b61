/*
 * Decodes a job's byte stream into pages and measures them: header values are looked up, black
 * pixels counted, two pages compared pixel by pixel, or a page correlated with a gray rendering.
 * DecodeJob supplies the pages and ReadPgm the reference image that BestInkMatch needs. Bitmaps
 * hold one bit per pixel, the highest bit leftmost, in rows bytesPerLine apart; a page with Colors
 * 2 stacks two planes of equal height in one bitmap. A capability file and sanitizer settings
 * prepare the filter run itself.
 */
#include "driver_checks.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "printer_features.h"
#include "settings.h"
#include "test_support.h"

namespace kvtest {

KvgdiStream DecodeJob(const std::vector<uint8_t> &bytes)
{
    FilterSettings settings;
    LoadFilterSettings((std::string(KV_SOURCE_DIR) + "/config/settings.conf").c_str(), &settings);
    KvgdiParseOptions options;
    if (settings.bPageKey) {
        options.key = settings.PageKey;
        options.iv = settings.PageIv;
    }
    KvgdiStream stream;
    KvgdiParseStream(bytes.data(), bytes.size(), &options, &stream);
    return stream;
}

bool HasHeaderLine(const KvgdiStream &stream, const std::string &line)
{
    for (const std::string &l : stream.headerLines)
        if (l == line)
            return true;
    return false;
}

std::string HeaderValue(const KvgdiStream &stream, const std::string &name)
{
    // The "=" belongs to the prefix, so a name that merely begins with `name` does not match. The
    // first match wins, and a value that is present but empty comes back as "", not "(missing)".
    const std::string prefix = "@PJL SET " + name + "=";
    for (const std::string &l : stream.headerLines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            return l.substr(prefix.size());
    return "(missing)";
}

std::string TurnedPlanesDiffer(const KvgdiPage &turned, const KvgdiPage &upright)
{
    if (turned.header.Colors != upright.header.Colors)
        return "Colors " + std::to_string(turned.header.Colors) + " against " +
               std::to_string(upright.header.Colors);
    const unsigned planes = upright.header.Colors == 2 ? 2 : 1;
    // page_height spans both planes, so it is divided to get one plane's height. An upright page
    // of 64 x 200 with two planes has H = 100, and its turned page must be 100 x 128. The shapes
    // are settled first because the loops below index both bitmaps by W and H.
    const unsigned W = upright.header.page_width, H = upright.header.page_height / planes;
    if (turned.header.page_width != H || turned.header.page_height != W * planes)
        return "turned page " + std::to_string(turned.header.page_width) + " x " +
               std::to_string(turned.header.page_height) + ", upright page " + std::to_string(W) + " x " +
               std::to_string(upright.header.page_height);
    auto black = [](const KvgdiPage &p, unsigned x, unsigned y) {
        return (p.bitmap[(size_t)y * p.bytesPerLine + x / 8] >> (7 - x % 8)) & 1;
    };
    size_t differing = 0;
    // Each plane is turned within its own rows, which start at p * W in the turned page and p * H
    // in the upright one. With H = 100, turned pixel (0, 0) comes from upright (0, 99): the lower
    // left corner moves to the upper left.
    for (unsigned p = 0; p < planes; ++p)
        for (unsigned y = 0; y < W; ++y)
            for (unsigned x = 0; x < H; ++x)
                differing += black(turned, x, p * W + y) != black(upright, y, p * H + (H - 1 - x));
    if (differing == 0)
        return "";
    return std::to_string(differing) + " pixels of the turned page are not the upright page's";
}

double InkShare(const KvgdiPage &page, unsigned x0, unsigned y0, unsigned x1, unsigned y1)
{
    const unsigned width = page.bitWidth, lines = page.lines;
    // The upper bounds are exclusive, so clipping to the width and line count keeps the last
    // column and row. A rectangle that is empty after clipping gives 0, which also avoids dividing
    // by zero; so does a bitmap shorter than its stated size.
    x1 = x1 > width ? width : x1;
    y1 = y1 > lines ? lines : y1;
    if (x0 >= x1 || y0 >= y1 || page.bitmap.size() < (size_t)page.bytesPerLine * lines)
        return 0;
    uint64_t ink = 0;
    for (unsigned y = y0; y < y1; ++y) {
        const uint8_t *row = page.bitmap.data() + (size_t)y * page.bytesPerLine;
        for (unsigned x = x0; x < x1; ++x)
            ink += (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    return (double)ink / ((double)(x1 - x0) * (y1 - y0));
}

void ExpectSampleA4OnTheA3Engine(const KvgdiPage &page, bool blackAndRed)
{
    // The turned A4 sheet has its 842 point side across: 6848 pixels, against 4768 lines for the
    // 595 point side. With two planes the page height is therefore 9536.
    const unsigned width = PrintableAligned(842, 600), plane = PrintableAligned(595, 600);
    EXPECT_EQ(page.header.page_width, width) << "A4 turned on the A3 engine";
    if (blackAndRed) {
        EXPECT_EQ(page.header.Colors, 2);
        // ASSERT_EQ leaves the function on a mismatch, so ink is not measured at a plane offset
        // that does not apply.
        ASSERT_EQ(page.header.page_height, 2 * plane) << "black plane and red plane";
        EXPECT_GT(InkShare(page, 0, plane, width, 2 * plane), 0.0) << "the page's red parts in the red plane";
    } else {
        EXPECT_EQ(page.header.Colors, 1);
        EXPECT_EQ(page.header.page_height, plane);
    }
}

// Parses the header by hand and fills *image only after the checks, so a false return leaves it as
// it was.
bool ReadPgm(const std::string &path, GrayImage *image)
{
    std::vector<uint8_t> data = ReadFileBytes(path);
    size_t pos = 0;
    // Reads the next header number, skipping blanks and comment lines.
    auto number = [&](unsigned *value) {
        for (;;) {
            while (pos < data.size() && isspace(data[pos]))
                ++pos;
            if (pos < data.size() && data[pos] == '#') {
                while (pos < data.size() && data[pos] != '\n')
                    ++pos;
                continue;
            }
            break;
        }
        if (pos >= data.size() || !isdigit(data[pos]))
            return false;
        uint64_t v = 0;
        // Digits are taken only while v is below 100000000, so it ends at 999999999 at most and
        // fits the 32-bit result.
        while (pos < data.size() && isdigit(data[pos]) && v < 100000000)
            v = v * 10 + (data[pos++] - '0');
        *value = (unsigned)v;
        return true;
    };
    if (data.size() < 2 || data[0] != 'P' || data[1] != '5')
        return false;
    pos = 2;
    unsigned w = 0, h = 0, maxval = 0;
    if (!number(&w) || !number(&h) || !number(&maxval) || maxval != 255 || w == 0 || h == 0)
        return false;
    // Exactly one byte is skipped: pixel values may equal blank characters, and skipping more
    // would shift the image.
    ++pos; // the single blank after maxval
    if (data.size() - pos < (uint64_t)w * h)
        return false;
    image->width = w;
    image->height = h;
    image->pixels.assign(data.begin() + (long)pos, data.begin() + (long)pos + (long)((uint64_t)w * h));
    return true;
}

// Reduces the page to ink shares per cell, prepares the reference for quick area sums, then tries
// each placement and keeps the one with the highest correlation. Correlation ignores overall
// brightness and contrast, so a halftone that is evenly lighter than the reference still matches.
InkMatch BestInkMatch(const KvgdiPage &page, const GrayImage &reference, unsigned nominalX, unsigned nominalY,
                      unsigned cell, unsigned radius, bool mirrorReference)
{
    InkMatch best;
    const unsigned width = page.bitWidth, lines = page.lines;
    // cell must be a multiple of 4 because the reference is summed in 4 x 4 blocks. The returned r
    // of -2 lies below any real correlation, so callers can tell it apart.
    if (cell == 0 || cell % 4 || width < cell || lines < cell ||
        page.bitmap.size() < (size_t)page.bytesPerLine * lines || reference.width < 4 || reference.height < 4)
        return best;

    // The page's ink per cell.
    const unsigned cellsX = width / cell, cellsY = lines / cell;
    std::vector<double> ink((size_t)cellsX * cellsY, 0);
    for (unsigned y = 0; y < cellsY * cell; ++y) {
        const uint8_t *row = page.bitmap.data() + (size_t)y * page.bytesPerLine;
        for (unsigned x = 0; x < cellsX * cell; ++x)
            ink[(size_t)(y / cell) * cellsX + x / cell] += (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    for (double &v : ink)
        v /= (double)cell * cell;

    // The reference's darkness summed over 4 x 4 blocks, as an integral image.
    const unsigned bw = reference.width / 4, bh = reference.height / 4;
    // The extra first row and column stay zero, so area needs no special case at the upper and
    // left edges.
    std::vector<uint64_t> sum((size_t)(bw + 1) * (bh + 1), 0);
    for (unsigned by = 0; by < bh; ++by) {
        uint64_t rowSum = 0;
        for (unsigned bx = 0; bx < bw; ++bx) {
            uint64_t block = 0;
            for (unsigned y = 0; y < 4; ++y) {
                const uint8_t *p = reference.pixels.data() + (size_t)(by * 4 + y) * reference.width + bx * 4;
                // 1020 is 4 x 255: four white pixels add 0, four black ones 1020.
                block += 1020u - p[0] - p[1] - p[2] - p[3];
            }
            rowSum += block;
            sum[(size_t)(by + 1) * (bw + 1) + bx + 1] = sum[(size_t)by * (bw + 1) + bx + 1] + rowSum;
        }
    }
    auto area = [&](unsigned bx, unsigned by, unsigned n) {
        return sum[(size_t)(by + n) * (bw + 1) + bx + n] - sum[(size_t)by * (bw + 1) + bx + n] -
               sum[(size_t)(by + n) * (bw + 1) + bx] + sum[(size_t)by * (bw + 1) + bx];
    };

    // Both radius and nominal position are rounded down to the block grid: a radius of 10 tries
    // offsets -8, -4, 0, 4 and 8.
    const int step = 4, r = (int)(radius / 4 * 4);
    const int baseX = (int)(nominalX / 4 * 4), baseY = (int)(nominalY / 4 * 4);
    const unsigned cb = cell / 4;
    std::vector<double> a, b;
    for (int dy = -r; dy <= r; dy += step) {
        for (int dx = -r; dx <= r; dx += step) {
            const int ox = baseX + dx, oy = baseY + dy;
            if (ox < 0 || oy < 0)
                continue;
            a.clear();
            b.clear();
            for (unsigned cy = 0; cy < cellsY; ++cy) {
                const unsigned by = ((unsigned)oy + cy * cell) / 4;
                // Later rows lie further down, so the loop can end here. The column test only
                // skips its cell, because a mirrored row runs right to left and later cells may
                // fit again.
                if (by + cb > bh)
                    break;
                for (unsigned cx = 0; cx < cellsX; ++cx) {
                    // With a width of 100 and cells of 32, mirrored cells start at 68, 36 and 4.
                    // Only cell positions need mirroring, since a cell's sum does not depend on
                    // pixel order.
                    const unsigned px = mirrorReference ? width - (cx + 1) * cell : cx * cell;
                    const unsigned bx = ((unsigned)ox + px) / 4;
                    if (bx + cb > bw)
                        continue;
                    a.push_back(ink[(size_t)cy * cellsX + cx]);
                    b.push_back((double)area(bx, by, cb) / (255.0 * cell * cell));
                }
            }
            if (a.size() < 4)
                continue;
            double ma = 0, mb = 0;
            for (size_t i = 0; i < a.size(); ++i) {
                ma += a[i];
                mb += b[i];
            }
            ma /= (double)a.size();
            mb /= (double)b.size();
            double sab = 0, saa = 0, sbb = 0;
            for (size_t i = 0; i < a.size(); ++i) {
                sab += (a[i] - ma) * (b[i] - mb);
                saa += (a[i] - ma) * (a[i] - ma);
                sbb += (b[i] - mb) * (b[i] - mb);
            }
            // An evenly filled page or reference has no variance and would divide by zero; if no
            // placement has any, r stays -2.
            if (saa <= 0 || sbb <= 0)
                continue;
            const double corr = sab / std::sqrt(saa * sbb);
            if (corr > best.r) {
                best.r = corr;
                // Measured from the unrounded nominal point: for a nominalX of 10, the placement
                // at 8 reports dx = -2.
                best.dx = ox - (int)nominalX;
                best.dy = oy - (int)nominalY;
            }
        }
    }
    return best;
}

ScopedCapabilityFile::ScopedCapabilityFile(const std::string &queue, uint8_t feature0, uint8_t feature1)
    : path_("/tmp/" + queue + ".dat")
{
    // Sized by the struct and zero-filled, so everything after the two feature bytes reads as 0.
    std::vector<uint8_t> record(sizeof(PrinterCapability), 0);
    record[0] = feature0;
    record[1] = feature1;
    WriteFileBytes(path_, record);
    // The scheduler runs the filter as another user, who must read it.
    chmod(path_.c_str(), 0644);
}

ScopedCapabilityFile::~ScopedCapabilityFile()
{
    unlink(path_.c_str());
}

std::map<std::string, std::string> FilterSanitizerEnv()
{
    return {{"ASAN_OPTIONS", "detect_leaks=1:fast_unwind_on_malloc=0"},
            {"LSAN_OPTIONS", std::string("suppressions=") + KV_SOURCE_DIR + "/tests/support/libcups-leaks.supp"}};
}

unsigned PrintableAligned(unsigned points, unsigned dpi)
{
    // Adding 36, half of 72, rounds to the nearest pixel: 595 points at 600 dpi give 342636 / 72 =
    // 4758, then 4768 as the next multiple of 32. points must be at least 24, as the subtraction
    // is unsigned.
    const unsigned pixels = ((points - 24) * dpi + 36) / 72;
    return (pixels + 31) / 32 * 32;
}

} // namespace kvtest

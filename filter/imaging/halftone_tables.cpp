// The threshold screens (built once from their lattice description, see
// halftone_tables.h), the gamma curve of the density setting and the screen
// choice of a page.
#include "halftone_tables.h"
#include "kv_types.h"
#include "raster_options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// Floor division for a positive divisor.
int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b) != 0 && a < 0)
        --q;
    return q;
}

int64_t PositiveMod(int64_t a, int64_t m)
{
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// 0 for angles in [0, pi), 1 for [pi, 2 pi).
int AngleHalf(int64_t x, int64_t y)
{
    return (y < 0 || (y == 0 && x < 0)) ? 1 : 0;
}

// Counter-clockwise angle order from the +x axis, exact on integers.
bool AngleBefore(int64_t ax, int64_t ay, int64_t bx, int64_t by)
{
    int ha = AngleHalf(ax, ay), hb = AngleHalf(bx, by);
    if (ha != hb)
        return ha < hb;
    return ax * by - ay * bx > 0;
}

struct ScreenPixel {
    int64_t dx, dy; // from the cell's centre, 1/kScreenSubpixel pixel
    int64_t d2;
    int cell;
    int ring;
};

int LevelOfRank(const HalftoneScreenInfo &s, int rank, int count)
{
    if (s.repeat > 0)
        return std::max(s.low, rank / s.repeat);
    return s.low + (int)((int64_t)rank * (s.high - s.low + 1) / count);
}

// Farthest-point order of the cells: position of every cell in that order.
std::vector<int> DispersedCellOrder(const HalftoneScreenInfo &s)
{
    const int n = s.columns, cells = s.dots;
    const int64_t tile = (int64_t)s.size * kScreenSubpixel;
    const int64_t step = tile / (2 * n);
    std::vector<int64_t> cx(cells), cy(cells);
    for (int r = 0; r < 2 * n; ++r)
        for (int c = 0; c < n; ++c) {
            cx[r * n + c] = c * 2 * step + (r & 1) * step;
            cy[r * n + c] = r * step;
        }
    auto dist2 = [&](int i, int j) {
        int64_t dx = PositiveMod(cx[i] - cx[j], tile), dy = PositiveMod(cy[i] - cy[j], tile);
        if (dx >= tile / 2)
            dx -= tile;
        if (dy >= tile / 2)
            dy -= tile;
        return dx * dx + dy * dy;
    };
    std::vector<int> position(cells, -1);
    std::vector<int64_t> nearest(cells);
    position[0] = 0;
    for (int i = 0; i < cells; ++i)
        nearest[i] = dist2(i, 0);
    for (int k = 1; k < cells; ++k) {
        int best = -1;
        for (int i = 0; i < cells; ++i)
            if (position[i] < 0 && (best < 0 || nearest[i] > nearest[best]))
                best = i;
        position[best] = k;
        for (int i = 0; i < cells; ++i)
            if (position[i] < 0)
                nearest[i] = std::min(nearest[i], dist2(i, best));
    }
    return position;
}

// Step 1: every pixel's nearest dot centre, its offset from it and its
// cell; members[cell] lists the cell's pixels. In the coordinates
// u = (X + Y) / 2s, w = (X - Y) / 2s the centres are the integer points
// (a, b) at (s (a + b), s (a - b)), and the map is a scaled rotation, so
// rounding u and w finds the nearest one.
std::vector<ScreenPixel> AssignCells(const HalftoneScreenInfo &s, std::vector<std::vector<int>> *members)
{
    const int h = s.size, n = s.columns;
    const int64_t step = (int64_t)h * kScreenSubpixel / (2 * n); // s in the comment, subpixels
    std::vector<ScreenPixel> px(h * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < h; ++x) {
            int64_t X = (int64_t)x * kScreenSubpixel - s.offsetX;
            int64_t Y = (int64_t)y * kScreenSubpixel - s.offsetY;
            int64_t a = FloorDiv(X + Y + step, 2 * step);
            int64_t b = FloorDiv(X - Y + step, 2 * step);
            ScreenPixel &p = px[y * h + x];
            p.dx = X - step * (a + b);
            p.dy = Y - step * (a - b);
            p.d2 = p.dx * p.dx + p.dy * p.dy;
            int64_t r = PositiveMod(a - b, 2 * n);
            int64_t c = PositiveMod((a + b - (r & 1)) / 2, n);
            p.cell = (int)(r * n + c);
            (*members)[p.cell].push_back(y * h + x);
        }
    return px;
}

// Step 2: the ring of every pixel in its cell, the pixels of a cell ordered
// by distance from the centre, then by angle.
void AssignRings(std::vector<ScreenPixel> &px, std::vector<std::vector<int>> &members)
{
    for (std::vector<int> &m : members) {
        std::sort(m.begin(), m.end(), [&](int i, int j) {
            if (px[i].d2 != px[j].d2)
                return px[i].d2 < px[j].d2;
            return AngleBefore(px[i].dx, px[i].dy, px[j].dx, px[j].dy);
        });
        for (size_t k = 0; k < m.size(); ++k)
            px[m[k]].ring = (int)k;
    }
}

// Step 6: the reference entries of row 0 take the ranks of their levels,
// each the free rank nearest its generated one. Returns, per rank, the
// pinned pixel (-1 for none); pinned[x] is set for each pinned pixel.
std::vector<int> PinRowZero(const HalftoneScreenInfo &s, const std::vector<int> &rankOf, std::vector<char> *pinned)
{
    const int count = (int)rankOf.size();
    std::vector<int> pinnedAt(count, -1); // rank -> pixel
    for (int x = 0; x < 8; ++x) {
        int best = -1;
        for (int r = 0; r < count; ++r) {
            if (pinnedAt[r] >= 0 || LevelOfRank(s, r, count) != s.row0[x])
                continue;
            if (best < 0 || std::abs(r - rankOf[x]) < std::abs(best - rankOf[x]))
                best = r;
        }
        if (best >= 0) {
            pinnedAt[best] = x;
            (*pinned)[x] = 1;
        }
    }
    return pinnedAt;
}

std::vector<BYTE> BuildScreen(const HalftoneScreenInfo &s)
{
    const int h = s.size;
    const int count = h * h;

    // 1. Nearest centre.
    std::vector<std::vector<int>> members(s.dots);
    std::vector<ScreenPixel> px = AssignCells(s, &members);

    // 2. Rings: distance from the centre, then angle.
    AssignRings(px, members);

    // 3 and 4. Rank by (ring, dispersed cell order).
    const std::vector<int> cellPos = DispersedCellOrder(s);
    std::vector<int> order(count);
    for (int i = 0; i < count; ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](int i, int j) {
        if (px[i].ring != px[j].ring)
            return px[i].ring < px[j].ring;
        return cellPos[px[i].cell] < cellPos[px[j].cell];
    });
    std::vector<int> rankOf(count);
    for (int r = 0; r < count; ++r)
        rankOf[order[r]] = r;

    // 6. The reference entries of row 0 take ranks of their levels.
    std::vector<char> pinned(count, 0);
    const std::vector<int> pinnedAt = PinRowZero(s, rankOf, &pinned);
    std::vector<BYTE> table(count);
    int next = 0; // next unpinned pixel in generated order
    for (int r = 0; r < count; ++r) {
        int pixel = pinnedAt[r];
        if (pixel < 0) {
            while (pinned[order[next]])
                ++next;
            pixel = order[next++];
        }
        // 5. Level of the rank.
        table[pixel] = (BYTE)LevelOfRank(s, r, count);
    }
    return table;
}

} // namespace

const BYTE *HalftoneScreenTable(HalftoneScreenId id)
{
    if (id < 0 || id >= HT_SCREEN_COUNT)
        return nullptr;
    // Each screen is built on its first use (a job needs one or two), once,
    // by whichever thread comes first; afterwards it is only read.
    static std::once_flag built[HT_SCREEN_COUNT];
    static std::vector<BYTE> tables[HT_SCREEN_COUNT];
    std::call_once(built[id], [id] { tables[id] = BuildScreen(kHalftoneScreens[id]); });
    return tables[id].data();
}

int HalftoneGammaSelect(const cups_page_header2_t *header)
{
    if (IsTonerSavePage(*header))
        return kGammaIdentity;
    // The density indexes the ten exponents; a value past the end (the field
    // is unsigned) takes the darkest.
    return header->cupsCompression > 9 ? 9 : (int)header->cupsCompression;
}

void BuildGammaTable(int select, BYTE gammatbl[256])
{
    if (select < 0)
        select = 0;
    if (select > 9)
        select = 9;
    const double gamma = gammaVal[select];
    for (int i = 0; i < 256; ++i) {
        float base = (float)i / 255.0f;
        float power = (float)pow((double)base, gamma);
        int value = (int)(255.0f * power + 0.5);
        gammatbl[i] = (BYTE)(value < 0 ? 0 : (value > 255 ? 255 : value));
    }
}

HalftoneChoice ChooseHalftoneScreen(unsigned hwResolution, int scale1200, BOOL mode2, BOOL lsu, BOOL a3,
                                    BOOL lsuScreen)
{
    HalftoneChoice choice;
    choice.resolution = hwResolution < 600 ? 600 : (int)std::min(hwResolution, 0x7FFFFFFFu);
    const int R = choice.resolution;
    if ((R == 600 && scale1200 && mode2) || (R == 1200 && scale1200)) {
        if (a3)
            choice = {HT64_600_212LPI_A3, 4, R};
        else if (lsuScreen && lsu)
            choice = {HT64_600_212LPI_A4_LSU, 8, R};
        else
            choice = {HT64_600_212LPI_A4, 3, R};
    } else if (R == 600 && lsu) {
        choice = a3 ? HalftoneChoice{HT64_600_106LPI_A3, 5, R} : HalftoneChoice{HT64_600_106LPI_A4, 2, R};
    } else if (R == 600) {
        choice = {HT128_600_106LPI, 1, R};
    } else if (R == 1200) {
        choice = a3 ? HalftoneChoice{HT64_1200_160LPI_A3, 6, R} : HalftoneChoice{HT64_1200_106LPI_A4, 7, R};
    } else {
        choice = {HT128_600_106LPI, 0, R};
    }
    return choice;
}

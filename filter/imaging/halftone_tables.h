// Threshold screens, the gamma curve of the density setting and the rule that
// picks a screen for a page: the halftone module's tables, used by the
// halftone step (halftone.cpp), the tables' builder (halftone_tables.cpp) and
// their tests only.
//
// How the screens are made
// ------------------------
// Every screen is a 45-degree clustered-dot screen: an h x h tile (h = 64 or
// 128) of threshold levels in which the dots of the screen lie on a square
// lattice turned by 45 degrees. Per tile the dot centres form a centred
// rectangular lattice of n columns by 2n rows:
//
//     centre(c, r) = (c * h / n + (r odd ? h / (2n) : 0) + offsetX,
//                     r * h / (2n) + offsetY)          c < n, r < 2n
//
// which is 2 n^2 dots whose neighbours sit at (+-s, +-s), s = h / (2n):
// n = 16 gives 512 dots (128 x 128 at 106 lpi, 64 x 64 at 212 lpi), n = 8
// gives 128, n = 6 gives 72 (s = 16/3 is not a whole pixel) and n = 4 gives
// 32. Positions are kept in exact integers of 1/60 pixel, so every distance
// compare below is exact.
//
// 1. Every pixel belongs to its nearest dot centre, with wrap-around at the
//    tile edges (the tile repeats over the page). The cells are the diamonds
//    |dx| + |dy| <= s around the centres.
// 2. The pixels of a cell are ordered by distance from the centre; equal
//    distances are ordered by angle, counter-clockwise from the +x axis, so
//    a dot grows as a round spot from its centre. A pixel's place in that
//    order is its ring.
// 3. The cells are put in a dispersed order (farthest point first: each next
//    cell is the one farthest, with wrap-around, from all cells taken so
//    far; ties go to the lower cell number, cell number = r * n + c).
// 4. All pixels of the tile are ranked by (ring, cell order): every dot takes
//    its first pixel before any dot takes its second, so all dots grow
//    together and the dots that are one pixel ahead at a given gray are
//    spread over the tile instead of bunched in one corner.
// 5. Ranks map to levels. Screens with a repeat count r give level
//    max(low, rank / r): with 4096 entries and r = 16 that is the 256-step
//    ramp 0..255 with its level 0 folded into level 1 (level 1 appears 32
//    times, every other level 16 times). The others spread the ranks evenly
//    over low..high: low + rank * (high - low + 1) / (h * h).
// 6. The first eight entries of row 0 are those of the printers' reference
//    screens, which the printers were tuned with; they are kept as they are
//    (row0 below). A kept entry takes a rank of its level (the one nearest
//    to the rank the pixel had), and the other pixels keep their order in
//    the remaining ranks, so the level counts of step 5 stay exact and no
//    other entry moves by more than eight ranks.
//
// The lattice shift (offsetX, offsetY) puts no pixel at the same distance
// from two centres, and was chosen per screen so that the generated entries
// at the reference places lie close to the reference values (the dots then
// grow outward through the kept entries too). Where h / (2n) is a whole
// number every dot has h^2 / dots pixels; with 72 dots in 64 x 64 the pixel
// grid meets each dot at another phase and dots have 55 to 61 pixels.
#pragma once

#include "kv_types.h"

#include <cstdint>

#include <cups/raster.h>

enum HalftoneScreenId : int {
    HT128_600_106LPI = 0,
    HT64_600_106LPI_A4,
    HT64_600_106LPI_A3,
    HT64_600_212LPI_A4,
    HT64_600_212LPI_A4_LSU,
    HT64_600_212LPI_A3,
    HT64_1200_106LPI_A4,
    HT64_1200_160LPI_A3,
    HT_SCREEN_COUNT
};

// Positions of dot centres are kept in units of 1/kScreenSubpixel pixel.
constexpr int kScreenSubpixel = 60;

struct HalftoneScreenInfo {
    const char *name;  // the screen's name as the log shows it
    int size;          // h: the tile is h x h entries
    int dots;          // dots per tile, 2 * columns^2
    int columns;       // n: columns of dot centres per tile (2n rows)
    int low, high;     // entry range
    int repeat;        // each level this many times (0: ranks spread evenly)
    int offsetX;       // lattice shift, 1/kScreenSubpixel pixel
    int offsetY;
    BYTE row0[8];      // reference entries at the start of row 0
};

inline constexpr HalftoneScreenInfo kHalftoneScreens[HT_SCREEN_COUNT] = {
    {"HT128_600_106LPI", 128, 512, 16, 0, 254, 0, 60, -96, {67, 51, 59, 114, 190, 206, 198, 143}},
    {"HT64_600_106LPI_A4", 64, 128, 8, 0, 255, 0, 3, 21, {1, 8, 90, 248, 253, 249, 199, 14}},
    {"HT64_600_106LPI_A3", 64, 128, 8, 1, 255, 16, 6, -21, {6, 22, 86, 224, 248, 232, 168, 29}},
    {"HT64_600_212LPI_A4", 64, 512, 16, 0, 255, 0, 9, 18, {7, 49, 254, 153, 13, 62, 245, 134}},
    {"HT64_600_212LPI_A4_LSU", 64, 512, 16, 0, 255, 0, 21, -6, {0, 58, 255, 231, 0, 95, 251, 221}},
    {"HT64_600_212LPI_A3", 64, 512, 16, 0, 255, 0, 21, -6, {0, 52, 246, 201, 3, 75, 240, 186}},
    {"HT64_1200_106LPI_A4", 64, 32, 4, 1, 255, 16, -3, -9, {1, 2, 20, 52, 100, 200, 232, 246}},
    {"HT64_1200_160LPI_A3", 64, 72, 6, 1, 255, 0, -3, 12, {1, 7, 54, 239, 255, 255, 255, 253}},
};

constexpr bool HalftoneScreensAreWellFormed()
{
    for (const HalftoneScreenInfo &s : kHalftoneScreens) {
        // The halftone loop walks a row with a wrapping index: h must be a
        // power of two and a multiple of 8 (one output byte never wraps).
        if (s.size < 8 || (s.size & (s.size - 1)) != 0)
            return false;
        if (s.dots != 2 * s.columns * s.columns)
            return false;
        // Centre spacing must be whole in 1/kScreenSubpixel units.
        if ((s.size * kScreenSubpixel) % (2 * s.columns) != 0)
            return false;
        if (s.low < 0 || s.high > 255 || s.low > s.high)
            return false;
        if (s.repeat != 0 && (s.size * s.size) / s.repeat - 1 != s.high)
            return false;
    }
    return true;
}
static_assert(HalftoneScreensAreWellFormed());

// The h x h entries of a screen, row by row; built once, on first use, and
// read-only afterwards (shared by all image threads). Null for a bad id.
const BYTE *HalftoneScreenTable(HalftoneScreenId id);

// Gamma exponents of the density setting, index 0..9; 2 is the identity.
inline constexpr float gammaVal[10] = {0.4f, 0.6f, 1.0f, 1.35f, 2.0f, 2.35f, 3.5f, 4.5f, 6.0f, 8.0f};
constexpr int kGammaIdentity = 2;

// Index into gammaVal for a page: kGammaIdentity with toner saving, else the
// density (cupsCompression) limited to 0..9.
int HalftoneGammaSelect(const cups_page_header2_t *header);
// gammatbl[i] = (int)(255 * (i/255)^gammaVal[select] + 0.5); i/255 and the
// power's result single precision, the power taken in double precision.
void BuildGammaTable(int select, BYTE gammatbl[256]);

// The screen for a page. `lsuScreen`: the controller generation has the LSU
// printers' own 212 lpi screen (ControllerProfile.bLsuScreen).
struct HalftoneChoice {
    HalftoneScreenId screen;
    int type;       // HalftoneType, 0..8, only logged
    int resolution; // horizontal resolution, raised to 600 when lower
};
HalftoneChoice ChooseHalftoneScreen(unsigned hwResolution, int scale1200, BOOL mode2, BOOL lsu, BOOL a3,
                                    BOOL lsuScreen);

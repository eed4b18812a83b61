// The eight threshold screens, the gamma curve of the density setting and the
// screen choice of a page.
#include "halftone_tables.h"
#include "kv_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

namespace {

// The screens as the printers' documentation lists them.
struct DocumentedScreen {
    HalftoneScreenId id;
    const char *name;
    int size;
    int dots;
    int low, high;
    int repeat; // each level this many times, 0 when not stated
    BYTE row0[8];
};

const DocumentedScreen kDocumented[] = {
    {HT128_600_106LPI, "HT128_600_106LPI", 128, 512, 0, 254, 0, {67, 51, 59, 114, 190, 206, 198, 143}},
    {HT64_600_106LPI_A4, "HT64_600_106LPI_A4", 64, 128, 0, 255, 0, {1, 8, 90, 248, 253, 249, 199, 14}},
    {HT64_600_106LPI_A3, "HT64_600_106LPI_A3", 64, 128, 1, 255, 16, {6, 22, 86, 224, 248, 232, 168, 29}},
    {HT64_600_212LPI_A4, "HT64_600_212LPI_A4", 64, 512, 0, 255, 0, {7, 49, 254, 153, 13, 62, 245, 134}},
    {HT64_600_212LPI_A4_LSU, "HT64_600_212LPI_A4_LSU", 64, 512, 0, 255, 0, {0, 58, 255, 231, 0, 95, 251, 221}},
    {HT64_600_212LPI_A3, "HT64_600_212LPI_A3", 64, 512, 0, 255, 0, {0, 52, 246, 201, 3, 75, 240, 186}},
    {HT64_1200_106LPI_A4, "HT64_1200_106LPI_A4", 64, 32, 1, 255, 16, {1, 2, 20, 52, 100, 200, 232, 246}},
    {HT64_1200_160LPI_A3, "HT64_1200_160LPI_A3", 64, 72, 1, 255, 0, {1, 7, 54, 239, 255, 255, 255, 253}},
};

std::string ScreenName(const testing::TestParamInfo<DocumentedScreen> &info)
{
    return info.param.name;
}

// Where a pixel lies in the dot lattice, found independently of the
// generator: the nearest of all dot centres, with wrap-around.
struct DotPlace {
    int cell;
    int64_t dx, dy, d2; // from the centre, in 1/kScreenSubpixel pixel
    bool unique;        // no other centre at the same distance
};

std::vector<DotPlace> PlaceInDots(const HalftoneScreenInfo &s)
{
    const int h = s.size, n = s.columns;
    const int64_t tile = (int64_t)h * kScreenSubpixel;
    std::vector<int64_t> cx, cy;
    for (int r = 0; r < 2 * n; ++r)
        for (int c = 0; c < n; ++c) {
            cx.push_back((int64_t)c * tile / n + (r % 2) * tile / (2 * n) + s.offsetX);
            cy.push_back((int64_t)r * tile / (2 * n) + s.offsetY);
        }
    auto wrap = [tile](int64_t d) {
        d %= tile;
        if (d < -tile / 2)
            d += tile;
        if (d >= tile / 2)
            d -= tile;
        return d;
    };
    std::vector<DotPlace> places((size_t)h * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < h; ++x) {
            DotPlace best{-1, 0, 0, INT64_MAX, true};
            for (size_t i = 0; i < cx.size(); ++i) {
                int64_t dx = wrap((int64_t)x * kScreenSubpixel - cx[i]);
                int64_t dy = wrap((int64_t)y * kScreenSubpixel - cy[i]);
                int64_t d2 = dx * dx + dy * dy;
                if (d2 < best.d2)
                    best = {(int)i, dx, dy, d2, true};
                else if (d2 == best.d2)
                    best.unique = false;
            }
            places[(size_t)y * h + x] = best;
        }
    return places;
}

// The reference entries that the screens keep: row 0, columns 0 to 7.
bool IsReferenceEntry(int x, int y)
{
    return y == 0 && x < 8;
}

class ScreenTest : public testing::TestWithParam<DocumentedScreen> {
protected:
    const HalftoneScreenInfo &Info() const { return kHalftoneScreens[GetParam().id]; }
    std::vector<BYTE> Table() const
    {
        const BYTE *t = HalftoneScreenTable(GetParam().id);
        EXPECT_NE(t, nullptr);
        const size_t n = (size_t)Info().size * Info().size;
        return t ? std::vector<BYTE>(t, t + n) : std::vector<BYTE>(n, 0);
    }
};

TEST_P(ScreenTest, SizeDotsAndEntryRange)
{
    const DocumentedScreen &doc = GetParam();
    const HalftoneScreenInfo &info = Info();
    EXPECT_STREQ(info.name, doc.name);
    EXPECT_EQ(info.size, doc.size);
    EXPECT_EQ(info.dots, doc.dots);
    EXPECT_EQ(2 * info.columns * info.columns, doc.dots);
    const std::vector<BYTE> t = Table();
    ASSERT_EQ(t.size(), (size_t)doc.size * doc.size);
    EXPECT_EQ(*std::min_element(t.begin(), t.end()), doc.low);
    EXPECT_EQ(*std::max_element(t.begin(), t.end()), doc.high);
}

TEST_P(ScreenTest, KeepsTheReferenceEntriesOfRowZero)
{
    const std::vector<BYTE> t = Table();
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(t[x], GetParam().row0[x]) << "column " << x;
}

// Screens with a repeat count: 4096 entries over the levels 1..255, each
// level 16 times; the 16 entries left over sit at level 1, the dot centres'
// level. The other screens use every level of their range.
TEST_P(ScreenTest, LevelCounts)
{
    const DocumentedScreen &doc = GetParam();
    const std::vector<BYTE> t = Table();
    std::vector<int> count(256, 0);
    for (BYTE v : t)
        ++count[v];
    if (doc.repeat) {
        EXPECT_EQ(count[doc.low], (int)t.size() - (doc.high - doc.low) * doc.repeat);
        for (int v = doc.low + 1; v <= doc.high; ++v)
            EXPECT_EQ(count[v], doc.repeat) << "level " << v;
    } else {
        const int levels = doc.high - doc.low + 1;
        for (int v = doc.low; v <= doc.high; ++v) {
            EXPECT_GE(count[v], (int)t.size() / levels) << "level " << v;
            EXPECT_LE(count[v], (int)t.size() / levels + 1) << "level " << v;
        }
    }
}

// Dots grow from their centres: the pixel nearest a dot's centre has the
// dot's lowest entry, and every other pixel of a dot touches (8-connected)
// a pixel of the same dot that is nearer the centre and not higher. So at
// every gray level each dot is one connected spot around its centre.
TEST_P(ScreenTest, DotsGrowOutwardFromTheirCentres)
{
    const HalftoneScreenInfo &info = Info();
    const int h = info.size;
    const std::vector<BYTE> t = Table();
    const std::vector<DotPlace> place = PlaceInDots(info);

    std::vector<int> centrePixel(info.dots, -1), cellMin(info.dots, 256), cellPixels(info.dots, 0);
    for (int i = 0; i < h * h; ++i) {
        ASSERT_TRUE(place[i].unique) << "pixel " << i % h << "," << i / h << " lies between two dots";
        const int c = place[i].cell;
        ++cellPixels[c];
        cellMin[c] = std::min(cellMin[c], (int)t[i]);
        if (centrePixel[c] < 0 || place[i].d2 < place[centrePixel[c]].d2)
            centrePixel[c] = i;
    }
    // Every dot has its share of the tile: exactly, when the centres sit on a
    // whole-pixel lattice; within an eighth where they do not (72 dots in 64
    // x 64), since the pixel grid then meets each dot at another phase.
    const int share = h * h / info.dots;
    for (int c = 0; c < info.dots; ++c) {
        if (h % (2 * info.columns) == 0) {
            EXPECT_EQ(cellPixels[c], share) << "dot " << c;
        } else {
            EXPECT_GE(cellPixels[c], share - share / 8) << "dot " << c;
            EXPECT_LE(cellPixels[c], share + share / 8) << "dot " << c;
        }
    }
    for (int i = 0; i < h * h; ++i) {
        const int x = i % h, y = i / h, c = place[i].cell;
        if (i == centrePixel[c]) {
            // The strict minimum of its dot.
            int equal = 0;
            for (int j = 0; j < h * h; ++j)
                if (place[j].cell == c && t[j] == t[i])
                    ++equal;
            EXPECT_EQ(t[i], cellMin[c]) << "centre " << x << "," << y;
            EXPECT_EQ(equal, 1) << "centre " << x << "," << y;
            continue;
        }
        bool grows = false;
        for (int dy = -1; dy <= 1 && !grows; ++dy)
            for (int dx = -1; dx <= 1 && !grows; ++dx) {
                const int j = ((y + dy + h) % h) * h + (x + dx + h) % h;
                if (j != i && place[j].cell == c && place[j].d2 < place[i].d2 && t[j] <= t[i])
                    grows = true;
            }
        EXPECT_TRUE(grows) << "pixel " << x << "," << y << " (" << (int)t[i] << ") is cut off from its dot";
    }
}

// 45 degrees: the lattice repeats along (p, p) and (p, -p), p the shortest
// whole-pixel diagonal step of the lattice. A dot and the dot one step away
// have the same shape (their pixels, ordered by entry, sit at the same
// places), and the same pixel of both differs by at most one growth step of
// all dots (dots + 8 ranks: every dot takes one pixel per step, and a kept
// reference entry moves other ranks by one).
TEST_P(ScreenTest, RepeatsAlongTheDiagonalLatticeSteps)
{
    const HalftoneScreenInfo &info = Info();
    const int h = info.size;
    const std::vector<BYTE> t = Table();
    const std::vector<DotPlace> place = PlaceInDots(info);
    const int spacing = h / std::gcd(h, 2 * info.columns); // numerator of h / 2n
    const int levels = info.repeat ? h * h / info.repeat : info.high - info.low + 1;
    const int tolerance = (info.dots + 8) * levels / (h * h) + 1;

    // Dots that hold a reference entry are left out of the shape check.
    std::vector<char> holdsReference(info.dots, 0);
    for (int x = 0; x < 8; ++x)
        holdsReference[place[x].cell] = 1;

    const int steps[2][2] = {{spacing, spacing}, {spacing, -spacing}};
    for (const auto &step : steps) {
        std::vector<int> partner(info.dots, -1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < h; ++x) {
                const int x2 = (x + step[0] + h) % h, y2 = (y + step[1] + h) % h;
                const int i = y * h + x, j = y2 * h + x2;
                ASSERT_EQ(place[i].dx, place[j].dx);
                ASSERT_EQ(place[i].dy, place[j].dy);
                partner[place[i].cell] = place[j].cell;
                if (IsReferenceEntry(x, y) || IsReferenceEntry(x2, y2))
                    continue;
                EXPECT_LE(std::abs((int)t[i] - (int)t[j]), tolerance)
                    << "pixel " << x << "," << y << " and " << x2 << "," << y2;
            }
        // Same dot shape: the offsets of a dot's pixels in entry order.
        auto shape = [&](int cell) {
            std::vector<std::pair<int, std::pair<int64_t, int64_t>>> pixels;
            for (int i = 0; i < h * h; ++i)
                if (place[i].cell == cell)
                    pixels.push_back({t[i], {place[i].dx, place[i].dy}});
            std::sort(pixels.begin(), pixels.end());
            std::vector<std::pair<int64_t, int64_t>> offsets;
            for (const auto &p : pixels)
                offsets.push_back(p.second);
            return offsets;
        };
        int compared = 0;
        for (int c = 0; c < info.dots; ++c) {
            const int d = partner[c];
            if (d < 0 || holdsReference[c] || holdsReference[d])
                continue;
            EXPECT_EQ(shape(c), shape(d)) << "dot " << c << " and dot " << d;
            ++compared;
        }
        EXPECT_GE(compared, info.dots - 8);
    }
}

INSTANTIATE_TEST_SUITE_P(AllScreens, ScreenTest, testing::ValuesIn(kDocumented), ScreenName);

// Image threads halftone pages at the same time; whichever asks first
// builds a screen, and all get the same table.
TEST(HalftoneScreenTable, ConcurrentFirstUseGivesOneTable)
{
    std::vector<const BYTE *> seen(8 * HT_SCREEN_COUNT, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < HT_SCREEN_COUNT; ++i) {
                const int id = (i + t) % HT_SCREEN_COUNT;
                seen[t * HT_SCREEN_COUNT + id] = HalftoneScreenTable((HalftoneScreenId)id);
            }
        });
    for (std::thread &th : threads)
        th.join();
    for (int id = 0; id < HT_SCREEN_COUNT; ++id) {
        ASSERT_NE(seen[id], nullptr);
        for (int t = 1; t < 8; ++t)
            EXPECT_EQ(seen[t * HT_SCREEN_COUNT + id], seen[id]) << "screen " << id << ", thread " << t;
        EXPECT_EQ(memcmp(seen[id], HalftoneScreenTable((HalftoneScreenId)id), 8), 0);
        EXPECT_EQ(memcmp(seen[id], kHalftoneScreens[id].row0, 8), 0);
    }
}

TEST(HalftoneScreenTable, BuiltOnceAndRejectsBadIds)
{
    for (int id = 0; id < HT_SCREEN_COUNT; ++id)
        EXPECT_EQ(HalftoneScreenTable((HalftoneScreenId)id), HalftoneScreenTable((HalftoneScreenId)id));
    EXPECT_EQ(HalftoneScreenTable(HT_SCREEN_COUNT), nullptr);
    EXPECT_EQ(HalftoneScreenTable((HalftoneScreenId)-1), nullptr);
}

TEST(GammaTable, IdentityEndsAndDarkening)
{
    BYTE tables[10][256];
    for (int s = 0; s < 10; ++s)
        BuildGammaTable(s, tables[s]);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(tables[kGammaIdentity][i], i);
    for (int s = 0; s < 10; ++s) {
        EXPECT_EQ(tables[s][0], 0) << "select " << s;
        EXPECT_EQ(tables[s][255], 255) << "select " << s;
        for (int i = 1; i < 256; ++i)
            EXPECT_LE(tables[s][i - 1], tables[s][i]) << "select " << s << " at " << i;
        // A higher index maps every gray to a lower (or equal) level.
        if (s > 0) {
            for (int i = 0; i < 256; ++i)
                EXPECT_LE(tables[s][i], tables[s - 1][i]) << "select " << s << " at " << i;
        }
    }
    // (int)(255 * (i/255)^gamma + 0.5), worked out by hand.
    struct Case {
        int select, i, value;
    };
    const Case cases[] = {{4, 128, 64}, {0, 1, 28}, {9, 200, 37}, {3, 100, 72}, {1, 50, 96}};
    for (const Case &c : cases)
        EXPECT_EQ(tables[c.select][c.i], c.value) << "select " << c.select << " at " << c.i;
}

TEST(GammaSelect, TonerSavingAndDensityRange)
{
    cups_page_header2_t h{};
    for (unsigned d = 0; d <= 9; ++d) {
        h.cupsCompression = d;
        h.cupsInteger[0] = 0;
        EXPECT_EQ(HalftoneGammaSelect(&h), (int)d);
        h.cupsInteger[0] = 1;
        EXPECT_EQ(HalftoneGammaSelect(&h), kGammaIdentity) << "toner saving ignores density " << d;
    }
    h.cupsInteger[0] = 0;
    for (unsigned d : {10u, 255u, 0xFFFFFFFFu}) {
        h.cupsCompression = d;
        EXPECT_EQ(HalftoneGammaSelect(&h), 9) << "density " << d;
    }
}

TEST(ChooseHalftoneScreen, FirstMatchingRuleWins)
{
    struct Case {
        unsigned dpi;
        int scale1200;
        BOOL mode2, lsu, a3, chipB;
        HalftoneScreenId screen;
        int type;
        int resolution;
    };
    const Case cases[] = {
        // 212 lpi group.
        {600, 1, TRUE, FALSE, FALSE, FALSE, HT64_600_212LPI_A4, 3, 600},
        {600, 1, TRUE, TRUE, FALSE, TRUE, HT64_600_212LPI_A4_LSU, 8, 600},
        {600, 1, TRUE, TRUE, FALSE, FALSE, HT64_600_212LPI_A4, 3, 600},
        {600, 1, TRUE, FALSE, FALSE, TRUE, HT64_600_212LPI_A4, 3, 600},
        {600, 1, TRUE, TRUE, TRUE, TRUE, HT64_600_212LPI_A3, 4, 600},
        {1200, 1, FALSE, FALSE, FALSE, FALSE, HT64_600_212LPI_A4, 3, 1200},
        {1200, 1, FALSE, TRUE, FALSE, TRUE, HT64_600_212LPI_A4_LSU, 8, 1200},
        {1200, 1, TRUE, TRUE, TRUE, FALSE, HT64_600_212LPI_A3, 4, 1200},
        {300, 1, TRUE, FALSE, TRUE, FALSE, HT64_600_212LPI_A3, 4, 600},
        // 600 dpi with LSU.
        {600, 0, TRUE, TRUE, FALSE, TRUE, HT64_600_106LPI_A4, 2, 600},
        {600, 1, FALSE, TRUE, FALSE, FALSE, HT64_600_106LPI_A4, 2, 600},
        {600, 0, FALSE, TRUE, TRUE, FALSE, HT64_600_106LPI_A3, 5, 600},
        // 600 dpi.
        {600, 0, FALSE, FALSE, TRUE, TRUE, HT128_600_106LPI, 1, 600},
        {600, 0, TRUE, FALSE, FALSE, FALSE, HT128_600_106LPI, 1, 600},
        {300, 0, FALSE, FALSE, FALSE, FALSE, HT128_600_106LPI, 1, 600},
        {0, 0, FALSE, FALSE, FALSE, FALSE, HT128_600_106LPI, 1, 600},
        // 1200 dpi printed at 1200.
        {1200, 0, FALSE, FALSE, TRUE, FALSE, HT64_1200_160LPI_A3, 6, 1200},
        {1200, 0, TRUE, TRUE, FALSE, TRUE, HT64_1200_106LPI_A4, 7, 1200},
        // Anything else.
        {720, 0, FALSE, FALSE, FALSE, FALSE, HT128_600_106LPI, 0, 720},
        {2400, 1, TRUE, TRUE, TRUE, TRUE, HT128_600_106LPI, 0, 2400},
    };
    for (const Case &c : cases) {
        HalftoneChoice got = ChooseHalftoneScreen(c.dpi, c.scale1200, c.mode2, c.lsu, c.a3, c.chipB);
        SCOPED_TRACE(testing::Message() << c.dpi << " dpi, S " << c.scale1200 << ", M " << c.mode2 << ", LSU "
                                        << c.lsu << ", A3 " << c.a3 << ", B " << c.chipB);
        EXPECT_EQ(got.screen, c.screen);
        EXPECT_EQ(got.type, c.type);
        EXPECT_EQ(got.resolution, c.resolution);
    }
}

} // namespace

// The filter's status lines as the printer application reads them: STATE:
// lines add, remove or replace printer state reasons, ATTR: marker lines
// describe the supplies.
#include <gtest/gtest.h>

#include "printer_app.h"

namespace {

struct StateCase {
    const char *line;
    pappl_preason_t before;
    pappl_preason_t after;
};

TEST(PrinterAppStatusLines, StateLinesChangeTheReasons)
{
    const StateCase cases[] = {
        {"STATE: +media-empty-error", PAPPL_PREASON_NONE, PAPPL_PREASON_MEDIA_EMPTY},
        {"STATE: +toner-low-warning", PAPPL_PREASON_MEDIA_EMPTY, PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_TONER_LOW},
        {"STATE: -media-empty-error", PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_TONER_LOW, PAPPL_PREASON_TONER_LOW},
        {"STATE: -cover-open", PAPPL_PREASON_TONER_LOW, PAPPL_PREASON_TONER_LOW},
        // Without a sign the list replaces what was there.
        {"STATE: cover-open-error,media-jam", PAPPL_PREASON_TONER_LOW,
         PAPPL_PREASON_COVER_OPEN | PAPPL_PREASON_MEDIA_JAM},
        {"STATE: none", PAPPL_PREASON_COVER_OPEN, PAPPL_PREASON_NONE},
        // A reason of the printer's own (the status monitor's error) is
        // 'other', and goes again when the filter takes it back.
        {"STATE: +\xe9\x8c\xaf\xe8\xaa\xa4", PAPPL_PREASON_NONE, PAPPL_PREASON_OTHER},
        {"STATE: -\xe9\x8c\xaf\xe8\xaa\xa4", PAPPL_PREASON_OTHER, PAPPL_PREASON_NONE},
        {"STATE: +offline-report,door-open-warning", PAPPL_PREASON_NONE,
         PAPPL_PREASON_OFFLINE | PAPPL_PREASON_DOOR_OPEN},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.line);
        KvStatusState state;
        state.reasons = c.before;
        EXPECT_TRUE(KvApplyStatusLine(c.line, &state));
        EXPECT_EQ(state.reasons, c.after);
    }
}

TEST(PrinterAppStatusLines, OtherLinesAreNotStatus)
{
    KvStatusState state;
    state.reasons = PAPPL_PREASON_TONER_LOW;
    for (const char *line : {"DEBUG: STATE: +media-empty", "ERROR: no paper", "INFO: page 1", "", "STATE"}) {
        EXPECT_FALSE(KvApplyStatusLine(line, &state)) << line;
        EXPECT_EQ(state.reasons, PAPPL_PREASON_TONER_LOW) << line;
        EXPECT_FALSE(state.markersChanged) << line;
    }
}

// The seven lines the filter writes at the start of every job.
TEST(PrinterAppStatusLines, MarkerLinesBecomeSupplies)
{
    KvStatusState state;
    for (const char *line : {"ATTR: marker-types=toner", "ATTR: marker-names=toner", "ATTR: marker-colors=#000000",
                             "ATTR: marker-high-levels=100", "ATTR: marker-levels=75", "ATTR: marker-low-levels=0",
                             "ATTR: marker-message='Printer Info'"})
        EXPECT_TRUE(KvApplyStatusLine(line, &state)) << line;
    EXPECT_TRUE(state.markersChanged);
    pappl_supply_t supplies[4];
    ASSERT_EQ(KvSuppliesFromMarkers(state, supplies, 4), 1);
    EXPECT_STREQ(supplies[0].description, "toner");
    EXPECT_EQ(supplies[0].level, 75);
    EXPECT_EQ(supplies[0].type, PAPPL_SUPPLY_TYPE_TONER);
    EXPECT_EQ(supplies[0].color, PAPPL_SUPPLY_COLOR_BLACK);
    EXPECT_TRUE(supplies[0].is_consumed);

    // A later level replaces the first; a level that is no number in 0..100
    // is unknown (-1).
    state.markersChanged = false;
    EXPECT_TRUE(KvApplyStatusLine("ATTR: marker-levels=12", &state));
    EXPECT_TRUE(state.markersChanged);
    ASSERT_EQ(KvSuppliesFromMarkers(state, supplies, 4), 1);
    EXPECT_EQ(supplies[0].level, 12);
    EXPECT_TRUE(KvApplyStatusLine("ATTR: marker-levels=250", &state));
    KvSuppliesFromMarkers(state, supplies, 4);
    EXPECT_EQ(supplies[0].level, -1);
    EXPECT_TRUE(KvApplyStatusLine("ATTR: marker-levels=x", &state));
    KvSuppliesFromMarkers(state, supplies, 4);
    EXPECT_EQ(supplies[0].level, -1);

    // Two markers, and no more supplies than there is room for.
    KvStatusState two;
    KvApplyStatusLine("ATTR: marker-names=toner,drum", &two);
    KvApplyStatusLine("ATTR: marker-types=toner,opc", &two);
    KvApplyStatusLine("ATTR: marker-levels=40,90", &two);
    ASSERT_EQ(KvSuppliesFromMarkers(two, supplies, 4), 2);
    EXPECT_STREQ(supplies[1].description, "drum");
    EXPECT_EQ(supplies[1].type, PAPPL_SUPPLY_TYPE_OPC);
    EXPECT_EQ(supplies[1].level, 90);
    EXPECT_EQ(KvSuppliesFromMarkers(two, supplies, 1), 1);
    // No levels yet: no supplies.
    EXPECT_EQ(KvSuppliesFromMarkers(KvStatusState(), supplies, 4), 0);
}

} // namespace

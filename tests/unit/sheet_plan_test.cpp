// The sheet plan of whole jobs, stated from what the printer must receive for
// its output tray to hold the document right: in duplex the printer takes
// each sheet back side first; a sheet never carries two paper sizes on the
// A3 engine; collated copies are whole sets one after the other; uncollated
// copies are the printer's own (COPIES=n), each page sent once.
#include "sheet_plan.h"
#include "job_control.h"
#include "kv_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const PlanPage A4 = {595, 842, FALSE};
const PlanPage A3 = {842, 1191, FALSE};
const PlanPage A3Blank = {842, 1191, TRUE};
const PlanPage A4Blank = {595, 842, TRUE};

// "2 1 B 3": raster pages counted from 1 in the order they are sent, B for a
// blank back side the filter adds, "t" after a side turned by 180 degrees.
std::string Emission(const SheetPlan &plan)
{
    std::string text;
    for (DWORD index : plan.emission) {
        const PlannedSide &side = plan.sides.at(index);
        if (!text.empty())
            text += ' ';
        text += side.page < 0 ? std::string("B") : std::to_string(side.page + 1);
        if (side.bTurned)
            text += 't';
    }
    return text;
}

struct JobCase {
    const char *name;
    std::vector<PlanPage> pages;
    BOOL duplex, tumble;
    unsigned copies;
    BOOL collate;
    BOOL ownPaper; // A3 engine
    BOOL turnBacks;
    BOOL spoolFile;
    // expected
    BOOL printable;
    const char *sent;
    unsigned printerCopies;
};

const JobCase kJobs[] = {
    {"simplex, one copy: the pages in order", {A4, A4, A4}, FALSE, FALSE, 1, FALSE, FALSE, FALSE, TRUE, TRUE,
     "1 2 3", 1},
    {"simplex, 3 collated copies: three whole sets", {A4, A4}, FALSE, FALSE, 3, TRUE, FALSE, FALSE, TRUE, TRUE,
     "1 2 1 2 1 2", 1},
    {"simplex, 3 uncollated copies: the printer repeats each page", {A4, A4}, FALSE, FALSE, 3, FALSE, FALSE, FALSE,
     FALSE, TRUE, "1 2", 3},
    {"collate with one copy is one set", {A4, A4}, FALSE, FALSE, 1, TRUE, FALSE, FALSE, FALSE, TRUE, "1 2", 1},
    {"duplex, odd page count: back sides first, the last sheet's back blank", {A4, A4, A4}, TRUE, FALSE, 1, FALSE,
     FALSE, FALSE, TRUE, TRUE, "2 1 B 3", 1},
    {"duplex, 2 collated copies of 3 pages: every set starts on a new sheet", {A4, A4, A4}, TRUE, FALSE, 2, TRUE,
     FALSE, FALSE, TRUE, TRUE, "2 1 B 3 2 1 B 3", 1},
    {"duplex, 2 uncollated copies: the printer repeats each sheet", {A4, A4, A4, A4}, TRUE, FALSE, 2, FALSE, FALSE,
     FALSE, TRUE, TRUE, "2 1 4 3", 2},
    {"duplex on the A3 engine, A4 A3 A4: every size change starts a sheet", {A4, A3, A4}, TRUE, FALSE, 1, FALSE,
     TRUE, FALSE, TRUE, TRUE, "B 1 B 2 B 3", 1},
    {"duplex on the A3 engine: a size change on a front side needs no blank", {A4, A4, A3, A3}, TRUE, FALSE, 1,
     FALSE, TRUE, FALSE, TRUE, TRUE, "2 1 4 3", 1},
    {"duplex on the A3 engine: an empty page after an added blank back takes no side", {A4, A3Blank, A3}, TRUE,
     FALSE, 1, FALSE, TRUE, FALSE, TRUE, TRUE, "B 1 B 3", 1},
    {"an empty page where no blank was added is printed", {A4, A4Blank, A4}, TRUE, FALSE, 1, FALSE, TRUE, FALSE,
     TRUE, TRUE, "2 1 B 3", 1},
    {"duplex elsewhere: pages of another size share the sheet (fitted to the first)", {A4, A3}, TRUE, FALSE, 1,
     FALSE, FALSE, FALSE, TRUE, TRUE, "2 1", 1},
    {"long-edge duplex on a printer that wants backs turned", {A4, A4, A4, A4}, TRUE, FALSE, 1, FALSE, FALSE, TRUE,
     TRUE, TRUE, "2t 1 4t 3", 1},
    {"short-edge duplex: backs are not turned", {A4, A4, A4, A4}, TRUE, TRUE, 1, FALSE, FALSE, TRUE, TRUE, TRUE,
     "2 1 4 3", 1},
    {"the turn follows the side, not the page: an added blank back shifts it", {A4, A3, A3}, TRUE, FALSE, 1, FALSE,
     TRUE, TRUE, TRUE, TRUE, "Bt 1 3t 2", 1},
    {"duplex without a spool file cannot be printed", {A4, A4, A4}, TRUE, FALSE, 1, FALSE, FALSE, FALSE, FALSE,
     FALSE, "", 1},
    {"collated copies without a spool file cannot be printed", {A4, A4}, FALSE, FALSE, 2, TRUE, FALSE, FALSE, FALSE,
     FALSE, "", 1},
    {"uncollated copies need no spool file", {A4, A4}, FALSE, FALSE, 2, FALSE, FALSE, FALSE, FALSE, TRUE, "1 2", 2},
    {"no copies asked for is one copy", {A4}, FALSE, FALSE, 0, FALSE, FALSE, FALSE, FALSE, TRUE, "1", 1},
    {"an empty job sends nothing", {}, TRUE, FALSE, 2, TRUE, FALSE, FALSE, TRUE, TRUE, "", 1},
};

TEST(SheetPlan, WhatThePrinterReceives)
{
    for (const JobCase &c : kJobs) {
        SCOPED_TRACE(c.name);
        SheetRequest req{};
        req.bDuplex = c.duplex;
        req.bTumble = c.tumble;
        req.nCopies = c.copies;
        req.bCollate = c.collate;
        req.bOwnPaperSize = c.ownPaper;
        req.bTurnBackSides = c.turnBacks;
        SheetPlan plan = PlanSheets(c.pages, req, c.spoolFile);
        EXPECT_EQ(plan.bPrintable, c.printable);
        EXPECT_EQ(Emission(plan), c.sent);
        if (c.printable) {
            EXPECT_EQ(plan.copies.printerCopies, c.printerCopies);
        }
    }
}

TEST(SheetPlan, CopiesAreKeptWithinTheSchedulersLimit)
{
    SheetRequest req{};
    req.nCopies = 0xFFFFFFFFu;
    req.bCollate = TRUE;
    SheetPlan plan = PlanSheets({A4}, req, TRUE);
    EXPECT_EQ(plan.emission.size(), 9999u);
    EXPECT_EQ(plan.copies.printerCopies, 1u);
    req.bCollate = FALSE;
    EXPECT_EQ(PlanCopies(req).printerCopies, 9999u);
}

// Collation reaches the filter as the job's Collate option or only through
// the page header (the PPD's page-setup code); either asks for sets.
TEST(SheetPlan, CollationFromTheOptionOrTheHeader)
{
    struct Case {
        const char *name;
        BOOL option;
        cups_bool_t headerCollate;
        unsigned copies;
        BOOL driverCollates;
        unsigned printerCopies;
    };
    const Case cases[] = {
        {"header only", FALSE, CUPS_TRUE, 3, TRUE, 1},
        {"option only", TRUE, CUPS_FALSE, 3, TRUE, 1},
        {"neither: the printer's copies", FALSE, CUPS_FALSE, 3, FALSE, 3},
        {"header collate, one copy", FALSE, CUPS_TRUE, 1, FALSE, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cups_page_header2_t header{};
        header.Collate = c.headerCollate;
        header.NumCopies = c.copies;
        const BYTE feature[2] = {0, 0};
        CopyPlan plan = PlanCopies(SheetRequestOf(header, 0, feature, c.option));
        EXPECT_EQ(plan.bDriverDoCollate, c.driverCollates);
        EXPECT_EQ(plan.printerCopies, c.printerCopies);
        EXPECT_EQ(plan.bNeedsSpool, c.driverCollates);
    }
}

} // namespace

// The sheet plan of a job: which sides the printer receives, in which order,
// which of them are blank backs the filter adds, which are turned, how many
// copies the printer makes and how many sets the filter sends itself.
//
// Every rule about sheets lives here, as pure functions of what the job asks
// for. PlanSheets lays out a whole job at once (the tests state a tray's
// content through it); the page loop, the spool file and the image thread
// take the same steps one page at a time, so the two cannot disagree.
#pragma once

#include <cups/raster.h>

#include "kv_types.h"

#include <vector>

// What the job asks of its sheets, decided once at the first page.
struct SheetRequest {
    BOOL bDuplex;        // both sides of each sheet
    BOOL bTumble;        // short-edge binding
    unsigned nCopies;    // copies of the document, 1 to kMaxJobCopies
    BOOL bCollate;       // each copy a complete set
    BOOL bOwnPaperSize;  // every page keeps its own paper size (A3 engine)
    BOOL bTurnBackSides; // long-edge back sides are turned by the filter
};

// The scheduler's default limit of copies per job (MaxCopies).
constexpr unsigned kMaxJobCopies = 9999;

// How the copies are made.
struct CopyPlan {
    BOOL bNeedsSpool;       // pages are held back: duplex order or the filter's own sets
    BOOL bDriverDoCollate;  // the filter sends every collated set itself
    unsigned printerCopies; // the copies the job header asks of the printer
    unsigned driverSets;    // the sets the filter sends (1 unless it collates)
};

// One page of the raster as the plan sees it.
struct PlanPage {
    DWORD width, height; // paper size in points
    BOOL bBlank;         // nothing would be printed on it
};

// One side the printer receives.
struct PlannedSide {
    int page;     // raster page (from 0); -1 for a blank back side the filter adds
    BOOL bBack;   // the back of its sheet
    BOOL bTurned; // turned by 180 degrees by the filter
};

struct SheetPlan {
    // FALSE: the job needs its pages held back and no spool file could be
    // made; nothing may be sent (the sides would print swapped, or copies
    // would be lost).
    BOOL bPrintable;
    CopyPlan copies;
    std::vector<PlannedSide> sides; // one set, in the order the sheets hold them
    std::vector<DWORD> emission;    // indexes into sides, as sent, every set
};

// What the job whose first page has `first` asks of its sheets: duplex,
// tumble and copies from the header, collation from the job's option or the
// header, the paper and turn rules from the printer.
SheetRequest SheetRequestOf(const cups_page_header2_t &first, DWORD DriverFeature, const BYTE *feature,
                            BOOL bCollateOption);

// The number of copies a header asks for, kept within what the scheduler
// itself allows a job (0 asks for one copy, more than the limit for the
// limit).
unsigned JobCopies(unsigned headerCopies);

// Copies and collation: the filter collates when more than one collated copy
// is asked for; otherwise the printer makes the copies of each page.
CopyPlan PlanCopies(const SheetRequest &req);

// A blank back side goes before the next page when that page would land on
// the back of a sheet whose front has another paper size.
BOOL BlankBackBefore(const SheetRequest &req, DWORD sidesLaid, BOOL bSizeChanged);
// A page with nothing on it that follows such an inserted blank back takes
// no side: it would only add a second blank side to the job.
BOOL DropAfterBlankBack(const SheetRequest &req, BOOL bBlankInserted, BOOL bPageBlank);
// The last sheet of a duplex job with an odd number of sides gets a blank
// back side.
BOOL BlankBackAtEnd(const SheetRequest &req, DWORD sidesLaid);
BOOL IsBackSide(const SheetRequest &req, DWORD side);
BOOL IsTurnedSide(const SheetRequest &req, DWORD side);
// Of the sides stored so far, those that may leave: whole sheets in duplex
// (the last sheet is completed by its blank back side before the last flush).
DWORD SidesReadyToSend(const SheetRequest &req, DWORD sidesStored);
// The order in which sides [from, end) leave: each duplex sheet back side
// first; a last side without its partner leaves alone.
void AppendSheetOrder(const SheetRequest &req, DWORD from, DWORD end, std::vector<DWORD> *order);

// The whole job at once. bSpoolFile: a spool file could be made.
SheetPlan PlanSheets(const std::vector<PlanPage> &pages, const SheetRequest &req, BOOL bSpoolFile);

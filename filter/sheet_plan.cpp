// The sheet plan: copies, blank back sides, turned sides and the order in
// which the sides leave for the printer.
#include "sheet_plan.h"
#include "controller_profile.h"
#include "job_control.h"
#include "kv_types.h"
#include "printer_features.h"

unsigned JobCopies(unsigned headerCopies)
{
    if (headerCopies < 1)
        return 1;
    return headerCopies > kMaxJobCopies ? kMaxJobCopies : headerCopies;
}

SheetRequest SheetRequestOf(const cups_page_header2_t &first, DWORD DriverFeature, const BYTE *feature,
                            BOOL bCollateOption)
{
    SheetRequest req{};
    req.bDuplex = HeaderNumber(first.Duplex) ? TRUE : FALSE;
    req.bTumble = HeaderNumber(first.Tumble) ? TRUE : FALSE;
    req.nCopies = JobCopies(first.NumCopies);
    // The PPD's Collate option reaches the filter as a job option or only
    // in the page header (its page-setup code); either asks for sets.
    req.bCollate = (bCollateOption || HeaderNumber(first.Collate)) ? TRUE : FALSE;
    req.bOwnPaperSize = (DriverFeature & DF_A3) ? TRUE : FALSE;
    // Printers that turn back sides themselves (IMPR) get them as they are.
    req.bTurnBackSides =
        (ControllerProfileOf(DriverFeature).bTurnBackSides && !(feature && (feature[0] & CAP0_IMPR))) ? TRUE : FALSE;
    return req;
}

CopyPlan PlanCopies(const SheetRequest &req)
{
    CopyPlan plan;
    const unsigned copies = JobCopies(req.nCopies);
    // Collated copies are whole sets one after the other; the printer only
    // repeats each page, so the filter sends every set itself.
    plan.bDriverDoCollate = (req.bCollate && copies > 1) ? TRUE : FALSE;
    plan.driverSets = plan.bDriverDoCollate ? copies : 1;
    plan.printerCopies = plan.bDriverDoCollate ? 1 : copies;
    // Duplex sheets leave back side first, so each sheet's front is held
    // back until its back side is there; collated sets are sent again from
    // the held pages.
    plan.bNeedsSpool = (req.bDuplex || plan.bDriverDoCollate) ? TRUE : FALSE;
    return plan;
}

BOOL IsBackSide(const SheetRequest &req, DWORD side)
{
    return (req.bDuplex && (side & 1)) ? TRUE : FALSE;
}

BOOL IsTurnedSide(const SheetRequest &req, DWORD side)
{
    return (req.bTurnBackSides && !req.bTumble && IsBackSide(req, side)) ? TRUE : FALSE;
}

BOOL BlankBackBefore(const SheetRequest &req, DWORD sidesLaid, BOOL bSizeChanged)
{
    return (req.bOwnPaperSize && bSizeChanged && IsBackSide(req, sidesLaid)) ? TRUE : FALSE;
}

BOOL DropAfterBlankBack(const SheetRequest &req, BOOL bBlankInserted, BOOL bPageBlank)
{
    return (req.bDuplex && bBlankInserted && bPageBlank) ? TRUE : FALSE;
}

BOOL BlankBackAtEnd(const SheetRequest &req, DWORD sidesLaid)
{
    return IsBackSide(req, sidesLaid);
}

DWORD SidesReadyToSend(const SheetRequest &req, DWORD sidesStored)
{
    return req.bDuplex ? sidesStored & ~(DWORD)1 : sidesStored;
}

void AppendSheetOrder(const SheetRequest &req, DWORD from, DWORD end, std::vector<DWORD> *order)
{
    for (DWORD front = from; front < end;) {
        if (req.bDuplex && front + 1 < end) {
            order->push_back(front + 1);
            order->push_back(front);
            front += 2;
        } else {
            order->push_back(front);
            front += 1;
        }
    }
}

SheetPlan PlanSheets(const std::vector<PlanPage> &pages, const SheetRequest &req, BOOL bSpoolFile)
{
    SheetPlan plan;
    plan.copies = PlanCopies(req);
    plan.bPrintable = (!plan.copies.bNeedsSpool || bSpoolFile) ? TRUE : FALSE;
    if (!plan.bPrintable)
        return plan;

    auto laySide = [&](int page) {
        const DWORD side = (DWORD)plan.sides.size();
        plan.sides.push_back({page, IsBackSide(req, side), IsTurnedSide(req, side)});
    };
    const PlanPage *last = nullptr;
    for (size_t i = 0; i < pages.size(); ++i) {
        const PlanPage &page = pages[i];
        const BOOL sizeChanged =
            (last && (last->width != page.width || last->height != page.height)) ? TRUE : FALSE;
        BOOL inserted = FALSE;
        if (BlankBackBefore(req, (DWORD)plan.sides.size(), sizeChanged)) {
            laySide(-1);
            inserted = TRUE;
        }
        if (DropAfterBlankBack(req, inserted, page.bBlank))
            continue;
        laySide((int)i);
        // The next page's size is compared with the last page laid, as a
        // blank back takes the size of its front.
        last = &page;
    }
    if (!plan.sides.empty() && BlankBackAtEnd(req, (DWORD)plan.sides.size()))
        laySide(-1);

    for (unsigned set = 0; set < plan.copies.driverSets; ++set)
        AppendSheetOrder(req, 0, (DWORD)plan.sides.size(), &plan.emission);
    return plan;
}

// Software toner saving: thins the black runs of the finished 1-bit page
// (1 = black) with a fixed pattern per byte. Each byte is replaced by a
// function of that byte alone, so both transforms are 256-entry tables,
// built at compile time from their rules.
#include "debug_log.h"
#include "job_info.h"
#include "kv_types.h"
#include "pjl_job_header.h"
#include "toner_save.h"

#include <array>

namespace {

// 1200 dpi, stage 1: whole-byte substitutions.
struct ByteSubstitution {
    BYTE in, out;
};
constexpr ByteSubstitution kSubstitutions1200[] = {
    {0x0F, 0x09}, {0x1E, 0x12}, {0x1F, 0x11}, {0x3C, 0x24}, {0x3E, 0x22},
    {0x3F, 0x30}, {0x78, 0x48}, {0x7C, 0x44}, {0x7E, 0x60}, {0xEF, 0x43},
    {0xF0, 0x90}, {0xF8, 0x88}, {0xFC, 0xC0}, {0xFE, 0xC2}, {0xFF, 0xC3},
};

// 1200 dpi, stage 2: when all bits of `when` are set, clear `clear`; in this
// order, each rule seeing the result of the one before.
struct RunBreak {
    BYTE when, clear;
};
constexpr RunBreak kRunBreaks1200[] = {
    {0xE0, 0x60}, {0x70, 0x30}, {0x0E, 0x06}, {0x07, 0x03}, {0x28, 0x10}, {0x1C, 0x08},
};

constexpr BYTE TonerSave1200(BYTE in)
{
    BYTE c = in;
    for (const ByteSubstitution &s : kSubstitutions1200)
        if (s.in == in)
            c = s.out;
    for (const RunBreak &r : kRunBreaks1200)
        if ((c & r.when) == r.when)
            c = (BYTE)(c & ~r.clear);
    return c;
}

// 600 dpi: each nibble is mapped on its own.
constexpr BYTE TonerSaveNibble600(BYTE nibble, bool bHigh)
{
    switch (nibble) {
    case 0x3: return bHigh ? 0x3 : 0x2;
    case 0x6:
    case 0x7: return 0x4;
    case 0xC:
    case 0xE: return 0x8;
    case 0xF: return 0x9;
    default: return nibble;
    }
}

constexpr BYTE TonerSave600(BYTE in)
{
    return (BYTE)((TonerSaveNibble600((BYTE)(in >> 4), true) << 4) | TonerSaveNibble600((BYTE)(in & 0x0F), false));
}

template <BYTE (*Rule)(BYTE)>
constexpr std::array<BYTE, 256> MakeTonerTable()
{
    std::array<BYTE, 256> t{};
    for (int v = 0; v < 256; ++v)
        t[v] = Rule((BYTE)v);
    return t;
}

constexpr std::array<BYTE, 256> kTonerSave1200 = MakeTonerTable<TonerSave1200>();
constexpr std::array<BYTE, 256> kTonerSave600 = MakeTonerTable<TonerSave600>();

// Toner saving only ever removes toner: no white pixel turns black.
constexpr bool OnlyRemovesToner(const std::array<BYTE, 256> &t)
{
    for (int v = 0; v < 256; ++v)
        if ((t[v] & ~v) != 0)
            return false;
    return true;
}
static_assert(OnlyRemovesToner(kTonerSave1200));
static_assert(OnlyRemovesToner(kTonerSave600));

} // namespace

void Prnt_SimulateTonerSaving(JobInfo *lpJob)
{
    static const char kTag[] = "Prnt_SimulateTonerSaving";
    const DWORD tickStart = GetTickCount();
    DbgMessage(kTag, "In");
    if (lpJob) {
        const unsigned hwResolution = lpJob->inheader.HWResolution[0];
        // The page is at the job's resolution now, whatever its raster had.
        const unsigned placed = PlacementResolution(lpJob);
        const int resolutionID = (int)(placed > 0x7FFFFFFFu ? 0x7FFFFFFFu : placed);
        DbgMessage(kTag, "SCALE1200 = %d", lpJob->SCALE1200);
        DbgMessage(kTag, "resolution = %d", (int)hwResolution);
        DbgMessage(kTag, "resolutionID = %d", resolutionID);
        const std::array<BYTE, 256> &table = resolutionID == 1200 ? kTonerSave1200 : kTonerSave600;
        BYTE *page = lpJob->lpbuf.load();
        uint64_t bytes = (uint64_t)lpJob->linebyte * lpJob->page_height;
        if (bytes > lpJob->pagesize)
            bytes = lpJob->pagesize; // never past the page buffer
        if (page)
            for (uint64_t i = 0; i < bytes; ++i)
                page[i] = table[page[i]];
    }
    DbgMessage(kTag, "Out, Using %f sec", TickDiff(GetTickCount(), tickStart) / 1000.0);
}

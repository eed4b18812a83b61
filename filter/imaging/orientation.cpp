// Transforms of the 1-bit page after screening: inversion, negative print,
// left-right mirror, 180- and 90-degree turns, and the widening to 2 bits
// per pixel.
//
// 1-bit pages hold eight pixels per byte, the most significant bit the
// leftmost pixel. Every transform is table-driven: a bit-reversal table for
// the mirror and the half turn, nibble spread tables for the quarter turn and
// the 2-bit widening.
#include "debug_log.h"
#include "job_info.h"
#include "kv_types.h"
#include "orientation.h"
#include "raster_options.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr BYTE ReverseBits(unsigned v)
{
    unsigned r = 0;
    for (int i = 0; i < 8; ++i)
        if (v & (1u << i))
            r |= 0x80u >> i;
    return (BYTE)r;
}

struct ByteTable {
    BYTE v[256];
};

constexpr ByteTable MakeReverseTable()
{
    ByteTable t = {};
    for (unsigned i = 0; i < 256; ++i)
        t.v[i] = ReverseBits(i);
    return t;
}

constexpr ByteTable kReverse = MakeReverseTable();

// Quarter turn: a source nibble (4 pixels, most significant first) spread to
// one bit per byte of a 32-bit word, byte k holding pixel k, at bit position
// j for the j-th line of the 8 x 8 block.
struct SpreadTable {
    DWORD v[8][16];
};

constexpr SpreadTable MakeSpreadTable()
{
    SpreadTable t = {};
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned n = 0; n < 16; ++n) {
            DWORD w = 0;
            for (unsigned k = 0; k < 4; ++k)
                if (n & (8u >> k))
                    w |= (DWORD)1u << (8u * k + j);
            t.v[j][n] = w;
        }
    return t;
}

constexpr SpreadTable kSpread = MakeSpreadTable();

// 1 bit to 2 bits per pixel: nibble bit 3 -> bit 7, 2 -> 5, 1 -> 3, 0 -> 1,
// so a black pixel becomes the pair 10 and a white one 00.
struct NibbleTable {
    BYTE v[16];
};

constexpr NibbleTable MakeTwoBitTable()
{
    NibbleTable t = {};
    for (unsigned n = 0; n < 16; ++n)
        t.v[n] = (BYTE)(((n & 8u) << 4) | ((n & 4u) << 3) | ((n & 2u) << 2) | ((n & 1u) << 1));
    return t;
}

constexpr NibbleTable kTwoBit = MakeTwoBitTable();

static_assert(kReverse.v[0x80] == 0x01 && kReverse.v[0x01] == 0x80 && kReverse.v[0xC4] == 0x23);
static_assert(kTwoBit.v[0xF] == 0xAA && kTwoBit.v[0x8] == 0x80 && kTwoBit.v[0x1] == 0x02);

} // namespace

void DoNegative(JobInfo *lpJob, int InvertHalfImage)
{
    const DWORD start = GetTickCount();
    BYTE *p = lpJob->lpbuf.load();
    uint64_t n = (uint64_t)lpJob->linebyte * lpJob->page_height;
    if (InvertHalfImage)
        n /= 2u;
    if (!p)
        n = 0;

    DbgMessage("DoNegative", "In, len = %d", (int)n);
    // Eight bytes at a time, then the rest byte by byte.
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        w = ~w;
        memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i)
        p[i] = (BYTE)~p[i];
    DbgMessage("DoNegative", "Out, using %f sec, rc = %d", TickDiff(GetTickCount(), start) / 1000.0, 1);
}

void DoNegativePrint(JobInfo *lpJob)
{
    const DWORD start = GetTickCount();
    BYTE *buf = lpJob->lpbuf.load();
    const bool twoPlane = IsTwoPlanePage(lpJob->inheader);
    const uint64_t L = lpJob->linebyte;
    const uint64_t planeLines = (uint64_t)lpJob->page_height / (twoPlane ? 2u : 1u);
    // The printable area, never more than the page holds.
    const uint64_t width = lpJob->printable_width < L * 8u ? lpJob->printable_width : L * 8u;
    const uint64_t lines = buf ? (lpJob->printable_height < planeLines ? lpJob->printable_height : planeLines) : 0;

    DbgMessage("DoNegativePrint", "In, printable %d x %d, planes %d", (int)width, (int)lines, twoPlane ? 2 : 1);
    // Within the printable area a black pixel turns white and a white one
    // black, except where the red plane prints: there the black plane keeps
    // what it has (nothing, under a plain red mark), so a red mark on a
    // negative page stays red instead of printing black.
    const uint64_t whole = width / 8u;
    const BYTE tail = (BYTE)(0xFFu << (8u - (unsigned)(width % 8u)));
    for (uint64_t y = 0; y < lines; ++y) {
        BYTE *black = buf + y * L;
        const BYTE *red = twoPlane ? buf + (planeLines + y) * L : nullptr;
        for (uint64_t i = 0; i < whole; ++i)
            black[i] ^= red ? (BYTE)~red[i] : (BYTE)0xFF;
        if (width % 8u)
            black[whole] ^= (BYTE)(tail & (red ? (BYTE)~red[whole] : (BYTE)0xFF));
    }
    DbgMessage("DoNegativePrint", "Out, using %f sec, rc = %d", TickDiff(GetTickCount(), start) / 1000.0, 1);
}

void DoMirror(JobInfo *lpJob)
{
    const DWORD start = GetTickCount();
    BYTE *buf = lpJob->lpbuf.load();
    const uint64_t L = lpJob->linebyte;
    const uint64_t lines = buf ? lpJob->page_height : 0;

    DbgMessage("DoMirror", "In");
    DbgMessage("DoMirror", "SCALE1200 = %d", lpJob->SCALE1200);
    // Pixel x of a line moves to linebyte * 8 - 1 - x: the bytes change
    // places end for end and the bits of every byte are reversed.
    for (uint64_t y = 0; y < lines && L > 0; ++y) {
        BYTE *a = buf + y * L;
        BYTE *b = a + L - 1;
        for (; a < b; ++a, --b) {
            BYTE t = kReverse.v[*a];
            *a = kReverse.v[*b];
            *b = t;
        }
        if (a == b)
            *a = kReverse.v[*a];
    }
    DbgMessage("DoMirror", "Out, using %f sec, rc = %d", TickDiff(GetTickCount(), start) / 1000.0, 1);
}

void Transpose_1BPP180(BYTE *bufPtr, DWORD widthBytes, DWORD height)
{
    if (!bufPtr)
        return;
    const uint64_t n = (uint64_t)widthBytes * height;
    if (n == 0)
        return;
    BYTE *a = bufPtr;
    BYTE *b = bufPtr + n - 1;
    for (; a < b; ++a, --b) {
        BYTE t = kReverse.v[*a];
        *a = kReverse.v[*b];
        *b = t;
    }
    if (a == b)
        *a = kReverse.v[*a];
}

void MISC_1BPP90(const BYTE *src, BYTE *dst, int64_t srcstep, int64_t dststep, int64_t srcW, int64_t srcH)
{
    if (!src || !dst || srcW <= 0 || srcH <= 0 || srcstep < (srcW + 7) / 8 || dststep < (srcH + 7) / 8)
        return;

    // Result pixel (line r, column c) is source pixel (line srcH - 1 - c,
    // column r). Block g takes the source lines srcH - 8g - 8 .. srcH - 8g - 1;
    // bit j of its result bytes holds line srcH - 8g - 8 + j. When srcH is not
    // a multiple of 8 the last block's missing lines read as 0 (white), which
    // leaves the padding bits of every result line's last byte at 0.
    const int64_t groups = (srcH + 7) / 8;
    const int64_t colBytes = (srcW + 7) / 8;
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t base = srcH - 8 * g - 8;
        const BYTE *line[8];
        for (int j = 0; j < 8; ++j)
            line[j] = base + j >= 0 ? src + (base + j) * srcstep : nullptr;
        for (int64_t xb = 0; xb < colBytes; ++xb) {
            DWORD hi = 0, lo = 0;
            for (int j = 0; j < 8; ++j) {
                const unsigned s = line[j] ? line[j][xb] : 0u;
                hi |= kSpread.v[j][s >> 4];
                lo |= kSpread.v[j][s & 15u];
            }
            const int64_t x = xb * 8;
            const int64_t count = srcW - x < 8 ? srcW - x : 8;
            BYTE *out = dst + x * dststep + g;
            for (int64_t i = 0; i < count; ++i) {
                const DWORD word = i < 4 ? hi : lo;
                out[i * dststep] = (BYTE)(word >> (8 * (i & 3)));
            }
        }
    }
}

BYTE *Prnt_AdjustData(const BYTE *data, DWORD length)
{
    const DWORD start = GetTickCount();
    BYTE *out = nullptr;

    DbgMessage("Prnt_AdjustData", "In");
    if (data && length > 0)
        out = static_cast<BYTE *>(malloc(2 * (uint64_t)length));
    if (out) {
        for (uint64_t i = 0; i < length; ++i) {
            const unsigned b = data[i];
            out[2 * i] = kTwoBit.v[b >> 4];
            out[2 * i + 1] = kTwoBit.v[b & 15u];
        }
    } else {
        DbgMessage("Prnt_AdjustData", "no buffer for %u bytes", length);
    }
    DbgMessage("Prnt_AdjustData", "Using %f sec", TickDiff(GetTickCount(), start) / 1000.0);
    DbgMessage("Prnt_AdjustData", "Out");
    return out;
}

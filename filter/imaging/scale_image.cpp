// Bilinear resampling of 8-bit gray and chunked colour images.
//
// The column and row tables are built once per call, so every target byte
// costs four multiplications and additions. The rounding follows the
// printer's reference images: single-precision products, the running value
// truncated after each of the four terms, then 2.99 added before the last
// truncation (an unchanged resample lightens every value by 2).
//
// Full black and full white are the exception: a target byte whose weighted
// source bytes (those of non-zero weight) are all 0 stays 0, and one whose
// weighted source bytes are all 255 stays 255. Without it solid black came
// out as 2, which the screen's lowest thresholds print white (a regular
// pattern of white dots in every solid area, black or red), and the
// truncations could take pure white down to 253 or 254.
#include "debug_log.h"
#include "kv_types.h"
#include "scale_image.h"
#include "cancel_flag.h"

#include <cstdlib>

namespace {

// Reports the lines of work data one call needs, before they are allocated.
constexpr long kThresholdBufLines = 100;

// Lowest running sum at which a target byte may come from pure white
// sources (255 less the at most 4 that the truncations lose, with room to
// spare): from here to 252 the sources are checked for pure white.
constexpr int kWhiteCheckFrom = 245;

// A single allocation holds every table of one call: the column source byte
// indexes (this and next), the column weights, and the row pointers and
// weights.
struct ScaleTables {
    size_t *colIndex;  // byte offset of pixel ix in a source line
    size_t *colNext;   // byte offset of pixel ix + 1, held at the line's end
    float *colFx;      // weight of the next pixel
    float *colRx;      // weight of pixel ix (1 - fx)
    size_t *rowIndex;  // source row iy
    size_t *rowNext;   // source row iy + 1, held at the image's last row
    float *rowFy;      // weight of the next row
    float *rowRy;      // weight of row iy (1 - fy)
    void *block;
};

bool AllocTables(ScaleTables *t, size_t cols, size_t rows)
{
    size_t colBytes = cols * (2 * sizeof(size_t) + 2 * sizeof(float));
    size_t rowBytes = rows * (2 * sizeof(size_t) + 2 * sizeof(float));
    t->block = malloc(colBytes + rowBytes + 1);
    if (!t->block)
        return false;
    BYTE *p = static_cast<BYTE *>(t->block);
    // size_t arrays first, then floats: every array stays naturally aligned.
    t->colIndex = reinterpret_cast<size_t *>(p);
    t->colNext = t->colIndex + cols;
    t->rowIndex = t->colNext + cols;
    t->rowNext = t->rowIndex + rows;
    t->colFx = reinterpret_cast<float *>(t->rowNext + rows);
    t->colRx = t->colFx + cols;
    t->rowFy = t->colRx + cols;
    t->rowRy = t->rowFy + rows;
    return true;
}

// One target row from source rows A (weight ry) and B (weight fy). N is the
// pixel size when known at compile time (0: take `pb`), so that the byte loop
// of the common sizes unrolls.
template <long N>
inline void ScaleRow(const BYTE *A, const BYTE *B, float fy, float ry, const ScaleTables *t, long trgWidth, long pb,
                     BYTE *out)
{
    const long PB = N ? N : pb;
    for (long j = 0; j < trgWidth; ++j) {
        const float fx = t->colFx[j];
        const float rx = t->colRx[j];
        const float wAn = ry * fx;
        const float wBn = fx * fy;
        const float wA = ry * rx;
        const float wB = rx * fy;
        const size_t ix = t->colIndex[j];
        const size_t nx = t->colNext[j];
        for (long k = 0; k < PB; ++k) {
            const BYTE an = A[nx + k], bn = B[nx + k], a = A[ix + k], b = B[ix + k];
            int v = (int)((float)an * wAn);
            v = (int)((float)bn * wBn + (float)v);
            v = (int)((float)a * wA + (float)v);
            v = (int)((float)b * wB + (float)v);
            // A sum of 0 can only come from dark sources, one of pure
            // white sources is at least 251 (four truncations lose less
            // than 4): only then are the sources looked at one by one.
            if (v == 0 || (v >= kWhiteCheckFrom && v <= 252)) {
                const BYTE extreme = v == 0 ? 0 : 255;
                if ((wAn == 0.0f || an == extreme) && (wBn == 0.0f || bn == extreme) &&
                    (wA == 0.0f || a == extreme) && (wB == 0.0f || b == extreme)) {
                    *out++ = extreme;
                    continue;
                }
            }
            v = (int)((float)v + 2.99f);
            *out++ = (BYTE)(v > 255 ? 255 : v);
        }
    }
}

} // namespace

namespace {

// Column tables: for each target column, the source column (in bytes) and
// its right neighbour (the same column at the right edge, weight 0) with
// their weights.
void FillColumnTables(ScaleTables *tables, long srcWidth, long trgWidth, float Xrate, long PB)
{
    const float ox = Xrate > 1.0f ? 0.0f : 1.0f - Xrate;
    const float xMax = (float)(srcWidth - 1);
    for (long j = 0; j < trgWidth; ++j) {
        float x = (float)j / Xrate + ox;
        if (x > xMax)
            x = xMax;
        long ix = (long)x;
        if (ix > srcWidth - 1)
            ix = srcWidth - 1;
        float fx = x - (float)ix;
        long next = ix + 1 < srcWidth ? ix + 1 : ix; // weight 0 at the edge
        tables->colIndex[j] = (size_t)(ix * PB);
        tables->colNext[j] = (size_t)(next * PB);
        tables->colFx[j] = fx;
        tables->colRx[j] = 1.0f - fx;
    }
}

// Row tables: for each target row, the source row and the one below (held
// at the last row) with their weights.
void FillRowTables(ScaleTables *tables, long srcHigh, long rows, float Yrate)
{
    const float oy = Yrate > 1.0f ? 0.0f : 1.0f - Yrate;
    for (long i = 0; i < rows; ++i) {
        float y = (float)i / Yrate + oy;
        long iy = (long)y;
        if (iy > srcHigh - 1)
            iy = srcHigh - 1;
        float fy = y - (float)iy;
        long next = iy + 1 < srcHigh ? iy + 1 : iy; // held at the last row
        tables->rowIndex[i] = (size_t)iy;
        tables->rowNext[i] = (size_t)next;
        tables->rowFy[i] = fy;
        tables->rowRy[i] = 1.0f - fy;
    }
}

// Interpolates the target rows from the tables, `PB` bytes a pixel.
void ScaleRows(const BYTE *srclpbuf, long srcWidth, BYTE *trglpbuf, long trgWidth, long rows, long PB,
               const ScaleTables &tables)
{
    const size_t srcLine = (size_t)srcWidth * (size_t)PB;
    const size_t trgLine = (size_t)trgWidth * (size_t)PB;
    for (long r = 0; r < rows; ++r) {
        if (gCancelJob.load(std::memory_order_relaxed)) {
            DbgMessage("ScaleImage", "Cancel job");
            return;
        }
        const BYTE *A = srclpbuf + tables.rowIndex[r] * srcLine;
        const BYTE *B = srclpbuf + tables.rowNext[r] * srcLine;
        const float fy = tables.rowFy[r];
        const float ry = tables.rowRy[r];
        BYTE *out = trglpbuf + (size_t)r * trgLine;
        switch (PB) {
        case 1:
            ScaleRow<1>(A, B, fy, ry, &tables, trgWidth, 1, out);
            break;
        case 3:
            ScaleRow<3>(A, B, fy, ry, &tables, trgWidth, 3, out);
            break;
        case 4:
            ScaleRow<4>(A, B, fy, ry, &tables, trgWidth, 4, out);
            break;
        default:
            ScaleRow<0>(A, B, fy, ry, &tables, trgWidth, PB, out);
            break;
        }
    }
    DbgMessage("ScaleImage", "scale done");
    DbgMessage("ScaleImage", "return %ld line", rows);
}

} // namespace

long ScaleImage(const BYTE *srclpbuf, long srcWidth, long srcHigh, long lines, BYTE *trglpbuf,
                long trgWidth, long trgLines, long Xratio, long Yratio, short colorbits)
{
    const long PB = colorbits < 8 ? 1 : colorbits / 8;
    long trgHigh = 0;
    long rows = 0;
    ScaleTables tables = {};

    DbgMessage("ScaleImage", "in");
    if (!srclpbuf) {
        DbgMessage("ScaleImage", "out");
        return 0;
    }

    const float Xrate = (float)Xratio / 1000.0f;
    const float Yrate = (float)Yratio / 1000.0f;
    DbgMessage("ScaleImage", "srcWidth = %ld", srcWidth);
    DbgMessage("ScaleImage", "srcHigh = %ld", srcHigh);
    DbgMessage("ScaleImage", "lines = %ld", lines);
    DbgMessage("ScaleImage", "trgWidth = %ld", trgWidth);
    DbgMessage("ScaleImage", "Xrate = %f", Xrate);
    DbgMessage("ScaleImage", "Yrate = %f", Yrate);
    DbgMessage("ScaleImage", "ThreadHoldBufLines = %ld", kThresholdBufLines);

    // Everything the tables and the loops index with must be sane before
    // anything is sized from it.
    if (!trglpbuf || srcWidth <= 0 || srcHigh <= 0 || lines <= 0 || lines > srcHigh || trgWidth <= 0 ||
        trgLines < 0 || Xratio <= 0 || Yratio <= 0 || PB > 8 || srcWidth > (1L << 30) || srcHigh > (1L << 30) ||
        trgWidth > (1L << 30)) {
        DbgMessage("ScaleImage", "bad arguments, nothing scaled");
        DbgMessage("ScaleImage", "out");
        return 0;
    }

    {
        float fT = (float)lines * Yrate;
        trgHigh = fT >= (float)(1L << 30) ? (1L << 30) : (long)fT;
    }
    rows = trgHigh < trgLines ? trgHigh : trgLines;

    if (!AllocTables(&tables, (size_t)trgWidth, (size_t)rows)) {
        DbgMessage("ScaleImage", "out");
        return 0;
    }

    FillColumnTables(&tables, srcWidth, trgWidth, Xrate, PB);
    FillRowTables(&tables, srcHigh, rows, Yrate);

    DbgMessage("ScaleImage", "threshold = %d", 0);
    DbgMessage("ScaleImage", "trgHigh = %ld", trgHigh);
    DbgMessage("ScaleImage", "scale start");

    ScaleRows(srclpbuf, srcWidth, trglpbuf, trgWidth, rows, PB, tables);

    free(tables.block);
    DbgMessage("ScaleImage", "out");
    return rows;
}

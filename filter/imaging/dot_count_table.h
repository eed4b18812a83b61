// The bit-count table of the black-dot counter (Prnt_CountBlackDots): the
// number of 1 bits of every byte value, built at compile time.
#pragma once

#include "kv_types.h"

#include <array>

constexpr std::array<BYTE, 256> MakeDotTable()
{
    std::array<BYTE, 256> t{};
    for (int v = 0; v < 256; ++v)
        t[v] = (BYTE)((v & 1) + ((v >> 1) & 1) + ((v >> 2) & 1) + ((v >> 3) & 1) + ((v >> 4) & 1) +
                      ((v >> 5) & 1) + ((v >> 6) & 1) + ((v >> 7) & 1));
    return t;
}
inline constexpr std::array<BYTE, 256> dottbl = MakeDotTable();

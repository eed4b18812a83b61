// The one source of pseudo-random test data: deterministic noise from a seed
// (xorshift32), the same on every machine and standard library, for gray
// rasters, 1-bit pages of a chosen density and raw page bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvtest {

class NoiseSource {
public:
    explicit NoiseSource(uint32_t seed) : s_(seed * 2654435761u + 1u) {}
    uint32_t Next()
    {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return s_;
    }

private:
    uint32_t s_;
};

// `n` pseudo-random bytes (every value about equally often).
inline std::vector<uint8_t> NoiseBytes(size_t n, uint32_t seed)
{
    NoiseSource noise(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(noise.Next() >> 7);
    return v;
}

// `n` bytes of a 1-bit page in which each bit is set (black) with a chance
// of `blackPercent` in 100.
inline std::vector<uint8_t> NoiseBits(size_t n, uint32_t seed, int blackPercent)
{
    NoiseSource noise(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) {
        uint8_t bits = 0;
        for (int bit = 0; bit < 8; ++bit)
            if ((int)((noise.Next() >> 7) % 100) < blackPercent)
                bits = (uint8_t)(bits | (0x80 >> bit));
        b = bits;
    }
    return v;
}

} // namespace kvtest
